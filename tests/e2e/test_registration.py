"""The registration port of the real binary: signed heartbeats, the key store
they update, and the listener's place in start-up and shutdown."""
import hashlib
import hmac
import json
import errno
import os
import resource
import selectors
import socket
import tempfile
import threading
import time
import unittest

from appliance import Appliance
from ports import reserved_port

BOM = b"\xef\xbb\xbf"
SECRET = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"
GONE_SECRET = "60303AE22B998861BCE3B28F33EEC1BE758A213C86C93C076DBE9F558C11C752"


def sign(secret, shard_id, name):
    return hmac.new(secret.encode("utf-8"), f"{shard_id}:{name}".encode("utf-8"), hashlib.sha256).hexdigest().upper()


def frame(shard_id="alpha", name="Alpha Realm", address="203.0.113.7", login=2593, game=2594, load=12, players=40,
          zone=0, flag="1", signature=None, secret=SECRET):
    if signature is None:
        signature = sign(secret, shard_id, name)
    return f"REG|{shard_id}|{name}|{address}|{login}|{game}|{load}|{players}|{zone}|{flag}|{signature}"


def exchange(port, data, close_write=True, timeout=6.0):
    """Sends one request; returns everything the appliance sent before closing."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if close_write:
            s.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return received
            received += chunk


def write_key_store(path, shards):
    document = {"Appliance": {"ApplianceId": "0b1f4d4e-8a1c-4c55-9a44-6f1f7f0a2b3c"}, "Shards": shards}
    temporary = path + ".edit"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)
    os.replace(temporary, path)


def read_key_store(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def exchange_from(source, port, data, timeout=6.0):
    """`exchange` from the local address `source`; empty when the appliance closed without a byte."""
    received = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while chunk := s.recv(4096):
                received += chunk
    except TimeoutError:
        raise
    except OSError:
        pass  # closed at accept, or reset: what arrived before is the answer
    return received


class IdleFlood:
    """Idle registration connections from many addresses, each reopened as
    soon as the appliance closes it, until stopped."""

    def __init__(self, port, sources, per_source):
        self._port = port
        self._sources = sources
        self._per_source = per_source
        self._stop = threading.Event()
        self.opened = 0
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self, selector, source):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((source, 0))
        code = s.connect_ex(("127.0.0.1", self._port))
        if code not in (0, errno.EINPROGRESS):
            s.close()
            return False
        selector.register(s, selectors.EVENT_READ, source)
        self.opened += 1
        return True

    def _run(self):
        selector = selectors.DefaultSelector()
        reopen = []
        for source in self._sources:
            for _ in range(self._per_source):
                if not self._open(selector, source):
                    reopen.append(source)
        while not self._stop.is_set():
            for key, _ in selector.select(timeout=0.05):
                try:
                    ended = key.fileobj.recv(4096) == b""
                except OSError:
                    ended = True
                if ended:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    reopen.append(key.data)
            pending, reopen = reopen, []
            for source in pending:
                if not self._open(selector, source):
                    reopen.append(source)
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()

    def stop(self):
        self._stop.set()
        self._thread.join()


class RegistrationPortTest(unittest.TestCase):
    def start(self, **kwargs):
        app = Appliance(**kwargs)
        self.addCleanup(app.__exit__, None, None, None)
        return app

    def test_start_creates_the_key_store_and_ctrl_c_ends_cleanly(self):
        app = self.start()
        app.wait_for_line(f"[Control] Registration Listener active on port {app.reg_port}")
        lines = app.lines
        created = "[Registry] Created empty JSON key store at 'federation_keys.json'"
        self.assertIn(created, lines)
        self.assertLess(lines.index(created), lines.index("[WebUX] Starting on http://0.0.0.0:5000"))
        document = read_key_store(os.path.join(app.workdir, "federation_keys.json"))
        self.assertEqual(document["Shards"], {})
        self.assertEqual(exchange(app.reg_port, b""), BOM)

        app.interrupt()
        self.assertEqual(app.wait(), 0)
        lines = app.lines
        shutdown = lines.index("[System] Shutting down Login Proxy Appliance...")
        self.assertEqual(lines[shutdown - 1], "")
        self.assertEqual(app.stderr_lines, [])

    def test_signed_heartbeats_against_the_key_store(self):
        app = self.start()
        keys = os.path.join(app.workdir, "federation_keys.json")
        app.wait_for_line(f"[Control] Registration Listener active on port {app.reg_port}")
        write_key_store(keys, {
            "alpha": {"ShardName": "Alpha Realm", "SecretKey": SECRET, "Enabled": True},
            "gone": {"ShardName": "Gone Realm", "SecretKey": GONE_SECRET, "Enabled": False},
        })
        port = app.reg_port

        self.assertEqual(exchange(port, (frame() + "\n").encode()), BOM + b"OK\n")
        app.wait_for_line("[Registry] Heartbeat OK: Alpha Realm (203.0.113.7:2594) [Load: 12%] [Players: 40]")
        stored = read_key_store(keys)["Shards"]["alpha"]
        self.assertIsNotNone(stored["LastHeartbeatUtc"])
        self.assertTrue(stored["LastHeartbeatUtc"].endswith("Z"))
        self.assertEqual((stored["LastLoadPercent"], stored["CurrentPlayers"]), (12, 40))

        lower = sign(SECRET, "alpha", "Alpha Realm").lower()
        self.assertEqual(exchange(port, (frame(load=55, players=7, signature=lower) + "\r\n").encode()),
                         BOM + b"OK\n")
        stored = read_key_store(keys)["Shards"]["alpha"]
        self.assertEqual((stored["LastLoadPercent"], stored["CurrentPlayers"]), (55, 7))

        refusals = [
            (frame(secret=GONE_SECRET), "Unauthorized: Invalid HMAC signature for 'alpha'."),
            (frame(name="alpha realm"),
             "Unauthorized: ShardName 'alpha realm' does not match authorized name 'Alpha Realm'."),
            (frame(shard_id="ALPHA"), "Unauthorized: ShardId 'ALPHA' is not authorized or has been revoked."),
            (frame(shard_id="gone", name="Gone Realm", secret=GONE_SECRET),
             "Unauthorized: ShardId 'gone' is not authorized or has been revoked."),
            (frame(flag="yes"), ""),
            (frame(name="Bajan Isles"),
             "Charter Violation (Article II): Shard name 'Bajan Isles' uses a reserved official name."),
        ]
        for request, reason in refusals:
            with self.subTest(reason=reason or "not federated"):
                reply = exchange(port, (request + "\n").encode())
                self.assertEqual(reply, BOM + ("ERR|" + reason + "\n").encode())
                name = request.split("|")[2]
                app.wait_for_line(f"[Registry] Rejected '{name}': {reason}")
        self.assertEqual(read_key_store(keys)["Shards"]["gone"]["LastHeartbeatUtc"], None)

        # Revoking in the file takes effect at the next frame.
        document = read_key_store(keys)
        document["Shards"]["alpha"]["Enabled"] = False
        write_key_store(keys, document["Shards"])
        self.assertEqual(exchange(port, (frame() + "\n").encode()),
                         BOM + b"ERR|Unauthorized: ShardId 'alpha' is not authorized or has been revoked.\n")

    def test_frame_classes_end_to_end(self):
        app = self.start()
        app.wait_for_line(f"[Control] Registration Listener active on port {app.reg_port}")
        port = app.reg_port
        cases = [
            (b"reg|" + frame().encode()[4:] + b"\n", b"ERR|Malformed registration frame\n"),
            ((frame() + "|\n").encode(), b"ERR|Malformed registration frame\n"),
            (frame(load=256).encode() + b"\n", b"ERR|Invalid numeric or IP fields\n"),
            (frame(address=" 203.0.113.7").encode() + b"\n", b"ERR|Invalid numeric or IP fields\n"),
            (frame(login=-5).encode() + b"\n", b"ERR|Invalid numeric or IP fields\n"),
            (frame(game=65536).encode() + b"\n", b"ERR|Invalid numeric or IP fields\n"),
            (b"   \n", b""),
            (b"R" * 5000 + b"\n", b"ERR|Malformed registration frame\n"),
        ]
        for request, reply in cases:
            with self.subTest(request=request[:40]):
                self.assertEqual(exchange(port, request), BOM + reply)

    def test_taken_registration_port_fails_only_that_activity(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        taken = blocker.getsockname()[1]

        app = self.start(reg_port=taken)
        app.wait_for_line("[WebUX] Starting on http://0.0.0.0:5000")
        # Told at once, not only at the interrupt, while every shard stays offline.
        failure = f"Registration listener failed: Cannot listen on port {taken}: Address already in use"
        app.wait_for_line(f"[System] {failure}; the appliance keeps running without it.", errors=True)
        # The other activities run on: the process stays up and serves its client port.
        app.wait_until_listening(app.client_port)
        time.sleep(0.5)
        self.assertIsNone(app.process.poll())
        self.assertFalse(any(line.startswith("[Control] Registration Listener active") for line in app.lines))
        self.assertEqual(len(app.stderr_lines), 1, "one line at once")

        app.interrupt()
        self.assertNotEqual(app.wait(), 0)
        self.assertEqual(app.stderr_lines[1:], [failure], "and the error again at the end")

    def test_out_of_range_registration_port_fails_that_activity(self):
        app = self.start(reg_port=-5)
        app.wait_for_line("[WebUX] Starting on http://0.0.0.0:5000")
        app.interrupt()
        self.assertNotEqual(app.wait(), 0)
        self.assertIn("Registration listener failed: Cannot listen on port -5: port number outside 0 to 65535",
                      app.stderr_lines)


class IdleFloodTest(unittest.TestCase):
    """Anyone may connect to the registration port without a credential; the
    shards already heard from must still get their heartbeats answered."""

    # An open-file limit of 2048 gives the registration port 128 connections.
    LIMIT = ("prlimit", "--nofile=2048:2048", "--")
    SHARDS = 5

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 2000:
            self.skipTest("this test process cannot hold the flood's connections")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_a_reconnecting_flood_from_many_addresses_leaves_known_shards_answered(self):
        shards = {f"s{i}": (f"Shard {i}", f"{i:02X}" * 32, f"127.0.0.{10 + i}") for i in range(self.SHARDS)}
        workdir = tempfile.TemporaryDirectory(prefix="quorvel-e2e-")
        self.addCleanup(workdir.cleanup)
        write_key_store(os.path.join(workdir.name, "federation_keys.json"), {
            shard_id: {"ShardName": name, "SecretKey": secret, "Enabled": True}
            for shard_id, (name, secret, _) in shards.items()})
        app = Appliance(workdir=workdir.name, launcher=self.LIMIT)
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(lambda line: line.startswith("[System] Open-file limit 2048;") and
                          "128 registration connections" in line)

        def beat(shard_id):
            name, secret, source = shards[shard_id]
            line = frame(shard_id, name, address=source, secret=secret) + "\n"
            return exchange_from(source, app.reg_port, line.encode())

        for shard_id in shards:
            self.assertEqual(beat(shard_id), BOM + b"OK\n", "heard from before the flood")
        # Twice as many connections as the port holds, from addresses that never sent a heartbeat.
        sources = [f"127.1.{i // 200}.{1 + i % 200}" for i in range(250)]
        flood = IdleFlood(app.reg_port, sources, per_source=4)
        replies = []
        try:
            deadline = time.monotonic() + 12
            while time.monotonic() < deadline:
                for shard_id in shards:
                    replies.append((shard_id, beat(shard_id)))
                time.sleep(0.5)
        finally:
            flood.stop()
        self.assertGreater(flood.opened, 1000, "the flood must really have gone on")
        missed = [(shard_id, reply) for shard_id, reply in replies if reply != BOM + b"OK\n"]
        self.assertEqual(missed, [], f"{len(missed)} of {len(replies)} heartbeats not answered OK")
        self.assertTrue(any(line.startswith("[Control] Registration connections from addresses without a recent "
                                            "heartbeat fill their share of 96;") for line in app.lines))


if __name__ == "__main__":
    unittest.main()
