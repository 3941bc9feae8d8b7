#!/bin/sh
# A restore through the agent (restore command to the agent's log line of its end) against the same
# engine command run directly (lsf probe + copy into the destination), side by side on the same backup.
# Each round restores into a fresh folder ("first"), then again into the same one ("no change");
# the order of agent and direct alternates between rounds so neither always runs first.
# Needs the release build (stavenor-agent, stavenor-devserver), rclone and tests/node (s3rver);
# STV_BENCH_AGENT names another agent executable (an older build, to compare).
# Usage: bench/restore_overhead.sh [FILES] [ROUNDS]
set -eu
cd "$(dirname "$0")/.."
unset AWS_CA_BUNDLE
exec python3 - "${1:-10000}" "${2:-3}" <<'PY'
import json, os, re, shutil, statistics, subprocess, sys, tempfile, time, urllib.request

FILES, ROUNDS = int(sys.argv[1]), int(sys.argv[2])
ROOT = os.getcwd()
AGENT = os.environ.get("STV_BENCH_AGENT", f"{ROOT}/build/release/stavenor-agent")
DEVSERVER = os.environ.get("STV_BENCH_DEVSERVER", f"{ROOT}/build/release/tools/devserver/stavenor-devserver")
ENGINE = shutil.which("rclone")
work = tempfile.mkdtemp(prefix="stv-bench-")
procs = []

def start(argv, env=None, marker=None):
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    procs.append(p)
    while marker:
        line = p.stdout.readline()
        if not line:
            sys.exit(f"{argv[0]} did not start")
        m = re.search(marker, line)
        if m:
            return p, m.group(1)
    return p, None

def http(method, url, body=None, token=None):
    req = urllib.request.Request(url, method=method, data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"{}")

try:
    _, s3port = start(["node", f"{ROOT}/tests/node/node_modules/s3rver/bin/s3rver.js", "-d", f"{work}/s3", "-a",
                       "127.0.0.1", "-p", "0", "--configure-bucket", "bench", "--no-vhost-buckets", "-s"],
                      marker=r"listening on 127\.0\.0\.1:(\d+)")
    s3 = f"http://127.0.0.1:{s3port}"
    denv = dict(os.environ, STV_DEV_S3_ACCESS_KEY="S3RVER", STV_DEV_S3_SECRET_KEY="S3RVER")
    _, dport = start([DEVSERVER, "--data", f"{work}/server", "--port", "0", "--s3-endpoint", s3, "--s3-bucket", "bench"],
                     env=denv, marker=r"listening on http://127\.0\.0\.1:(\d+)")
    srv = f"http://127.0.0.1:{dport}"
    token = open(f"{work}/server/admin-token").read().strip()
    code = http("POST", f"{srv}/admin/codes", {"name": "bench"}, token)["code"]
    ident = http("POST", f"{srv}/api/agent/enroll", {"code": code, "state": {"hostname": "bench", "os": "darwin", "arch": "amd64"}})
    cid = ident["computer_id"]
    adir = f"{work}/agent"
    os.makedirs(f"{adir}/secure", mode=0o700)
    fd = os.open(f"{adir}/secure/state.json", os.O_WRONLY | os.O_CREAT, 0o600)
    os.write(fd, json.dumps({"computer_id": cid, "secret": ident["secret"]}).encode())
    os.close(fd)

    data = f"{work}/data/docs"
    for i in range(FILES):
        d = f"{data}/d{i // 100:03}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/f{i:05}.txt", "wb") as f:
            f.write(os.urandom(1024))

    aenv = dict(os.environ, STV_AGENT_DIR=adir, STV_SERVER=srv, STV_ENGINE=ENGINE, STV_NO_UPDATE="1")
    agent, _ = start([AGENT, "run"], env=aenv)

    def until_logged(pattern, seen):
        log = f"{adir}/agent.log"
        while True:
            if os.path.exists(log):
                with open(log) as f:
                    f.seek(seen)
                    if re.search(pattern, f.read()):
                        return
            if agent.poll() is not None:
                sys.exit("the agent stopped")
            time.sleep(0.01)

    def logsize():
        log = f"{adir}/agent.log"
        return os.path.getsize(log) if os.path.exists(log) else 0

    # The backup the rounds restore, made by the agent itself.
    http("POST", f"{srv}/admin/computers/{cid}/config", {"config": {"enabled": False, "folders": [data]}}, token)
    while (json.load(open(f"{adir}/secure/state.json")).get("config") or {}).get("folders") != [data]:
        time.sleep(0.05)
    seen = logsize()
    http("POST", f"{srv}/admin/computers/{cid}/commands", {"type": "backup_now"}, token)
    until_logged(r" backup (success|warning|failed|cancelled): ", seen)
    item = "data/" + data.lstrip("/") + "/"

    def through_agent(dest):
        # The end is seen in the agent's log (its line follows the final report) rather than by
        # asking the server in a loop, which would take CPU from the engine being measured.
        seen = logsize()
        t0 = time.monotonic()
        cmd = http("POST", f"{srv}/admin/computers/{cid}/commands",
                   {"type": "restore", "params": {"items": [item], "dest": dest, "at": 0}}, token)["id"]
        until_logged(r" restore (success|warning|failed|cancelled): ", seen)
        took = time.monotonic() - t0
        for j in http("GET", f"{srv}/admin/computers/{cid}/jobs", None, token)["jobs"]:
            if j.get("command_id") == cmd:
                return took, j
        sys.exit("the agent's report did not reach the server")

    # The agent's own engine environment and the restore's arguments as the engine needs them.
    eenv = dict(os.environ)
    for k, v in {"TYPE": "s3", "PROVIDER": "Other", "ACCESS_KEY_ID": "S3RVER", "SECRET_ACCESS_KEY": "S3RVER",
                 "ENDPOINT": s3, "REGION": "us-east-1", "NO_CHECK_BUCKET": "true", "CHUNK_SIZE": "50M",
                 "UPLOAD_CUTOFF": "50M", "UPLOAD_CONCURRENCY": "4", "FORCE_PATH_STYLE": "true"}.items():
        eenv["RCLONE_CONFIG_STV_" + k] = v
    open(f"{work}/empty.conf", "w").close()
    fixed = [ENGINE, "--config", f"{work}/empty.conf"]
    logargs = ["--use-json-log", "--log-level", "NOTICE", "--stats", "3s", "--stats-log-level", "NOTICE"]
    area = f"stv:bench/computers/{cid}"

    def direct(dest):
        script = [
            fixed + ["lsf", "--max-depth", "1", area + "/", "--contimeout", "10s", "--timeout", "20s", "--retries", "1",
                     "--low-level-retries", "1"],
            fixed + logargs + ["copy", area + "/" + item.rstrip("/"), dest + "/docs", "--transfers", "4", "--retries", "2",
                               "--low-level-retries", "10", "--metadata", "--metadata-set", f"uid={os.geteuid()}",
                               "--metadata-set", f"gid={os.getegid()}"],
        ]
        sh = f"{work}/direct.sh"
        with open(sh, "w") as f:
            f.write("#!/bin/sh\numask 077\n" +
                    "\n".join(" ".join(f"'{a}'" for a in argv) + " >/dev/null 2>&1" for argv in script) + "\n")
        os.chmod(sh, 0o755)
        t0 = time.monotonic()
        subprocess.run([sh], env=eenv, check=True)
        return time.monotonic() - t0

    # Unmeasured warm-up of both sides.
    through_agent(f"{work}/warm-agent")
    direct(f"{work}/warm-direct")

    rows = []
    for r in range(ROUNDS):
        da, dd = f"{work}/out/agent{r}", f"{work}/out/direct{r}"
        for run in ("first", "no change"):
            if r % 2 == 0:
                ta, job = through_agent(da)
                td = direct(dd)
            else:
                td = direct(dd)
                ta, job = through_agent(da)
            rows.append((run, r + 1, ta, td, job["status"], job["message"]))
        shutil.rmtree(f"{work}/out")
    print(f"{AGENT}: restore of {FILES:,} files of 1 KiB")
    print(f"{'restore':<10} {'round':>5} {'agent s':>9} {'direct s':>9} {'ratio':>7}  agent's report")
    for run, r, ta, td, status, msg in rows:
        print(f"{run:<10} {r:5} {ta:9.2f} {td:9.2f} {ta / td:7.3f}  {status}: {msg}")
    print("median ratio over the rounds:")
    for run in ("first", "no change"):
        print(f"  {run:<10} {statistics.median([ta / td for rn, _, ta, td, _, _ in rows if rn == run]):.3f}")
finally:
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(work, ignore_errors=True)
PY
