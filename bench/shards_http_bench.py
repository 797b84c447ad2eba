#!/usr/bin/env python3
"""GET /api/shards with 100 shards, driven by wrk against the real appliance,
beside nginx serving the same JSON as a static file in the same run (nginx
with as many worker processes as the appliance has I/O threads); then the
median time of one package download.

Run by hand (it installs wrk and nginx with apt-get when they are missing):
  /usr/bin/python3 bench/shards_http_bench.py [--smoke] [build dir] [I/O threads]
--smoke (the test suite's run) takes 10 shards, one second of wrk and three
downloads. The appliance and nginx run on one half of the cores, wrk on the
other (printed first).
Goal: the appliance serves at least 0.5x nginx's requests per second."""
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SMOKE = "--smoke" in sys.argv[1:]
ARGS = [arg for arg in sys.argv[1:] if arg != "--smoke"]
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.abspath(ARGS[0] if ARGS else os.path.join(REPO, "build"))
BINARY = os.path.join(BUILD, "quorvel-appliance")
THREADS = int(ARGS[1]) if len(ARGS) > 1 else 1 if SMOKE else 4
SHARDS = 10 if SMOKE else 100
WRK_SECONDS = 1 if SMOKE else 10
WRK_CONNECTIONS = 8 if SMOKE else 64
DOWNLOADS = 3 if SMOKE else 50


def split_cores():
    """The appliance and nginx get the first half of our CPUs, wrk the rest."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return set(cpus), set(cpus)
    half = len(cpus) // 2
    return set(cpus[:half]), set(cpus[half:])


SERVER_CPUS, LOAD_CPUS = split_cores()


def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


def describe(cpus):
    return ",".join(str(cpu) for cpu in sorted(cpus))


def ensure_tools():
    missing = [package for tool, package in (("wrk", "wrk"), ("nginx", "nginx")) if not shutil.which(tool)
               and not os.path.exists(f"/usr/sbin/{tool}")]
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing], check=True)


sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from ports import reserved_port  # noqa: E402  (the ports restarts and nginx must know beforehand)


def wait_listening(port, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def call(port, method, path, body=None, cookie=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if cookie:
        headers["Cookie"] = f"QuorvelAuth={cookie}"
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response, data


def wrk(url, cookie=None):
    args = ["wrk", f"-t{THREADS}", f"-c{WRK_CONNECTIONS}", f"-d{WRK_SECONDS}s", "--latency"]
    if cookie:
        args += ["-H", f"Cookie: QuorvelAuth={cookie}"]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True,
                         preexec_fn=pinned(LOAD_CPUS)).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        raise SystemExit(f"{url}: {non2xx.group(1)} answers were not 200\n{out}")
    return rate, p99


def main():
    ensure_tools()
    print(f"cores: appliance and nginx {describe(SERVER_CPUS)}, wrk {describe(LOAD_CPUS)}")
    work = tempfile.mkdtemp(prefix="quorvel-http-bench-")
    os.chmod(work, 0o755)  # nginx's workers read the static file as another user
    try:
        os.symlink(os.path.join(REPO, "Features"), os.path.join(work, "Features"))
        shutil.copytree(os.path.join(REPO, "Web"), os.path.join(work, "Web"))
        web_port, nginx_port = reserved_port(), reserved_port()
        env = dict(os.environ, ASPNETCORE_URLS=f"http://127.0.0.1:{web_port}", REG_PORT=str(reserved_port()),
                   CLIENT_PORT=str(reserved_port()), QUORVEL_IO_THREADS=str(THREADS),
                   # Every wrk connection comes from one address, and the appliance may still count some of
                   # them while it closes them after wrk ends, when the package downloads begin.
                   QUORVEL_WEB_MAX_CONNECTIONS_PER_ADDRESS=str(2 * WRK_CONNECTIONS))
        app = subprocess.Popen([BINARY], cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=pinned(SERVER_CPUS))
        nginx = None
        try:
            wait_listening(web_port)
            # A SuperAdmin session sealed under the appliance's own key.
            cookie = subprocess.run([os.path.join(BUILD, "tests", "session_cookie_tool"), os.path.join(work, "session.key"),
                                     "bench", "SuperAdmin"], capture_output=True, text=True, check=True).stdout.strip()
            for i in range(SHARDS):
                body = json.dumps({"shardId": f"shard{i:03}", "shardName": f"Shard {SHARDS - i:03}",
                                   "publicIp": "203.0.113.7", "emulatorType": "SharedDotNet"})
                response, data = call(web_port, "POST", "/api/shards", body, cookie)
                assert response.status == 200, data
            call(web_port, "POST", "/api/appliance/settings", json.dumps({"publicHost": "login.example.net"}), cookie)

            response, listing = call(web_port, "GET", "/api/shards", cookie=cookie)
            assert response.status == 200 and len(json.loads(listing)) == SHARDS
            static = os.path.join(work, "static")
            os.makedirs(static)
            with open(os.path.join(static, "shards.json"), "wb") as f:
                f.write(listing)
            with open(os.path.join(work, "nginx.conf"), "w") as f:
                f.write(f"""worker_processes {THREADS};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    server {{
        listen 127.0.0.1:{nginx_port};
        location / {{ root {static}; default_type application/json; }}
    }}
}}
""")
            nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", f"{work}/nginx.conf", "-p", work],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=pinned(SERVER_CPUS))
            wait_listening(nginx_port)

            print(f"GET /api/shards, {SHARDS} shards ({len(listing)} bytes), wrk -t{THREADS} -c{WRK_CONNECTIONS} "
                  f"-d{WRK_SECONDS}s, {THREADS} I/O threads / nginx workers")
            floor_rate, floor_p99 = wrk(f"http://127.0.0.1:{nginx_port}/shards.json")
            rate, p99 = wrk(f"http://127.0.0.1:{web_port}/api/shards", cookie)
            print(f"  nginx static file (floor): {floor_rate:10.0f} requests/s  p99 {floor_p99}")
            print(f"  appliance /api/shards:     {rate:10.0f} requests/s  p99 {p99}")
            print(f"  ratio appliance/nginx: {rate / floor_rate:.2f}x (goal >= 0.5x)")

            times = []
            for _ in range(DOWNLOADS):
                start = time.perf_counter()
                response, data = call(web_port, "GET", "/api/packages/shard000/download", cookie=cookie)
                times.append(time.perf_counter() - start)
                assert response.status == 200, data
            print(f"  package download: median {statistics.median(times) * 1000:.2f} ms over {DOWNLOADS} "
                  f"({len(data)} bytes)")
        finally:
            if nginx:
                nginx.terminate()
                nginx.wait()
            app.terminate()
            app.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
