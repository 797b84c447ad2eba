#!/usr/bin/env python3
"""Restarts of the appliance under a steady login load: refused and failed
logins during five restarts with the listening sockets held across them by
systemd-socket-activate (as systemd holds a service's sockets), beside the
same five restarts of an appliance that binds its own ports, in the same run.

Run by hand:
  python3 bench/restart_bench.py [--smoke] [build dir]
--smoke (the test suite's run) makes two restarts per mode at a lighter load.

Three shards send one heartbeat each, before the first restart and never
again: every login after a restart finds them only if the restarted
appliance knows them from the key store. Clients start logins at a fixed
rate; a login counts as refused when its connection is refused, as failed
when it ends in anything but the server list and the relay of the shard it
chose (82 05, a reset, no answer within 30 s). The appliance is restarted
with SIGTERM, as systemd stops a service, and a new process is started once
the old one has ended.
Goal: 0 refused and 0 failed with the sockets held."""
import hashlib
import hmac
import itertools
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SMOKE = "--smoke" in sys.argv[1:]
ARGS = [arg for arg in sys.argv[1:] if arg != "--smoke"]
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.abspath(ARGS[0] if ARGS else os.path.join(REPO, "build"))
BINARY = os.environ.get("QUORVEL_BINARY", os.path.join(BUILD, "quorvel-appliance"))
HOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "socket_holder.py")
RESTARTS = 2 if SMOKE else 5
CLIENTS = 2 if SMOKE else 8
LOGIN_INTERVAL = 0.05 if SMOKE else 0.02  # seconds between one client's logins
RUN_BETWEEN = 0.5 if SMOKE else 2.0  # seconds of load between restarts
LOGIN_TIMEOUT = 30.0
SHARDS = 3
READY = "[Gateway] Client Login Multiplexer listening on port"
# What systemd-socket-activate itself says on standard error.
ACTIVATOR_LINES = ("Listening on ", "Communication attempt on fd", "Execing ")

SEED_LENGTH = 4
LOGIN = bytes([0x80]) + bytes(range(0x41, 0x41 + 61))
RELAY = bytes([0x8C, 127, 0, 0, 1, 0x0A, 0x29, 0x01, 0x23, 0x45, 0x67])


sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from ports import reserved_port  # noqa: E402  (the ports restarts and nginx must know beforehand)


def recv_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {count} bytes")
        data += chunk
    return data


class FakeShard:
    """A shard login server that accepts every login and relays to RELAY."""

    def __init__(self):
        self._server = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        with conn:
            try:
                conn.settimeout(LOGIN_TIMEOUT)
                recv_exactly(conn, SEED_LENGTH + len(LOGIN))
                conn.sendall(bytes([0xA8]) + struct.pack(">H", 46) + bytes([0x5D]) + struct.pack(">H", 1) + bytes(40))
                recv_exactly(conn, 3)
                conn.sendall(RELAY)
                conn.recv(1)
            except OSError:
                pass

    def close(self):
        self._server.close()


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = self.refused = self.failed = 0
        self.longest = 0.0
        self.reasons = {}

    def note(self, outcome, seconds, reason=None):
        with self.lock:
            setattr(self, outcome, getattr(self, outcome) + 1)
            self.longest = max(self.longest, seconds)
            if reason:
                self.reasons[reason] = self.reasons.get(reason, 0) + 1


SEEDS = itertools.count(1)


def one_login(port):
    """'ok', 'refused' or 'failed', and for a failure what happened. Each
    login has a seed of its own: the appliance refuses a login whose bytes
    it is forwarding already, as a loop through a shard."""
    seed = struct.pack(">I", next(SEEDS))
    try:
        client = socket.create_connection(("127.0.0.1", port), timeout=LOGIN_TIMEOUT)
    except ConnectionRefusedError:
        return "refused", None
    except OSError as e:
        return "failed", type(e).__name__
    with client:
        try:
            client.sendall(seed + LOGIN)
            first = recv_exactly(client, 1)
            if first == b"\x82":
                return "failed", "82 %02X" % recv_exactly(client, 1)[0]
            if first != b"\xA8":
                return "failed", "packet %02X" % first[0]
            length = struct.unpack(">H", recv_exactly(client, 2))[0]
            recv_exactly(client, length - 3)
            client.sendall(b"\xA0\x00\x00")
            relay = recv_exactly(client, len(RELAY))
            return ("ok", None) if relay == RELAY else ("failed", "wrong relay")
        except OSError as e:
            return "failed", f"{type(e).__name__}: {e}"


def load(port, tally, stop):
    """One client starting a login every LOGIN_INTERVAL seconds, or at once
    when the last took longer."""
    due = time.monotonic()
    while not stop.is_set():
        started = time.monotonic()
        outcome, reason = one_login(port)
        tally.note(outcome, time.monotonic() - started, reason)
        due = max(due + LOGIN_INTERVAL, time.monotonic())
        stop.wait(due - time.monotonic())


class Run:
    """The appliance under socket_holder.py, in a fresh data directory, with
    its sockets held by systemd-socket-activate or not."""

    def __init__(self, held):
        self.held = held
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-restart-bench-")
        self.ports = {"client": reserved_port(), "registration": reserved_port(), "web": reserved_port()}
        self.env = {name: value for name, value in os.environ.items() if not name.startswith("LISTEN_")}
        self.env.update({"CLIENT_PORT": str(self.ports["client"]), "REG_PORT": str(self.ports["registration"]),
                         "ASPNETCORE_URLS": f"http://127.0.0.1:{self.ports['web']}",
                         "QUORVEL_CONTENT_ROOT": REPO, "QUORVEL_DIRECTORY_ENDPOINT": "",
                         # Every client's logins come from 127.0.0.1, many a second.
                         "QUORVEL_CLIENT_SESSIONS_PER_ADDRESS": "0", "QUORVEL_CLIENT_LOGINS_PER_MINUTE": "0"})
        self.env.pop("QUORVEL_DIRECTORY_API_KEY", None)
        self.ready = 0
        self.restarted = 0
        self.errors = []
        self.changed = threading.Condition()
        self.process = None

    def authorise(self, shard_id, name):
        done = subprocess.run([BINARY, "--add-shard", shard_id, name], cwd=self.dir.name, env=self.env,
                              capture_output=True, text=True, timeout=60, check=True)
        return re.search(r"Unique Secret Key: ([0-9A-F]{64})", done.stdout).group(1)

    def start(self):
        command = [sys.executable, HOLDER, BINARY]
        if self.held:
            listen = [f"--listen=127.0.0.1:{self.ports[name]}" for name in ("client", "registration", "web")]
            passed = [f"--setenv={name}" for name in self.env]
            command = [shutil.which("systemd-socket-activate"), *listen, "--fdname=client:registration:web",
                       *passed, *command]
        self.process = subprocess.Popen(command, cwd=self.dir.name, env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._watch, args=(self.process.stdout, False), daemon=True).start()
        threading.Thread(target=self._watch, args=(self.process.stderr, True), daemon=True).start()
        if self.held:
            self.poke()
        self.wait_ready(1)

    def poke(self):
        """systemd-socket-activate starts its program at the first connection,
        once it listens itself."""
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.ports["web"]), timeout=5).close()
                return
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def _watch(self, stream, errors):
        for line in stream:
            with self.changed:
                if line.startswith(READY):
                    self.ready += 1
                elif line.startswith("[Holder] Restarted"):
                    self.restarted += 1
                elif errors and not line.startswith(ACTIVATOR_LINES):
                    self.errors.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_ready(self, count, timeout=60):
        with self.changed:
            if not self.changed.wait_for(lambda: self.ready >= count, timeout):
                raise RuntimeError(f"the appliance did not get ready: {self.errors[-5:]}")

    def heartbeat(self, shard_id, name, secret, login_port):
        signature = hmac.new(secret.encode(), f"{shard_id}:{name}".encode(), hashlib.sha256).hexdigest().upper()
        frame = f"REG|{shard_id}|{name}|127.0.0.1|{login_port}|2593|10|0|0|1|{signature}\n"
        with socket.create_connection(("127.0.0.1", self.ports["registration"]), timeout=10) as s:
            s.sendall(frame.encode())
            reply = b""
            while not reply.endswith(b"\n") and (chunk := s.recv(256)):
                reply += chunk
        if not reply.removeprefix(b"\xef\xbb\xbf").startswith(b"OK"):
            raise RuntimeError(f"heartbeat refused: {reply!r}")

    def restart(self):
        """SIGHUP to the holder; returns the seconds until the new process listens."""
        started = time.monotonic()
        with self.changed:
            expected = self.ready + 1
        self.process.send_signal(1)
        self.wait_ready(expected)
        return time.monotonic() - started

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.dir.cleanup()


def measure(held):
    shards = [FakeShard() for _ in range(SHARDS)]
    run = Run(held)
    try:
        secrets = [run.authorise(f"shard{i}", f"Shard {i}") for i in range(SHARDS)]
        run.start()
        for i, (shard, secret) in enumerate(zip(shards, secrets)):
            run.heartbeat(f"shard{i}", f"Shard {i}", secret, shard.port)
        tally, stop = Tally(), threading.Event()
        clients = [threading.Thread(target=load, args=(run.ports["client"], tally, stop)) for _ in range(CLIENTS)]
        for client in clients:
            client.start()
        gaps = []
        time.sleep(RUN_BETWEEN)
        for _ in range(RESTARTS):
            gaps.append(run.restart())
            time.sleep(RUN_BETWEEN)
        stop.set()
        for client in clients:
            client.join()
        return tally, gaps, run.errors
    finally:
        run.close()
        for shard in shards:
            shard.close()


def main():
    if not shutil.which("systemd-socket-activate"):
        print("systemd-socket-activate is not installed (Debian package systemd)", file=sys.stderr)
        return 1
    print(f"{RESTARTS} restarts under {CLIENTS} clients each starting a login every {LOGIN_INTERVAL * 1000:.0f} ms, "
          f"{RUN_BETWEEN:.1f} s between restarts; {SHARDS} shards heard from once, before the first restart")
    print(f"{'':<36}{'logins':>8}{'ok':>8}{'refused':>9}{'failed':>8}{'longest':>10}{'restart':>10}")
    results = {}
    for label, held in (("sockets held (socket activation)", True), ("own ports (no socket activation)", False)):
        tally, gaps, errors = measure(held)
        results[held] = tally
        total = tally.ok + tally.refused + tally.failed
        print(f"{label:<36}{total:>8}{tally.ok:>8}{tally.refused:>9}{tally.failed:>8}"
              f"{tally.longest * 1000:>8.0f}ms{max(gaps):>9.2f}s")
        if tally.reasons:
            print(f"{'':<36}failures: " + ", ".join(f"{n} x {r}" for r, n in sorted(tally.reasons.items())))
        for line in errors[:5]:
            print(f"{'':<36}appliance: {line}")
    held = results[True]
    print(f"goal: 0 refused and 0 failed with the sockets held: "
          f"{'met' if held.refused == 0 and held.failed == 0 else 'NOT met'}")
    if SMOKE:
        return 0 if held.ok > 0 else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
