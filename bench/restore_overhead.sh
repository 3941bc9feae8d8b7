#!/bin/sh
# A restore through the agent (restore command to the agent's log line of its end) against the
# agent's own engine runs replayed directly, side by side on the same backup.
# What is compared: the agent runs the engine through a recording stand-in (bench/benchlib.py's
# Recorder, via STV_ENGINE) that notes each run's arguments, environment and file creation mask and
# then becomes rclone; "direct" replays exactly those runs with that environment, one after the
# other, with one change: the agent's destination folder is replaced by a fresh direct one, so that
# both sides start from the same state. The agent's side also holds what is not an engine run: the
# command's way from the server to the agent (that wait is printed apart), the stand-in's few
# milliseconds a run, and putting the files the engine wrote in its private folder in place. Direct
# puts them in place too, untimed, so that its "no change" restore starts as the agent's does.
# Each round restores into a fresh folder ("first"), then again into the same one ("no change");
# the order of agent and direct alternates between rounds so neither always runs first. A round in
# which direct goes first replays the agent's runs of the previous round with its destination
# swapped for this round's; the agent's runs that follow are checked to be the same (private folder
# name aside).
# Needs the build in BUILD (default build/release: stavenor-agent, stavenor-devserver), rclone and
# tests/node (s3rver); STV_BENCH_AGENT names another agent executable (an older build, to compare).
# Usage: bench/restore_overhead.sh [FILES] [ROUNDS]
set -eu
cd "$(dirname "$0")/.."
unset AWS_CA_BUNDLE
exec python3 - "${1:-10000}" "${2:-3}" <<'PY'
import os, shutil, statistics, sys

sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
import benchlib as b

FILES, ROUNDS = int(sys.argv[1]), int(sys.argv[2])
b.AGENT = os.environ.get("STV_BENCH_AGENT", b.AGENT)
b.DEVSERVER = os.environ.get("STV_BENCH_DEVSERVER", b.DEVSERVER)
WRITES = ("copy", "copyto", "sync", "move", "moveto")


def swap(path, was, now):
    return now + path[len(was):] if path == was or path.startswith(was + "/") else path


def to_direct(runs, was, now):
    """The agent's runs with its destination folder was replaced by now."""
    return [([swap(a, was, now) for a in argv], env, mask) for argv, env, mask in runs]


def staged(argv):
    """Where a run writes and the place its files then go (the folder of --compare-dest), or None."""
    if "--compare-dest" not in argv or "--dry-run" in argv:
        return None
    i = next(i for i, a in enumerate(argv) if a in WRITES)
    into = argv[i + 2] if argv[i] in ("copy", "sync", "move") else os.path.dirname(argv[i + 2])
    return into, argv[argv.index("--compare-dest") + 1]


def merge(src, dst):
    """src's entries moved into dst, folders merged; the files moved."""
    moved = 0
    for n in os.listdir(src):
        s, t = f"{src}/{n}", f"{dst}/{n}"
        if os.path.isdir(s) and not os.path.islink(s) and os.path.isdir(t) and not os.path.islink(t):
            moved += merge(s, t)
        else:
            moved += sum(len(f) for _, _, f in os.walk(s)) if os.path.isdir(s) else 1
            os.replace(s, t)
    return moved


def put_in_place(runs):
    """What the replayed runs wrote in the agent's private folder goes where the agent puts it; the
    files written."""
    moved = 0
    for argv, _, _ in runs:
        w = staged(argv)
        if w and os.path.isdir(w[0]):
            os.makedirs(w[1], exist_ok=True)
            moved += merge(w[0], w[1])
            shutil.rmtree(w[0])
    return moved


def tree(folder):
    return sorted(os.path.relpath(f"{d}/{n}", folder) for d, _, files in os.walk(folder) for n in files)


def unnamed(runs):
    """The runs with the private folder's name (new at each restore) made the same."""
    names = {os.path.basename(w[0]) for w in map(staged, (argv for argv, _, _ in runs)) if w}
    out = []
    for argv, env, mask in runs:
        for n in names:
            argv = [a.replace(n, "<private>") for a in argv]
        out.append((argv, env, mask))
    return out


with b.Stack() as st:
    st.servers()
    work = st.work
    data = f"{work}/data/docs"
    b.make_files(data, FILES, per_dir=100)
    rec = b.Recorder(work)
    st.start_agent(rec.program)

    # The backup the rounds restore, made by the agent itself.
    st.settings(data)
    _, job = st.backup()
    if job["status"] != "success":
        sys.exit(f"the backup to restore from ended {job['status']}: {job['message']}")
    rec.take()
    item = "data/" + b.key(data) + "/"

    def direct(runs):
        td = b.replay(runs)
        return td, put_in_place(runs)

    # Unmeasured warm-up of both sides.
    st.restore([item], f"{work}/warm-agent")
    direct(to_direct(rec.take(), f"{work}/warm-agent", f"{work}/warm-direct"))

    rows, shown, checked, differ, waits, last = [], {}, 0, [], {}, {}
    for r in range(ROUNDS):
        da, dd = f"{work}/out/agent{r}", f"{work}/out/direct{r}"
        for run in ("first", "no change"):
            if r % 2 == 0:
                ta, job = st.restore([item], da)
                runs = rec.take()
                wait = rec.started[0] - st.posted_at
                td, wrote = direct(to_direct(runs, da, dd))
            else:
                was_runs, was = last[run]
                plan = to_direct(was_runs, was, dd)
                td, wrote = direct(plan)
                ta, job = st.restore([item], da)
                runs = rec.take()
                wait = rec.started[0] - st.posted_at
                checked += 1
                if unnamed(to_direct(runs, da, dd)) != unnamed(plan):
                    differ.append(f"{run}, round {r + 1}")
            # Like for like: direct wrote the files the agent did and ends with the same files in place.
            if wrote != job.get("files") or tree(da) != tree(dd):
                sys.exit(f"{run} restore, round {r + 1}: direct wrote {wrote} files and holds {len(tree(dd))},"
                         f" the agent {job.get('files')} and {len(tree(da))} ({job['status']}: {job['message']})")
            last[run] = (runs, da)
            shown.setdefault(run, runs)
            rows.append((run, r + 1, ta, td, job["status"], job["message"]))
            waits.setdefault(run, []).append(wait)
        shutil.rmtree(f"{work}/out")
    print(f"{b.AGENT}: restore of {FILES:,} files of 1 KiB")
    print(f"{'restore':<10} {'round':>5} {'agent s':>9} {'direct s':>9} {'ratio':>7}  agent's report")
    for run, r, ta, td, status, msg in rows:
        print(f"{run:<10} {r:5} {ta:9.2f} {td:9.2f} {ta / td:7.3f}  {status}: {msg}")
    print("median ratio over the rounds:")
    for run in ("first", "no change"):
        print(f"  {run:<10} {statistics.median([ta / td for rn, _, ta, td, _, _ in rows if rn == run]):.3f}")
    print("of agent s, the wait from the restore command to the agent's first engine run (the command's way to"
          " the agent through the server, and fresh credentials), median and largest:")
    for run, w in waits.items():
        print(f"  {run:<10} {statistics.median(w):.3f} {max(w):.3f}")
    for run, runs in shown.items():
        print(f"the engine runs of a {run} restore, as the agent ran them and direct replays them (destination aside):")
        print("\n".join(b.describe(runs, work)))
    first = shown["first"][0][1]
    names = sorted(k for k in first if k.startswith("RCLONE_"))
    print(f"  their environment (values not shown): {len(first)} variables, among them {' '.join(names)}")
    print(f"direct-first rounds whose replayed runs equal the agent's own: {checked - len(differ)} of {checked}"
          + (f"; different: {'; '.join(differ)}" if differ else ""))
PY
