#!/bin/sh
# A backup through the agent (backup_now to the final report) against the agent's own engine runs
# replayed directly, side by side on the same data, plus the agent's peak RSS.
# What is compared: the agent runs the engine through a recording stand-in (bench/benchlib.py's
# Recorder, via STV_ENGINE) that notes each run's arguments, environment and file creation mask and
# then becomes rclone; "direct" replays exactly those runs with that environment, one after the
# other, with one change: the agent's storage area is replaced by bench/direct, so that both sides
# start from the same empty area. The stand-in's few milliseconds a run fall on the agent's side
# only. A round in which direct goes first replays the agent's runs of the previous round
# with its folder swapped for this round's; the agent's runs that follow are checked to be the same.
# Agent s includes the command's way from the server to the agent; that wait is also printed apart.
# Needs the build in BUILD (default build/release: stavenor-agent, stavenor-devserver), rclone and
# tests/node (s3rver). Each data set runs ROUNDS times on a fresh hard-linked copy (a new folder key,
# the same cached bytes); the order of agent and direct alternates between rounds so neither always
# runs first.
# Usage: bench/backup_overhead.sh [SMALL_FILES] [LARGE_MIB_PER_FILE] [ROUNDS]
set -eu
cd "$(dirname "$0")/.."
unset AWS_CA_BUNDLE
exec python3 - "${1:-10000}" "${2:-102}" "${3:-5}" <<'EOF'
import os, re, statistics, subprocess, sys

sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
import benchlib as b

SMALL, LARGE_MIB, ROUNDS = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

with b.Stack() as st:
    st.servers()
    work = st.work
    small, large = f"{work}/data/small", f"{work}/data/large"
    b.make_files(small, SMALL, per_dir=100)
    os.makedirs(large)
    for i in range(10):
        with open(f"{large}/big{i}.bin", "wb") as f:
            for _ in range(LARGE_MIB):
                f.write(os.urandom(1 << 20))

    rec = b.Recorder(work)
    st.start_agent(rec.program)
    direct_area = f"stv:{b.BUCKET}/direct"  # grows round by round like the agent's own area

    def to_direct(runs, was=None, now=None):
        """The agent's runs with its area replaced by the direct one (and folder was by now)."""
        out = []
        for argv, env, mask in runs:
            new = []
            for a in argv:
                if was:
                    a = re.sub(re.escape(b.key(was)) + r"(?=/|$)", b.key(now), a)
                if a.startswith(st.area + "/") or a == st.area:
                    a = direct_area + a[len(st.area):]
                elif a.startswith("stv:"):
                    sys.exit("the agent ran the engine on a remote outside its area: " + a)
                new.append(a)
            out.append((new, env, mask))
        return out

    # Unmeasured warm-up: s3rver's first requests and the agent's first job (credentials, engine
    # configuration) would otherwise fall on whichever side runs first.
    warm = f"{work}/data/warm"
    subprocess.run(["cp", "-r", f"{small}/d000", warm], check=True)
    st.settings(warm)
    st.backup()
    b.replay(to_direct(rec.take()))

    rows, rss, shown, checked, differ, waits = [], None, None, 0, [], {}
    last = {}  # (data set, backup) -> the agent's runs and folder of the newest round
    for name, base in ((f"{SMALL:,} small files", small), (f"10 files of {LARGE_MIB} MiB", large)):
        for r in range(ROUNDS):
            folder = f"{base}{r}"
            subprocess.run(["cp", "-al", base, folder], check=True)
            st.settings(folder)
            for run in ("first", "no change"):
                if r % 2 == 0:
                    ta, job = st.backup()
                    runs = rec.take()
                    wait = rec.started[0] - st.posted_at
                    td = b.replay(to_direct(runs))
                else:
                    was_runs, was = last[(name, run)]
                    plan = to_direct(was_runs, was, folder)
                    td = b.replay(plan)
                    ta, job = st.backup()
                    runs = rec.take()
                    wait = rec.started[0] - st.posted_at
                    checked += 1
                    if to_direct(runs) != plan:
                        differ.append(f"{name}, {run}, round {r + 1}")
                last[(name, run)] = (runs, folder)
                shown = shown or runs
                rows.append((name, run, r + 1, ta, td, job["status"], job["message"]))
                waits.setdefault((name, run), []).append(wait)
                if rss is None:
                    rss = st.peak_rss_kib()
    print(f"{'data':<22} {'backup':<10} {'round':>5} {'agent s':>9} {'direct s':>9} {'ratio':>7}  agent's report")
    for name, run, r, ta, td, status, msg in rows:
        print(f"{name:<22} {run:<10} {r:5} {ta:9.2f} {td:9.2f} {ta / td:7.3f}  {status}: {msg}")
    print("median ratio over the rounds:")
    for name in dict.fromkeys(row[0] for row in rows):
        for run in ("first", "no change"):
            ratios = [ta / td for n, rn, _, ta, td, _, _ in rows if n == name and rn == run]
            print(f"  {name:<22} {run:<10} {statistics.median(ratios):.3f}")
    print(f"agent peak RSS during the first {SMALL}-file backup (VmHWM, engine excluded): {rss / 1024:.1f} MiB")
    print(f"agent peak RSS at the end: {st.peak_rss_kib() / 1024:.1f} MiB")
    print("of agent s, the wait from backup_now to the agent's first engine run (the command's way to the agent"
          " through the server, and fresh credentials), median and largest:")
    for (name, run), w in waits.items():
        print(f"  {name:<22} {run:<10} {statistics.median(w):.3f} {max(w):.3f}")
    print("the engine runs of a backup, as the agent ran them and direct replays them (area aside):")
    print("\n".join(b.describe(shown, work)))
    names = sorted(k for k in shown[0][1] if k.startswith("RCLONE_"))
    print(f"  their environment (values not shown): {len(shown[0][1])} variables, among them {' '.join(names)}")
    print(f"direct-first rounds whose replayed runs equal the agent's own: {checked - len(differ)} of {checked}"
          + (f"; different: {'; '.join(differ)}" if differ else ""))
EOF
