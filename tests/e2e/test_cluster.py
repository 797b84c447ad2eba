"""Several appliances sharing one federation through a real three-member etcd
cluster on loopback: shards, heartbeats, logins and the replay cache meet
across appliances, and the appliances ride out a lost member and a lost
cluster."""
import concurrent.futures
import json
import re
import socket
import threading
import time
import unittest
import uuid

from appliance import Appliance, run_cli
from test_shard_endpoints import operator_cookie
from webclient import post_json, request
from etcd_cluster import EtcdCluster, etcd_available
from test_federation_trust import frame_text, stamped
from test_gateway import FakeShard, recv_exactly, sign

BOM = b"\xef\xbb\xbf"
# What another appliance learns by its watch arrives "within a moment"; a
# sanitizer on two busy cores stretches the moment.
SPREAD_TIMEOUT = 30.0


def heartbeat(app, line, timeout=8.0):
    """The reply to one frame; empty when the appliance closed without one."""
    with socket.create_connection(("127.0.0.1", app.reg_port), timeout=timeout) as s:
        s.sendall(line.encode("utf-8") + b"\n")
        received = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            received += chunk
    return received.removeprefix(BOM).decode("utf-8").strip()


def legacy_frame(shard_id, name, secret, login_port, load=0):
    return f"REG|{shard_id}|{name}|127.0.0.1|{login_port}|2593|{load}|3|0|1|{sign(secret, shard_id, name)}"


@unittest.skipUnless(etcd_available(), "etcd-server is not installed")
class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.etcd = EtcdCluster()

    @classmethod
    def tearDownClass(cls):
        cls.etcd.close()

    def setUp(self):
        # Each case its own federation in the one cluster.
        self.prefix = f"/quorvel-{uuid.uuid4().hex[:8]}/"
        self.etcd.start_all()

    def env(self):
        return {"QUORVEL_ETCD_ENDPOINTS": self.etcd.endpoints, "QUORVEL_ETCD_PREFIX": self.prefix}

    def appliance(self):
        # The offered list is polled with a login from one address until a heartbeat spreads.
        app = Appliance(env={**self.env(), "QUORVEL_CLIENT_LOGINS_PER_MINUTE": "0"})
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(lambda line: line.startswith("[Cluster] Shared state is kept in etcd at "))
        app.wait_for_line(f"[Gateway] Client Login Multiplexer listening on port {app.client_port}")
        app.wait_until_listening(app.reg_port)
        return app

    def cli(self, app, *args):
        code, lines, errors = run_cli(list(args), app.workdir, env=self.env())
        self.assertEqual(code, 0, (lines, errors))
        return lines

    def add_shard_on_site(self, app, shard_id, name):
        cookie = operator_cookie(app, "root", "SuperAdmin")
        return post_json(app.web_port, "/api/shards", json.dumps({"shardId": shard_id, "shardName": name}),
                         cookie=cookie)

    def add_shard(self, app, shard_id, name):
        for line in self.cli(app, "--add-shard", shard_id, name):
            match = re.match(r"^  Unique Secret Key: ([0-9A-F]{64})$", line)
            if match:
                return match.group(1)
        self.fail("no secret printed")

    def fake_shard(self):
        shard = FakeShard("accept", 66)
        self.addCleanup(shard.close)
        return shard

    def offered(self, app):
        """The shard names of the server list a login at `app` is offered."""
        with socket.create_connection(("127.0.0.1", app.client_port), timeout=5) as client:
            client.sendall(b"\x01\x02\x03\x04" + bytes([0x80]) + bytes(range(0x41, 0x41 + 61)))
            head = recv_exactly(client, 6)
            if head[:1] != b"\xa8":
                return []
            entries = int.from_bytes(head[4:6], "big")
            body = recv_exactly(client, 40 * entries)
        return [body[40 * i + 2:40 * i + 34].rstrip(b"\0").decode("utf-8") for i in range(entries)]

    def offered_once_seen(self, app, count, timeout=SPREAD_TIMEOUT):
        """The names offered once `count` shards are; a heartbeat elsewhere must arrive within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            names = self.offered(app)
            if len(names) >= count or time.monotonic() > deadline:
                return names
            time.sleep(0.02)

    def test_a_shard_added_at_one_heartbeats_at_another_and_is_offered_at_the_third(self):
        one, two, three = self.appliance(), self.appliance(), self.appliance()
        added = self.add_shard_on_site(one, "alpha", "Alpha")
        self.assertEqual(added.status, 200, added.body)
        secret = json.loads(added.body)["secretKey"]
        shard = self.fake_shard()
        self.assertEqual(self.reply_once(two, legacy_frame("alpha", "Alpha", secret, shard.port), "OK"), "OK")
        self.assertEqual(self.offered_once_seen(three, 1), ["Alpha"])
        self.assertEqual(self.offered_once_seen(one, 1), ["Alpha"])

    def test_a_login_budget_set_on_a_command_line_holds_at_the_appliance_the_heartbeat_reached_and_at_another(self):
        one, two = self.appliance(), self.appliance()
        secret = self.add_shard(one, "alpha", "Alpha")
        self.assertIn("[Registry] 'alpha' login budget: 2 logins a minute, from its next heartbeat on.",
                      self.cli(one, "--set-shard-login-budget", "alpha", "2"))
        shard = self.fake_shard()
        self.assertEqual(self.reply_once(one, legacy_frame("alpha", "Alpha", secret, shard.port), "OK"), "OK")
        # Each appliance keeps its own count, as the shard's limiter counts each address.
        for app in (two, one):
            with self.subTest(appliance=app.reg_port):
                self.assertEqual(self.offered_once_seen(app, 1), ["Alpha"])
                self.assertEqual(self.offered(app), ["Alpha"])
                self.assertEqual(self.offered(app), [], "the third login within the minute leaves the shard out")

    def reply_once(self, app, frame, expected, timeout=SPREAD_TIMEOUT):
        """The first reply to `frame` at `app` that starts with `expected`, heartbeating until one does; a
        shard added elsewhere is known here once the watch delivers it. `frame` may make a fresh frame."""
        deadline = time.monotonic() + timeout
        while True:
            reply = heartbeat(app, frame() if callable(frame) else frame)
            if reply.startswith(expected) or time.monotonic() > deadline:
                return reply
            time.sleep(0.05)

    def test_a_revoke_at_one_is_refused_at_another_once_its_watch_delivers_it(self):
        one, two = self.appliance(), self.appliance()
        secret = self.add_shard(one, "alpha", "Alpha")
        shard = self.fake_shard()
        frame = legacy_frame("alpha", "Alpha", secret, shard.port)
        self.assertEqual(self.reply_once(two, frame, "OK"), "OK")
        self.cli(one, "--revoke-shard", "alpha")
        refusal = "ERR|Unauthorized: ShardId 'alpha' is not authorized"
        reply = self.reply_once(two, frame, refusal)
        self.assertTrue(reply.startswith(refusal), reply)

    def test_a_stamped_frame_replayed_at_another_appliance_is_refused(self):
        one, two = self.appliance(), self.appliance()
        secret = self.add_shard(one, "alpha", "Alpha")
        shard = self.fake_shard()
        def fresh():
            return stamped(secret, frame_text("alpha", "Alpha", login_port=shard.port))

        # Both know the shard before the frame that is replayed.
        for app in (one, two):
            self.assertEqual(self.reply_once(app, fresh, "OK"), "OK")
        frame = fresh()
        self.assertEqual(heartbeat(one, frame), "OK")
        reply = heartbeat(two, frame)
        self.assertEqual(reply, "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.")
        self.assertEqual(heartbeat(two, fresh()), "OK")

    def test_a_captured_legacy_frame_neither_removes_nor_moves_a_shard_at_another_appliance(self):
        one, two = self.appliance(), self.appliance()
        secret = self.add_shard(one, "alpha", "Alpha")
        real, outsider = self.fake_shard(), self.fake_shard()
        captured = legacy_frame("alpha", "Alpha", secret, real.port)
        self.assertEqual(self.reply_once(one, captured, "OK"), "OK")
        self.assertEqual(self.offered_once_seen(two, 1), ["Alpha"], "two holds the entry one heard")

        for label, frame, reply in (
                ("not federated", captured.replace("|3|0|1|", "|3|0|0|"), "ERR|"),
                ("another port", legacy_frame("alpha", "Alpha", secret, outsider.port),
                 "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.")):
            with self.subTest(label):
                self.assertEqual(heartbeat(two, frame), reply)
                for app in (one, two):
                    self.assertEqual(self.offered(app), ["Alpha"])
        self.assertEqual(heartbeat(two, captured), "OK", "the real shard's heartbeat at either appliance")
        self.assertEqual(self.offered(two), ["Alpha"])
        self.assertEqual(outsider.logins, [])
        self.assertGreaterEqual(len(real.logins), 5)

    def test_two_hundred_concurrent_edits_over_two_appliances_sites_and_command_lines_lose_nothing(self):
        one, two = self.appliance(), self.appliance()
        # One session serves at both: the session key is the cluster's.
        cookie = operator_cookie(one, "root", "SuperAdmin")

        def add(index):
            app = (one, two)[index % 2]
            if index % 4 < 2:
                # Under a sanitizer on two cores one edit may wait behind many that conflict with it.
                added = post_json(app.web_port, "/api/shards",
                                  json.dumps({"shardId": f"s{index:03}", "shardName": f"Shard {index}"}), cookie=cookie,
                                  timeout=120)
                return (0 if added.status == 200 else added.status), added.body
            code, lines, errors = run_cli(["--add-shard", f"s{index:03}", f"Shard {index}"], app.workdir,
                                          env=self.env())
            return code, errors

        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            outcomes = list(pool.map(add, range(200)))
        self.assertEqual([code for code, _ in outcomes], [0] * 200, [e for c, e in outcomes if c][:3])
        listed = "\n".join(self.cli(two, "--list-shards"))
        self.assertEqual(sorted(set(re.findall(r"\bs\d{3}\b", listed))), [f"s{i:03}" for i in range(200)])

    def test_an_appliance_killed_during_a_heartbeat_storm_loses_nothing_it_acknowledged(self):
        one, two, three = self.appliance(), self.appliance(), self.appliance()
        shard = self.fake_shard()
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            secrets = dict(zip(range(24), pool.map(lambda i: self.add_shard(one, f"s{i:02}", f"Shard {i:02}"),
                                                   range(24))))
        acknowledged = set()
        killed = threading.Event()

        def storm(index):
            frame = legacy_frame(f"s{index:02}", f"Shard {index:02}", secrets[index], shard.port)
            while not killed.is_set():
                try:
                    if heartbeat(two, frame, timeout=2.0) == "OK":
                        acknowledged.add(index)
                except OSError:
                    return

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(secrets)) as pool:
            storming = [pool.submit(storm, index) for index in secrets]
            # Long enough for some shards' first heartbeat, short enough that others are still in flight.
            time.sleep(0.3)
            two.process.kill()
            two.process.wait()
            killed.set()
            for future in storming:
                future.result()
        self.assertTrue(acknowledged, "no heartbeat was answered before the kill")
        expected = sorted(f"Shard {index:02}" for index in acknowledged)
        for app in (one, three):
            self.assertTrue(set(expected) <= set(self.offered_once_seen(app, len(expected))))
        for app in (one, three) * 3:
            offered = self.offered(app)
            self.assertTrue(set(expected) <= set(offered), (expected, offered))

    def test_one_member_killed_everything_goes_on(self):
        one, two, three = self.appliance(), self.appliance(), self.appliance()
        secret = self.add_shard(one, "alpha", "Alpha")
        shard = self.fake_shard()
        self.assertEqual(self.reply_once(one, legacy_frame("alpha", "Alpha", secret, shard.port), "OK"), "OK")
        self.etcd.kill_member(0)
        for app in (one, two, three):
            self.assertEqual(self.reply_once(app, legacy_frame("alpha", "Alpha", secret, shard.port, load=5), "OK"),
                             "OK")
        self.add_shard(two, "beta", "Beta")
        self.assertIn("beta", "\n".join(self.cli(three, "--list-shards")))
        self.assertEqual(self.offered(three), ["Alpha"])

    def test_an_appliance_cut_off_from_etcd_keeps_its_logins_and_catches_up(self):
        one, two = self.appliance(), self.appliance()
        secret = self.add_shard(one, "alpha", "Alpha")
        shard = self.fake_shard()
        frame = legacy_frame("alpha", "Alpha", secret, shard.port)
        self.assertEqual(self.reply_once(one, frame, "OK"), "OK")
        self.assertEqual(self.offered_once_seen(two, 1), ["Alpha"])
        # The operator's account is in etcd too: signed in before, the session holds as last seen.
        cookie = operator_cookie(one, "root", "SuperAdmin")
        self.assertEqual(request(one.web_port, "GET", "/api/me", cookie=cookie).status, 200)
        self.etcd.kill_all()
        self.assertEqual(heartbeat(one, frame), "", "closed without OK")
        one.wait_for_line(lambda line: line.startswith("[Cluster] etcd cannot be reached: "), errors=True)
        self.assertEqual(self.offered(one), ["Alpha"], "logins go on from the last known registry")
        self.assertEqual(self.offered(two), ["Alpha"])
        refused = post_json(one.web_port, "/api/shards", json.dumps({"shardId": "gamma", "shardName": "Gamma"}),
                            cookie=cookie)
        self.assertEqual((refused.status, json.loads(refused.body)), (503, (
            "The cluster's shared store (etcd) cannot be reached, so nothing was changed. "
            "Try again once it is back.")), refused.body)

        self.etcd.start_all()
        one.wait_for_line("[Cluster] etcd answers again; the shared state is back.")
        self.assertEqual(heartbeat(one, frame), "OK")
        beta_secret = self.add_shard(two, "beta", "Beta")
        beta = self.fake_shard()
        self.assertEqual(self.reply_once(two, legacy_frame("beta", "Beta", beta_secret, beta.port), "OK"), "OK")
        self.assertEqual(sorted(self.offered_once_seen(one, 2)), ["Alpha", "Beta"],
                         "the watch resumed after the cluster came back")


if __name__ == "__main__":
    unittest.main()
