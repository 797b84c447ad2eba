"""The registration port of the real binary: signed heartbeats, the key store
they update, and the listener's place in start-up and shutdown."""
import hashlib
import hmac
import json
import os
import socket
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


if __name__ == "__main__":
    unittest.main()
