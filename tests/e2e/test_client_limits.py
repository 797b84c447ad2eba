"""The game client port's limits per client address and account name, on the
real binary with its default limits: one address's burst of logins, one name
guessed from many addresses, and one address's idle connections, each against
the service another address gets at the same time."""
import re
import socket
import threading
import time
import unittest
import urllib.request

from test_gateway import GatewayFixture, recv_exactly, wait_closed

WAIT = 60
DENIED_BY_SHARDS = b"\x82\x03"
DENIED_BY_APPLIANCE = b"\x82\x02"


def login_packet(name, password):
    field = lambda text: text.encode("ascii").ljust(30, b"\x00")
    return b"\x01\x02\x03\x04" + b"\x80" + field(name) + field(password) + b"\x00"


def connect_from(address, port):
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    client.bind((address, 0))
    client.settimeout(WAIT)
    client.connect(("127.0.0.1", port))
    return client


def answer_to(address, port, name, password):
    """The appliance's first answer to one login, and the login's bytes."""
    login = login_packet(name, password)
    with connect_from(address, port) as client:
        client.sendall(login)
        return recv_exactly(client, 2, timeout=WAIT), login


def metric(app, name, labels):
    with urllib.request.urlopen(f"http://127.0.0.1:{app.metrics_port}/metrics", timeout=WAIT) as answer:
        text = answer.read().decode("utf-8")
    match = re.search(rf"^{re.escape(name)}\{{{re.escape(labels)}\}} (\d+)$", text, re.MULTILINE)
    return int(match.group(1)) if match else None


class ClientLimitsTest(GatewayFixture):
    def start_with_shards(self, behaviour, count, **env):
        secrets = [self.authorise(f"s{i}", f"Shard{i}") for i in range(count)]
        app = self.start(env={"QUORVEL_METRICS_URLS": "http://127.0.0.1:0", **env})
        shards = [self.fake(behaviour) for _ in range(count)]
        for i, (secret, shard) in enumerate(zip(secrets, shards)):
            self.register(app, f"s{i}", f"Shard{i}", secret, shard.port)
        return app, shards

    def lines_with(self, app, text):
        return [line for line in app.lines if text in line]

    def test_a_burst_from_one_address_reaches_the_shards_ten_times_and_another_address_as_usual(self):
        app, shards = self.start_with_shards("deny", 3)
        began = time.monotonic()
        answers = [answer_to("127.0.0.1", app.client_port, f"player{i}", f"guess{i}")[0] for i in range(300)]
        # The bucket gains one login every 6 s; a slow machine may take that long over the burst.
        allowed = 10 + int((time.monotonic() - began) / 6)
        for shard in shards:
            self.assertLessEqual(len(shard.logins), allowed)
            self.assertGreaterEqual(len(shard.logins), 10)
        self.assertEqual(answers.count(DENIED_BY_SHARDS), len(shards[0].logins))
        self.assertEqual(answers.count(DENIED_BY_APPLIANCE), 300 - len(shards[0].logins))

        other, login = answer_to("127.0.0.2", app.client_port, "neighbour", "secret")
        self.assertEqual(other, DENIED_BY_SHARDS)
        for shard in shards:
            self.assertIn(login, shard.logins)
        over = "[Gateway] 127.0.0.1 is over 10 logins a minute (QUORVEL_CLIENT_LOGINS_PER_MINUTE)"
        app.wait_for_line(lambda line: line.startswith(over), timeout=WAIT)
        self.assertIn(len(self.lines_with(app, over)), (1, 2), "one line a minute, not one per refusal")
        self.assertEqual(metric(app, "quorvel_client_refused_total", 'reason="rate"'),
                         answers.count(DENIED_BY_APPLIANCE))

    def test_guesses_of_one_name_from_sixty_addresses_are_paced_and_the_players_own_login_gets_through(self):
        app, shards = self.start_with_shards("deny", 2)
        began = time.monotonic()
        guesses = [f"127.0.0.{10 + i % 60}" for i in range(120)]
        answers = [answer_to(address, app.client_port, "alice", f"guess{i}")[0] for i, address in enumerate(guesses)]
        paced = 20 + 1 + int((time.monotonic() - began) / 30)
        for shard in shards:
            self.assertLessEqual(len(shard.logins), paced)
        self.assertEqual(answers.count(DENIED_BY_APPLIANCE), 120 - len(shards[0].logins))

        # The player, from an address of their own, tries again as a client does until the shards are asked.
        login = login_packet("alice", "the-right-one")
        deadline = time.monotonic() + WAIT
        while login not in shards[0].logins and time.monotonic() < deadline:
            answer_to("127.0.0.200", app.client_port, "alice", "the-right-one")
            time.sleep(1)
        self.assertIn(login, shards[0].logins)
        self.assertIn(login, shards[1].logins)
        self.assertGreater(metric(app, "quorvel_client_refused_total", 'reason="name_pace"'), 0)
        app.wait_for_line(lambda line: line.startswith("[Gateway] An account name has had 20 failed logins in 900 s"),
                          timeout=WAIT)

    def test_idle_connections_from_one_address_leave_every_login_from_another_served(self):
        app, shards = self.start_with_shards("accept", 1, QUORVEL_MAX_CLIENT_SESSIONS="300")
        idle = []
        for _ in range(400):
            idle.append(connect_from("127.0.0.1", app.client_port))
            self.addCleanup(idle[-1].close)
        app.wait_for_line(lambda line: line.startswith("[Gateway] Client session limit of"), timeout=WAIT)
        self.assertTrue(wait_closed(idle[-1], timeout=WAIT), "the address's connections over its limit are closed")

        served = []
        for i in range(5):
            with connect_from("127.0.0.2", app.client_port) as client:
                client.sendall(login_packet(f"player{i}", "secret"))
                served.append(recv_exactly(client, 46, timeout=WAIT)[:1])
        self.assertEqual(served, [b"\xA8"] * 5)
        self.assertEqual(metric(app, "quorvel_client_refused_total", 'reason="sessions_per_address"'), 392)
        self.assertEqual(metric(app, "quorvel_client_refused_total", 'reason="session_limit"'), 0)
        self.assertIn(len(self.lines_with(app, "per address reached (QUORVEL_CLIENT_SESSIONS_PER_ADDRESS) by 127.0.0.1")),
                      (1, 2))


if __name__ == "__main__":
    unittest.main()
