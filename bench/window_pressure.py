#!/usr/bin/env python3
"""The window under pressure from other programs on the machine, against a running agent:
- latency of GET /api/state (the page's snapshot) while 200 idle sockets and 8 heads that trickle
  in a byte at a time are held open;
- the agent's memory before and after 10 s of one client flooding it with header lines.
Usage: bench/window_pressure.py [AGENT] [IDLE_SERVER]   (defaults: the release build)
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
agent_exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/release/stavenor-agent")
idle_exe = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "build/release/bench/bench_idle_server")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def exchange(port, text, timeout):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(text.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")
    finally:
        s.close()


def header(answer, name):
    for line in answer.split("\r\n"):
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return ""


def main():
    work = tempfile.mkdtemp()
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "secure"), mode=0o700)
    with open(os.path.join(data, "secure/state.json"), "w") as f:
        f.write('{"computer_id":"bench","secret":"bench-secret","config":{"enabled":false}}')
    os.chmod(os.path.join(data, "secure/state.json"), 0o600)
    server = subprocess.Popen([idle_exe], stdout=subprocess.PIPE, text=True)
    server_port = server.stdout.readline().strip()
    env = dict(os.environ, STV_AGENT_DIR=data, STV_SERVER=f"http://127.0.0.1:{server_port}", STV_NO_UPDATE="1",
               PATH=os.path.join(root, "platform/linux") + ":" + os.environ.get("PATH", ""))
    agent = subprocess.Popen([agent_exe, "run"], env=env, stderr=subprocess.DEVNULL)
    held = []
    try:
        info = os.path.join(data, "ui.json")
        for _ in range(100):
            if os.path.exists(info) and os.path.getsize(info) > 0:
                break
            time.sleep(0.1)
        import json
        ui = json.load(open(info))
        port, token = ui["port"], ui["token"]
        host = f"127.0.0.1:{port}"
        entry = exchange(port, f"GET /?t={token} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n", 10)
        base = header(entry, "Location")
        cookie = header(entry, "Set-Cookie").split(";")[0]
        state = f"GET {base}api/state HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\nConnection: close\r\n\r\n"
        time.sleep(1)

        for _ in range(200):
            held.append(socket.create_connection(("127.0.0.1", port)))
        trickling = [socket.create_connection(("127.0.0.1", port)) for _ in range(8)]
        held += trickling
        stop = threading.Event()

        def trickle():
            for s in trickling:
                try:
                    s.sendall(b"GET / HTTP/1.1\r\nX-Slow: ")
                except OSError:
                    pass
            while not stop.is_set():
                for s in trickling:
                    try:
                        s.sendall(b"x")
                    except OSError:
                        pass
                stop.wait(0.2)

        t = threading.Thread(target=trickle)
        t.start()
        times, failed = [], 0
        deadline = time.monotonic() + 60
        while len(times) + failed < 200 and time.monotonic() < deadline:
            start = time.monotonic()
            try:
                ok = exchange(port, state, 30).startswith("HTTP/1.1 200")
            except OSError:
                ok = False
            if ok:
                times.append((time.monotonic() - start) * 1000)
            else:
                failed += 1
        stop.set()
        t.join()
        for s in held:
            s.close()
        held.clear()
        if times:
            times.sort()
            p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
            print(f"/api/state with 200 idle and 8 trickling connections held: {len(times)} answered, {failed} failed; "
                  f"p50 {statistics.median(times):.1f} ms, p99 {p99:.1f} ms, max {times[-1]:.1f} ms")
        else:
            print(f"/api/state with 200 idle and 8 trickling connections held: none answered in 60 s, {failed} failed")

        time.sleep(1)
        before = rss_kib(agent.pid)
        line = b"a:b\r\n" * 20000
        sent = 0
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=2)
                s.sendall(b"GET / HTTP/1.1\r\n")
                while time.monotonic() < end:
                    s.sendall(line)
                    sent += len(line)
            except OSError:
                pass
            finally:
                s.close()
        time.sleep(0.5)
        after = rss_kib(agent.pid)
        print(f"header flood for 10 s ({sent / 1e6:.0f} MB taken by the sockets): agent memory {before / 1024:.1f} MB -> "
              f"{after / 1024:.1f} MB ({(after - before) / 1024:+.1f} MB)")
        alive = exchange(port, state, 30).startswith("HTTP/1.1 200")
        print("the window answers after the flood:", "yes" if alive else "no")
    finally:
        for s in held:
            s.close()
        agent.kill()
        server.kill()
        agent.wait()
        server.wait()
        subprocess.run(["rm", "-rf", work])


main()
