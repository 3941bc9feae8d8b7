"""What the measuring scripts share: s3rver, the development server and an enrolled agent in a
temporary folder, a backup through the agent timed to its log line, the window's listing route, the
agent's peak memory, and a recording stand-in for the engine whose runs can be replayed directly.

Linux only (/proc). BUILD (default build/release) names the build whose agent and devserver run.
Secrets (the storage keys in the engine's environment, the admin token, the window's token and
cookie) stay in this process or in owner-only files: they are never put on a command line or printed.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from http.client import HTTPConnection

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("BUILD", "build/release"))
AGENT = os.path.join(BUILD, "stavenor-agent")
DEVSERVER = os.path.join(BUILD, "tools", "devserver", "stavenor-devserver")
ENGINE = shutil.which("rclone")
BUCKET = "bench"


def http(method, url, body=None, token=None, timeout=60):
    req = urllib.request.Request(url, method=method, data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"{}")


def key(path):
    return path.lstrip("/")  # the folder key of a plain absolute path


def make_files(folder, count, size=1024, per_dir=0):
    """count files of size random bytes in folder, per_dir to a sub-folder (0: all in folder itself)."""
    for i in range(count):
        d = f"{folder}/d{i // per_dir:03}" if per_dir else folder
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/f{i:06}.txt", "wb") as f:
            f.write(os.urandom(size))


class Recorder:
    """A stand-in engine (a shell script) that notes each run's arguments, environment and file
    creation mask in an owner-only folder, then becomes the real engine. The environment is copied
    from /proc as the agent gave it, so a replay runs with exactly that."""

    def __init__(self, work):
        self.dir = f"{work}/engine-runs"
        os.makedirs(self.dir, mode=0o700)
        self.program = f"{work}/recording-engine"
        with open(self.program, "w") as f:
            f.write(f"""#!/bin/sh
m=$(umask)
umask 077
printf '%s\\0' "$@" >'{self.dir}'/$$.argv
cat /proc/$$/environ >'{self.dir}'/$$.env
echo "$$ $m" >>'{self.dir}'/order
umask "$m"
exec '{ENGINE}' "$@"
""")
        os.chmod(self.program, 0o755)

    def take(self):
        """The runs recorded since the last call, in the order they started: (argv, env, umask); their
        start times (the clock of time.time()) are left in started."""
        order = f"{self.dir}/order"
        if not os.path.exists(order):
            return []
        runs, self.started = [], []
        for line in open(order).read().split("\n"):
            if not line:
                continue
            pid, mask = line.split()
            self.started.append(os.stat(f"{self.dir}/{pid}.argv").st_mtime)  # written as the run began
            argv = open(f"{self.dir}/{pid}.argv", "rb").read().decode().split("\0")[:-1]
            env = dict(e.split("=", 1) for e in open(f"{self.dir}/{pid}.env", "rb").read().decode().split("\0") if "=" in e)
            runs.append(([ENGINE] + argv, env, int(mask, 8)))
            os.remove(f"{self.dir}/{pid}.argv")
            os.remove(f"{self.dir}/{pid}.env")
        os.remove(order)
        return runs


def replay(runs):
    """Runs the engine as recorded, one run after the other; the seconds they took in all."""
    for argv, _, _ in runs:
        if "--config" in argv and not os.path.exists(argv[argv.index("--config") + 1]):
            sys.exit("the engine configuration file the agent passes is gone: " + argv[argv.index("--config") + 1])
    t0 = time.monotonic()
    for argv, env, mask in runs:
        rc = subprocess.run(argv, env=env, umask=mask, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if rc != 0:
            sys.exit(f"a direct engine run ({' '.join(argv[1:])}) ended with status {rc}")
    return time.monotonic() - t0


def describe(runs, work):
    """The recorded runs, one line each, with the temporary folder shown as $WORK (no environment values)."""
    return ["  " + " ".join(a.replace(work, "$WORK") for a in argv[1:]) for argv, _, _ in runs]


class Stack:
    """s3rver, the development server and one enrolled agent. s3_parent: where s3rver's store goes
    (such as /dev/shm), else the temporary folder; versioned: s3rver keeps every version and the
    server says so in the agent's credentials."""

    def __init__(self, s3_parent=None, versioned=False):
        self.work = tempfile.mkdtemp(prefix="stv-bench-")
        self.s3dir = tempfile.mkdtemp(prefix="stv-bench-s3-", dir=s3_parent) if s3_parent else f"{self.work}/s3"
        self.versioned = versioned
        self.procs = []
        self.agent = None
        self.window = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.s3dir, ignore_errors=True)

    def start(self, argv, env=None, marker=None):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        self.procs.append(p)
        while marker:
            line = p.stdout.readline()
            if not line:
                sys.exit(f"{argv[0]} did not start")
            m = re.search(marker, line)
            if m:
                return p, m.group(1)
        return p, None

    def servers(self):
        """s3rver and the development server, and this bench's computer enrolled on it."""
        s3rver = "tests/node/versioned-s3rver.js" if self.versioned else "tests/node/node_modules/s3rver/bin/s3rver.js"
        _, s3port = self.start(["node", f"{ROOT}/{s3rver}", "-d", self.s3dir, "-a", "127.0.0.1", "-p", "0",
                                "--configure-bucket", BUCKET, "--no-vhost-buckets", "-s"],
                               marker=r"listening on 127\.0\.0\.1:(\d+)")
        self.s3 = f"http://127.0.0.1:{s3port}"
        denv = dict(os.environ, STV_DEV_S3_ACCESS_KEY="S3RVER", STV_DEV_S3_SECRET_KEY="S3RVER")
        _, dport = self.start([DEVSERVER, "--data", f"{self.work}/server", "--port", "0", "--s3-endpoint", self.s3,
                               "--s3-bucket", BUCKET] + (["--versioned"] if self.versioned else []),
                              env=denv, marker=r"listening on http://127\.0\.0\.1:(\d+)")
        self.srv = f"http://127.0.0.1:{dport}"
        self.token = open(f"{self.work}/server/admin-token").read().strip()
        code = http("POST", f"{self.srv}/admin/codes", {"name": "bench"}, self.token)["code"]
        ident = http("POST", f"{self.srv}/api/agent/enroll",
                     {"code": code, "state": {"hostname": "bench", "os": "darwin", "arch": "amd64"}})
        self.cid = ident["computer_id"]
        self.area = f"stv:{BUCKET}/computers/{self.cid}"  # where the server puts this computer's backups
        self.adir = f"{self.work}/agent"
        os.makedirs(f"{self.adir}/secure", mode=0o700)
        fd = os.open(f"{self.adir}/secure/state.json", os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, json.dumps({"computer_id": self.cid, "secret": ident["secret"]}).encode())
        os.close(fd)

    def start_agent(self, engine=ENGINE):
        aenv = dict(os.environ, STV_AGENT_DIR=self.adir, STV_SERVER=self.srv, STV_ENGINE=engine, STV_NO_UPDATE="1",
                    PATH=f"{ROOT}/platform/linux:" + os.environ.get("PATH", ""))
        self.agent, _ = self.start([AGENT, "run"], env=aenv)

    def settings(self, folder, **more):
        config = {"enabled": False, "folders": [folder], **more}
        http("POST", f"{self.srv}/admin/computers/{self.cid}/config", {"config": config}, self.token)
        while (json.load(open(f"{self.adir}/secure/state.json")).get("config") or {}).get("folders") != [folder]:
            time.sleep(0.05)

    def peak_rss_kib(self):
        for line in open(f"/proc/{self.agent.pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

    def reset_peak_rss(self):
        """Starts the agent's peak resident size afresh from its current size."""
        with open(f"/proc/{self.agent.pid}/clear_refs", "w") as f:
            f.write("5")

    def backup(self):
        """A backup_now through the server: its seconds to the agent's log line of its end, and its report."""
        # The end is seen in the agent's log (its line follows the final report) rather than by
        # asking the server in a loop, which would take CPU from the engine being measured.
        log = f"{self.adir}/agent.log"
        seen = os.path.getsize(log) if os.path.exists(log) else 0
        t0 = time.monotonic()
        self.posted_at = time.time()
        cmd = http("POST", f"{self.srv}/admin/computers/{self.cid}/commands", {"type": "backup_now"}, self.token)["id"]
        while True:
            if os.path.exists(log):
                with open(log) as f:
                    f.seek(seen)
                    if re.search(r" backup (success|warning|failed|cancelled): ", f.read()):
                        took = time.monotonic() - t0
                        break
            if self.agent.poll() is not None:
                sys.exit("the agent stopped during the backup")
            time.sleep(0.01)
        for j in http("GET", f"{self.srv}/admin/computers/{self.cid}/jobs", None, self.token)["jobs"]:
            if j.get("command_id") == cmd:
                return took, j
        sys.exit("the agent's report did not reach the server")

    def restore(self, items, dest, at=0):
        """A restore command through the server: its seconds to the agent's log line of its end, and its report."""
        # As for backup(): the agent's log, not the server asked in a loop, says when it ends.
        log = f"{self.adir}/agent.log"
        seen = os.path.getsize(log) if os.path.exists(log) else 0
        t0 = time.monotonic()
        self.posted_at = time.time()
        cmd = http("POST", f"{self.srv}/admin/computers/{self.cid}/commands",
                   {"type": "restore", "params": {"items": items, "dest": dest, "at": at}}, self.token)["id"]
        while True:
            if os.path.exists(log):
                with open(log) as f:
                    f.seek(seen)
                    if re.search(r" restore (success|warning|failed|cancelled): ", f.read()):
                        took = time.monotonic() - t0
                        break
            if self.agent.poll() is not None:
                sys.exit("the agent stopped during the restore")
            time.sleep(0.01)
        for j in http("GET", f"{self.srv}/admin/computers/{self.cid}/jobs", None, self.token)["jobs"]:
            if j.get("command_id") == cmd:
                return took, j
        sys.exit("the agent's report did not reach the server")

    def open_window(self):
        """The handshake a browser makes (token, then the window's path and cookie)."""
        info = f"{self.adir}/ui.json"
        for _ in range(300):
            try:
                ui = json.load(open(info))
                if ui.get("port") and ui.get("token"):
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        else:
            sys.exit("the agent's window did not start")
        c = HTTPConnection("127.0.0.1", ui["port"], timeout=30)
        c.request("GET", "/?t=" + ui["token"])
        r = c.getresponse()
        r.read()
        base, cookie = r.getheader("Location"), (r.getheader("Set-Cookie") or "").split(";")[0]
        c.close()
        if not base or not cookie:
            sys.exit("the window handshake failed")
        self.window = (ui["port"], base, cookie)

    def list_folder(self, prefix, at=0, timeout=3600):
        """One folder of the backup through the window's listing route, as the page asks for it, page
        after page while an answer names a next one (an agent without pages answers once).
        Gives the seconds to the end of the first page and of the last, the entries, the pages, the
        first page's order (or None), and the error the agent answered (or None)."""
        port, base, cookie = self.window
        c = HTTPConnection("127.0.0.1", port, timeout=timeout)
        t0 = time.monotonic()
        first, entries, pages, order, after = None, 0, 0, None, ""
        try:
            while True:
                query = {"prefix": prefix, "at": str(at)}
                if after:
                    query["after"] = after
                c.request("GET", f"{base}api/restore/list?{urllib.parse.urlencode(query)}", headers={"Cookie": cookie})
                r = c.getresponse()
                body = r.read()
                try:
                    d = json.loads(body)
                except ValueError:
                    d = None
                if not isinstance(d, dict):
                    return first, time.monotonic() - t0, entries, pages, order, f"HTTP {r.status}, not a JSON object"
                if d.get("error") or r.status >= 300:
                    return first, time.monotonic() - t0, entries, pages, order, str(d.get("error") or f"HTTP {r.status}")
                pages += 1
                entries += len(d.get("entries") or [])
                if first is None:
                    first, order = time.monotonic() - t0, d.get("order")
                following = d.get("next") or ""
                if not following:
                    return first, time.monotonic() - t0, entries, pages, order, None
                if following == after:
                    return first, time.monotonic() - t0, entries, pages, order, "the same page was named next again"
                after = following
        finally:
            c.close()
