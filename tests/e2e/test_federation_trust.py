"""Trust at the registration port of the real binary: an outsider who can
reach the port and has seen one frame of a member shard can neither evict it
nor take its place; stamped frames cannot be replayed; ids that differ only
in letter case cannot both be authorised. Frames are signed here with
Python's hmac, never by the appliance's own code."""
import hashlib
import hmac
import json
import math
import os
import re
import secrets
import socket
import tempfile
import threading
import time
import unittest

from appliance import Appliance, run_cli

BOM = b"\xef\xbb\xbf"
LEGACY_NOTE = "[Registry] Shard 'alpha' uses the legacy signature; update its bridge script."


def legacy_signature(secret, shard_id, name):
    return hmac.new(secret.encode("utf-8"), f"{shard_id}:{name}".encode("utf-8"), hashlib.sha256).hexdigest().upper()


def frame_text(shard_id="alpha", name="Alpha Realm", login_port=2593, flag="1", load=12, address="127.0.0.1"):
    """The frame up to and including the bar before the signature."""
    return f"REG|{shard_id}|{name}|{address}|{login_port}|2594|{load}|40|0|{flag}|"


def stamped(secret, text, seconds=None, nonce=None):
    seconds = int(time.time()) if seconds is None else seconds
    nonce = secrets.token_hex(16) if nonce is None else nonce
    mac = hmac.new(secret.encode("utf-8"), f"{text}{seconds}.{nonce}".encode("utf-8"), hashlib.sha256).hexdigest()
    return f"{text}v2.{seconds}.{nonce}.{mac}"


def exchange(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=6) as s:
        s.sendall(line.encode("utf-8") + b"\n")
        received = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            received += chunk
    assert received.startswith(BOM), received
    return received[len(BOM):].decode("utf-8")


class LoginListener:
    """A shard login server that records the login bytes it receives and
    refuses the account (82 03)."""

    def __init__(self, host="127.0.0.1"):
        self.received = []
        self._lock = threading.Lock()
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.bind((host, 0))
        self._server.listen(16)
        self.port = self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while len(data) < 66:
                        chunk = conn.recv(66 - len(data))
                        if not chunk:
                            break
                        data += chunk
                    with self._lock:
                        self.received.append(data)
                    conn.sendall(b"\x82\x03")
                except OSError:
                    pass

    def logins(self):
        with self._lock:
            return list(self.received)

    def close(self):
        self._server.close()


class FederationTrustTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-trust-e2e-")
        self.addCleanup(self.dir.cleanup)

    def authorise(self, shard_id, name):
        code, lines, _ = run_cli(["--add-shard", shard_id, name], self.dir.name)
        self.assertEqual(code, 0)
        for line in lines:
            match = re.match(r"^  Unique Secret Key: ([0-9A-F]{64})$", line)
            if match:
                return match.group(1)
        self.fail(f"no secret in {lines!r}")

    def start(self, env=None):
        app = Appliance(workdir=self.dir.name, env=env)
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(f"[Gateway] Client Login Multiplexer listening on port {app.client_port}")
        app.wait_for_line(f"[Control] Registration Listener active on port {app.reg_port}")
        return app

    def listener(self, host="127.0.0.1"):
        listener = LoginListener(host)
        self.addCleanup(listener.close)
        return listener

    def player_login(self, app):
        """One player's login; returns the appliance's first reply bytes."""
        with socket.create_connection(("127.0.0.1", app.client_port), timeout=15) as client:
            client.sendall(b"\x01\x02\x03\x04" + bytes([0x80]) + b"account".ljust(30, b"\0") +
                           b"password".ljust(30, b"\0") + b"\x5d")
            return client.recv(2)

    def test_an_outsider_can_neither_evict_a_shard_nor_take_its_place(self):
        secret = self.authorise("alpha", "Alpha Realm")
        # Every player login is the same refused account from one address.
        app = self.start(env={"QUORVEL_CLIENT_MAX_FAILURES": "0"})
        real, outsider = self.listener(), self.listener()
        captured = frame_text(login_port=real.port) + legacy_signature(secret, "alpha", "Alpha Realm")
        self.assertEqual(exchange(app.reg_port, captured), "OK\n")

        attempts = [
            ("unsigned, not federated", frame_text(login_port=outsider.port, flag="0"), "ERR|\n"),
            ("wrong signature", frame_text(login_port=outsider.port) + "A" * 64,
             "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n"),
            ("the id in another letter case",
             frame_text("ALPHA", login_port=outsider.port) + legacy_signature(secret, "alpha", "Alpha Realm"),
             "ERR|Unauthorized: ShardId 'ALPHA' is not authorized or has been revoked.\n"),
            ("a wrong name", frame_text(name="Alpha Realm 2", login_port=outsider.port) +
             legacy_signature(secret, "alpha", "Alpha Realm"),
             "ERR|Unauthorized: ShardName 'Alpha Realm 2' does not match authorized name 'Alpha Realm'.\n"),
            # The captured frame itself can neither take the shard off the list nor move it.
            ("the captured frame, not federated",
             frame_text(login_port=real.port, flag="0") + legacy_signature(secret, "alpha", "Alpha Realm"), "ERR|\n"),
            ("the captured signature with another port",
             frame_text(login_port=outsider.port) + legacy_signature(secret, "alpha", "Alpha Realm"),
             "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n"),
            ("the captured signature with another address",
             frame_text(login_port=real.port, address="127.0.0.5") + legacy_signature(secret, "alpha", "Alpha Realm"),
             "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n"),
            ("the real shard's next heartbeat", captured, "OK\n"),
        ]
        for label, line, reply in attempts:
            with self.subTest(label):
                self.assertEqual(exchange(app.reg_port, line), reply)
                self.assertEqual(self.player_login(app), b"\x82\x03", "the real shard still answers")
        self.assertEqual(len(real.logins()), len(attempts))
        self.assertEqual(outsider.logins(), [], "no login bytes reached the outsider")

        # A real revocation still removes the shard at its next frame.
        code, lines, _ = run_cli(["--revoke-shard", "alpha"], self.dir.name)
        self.assertEqual(code, 0)
        self.assertEqual(exchange(app.reg_port, captured),
                         "ERR|Unauthorized: ShardId 'alpha' is not authorized or has been revoked.\n")
        self.assertEqual(self.player_login(app), b"\x82\x05")

    def test_a_pinned_heartbeat_address_refuses_every_frame_naming_another(self):
        secret = self.authorise("alpha", "Alpha Realm")
        code, lines, _ = run_cli(["--set-heartbeat-address", "alpha", "127.0.0.2"], self.dir.name)
        self.assertEqual(code, 0)
        self.assertIn("[Registry] 'alpha' heartbeats only with the address 127.0.0.2.", lines)
        app = self.start(env={"QUORVEL_CLIENT_MAX_FAILURES": "0"})
        real, other = self.listener("127.0.0.2"), self.listener()
        refused = "ERR|Unauthorized: Address '127.0.0.1' is not the heartbeat address pinned for 'alpha'.\n"
        signature = legacy_signature(secret, "alpha", "Alpha Realm")
        for label, line in (("legacy", frame_text(login_port=other.port) + signature),
                            ("stamped", stamped(secret, frame_text(login_port=other.port)))):
            with self.subTest(label):
                self.assertEqual(exchange(app.reg_port, line), refused)
                self.assertEqual(self.player_login(app), b"\x82\x05", "no shard is live")
        self.assertEqual(exchange(app.reg_port, stamped(secret, frame_text(login_port=real.port, address="127.0.0.2"))),
                         "OK\n")
        self.assertEqual(self.player_login(app), b"\x82\x03")
        self.assertEqual((len(real.logins()), other.logins()), (1, []))

    def test_with_public_addresses_only_a_frame_for_loopback_is_refused_unless_pinned(self):
        secret = self.authorise("alpha", "Alpha Realm")
        app = self.start(env={"QUORVEL_SHARD_ADDRESSES": "public", "QUORVEL_CLIENT_MAX_FAILURES": "0"})
        local = self.listener()
        frame = frame_text(login_port=local.port) + legacy_signature(secret, "alpha", "Alpha Realm")
        self.assertEqual(exchange(app.reg_port, frame),
                         "ERR|Unauthorized: Address '127.0.0.1' is not public: loopback, link-local, private and "
                         "the appliance's own addresses are refused.\n")
        app.wait_for_line("[Registry] Rejected 'Alpha Realm': Unauthorized: Address '127.0.0.1' is not public: "
                          "loopback, link-local, private and the appliance's own addresses are refused.")
        self.assertEqual(self.player_login(app), b"\x82\x05")
        self.assertEqual(local.logins(), [])
        # The operator's pin is a decision for this shard: it is held to that address, even a loopback one.
        code, _, _ = run_cli(["--set-heartbeat-address", "alpha", "127.0.0.1"], self.dir.name)
        self.assertEqual(code, 0)
        self.assertEqual(exchange(app.reg_port, frame), "OK\n")
        self.assertEqual(self.player_login(app), b"\x82\x03")
        self.assertEqual(len(local.logins()), 1)

    def test_stamped_frames_with_signed_frames_required(self):
        secret = self.authorise("alpha", "Alpha Realm")
        app = self.start(env={"QUORVEL_REQUIRE_SIGNED_FRAMES": "1"})
        real, outsider = self.listener(), self.listener()
        bad = "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n"

        fresh = stamped(secret, frame_text(login_port=real.port))
        moved = fresh.replace(f"|{real.port}|", f"|{outsider.port}|", 1)
        cases = [
            ("legacy form", frame_text(login_port=real.port) + legacy_signature(secret, "alpha", "Alpha Realm"), bad),
            ("fresh", fresh, "OK\n"),
            ("replayed within the window", fresh, bad),
            ("address changed after signing", moved, bad),
            # Stamped as they are sent: a slow machine must not bring them back into the window.
            ("121 s old", lambda: stamped(secret, frame_text(login_port=real.port), math.floor(time.time()) - 121),
             bad),
            ("121 s ahead", lambda: stamped(secret, frame_text(login_port=real.port), math.ceil(time.time()) + 121),
             bad),
            ("a second fresh one", stamped(secret, frame_text(login_port=real.port, load=50)), "OK\n"),
        ]
        for label, line, reply in cases:
            with self.subTest(label):
                self.assertEqual(exchange(app.reg_port, line() if callable(line) else line), reply)
        self.assertEqual(self.player_login(app), b"\x82\x03")
        self.assertEqual(len(real.logins()), 1)
        self.assertEqual(outsider.logins(), [])
        self.assertNotIn(LEGACY_NOTE, app.lines)

    def test_a_stamped_frame_moves_a_live_shard_and_a_legacy_frame_never_does(self):
        secret = self.authorise("alpha", "Alpha Realm")
        app = self.start()
        old, new = self.listener(), self.listener("127.0.0.3")
        self.assertEqual(exchange(app.reg_port, stamped(secret, frame_text(login_port=old.port))), "OK\n")
        self.assertEqual(self.player_login(app), b"\x82\x03")

        moved = frame_text(login_port=new.port, address="127.0.0.3")
        self.assertEqual(exchange(app.reg_port, moved + legacy_signature(secret, "alpha", "Alpha Realm")),
                         "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n")
        self.assertEqual(self.player_login(app), b"\x82\x03")
        self.assertEqual((len(old.logins()), len(new.logins())), (2, 0), "a legacy frame does not move the shard")

        self.assertEqual(exchange(app.reg_port, stamped(secret, moved)), "OK\n")
        self.assertEqual(self.player_login(app), b"\x82\x03")
        self.assertEqual((len(old.logins()), len(new.logins())), (2, 1), "the signed address and port are used")
        app.wait_for_line(f"[Gateway] Querying Alpha Realm 127.0.0.3:{new.port}")

    def test_a_captured_legacy_frame_stays_refused_after_stamped_ones_across_a_restart(self):
        secret = self.authorise("alpha", "Alpha Realm")
        app = self.start()
        real, attacker = self.listener(), self.listener()
        signature = legacy_signature(secret, "alpha", "Alpha Realm")
        self.assertEqual(exchange(app.reg_port, frame_text(login_port=real.port) + signature), "OK\n",
                         "an old bridge")
        self.assertEqual(exchange(app.reg_port, stamped(secret, frame_text(login_port=real.port))), "OK\n",
                         "the bridge updated")
        captured = frame_text(login_port=attacker.port) + signature
        refused = "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n"
        self.assertEqual(exchange(app.reg_port, captured), refused)
        self.assertEqual(self.player_login(app), b"\x82\x03")
        app.stop()
        with open(os.path.join(self.dir.name, "federation_keys.json"), encoding="utf-8") as f:
            self.assertIs(json.load(f)["Shards"]["alpha"]["StampedFramesOnly"], True)

        app = self.start()
        self.assertEqual(exchange(app.reg_port, captured), refused, "the mark outlives the process")
        logins_before = len(real.logins())
        self.assertEqual(self.player_login(app), b"\x82\x03", "the shard is live again where it was")
        self.assertEqual((len(real.logins()) - logins_before, len(attacker.logins())), (1, 0),
                         "nor did the frame register anything")
        code, lines, _ = run_cli(["--allow-legacy-frames", "alpha"], self.dir.name)
        self.assertEqual(code, 0)
        self.assertIn("[Registry] 'alpha' may send legacy frames again until its next stamped frame.", lines)
        self.assertEqual(exchange(app.reg_port, frame_text(login_port=real.port) + signature), "OK\n",
                         "a shard rolled back to an old bridge")
        self.assertEqual(self.player_login(app), b"\x82\x03")
        self.assertEqual(len(real.logins()), 3)
        self.assertEqual(attacker.logins(), [])

    def test_legacy_form_is_accepted_while_the_setting_is_off_and_noted_once(self):
        secret = self.authorise("alpha", "Alpha Realm")
        app = self.start()
        legacy = frame_text() + legacy_signature(secret, "alpha", "Alpha Realm")
        self.assertEqual(exchange(app.reg_port, legacy), "OK\n")
        self.assertEqual(exchange(app.reg_port, legacy), "OK\n")
        self.assertEqual(exchange(app.reg_port, stamped(secret, frame_text())), "OK\n")
        app.wait_for_line(lambda line: line.startswith("[Registry] Heartbeat OK") and app.lines.count(line) >= 3)
        self.assertEqual(app.lines.count(LEGACY_NOTE), 1)
        note = app.lines.index(LEGACY_NOTE)
        self.assertTrue(app.lines[note + 1].startswith("[Registry] Heartbeat OK: Alpha Realm"))

    def test_ids_differing_only_in_letter_case_are_refused_at_the_command_line(self):
        self.authorise("alpha", "Alpha Realm")
        keys = os.path.join(self.dir.name, "federation_keys.json")
        with open(keys, "rb") as f:
            before = f.read()
        for shard_id in ("ALPHA", "Alpha"):
            with self.subTest(shard_id):
                code, lines, stderr = run_cli(["--add-shard", shard_id, "Other Realm"], self.dir.name)
                self.assertNotEqual(code, 0)
                self.assertIn(f"Cannot add shard '{shard_id}': it differs only in letter case from the existing "
                              "shard 'alpha'", stderr)
                self.assertFalse(any("Unique Secret Key" in line for line in lines))
                with open(keys, "rb") as f:
                    self.assertEqual(f.read(), before)
        code, lines, _ = run_cli(["--add-shard", "alpha", "Alpha Renamed"], self.dir.name)
        self.assertEqual(code, 0)
        self.assertIn("  Shard Authorized: Alpha Renamed (alpha)", lines)


if __name__ == "__main__":
    unittest.main()
