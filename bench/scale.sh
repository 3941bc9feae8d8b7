#!/bin/sh
# The agent at scale: for each count of files (one flat folder of 1 KiB files), the seconds of its
# first backup, of a backup with no change, of the listing of that folder through the window's
# listing route (the request the page makes, with the window's cookie, page after page while an
# answer names a next one: the seconds to the first page and to the last) and of the same listing as
# of a moment after the first backup, each with the agent's peak RSS during that step (VmHWM, reset
# before each step; the engine excluded). A listing that fails is a row saying so (such as "error
# after 90 s: ..."), not the end of the run. The storage is s3rver keeping every version
# (tests/node/versioned-s3rver.js), its store on /dev/shm; a fresh stack for each count. That test
# server lists all objects again for each page of versions, so what asks it for versions (the
# agent's stored size after a backup, the as-of listing) grows with the square of the count;
# VERSIONED=0 runs plain s3rver instead, without the as-of row.
# Needs the build in BUILD (default build/release: stavenor-agent, stavenor-devserver), rclone and
# tests/node (s3rver).
# Usage: bench/scale.sh [FILES ...]   (default 1000 10000 100000)
set -eu
cd "$(dirname "$0")/.."
unset AWS_CA_BUNDLE
[ $# -gt 0 ] || set -- 1000 10000 100000
exec python3 - "$@" <<'EOF'
import os, subprocess, sys, time

sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
import benchlib as b

COUNTS = [int(a) for a in sys.argv[1:]]
VERSIONED = os.environ.get("VERSIONED", "1") != "0"
shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
engine = subprocess.run([b.ENGINE, "version"], capture_output=True, text=True).stdout.split("\n")[0]
print(f"{b.AGENT}; {engine}; {'versioned' if VERSIONED else 'plain'} s3rver, its store in {shm or 'the temporary folder'}")
print(f"{'files':>8}  {'step':<22} {'took s':>8} {'1st page s':>10} {'entries':>8} {'peak RSS MiB':>12}  result",
      flush=True)


def row(n, step, took, first, entries, rss, result):
    cells = [f"{n:>8,}", f"{step:<22}", f"{took:8.2f}", f"{first:10.2f}" if first is not None else " " * 10,
             f"{entries:8,}" if entries is not None else " " * 8, f"{rss / 1024:12.1f}"]
    print("  ".join(cells[:2]) + " " + " ".join(cells[2:]) + "  " + result, flush=True)


for n in COUNTS:
    with b.Stack(s3_parent=shm, versioned=VERSIONED) as st:
        st.servers()
        folder = f"{st.work}/data/files"
        b.make_files(folder, n)
        st.start_agent()
        st.settings(folder, allow_local_restore=True)
        st.open_window()

        def backup(step):
            st.reset_peak_rss()
            took, job = st.backup()
            row(n, step, took, None, None, st.peak_rss_kib(), f"{job['status']}: {job['message']}")

        def listing(step, at):
            st.reset_peak_rss()
            t0 = time.monotonic()
            try:
                first, took, entries, pages, order, error = st.list_folder(f"data/{b.key(folder)}/", at)
            except Exception as e:  # the route's connection broke or timed out: what happened is the row
                row(n, step, time.monotonic() - t0, None, None, st.peak_rss_kib(),
                    f"no answer after {time.monotonic() - t0:.0f} s: {e!r}")
                return
            result = f"{entries:,} entries" + (f" of {n:,}" if entries != n else "")
            result += f" in {pages:,} page{'s' if pages != 1 else ''}" + (f" (order: {order})" if order else "")
            if error:
                result = f"error after {took:.0f} s: {error}" + (f" (after {result})" if pages else "")
            row(n, step, took, first, entries, st.peak_rss_kib(), result)

        backup("first backup")
        at = int(time.time()) + 1  # a moment after the first backup, in whole seconds as the page gives it
        while time.time() <= at:
            time.sleep(0.1)
        backup("no-change backup")
        listing("listing of the folder", 0)
        if VERSIONED:
            listing("as-of listing", at)
EOF
