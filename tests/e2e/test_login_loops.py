"""Logins that come back to the real binary through another host: a TCP
forwarder on another loopback address pointing at the client port, as NAT
hairpinning does, and two appliances registered at each other's client port.
Each loop is refused after one turn, so descriptors stay flat and honest
shards still get the login. A player's retry of a login whose first client
has hung up is no loop: it takes that login over."""
import os
import re
import socket
import tempfile
import threading
import time
import unittest

from appliance import Appliance
from test_gateway import RELAY, GatewayFixture, recv_exactly, wait_closed

REFUSED = re.compile(r"^\[Gateway\] Refused a login already being forwarded from this appliance "
                     r"\(loop through (.+)\?\)$")


class Forwarder:
    """Listens on `host` and pipes every connection to `target`; when either
    side ends, both are closed. The login reaches the target after `delay`,
    as over a longer path."""

    def __init__(self, host, target, delay=0.3):
        self.target = target
        self.delay = delay
        self.connections = 0
        self._lock = threading.Lock()
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.bind((host, 0))
        self._server.listen(64)
        self.port = self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                downstream, _ = self._server.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(downstream,), daemon=True).start()

    def _serve(self, downstream):
        time.sleep(self.delay)
        try:
            upstream = socket.create_connection(self.target, timeout=5)
        except OSError:
            downstream.close()
            return
        ended = threading.Event()
        for source, sink in ((downstream, upstream), (upstream, downstream)):
            threading.Thread(target=self._pipe, args=(source, sink, ended), daemon=True).start()
        ended.wait()
        for end in (downstream, upstream):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            end.close()

    @staticmethod
    def _pipe(source, sink, ended):
        try:
            source.settimeout(None)
            while True:
                chunk = source.recv(4096)
                if not chunk:
                    break
                sink.sendall(chunk)
        except OSError:
            pass
        ended.set()

    def close(self):
        self._server.close()


def descriptors(app):
    return len(os.listdir(f"/proc/{app.process.pid}/fd"))


class LoginLoopTest(GatewayFixture):
    def start_in(self, directory, **kwargs):
        # Twelve logins from one address, and the other appliance's queries from it too, each refused by the loop.
        env = {"QUORVEL_IO_THREADS": "2", "QUORVEL_CLIENT_LOGINS_PER_MINUTE": "0", "QUORVEL_CLIENT_MAX_FAILURES": "0"}
        app = Appliance(workdir=directory, env=env, **kwargs)
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(f"[Gateway] Client Login Multiplexer listening on port {app.client_port}")
        app.wait_for_line(f"[Control] Registration Listener active on port {app.reg_port}")
        return app

    def authorise_in(self, directory, shard_id, name):
        previous, self.dir = self.dir, directory
        try:
            return self.authorise(shard_id, name)
        finally:
            self.dir = previous

    def play_logins(self, app, count):
        """Whole logins that end with the honest shard's relay; the list holds only that shard."""
        for _ in range(count):
            client, _ = self.login(app)
            listing = recv_exactly(client, 46)
            self.assertEqual(listing[:6], bytes([0xA8, 0x00, 0x2E, 0x5D, 0x00, 0x01]), "only the honest shard")
            self.assertEqual(listing[8:14], b"Honest")
            client.sendall(b"\xA0\x00\x00")
            self.assertEqual(recv_exactly(client, 11), RELAY)
            self.assertTrue(wait_closed(client))
            client.close()

    def assert_refused_through(self, app, shard_name, count):
        loops = [REFUSED.match(line).group(1) for line in app.lines if REFUSED.match(line)]
        self.assertEqual(len(loops), count, "one refusal per login")
        for suspects in loops:
            # The honest shard is named too when its answer is still on its way.
            self.assertIn(suspects, (shard_name, f"{shard_name} or Honest"))

    def test_a_forwarder_on_another_address_pointing_at_the_client_port(self):
        hairpin_secret = self.authorise("hairpin", "Hairpin")
        honest_secret = self.authorise("honest", "Honest")
        app = self.start_in(self.dir.name)
        forwarder = Forwarder("127.0.0.2", ("127.0.0.1", app.client_port))
        self.addCleanup(forwarder.close)
        honest = self.fake("accept")
        self.register(app, "hairpin", "Hairpin", hairpin_secret, forwarder.port, host="127.0.0.2")
        self.register(app, "honest", "Honest", honest_secret, honest.port)

        # Each I/O thread opens its own few descriptors at its first connections.
        self.play_logins(app, 2)
        time.sleep(0.3)
        before = descriptors(app)
        self.play_logins(app, 10)
        self.assertTrue(honest.wait_closed_count(12))
        time.sleep(0.3)
        self.assertLessEqual(descriptors(app), before, "descriptors stay flat")

        self.assert_refused_through(app, "Hairpin", 12)
        self.assertEqual(app.lines.count(f"[Gateway] Querying Hairpin 127.0.0.2:{forwarder.port}"), 12,
                         "one query per login, none from the login come back")
        self.assertEqual(forwarder.connections, 12)

    def test_two_appliances_registered_at_each_others_client_port(self):
        other_dir = tempfile.TemporaryDirectory(prefix="quorvel-loop-e2e-")
        self.addCleanup(other_dir.cleanup)
        bee_secret = self.authorise("bee", "Bee Appliance")
        honest_secret = self.authorise("honest", "Honest")
        ay_secret = self.authorise_in(other_dir, "ay", "Ay Appliance")
        ay = self.start_in(self.dir.name)
        bee = self.start_in(other_dir.name)
        honest = self.fake("accept")
        self.register(ay, "bee", "Bee Appliance", bee_secret, bee.client_port)
        self.register(ay, "honest", "Honest", honest_secret, honest.port)
        self.register(bee, "ay", "Ay Appliance", ay_secret, ay.client_port)

        self.play_logins(ay, 2)
        time.sleep(0.3)
        before = (descriptors(ay), descriptors(bee))
        self.play_logins(ay, 10)
        self.assertTrue(honest.wait_closed_count(12))
        time.sleep(0.3)
        after = (descriptors(ay), descriptors(bee))
        self.assertLessEqual(after[0], before[0], "descriptors of the first appliance stay flat")
        self.assertLessEqual(after[1], before[1], "descriptors of the second appliance stay flat")

        self.assert_refused_through(ay, "Bee Appliance", 12)
        self.assertEqual(ay.lines.count(f"[Gateway] Querying Bee Appliance 127.0.0.1:{bee.client_port}"), 12)
        self.assertEqual(bee.lines.count(f"[Gateway] Querying Ay Appliance 127.0.0.1:{ay.client_port}"), 12,
                         "the second appliance forwards each login once, and it comes back no further")
        self.assertFalse(any(REFUSED.match(line) for line in bee.lines))


def endpoint_of(client):
    return "%s:%d" % client.getsockname()


class LoginRetryTest(GatewayFixture):
    """The shard holds its answer until the test lets it go, so that every
    retry arrives while the first login is still being forwarded."""

    def setUp(self):
        super().setUp()
        secret = self.authorise("slow", "Slow")
        # One login a minute: a retry that took a login over is not another one.
        env = {"QUORVEL_CLIENT_LOGINS_PER_MINUTE": "1", "QUORVEL_CLIENT_MAX_FAILURES": "0",
               "QUORVEL_CLIENT_MAX_FAILURES_PER_NAME": "0", "QUORVEL_CLIENT_SESSIONS_PER_ADDRESS": "0"}
        self.app = self.start(env=env)
        self.hold = threading.Event()
        self.addCleanup(self.hold.set)
        self.shard = self.fake("accept", hold=self.hold)
        self.register(self.app, "slow", "Slow", secret, self.shard.port)

    def hang_up(self, client):
        endpoint = endpoint_of(client)
        client.close()
        self.app.wait_for_line(f"[Gateway] {endpoint} hung up while its login was being forwarded; "
                               "a retry of that login may take it over", timeout=30)
        return endpoint

    def retry(self, gone):
        client, _ = self.login(self.app)
        self.app.wait_for_line(f"[Gateway] {endpoint_of(client)} took over the login in flight from {gone}, "
                               "whose client had hung up", timeout=30)
        return client

    def assert_handed_to_the_shard(self, client):
        self.hold.set()
        listing = recv_exactly(client, 46, timeout=30)
        self.assertEqual(listing[:6], bytes([0xA8, 0x00, 0x2E, 0x5D, 0x00, 0x01]))
        self.assertEqual(listing[8:12], b"Slow")
        client.sendall(b"\xA0\x00\x00")
        self.assertEqual(recv_exactly(client, 11, timeout=30), RELAY)
        self.assertTrue(wait_closed(client, timeout=30))
        self.assertTrue(self.shard.wait_closed_count(1, timeout=30))
        self.assertEqual(len(self.shard.logins), 1, "the shard is asked once")
        self.assertEqual(self.shard.choices, [b"\xA0\x00\x00"])
        self.app.wait_for_line("RELAY ENDPOINT -> 127.0.0.1:2601", timeout=30)

    def test_a_retry_after_the_first_client_hung_up_gets_the_list_and_selects(self):
        first, _ = self.login(self.app)
        self.assertTrue(self.shard.wait_logins(1))
        taker = self.retry(self.hang_up(first))

        # While the retry waits, the same bytes once more are two clients at once.
        twin, _ = self.login(self.app)
        self.assertTrue(wait_closed(twin, timeout=30), "refused without an answer")
        self.app.wait_for_line(lambda line: REFUSED.match(line) and REFUSED.match(line).group(1) == "Slow",
                               timeout=30)

        self.assert_handed_to_the_shard(taker)

    def test_a_retry_whose_own_client_hangs_up_is_taken_over_by_the_next(self):
        first, _ = self.login(self.app)
        self.assertTrue(self.shard.wait_logins(1))
        second = self.retry(self.hang_up(first))
        third = self.retry(self.hang_up(second))
        self.assert_handed_to_the_shard(third)
        self.assertFalse(any(REFUSED.match(line) for line in self.app.lines))


if __name__ == "__main__":
    unittest.main()
