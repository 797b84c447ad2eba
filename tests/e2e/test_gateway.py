"""The client login port of the real binary: shards registered through the
registration port with signed frames, then game clients logging in."""
import hashlib
import hmac
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from appliance import Appliance, run_cli
from ports import reserved_port

BOM = b"\xef\xbb\xbf"
RELAY = bytes([0x8C, 127, 0, 0, 1, 0x0A, 0x29, 0x01, 0x23, 0x45, 0x67])


def sign(secret, shard_id, name):
    return hmac.new(secret.encode("utf-8"), f"{shard_id}:{name}".encode("utf-8"), hashlib.sha256).hexdigest().upper()


def server_list(entries=1):
    length = 6 + 40 * entries
    return bytes([0xA8]) + struct.pack(">H", length) + bytes([0x5D]) + struct.pack(">H", entries) + bytes(40 * entries)


def recv_exactly(sock, count, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def wait_closed(sock, timeout=5.0):
    """True when the peer closed without sending anything more."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class FakeShard:
    """A shard login server: 'accept' answers with a server list and the
    choice with RELAY; 'deny' answers 82 03. With `hold` (an Event) the
    answer waits until it is set."""

    def __init__(self, behaviour, login_length, relay=RELAY, host="127.0.0.1", hold=None):
        self.behaviour = behaviour
        self.hold = hold
        self.login_length = login_length
        self.relay = relay
        self.logins = []
        self.choices = []
        self.closed = 0
        self._lock = threading.Condition()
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
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            login = recv_exactly(conn, self.login_length, timeout=10)
            with self._lock:
                self.logins.append(login)
                self._lock.notify_all()
            if self.hold:
                self.hold.wait(30)
            if self.behaviour == "deny":
                conn.sendall(b"\x82\x03")
            else:
                conn.sendall(server_list())
                choice = recv_exactly(conn, 3, timeout=15)
                if len(choice) == 3:
                    with self._lock:
                        self.choices.append(choice)
                    conn.sendall(self.relay)
            wait_closed(conn, timeout=15)
            with self._lock:
                self.closed += 1
                self._lock.notify_all()

    def wait_logins(self, count, timeout=30.0):
        with self._lock:
            return self._lock.wait_for(lambda: len(self.logins) >= count, timeout)

    def wait_closed_count(self, count, timeout=5.0):
        with self._lock:
            return self._lock.wait_for(lambda: self.closed >= count, timeout)

    def close(self):
        self._server.close()


class GatewayFixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-gateway-e2e-")
        self.addCleanup(self.dir.cleanup)

    def authorise(self, shard_id, name):
        code, lines, _ = run_cli(["--add-shard", shard_id, name], self.dir.name)
        self.assertEqual(code, 0)
        for line in lines:
            match = re.match(r"^  Unique Secret Key: ([0-9A-F]{64})$", line)
            if match:
                return match.group(1)
        self.fail(f"no secret in {lines!r}")

    def start(self, **kwargs):
        app = Appliance(workdir=self.dir.name, **kwargs)
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(f"[Gateway] Client Login Multiplexer listening on port {app.client_port}")
        return app

    def fake(self, behaviour, login_length=66, **kwargs):
        shard = FakeShard(behaviour, login_length, **kwargs)
        self.addCleanup(shard.close)
        return shard

    def register(self, app, shard_id, name, secret, login_port, game_port=2593, load=0, zone=0, host="127.0.0.1"):
        frame = (f"REG|{shard_id}|{name}|{host}|{login_port}|{game_port}|{load}|3|{zone}|1|"
                 f"{sign(secret, shard_id, name)}\n")
        with socket.create_connection(("127.0.0.1", app.reg_port), timeout=5) as s:
            s.sendall(frame.encode("utf-8"))
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                reply += chunk
        self.assertEqual(reply.removeprefix(BOM).strip(), b"OK")

    def login(self, app, seed=b"\x01\x02\x03\x04", first=0x80):
        client = socket.create_connection(("127.0.0.1", app.client_port), timeout=5)
        self.addCleanup(client.close)
        login = bytes([first]) + bytes(range(0x41, 0x41 + 61))
        client.sendall(seed)
        client.sendall(login)
        return client, seed + login


class GatewayTest(GatewayFixture):
    def test_player_is_handed_to_the_chosen_shard(self):
        beta_secret = self.authorise("beta", "Beta")
        alpha_secret = self.authorise("alpha", "alpha")
        app = self.start()
        beta = self.fake("accept", 83)
        alpha = self.fake("accept", 83, relay=bytes([0x8C, 10, 0, 0, 9, 0, 1, 0, 0, 0, 0]))
        self.register(app, "beta", "Beta", beta_secret, beta.port, game_port=2601, load=30, zone=5)
        self.register(app, "alpha", "alpha", alpha_secret, alpha.port, game_port=2602)

        seed = bytes([0xEF]) + bytes(range(1, 21))
        client, login_bytes = self.login(app, seed)
        listing = recv_exactly(client, 86)
        self.assertEqual(listing[:6], bytes([0xA8, 0x00, 0x56, 0x5D, 0x00, 0x02]))
        self.assertEqual(listing[6:8] + listing[8:13], b"\x00\x00alpha")
        self.assertEqual(listing[46:48] + listing[48:52], b"\x00\x01Beta")
        self.assertEqual(listing[46 + 34:46 + 40], bytes([30, 5, 127, 0, 0, 1]))

        client.sendall(b"\xA0\x00\x01")
        self.assertEqual(recv_exactly(client, 11), RELAY)
        self.assertTrue(wait_closed(client))
        self.assertEqual(beta.logins, [login_bytes])
        self.assertEqual(alpha.logins, [login_bytes])
        self.assertEqual(beta.choices, [b"\xA0\x00\x00"])
        self.assertEqual(alpha.choices, [])
        self.assertTrue(alpha.wait_closed_count(1))
        self.assertTrue(beta.wait_closed_count(1))

        app.wait_for_line("RELAY ENDPOINT -> 127.0.0.1:2601")
        lines = app.lines
        self.assertIn(f"alpha | alpha | 127.0.0.1:{alpha.port}", lines)
        start = lines.index("SUCCESS -> alpha")
        self.assertEqual(lines[start:start + 15], [
            "SUCCESS -> alpha", "SUCCESS -> Beta",
            "Result HasValue=True", "Adding shard alpha", "Result HasValue=True", "Adding shard Beta",
            "", f"LIST -> alpha 127.0.0.1:{alpha.port}", f"LIST -> Beta 127.0.0.1:{beta.port}",
            "===========================", "",
            "ServerList -> alpha 127.0.0.1 TZ:0 Load:0", "ServerList -> Beta 127.0.0.1 TZ:5 Load:30",
            "[Gateway] Selected shard: Beta 127.0.0.1:2601", "RELAY ENDPOINT -> 127.0.0.1:2601",
        ])

    def test_no_live_shard_is_denied_with_reason_five(self):
        app = self.start()
        client, _ = self.login(app)
        self.assertEqual(recv_exactly(client, 2), b"\x82\x05")
        self.assertTrue(wait_closed(client))

    def test_refusing_shards_are_denied_with_reason_three(self):
        deny_secret = self.authorise("deny", "Denier")
        gone_secret = self.authorise("gone", "Gone")
        app = self.start()
        denier = self.fake("deny")
        gone_port = reserved_port()
        self.register(app, "deny", "Denier", deny_secret, denier.port)
        self.register(app, "gone", "Gone", gone_secret, gone_port)

        client, _ = self.login(app)
        self.assertEqual(recv_exactly(client, 2), b"\x82\x03")
        self.assertTrue(wait_closed(client))
        app.wait_for_line("Expected 0xA8 but got 0x82")
        failed = app.wait_for_line("[Gateway] Query FAILED Gone")
        following = app.lines[app.lines.index(failed) + 1]
        self.assertIn("Connection refused", following)

    def test_invalid_login_packet_is_dropped_with_a_line(self):
        app = self.start()
        client, _ = self.login(app, first=0x81)
        self.assertTrue(wait_closed(client))
        port = client.getsockname()[1]
        app.wait_for_line(f"[Gateway] Dropped invalid login packet 0x81 from 127.0.0.1:{port}")

    def test_shutdown_ends_a_session_waiting_for_the_choice(self):
        secret = self.authorise("alpha", "Alpha")
        app = self.start()
        shard = self.fake("accept")
        self.register(app, "alpha", "Alpha", secret, shard.port)
        client, _ = self.login(app)
        self.assertEqual(len(recv_exactly(client, 46)), 46)

        app.interrupt()
        self.assertTrue(wait_closed(client, timeout=3))
        self.assertTrue(shard.wait_closed_count(1, timeout=3))
        self.assertEqual(app.wait(), 0)
        self.assertEqual(app.stderr_lines, [])

    def test_a_shard_registered_at_the_appliances_own_client_port_is_never_queried(self):
        self_secret = self.authorise("self", "Mirror")
        other_secret = self.authorise("other", "Other")
        # Two I/O threads, each of which opens its own few descriptors at its first connection.
        # Twelve logins from one address.
        app = self.start(env={"QUORVEL_IO_THREADS": "2", "QUORVEL_CLIENT_LOGINS_PER_MINUTE": "0"})
        self.register(app, "self", "Mirror", self_secret, app.client_port)
        descriptors = lambda: len(os.listdir(f"/proc/{app.process.pid}/fd"))

        for _ in range(2):
            client, _ = self.login(app)
            self.assertEqual(recv_exactly(client, 2), b"\x82\x03")
            self.assertTrue(wait_closed(client))
            client.close()
        time.sleep(0.2)
        before = descriptors()
        other = self.fake("accept")
        self.register(app, "other", "Other", other_secret, other.port)
        for _ in range(10):
            client, _ = self.login(app)
            listing = recv_exactly(client, 46)
            self.assertEqual(listing[:6], bytes([0xA8, 0x00, 0x2E, 0x5D, 0x00, 0x01]), "only the other shard")
            self.assertEqual(listing[8:13], b"Other")
            client.sendall(b"\xA0\x00\x00")
            self.assertEqual(recv_exactly(client, 11), RELAY)
            self.assertTrue(wait_closed(client))
            client.close()
        self.assertTrue(other.wait_closed_count(10))
        time.sleep(0.2)
        self.assertLessEqual(descriptors(), before, "descriptors stay flat")
        failed = app.wait_for_line("[Gateway] Query FAILED Mirror")
        self.assertEqual(app.lines[app.lines.index(failed) + 1],
                         f"127.0.0.1:{app.client_port} is this appliance's own client login port; "
                         "querying it would query ourselves")
        self.assertEqual(app.lines.count("[Gateway] Querying Mirror 127.0.0.1:%d" % app.client_port), 12,
                         "one query per login, none recursive")

    def test_control_characters_in_a_shard_name_reach_neither_the_client_nor_the_terminal(self):
        # Written straight into the key store: what an edit by hand or an older release could leave there.
        name = "Evil\x1b[2J\x07Realm\u202e\u200b!"
        secret = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"
        with open(os.path.join(self.dir.name, "federation_keys.json"), "w", encoding="utf-8") as store:
            json.dump({"Shards": {"evil": {"ShardName": name, "SecretKey": secret}}}, store)
        app = self.start()
        shard = self.fake("accept")
        self.register(app, "evil", name, secret, shard.port)

        client, _ = self.login(app)
        listing = recv_exactly(client, 46)
        self.assertEqual(listing[8:40], b"Evil?[2J?Realm??!".ljust(32, b"\0"))
        replacement = "\ufffd"
        app.wait_for_line(f"ServerList -> Evil{replacement}[2J{replacement}Realm{replacement}{replacement}! "
                          "127.0.0.1 TZ:0 Load:0")
        self.assertFalse(any("\x1b" in line or "\u202e" in line or "\u200b" in line for line in app.lines))

    def test_client_port_in_use_is_reported_after_the_interrupt(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as occupant:
            occupant.bind(("0.0.0.0", 0))
            occupant.listen(1)
            port = occupant.getsockname()[1]
            app = Appliance(workdir=self.dir.name, client_port=port)
            self.addCleanup(app.__exit__, None, None, None)
            app.wait_for_line(f"[Control] Registration Listener active on port {app.reg_port}")
            time.sleep(0.3)
            self.assertIsNone(app.process.poll(), "the other activities keep running")
            self.assertNotIn(f"[Gateway] Client Login Multiplexer listening on port {port}", app.lines)
            app.interrupt()
            self.assertEqual(app.wait(), 1)
            self.assertTrue(any(f"Cannot listen on port {port}: Address already in use" in line
                                for line in app.stderr_lines), app.stderr_lines)


# Runs inside the client's network namespace: one login, choice 0, and the
# relay packet and the client's own address as hex on standard output.
NAMESPACE_CLIENT = r"""
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
sock = socket.create_connection((host, port), timeout=10)
sock.sendall(b"\x01\x02\x03\x04" + bytes([0x80]) + bytes(range(0x41, 0x41 + 61)))
def read(count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data
listing = read(46)
sock.sendall(b"\xA0\x00\x00")
relay = read(11)
print(listing.hex(), relay.hex(), "%s:%d" % sock.getsockname())
"""


class NonLoopbackClientTest(GatewayFixture):
    """A client on another network, in a namespace joined to this host by a
    veth pair; the shard runs on this host and sends its relay for 127.0.0.1."""

    def setUp(self):
        super().setUp()
        tag = os.getpid() % 16384
        self.namespace = f"qv-gw-{tag}"
        self.host_link, self.peer_link = f"qvh{tag}", f"qvp{tag}"
        subnet = 10 << 24 | 213 << 16 | tag << 2
        self.host_address = socket.inet_ntoa(struct.pack(">I", subnet + 1))
        self.client_address = socket.inet_ntoa(struct.pack(">I", subnet + 2))
        made = subprocess.run(["ip", "netns", "add", self.namespace], capture_output=True, text=True)
        if made.returncode != 0:
            self.skipTest(f"cannot create a network namespace here ({made.stderr.strip()}); "
                          "the non-loopback client case needs root or CAP_NET_ADMIN")
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.namespace], capture_output=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", self.host_link], capture_output=True)
        for command in (
                ["ip", "link", "add", self.host_link, "type", "veth", "peer", "name", self.peer_link],
                ["ip", "link", "set", self.peer_link, "netns", self.namespace],
                ["ip", "addr", "add", f"{self.host_address}/30", "dev", self.host_link],
                ["ip", "link", "set", self.host_link, "up"],
                ["ip", "-n", self.namespace, "addr", "add", f"{self.client_address}/30", "dev", self.peer_link],
                ["ip", "-n", self.namespace, "link", "set", self.peer_link, "up"],
                ["ip", "-n", self.namespace, "link", "set", "lo", "up"]):
            subprocess.run(command, check=True, capture_output=True)

    def test_loopback_relay_is_rewritten_to_the_shards_registered_address(self):
        secret = self.authorise("local", "Local")
        app = self.start()
        relay = bytes([0x8C, 127, 0, 0, 1, 0x0A, 0x29, 0x01, 0x23, 0x45, 0x67])
        shard = self.fake("accept", relay=relay, host=self.host_address)
        self.register(app, "local", "Local", secret, shard.port, host=self.host_address)

        client = subprocess.run(
            ["ip", "netns", "exec", self.namespace, sys.executable, "-c", NAMESPACE_CLIENT,
             self.host_address, str(app.client_port)], capture_output=True, text=True, timeout=30)
        self.assertEqual(client.returncode, 0, client.stderr)
        listing, got, client_endpoint = client.stdout.split()
        self.assertEqual(bytes.fromhex(listing)[6 + 36:6 + 40], socket.inet_aton(self.host_address))
        self.assertEqual(bytes.fromhex(got), bytes([0x8C]) + socket.inet_aton(self.host_address) + relay[5:],
                         "address rewritten; port and key unchanged")
        self.assertTrue(client_endpoint.startswith(self.client_address + ":"))
        app.wait_for_line(f"[Gateway] Relay address 127.0.0.1 rewritten to {self.host_address} for {client_endpoint}")
        self.assertIn("RELAY ENDPOINT -> 127.0.0.1:2601", app.lines)


if __name__ == "__main__":
    unittest.main()
