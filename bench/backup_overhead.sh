#!/bin/sh
# A backup through the agent (backup_now to the final report) against the same engine commands
# run directly (lsf probe + sync + size), side by side on the same data, plus the agent's peak RSS.
# Needs the release build (stavenor-agent, stavenor-devserver), rclone and tests/node (s3rver).
# Each data set runs ROUNDS times on a fresh hard-linked copy (a new folder key, the same cached
# bytes); the order of agent and direct alternates between rounds so neither always runs first.
# Usage: bench/backup_overhead.sh [SMALL_FILES] [LARGE_MIB_PER_FILE] [ROUNDS]
set -eu
cd "$(dirname "$0")/.."
unset AWS_CA_BUNDLE
exec python3 - "${1:-10000}" "${2:-102}" "${3:-5}" <<'EOF'
import json, os, re, shutil, statistics, subprocess, sys, tempfile, time, urllib.request

SMALL, LARGE_MIB, ROUNDS = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
ROOT = os.getcwd()
AGENT = f"{ROOT}/build/release/stavenor-agent"
DEVSERVER = f"{ROOT}/build/release/tools/devserver/stavenor-devserver"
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

def key(path):
    return path.lstrip("/")  # the folder key of a plain absolute path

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

    small, large = f"{work}/data/small", f"{work}/data/large"
    for i in range(SMALL):
        d = f"{small}/d{i // 100:03}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/f{i:05}.txt", "wb") as f:
            f.write(os.urandom(1024))
    os.makedirs(large)
    for i in range(10):
        with open(f"{large}/big{i}.bin", "wb") as f:
            for _ in range(LARGE_MIB):
                f.write(os.urandom(1 << 20))

    aenv = dict(os.environ, STV_AGENT_DIR=adir, STV_SERVER=srv, STV_ENGINE=ENGINE, STV_NO_UPDATE="1")
    agent, _ = start([AGENT, "run"], env=aenv)

    def settings(folder):
        http("POST", f"{srv}/admin/computers/{cid}/config", {"config": {"enabled": False, "folders": [folder]}}, token)
        while (json.load(open(f"{adir}/secure/state.json")).get("config") or {}).get("folders") != [folder]:
            time.sleep(0.05)

    def peak_rss_kib():
        for line in open(f"/proc/{agent.pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

    def through_agent():
        # The end is seen in the agent's log (its line follows the final report) rather than by
        # asking the server in a loop, which would take CPU from the engine being measured.
        log = f"{adir}/agent.log"
        seen = os.path.getsize(log)
        t0 = time.monotonic()
        cmd = http("POST", f"{srv}/admin/computers/{cid}/commands", {"type": "backup_now"}, token)["id"]
        while True:
            with open(log) as f:
                f.seek(seen)
                if re.search(r" backup (success|warning|failed|cancelled): ", f.read()):
                    took = time.monotonic() - t0
                    break
            if agent.poll() is not None:
                sys.exit("the agent stopped during the backup")
            time.sleep(0.01)
        for j in http("GET", f"{srv}/admin/computers/{cid}/jobs", None, token)["jobs"]:
            if j.get("command_id") == cmd:
                return took, j
        sys.exit("the agent's report did not reach the server")

    # The agent's own engine environment and arguments, with its area as prefix "direct".
    eenv = dict(os.environ)
    for k, v in {"TYPE": "s3", "PROVIDER": "Other", "ACCESS_KEY_ID": "S3RVER", "SECRET_ACCESS_KEY": "S3RVER",
                 "ENDPOINT": s3, "REGION": "us-east-1", "NO_CHECK_BUCKET": "true", "CHUNK_SIZE": "50M",
                 "UPLOAD_CUTOFF": "50M", "UPLOAD_CONCURRENCY": "4", "FORCE_PATH_STYLE": "true"}.items():
        eenv["RCLONE_CONFIG_STV_" + k] = v
    open(f"{work}/empty.conf", "w").close()
    fixed = [ENGINE, "--config", f"{work}/empty.conf"]
    logargs = ["--use-json-log", "--log-level", "NOTICE", "--stats", "3s", "--stats-log-level", "NOTICE"]

    def direct(folder):
        area = "stv:bench/direct"  # grows round by round like the agent's own area
        script = [
            fixed + ["lsf", "--max-depth", "1", area + "/", "--contimeout", "10s", "--timeout", "20s", "--retries", "1",
                     "--low-level-retries", "1"],
            fixed + logargs + ["sync", folder, f"{area}/data/{key(folder)}", "--exclude-from", f"{adir}/excludes.txt",
                               "--skip-links", "--transfers", "4", "--checkers", "8", "--retries", "2",
                               "--retries-sleep", "10s", "--low-level-retries", "10", "--max-duration", "10h",
                               "--contimeout", "20s", "--timeout", "2m"],
            fixed + ["size", "--json", area],
        ]
        sh = f"{work}/direct.sh"
        with open(sh, "w") as f:
            f.write("#!/bin/sh\n" + "\n".join(" ".join(f"'{a}'" for a in argv) + " >/dev/null 2>&1" for argv in script) + "\n")
        os.chmod(sh, 0o755)
        t0 = time.monotonic()
        subprocess.run([sh], env=eenv, check=True)
        return time.monotonic() - t0

    # Unmeasured warm-up: s3rver's first requests and the agent's first job (credentials, engine
    # configuration) would otherwise fall on whichever side runs first.
    warm = f"{work}/data/warm"
    shutil.copytree(f"{small}/d000", warm)
    settings(warm)
    through_agent()
    direct(warm)

    rows, rss = [], None
    for name, base in ((f"{SMALL:,} small files", small), (f"10 files of {LARGE_MIB} MiB", large)):
        for r in range(ROUNDS):
            folder = f"{base}{r}"
            subprocess.run(["cp", "-al", base, folder], check=True)
            settings(folder)
            for run in ("first", "no change"):
                if r % 2 == 0:
                    ta, job = through_agent()
                    td = direct(folder)
                else:
                    td = direct(folder)
                    ta, job = through_agent()
                rows.append((name, run, r + 1, ta, td, job["status"], job["message"]))
                if rss is None:
                    rss = peak_rss_kib()
    print(f"{'data':<22} {'backup':<10} {'round':>5} {'agent s':>9} {'direct s':>9} {'ratio':>7}  agent's report")
    for name, run, r, ta, td, status, msg in rows:
        print(f"{name:<22} {run:<10} {r:5} {ta:9.2f} {td:9.2f} {ta / td:7.3f}  {status}: {msg}")
    print("median ratio over the rounds:")
    for name in dict.fromkeys(row[0] for row in rows):
        for run in ("first", "no change"):
            ratios = [ta / td for n, rn, _, ta, td, _, _ in rows if n == name and rn == run]
            print(f"  {name:<22} {run:<10} {statistics.median(ratios):.3f}")
    print(f"agent peak RSS during the first {SMALL}-file backup (VmHWM, engine excluded): {rss / 1024:.1f} MiB")
    print(f"agent peak RSS at the end: {peak_rss_kib() / 1024:.1f} MiB")
finally:
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(work, ignore_errors=True)
EOF
