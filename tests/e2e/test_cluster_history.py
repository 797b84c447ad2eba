"""etcd's history stays bounded: the appliance whose turn it is compacts it
round by round, a watch that resumes behind the compaction reads afresh, and
the shared audit log pages by key range over entries two appliances wrote."""
import base64
import concurrent.futures
import json
import time
import unittest
import urllib.error
import uuid

from appliance import Appliance, run_cli
from etcd_cluster import EtcdCluster, etcd_available
from test_cluster import heartbeat, legacy_frame
from test_gateway import FakeShard
from webclient import Operator, post_json, request

SPREAD_TIMEOUT = 30.0
# A lost publisher's turn lapses within 15 s; two rounds of a second follow.
COMPACTION_TIMEOUT = 60.0


@unittest.skipUnless(etcd_available(), "etcd-server is not installed")
class ClusterHistoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.etcd = EtcdCluster()

    @classmethod
    def tearDownClass(cls):
        cls.etcd.close()

    def setUp(self):
        self.prefix = f"/quorvel-{uuid.uuid4().hex[:8]}/"
        self.etcd.start_all()

    def env(self, endpoints=None):
        return {"QUORVEL_ETCD_ENDPOINTS": endpoints or self.etcd.endpoints, "QUORVEL_ETCD_PREFIX": self.prefix,
                "QUORVEL_ETCD_COMPACTION_SECONDS": "1"}

    def appliance(self, endpoints=None):
        app = Appliance(env=self.env(endpoints))
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(lambda line: line.startswith("[Cluster] Shared state is kept in etcd at "))
        app.wait_until_listening(app.reg_port)
        app.wait_until_listening(app.web_port)
        return app

    def cli(self, app, *args):
        code, lines, errors = run_cli(list(args), app.workdir, env=self.env())
        self.assertEqual(code, 0, (lines, errors))
        return lines

    def revision(self):
        return int(self.etcd.request(0, "/v3/kv/range", {"key": base64.b64encode(b"probe").decode()})
                   ["header"]["revision"])

    def compacted(self, revision):
        """Whether etcd has dropped the history at `revision`."""
        try:
            self.etcd.request(0, "/v3/kv/range",
                              {"key": base64.b64encode(b"probe").decode(), "revision": str(revision)})
            return False
        except urllib.error.HTTPError as error:
            body = error.read().decode("utf-8", "replace")
            self.assertIn("compacted", body)
            return True

    def wait_until(self, condition, timeout):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True

    def reply_once(self, app, frame, expected, timeout=SPREAD_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            reply = heartbeat(app, frame)
            if reply.startswith(expected) or time.monotonic() > deadline:
                return reply
            time.sleep(0.05)

    def test_the_history_is_compacted_and_a_watch_resumed_behind_it_reads_afresh(self):
        one = self.appliance()
        # The other knows one member only, so that its watches break when that member stops.
        two = self.appliance(endpoints=f"http://127.0.0.1:{self.etcd.client_ports[2]}")
        secret = next(line.split(": ")[1] for line in self.cli(one, "--add-shard", "alpha", "Alpha")
                      if line.startswith("  Unique Secret Key: "))
        shard = FakeShard("accept", 66)
        self.addCleanup(shard.close)
        frame = legacy_frame("alpha", "Alpha", secret, shard.port)
        self.assertEqual(self.reply_once(two, frame, "OK"), "OK")

        self.etcd.kill_member(2)
        self.cli(one, "--revoke-shard", "alpha")
        revoked = self.revision()
        self.assertTrue(self.wait_until(lambda: self.compacted(revoked), COMPACTION_TIMEOUT),
                        "etcd's history was not compacted past the revoke")
        self.etcd.start_member(2)
        self.etcd.wait_healthy()

        refusal = "ERR|Unauthorized: ShardId 'alpha' is not authorized"
        reply = self.reply_once(two, frame, refusal)
        self.assertTrue(reply.startswith(refusal), reply)
        for app in (one, two):
            self.assertFalse([line for line in app.lines + app.stderr_lines if "Compacting etcd's history" in line])

    def test_the_audit_log_pages_over_entries_two_appliances_wrote_at_once(self):
        one, two = self.appliance(), self.appliance()
        token = one.wait_for_line(lambda line: line.startswith(" Setup Token: ")).removeprefix(" Setup Token: ")
        self.assertEqual(Operator(one).setup(token=token.strip()).status, 200)
        root = Operator(one).session("root", "root-password")

        def add(index):
            app = (one, two)[index % 2]
            body = json.dumps({"shardId": f"s{index:03}", "shardName": f"Shard {index}"})
            return post_json(app.web_port, "/api/shards", body, cookie=root, timeout=120).status

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            self.assertEqual(list(pool.map(add, range(120))), [200] * 120)

        def walk(app, query, page_size):
            entries, page = [], 1
            while True:
                answer = request(app.web_port, "GET", f"/api/audit?{query}page={page}&pageSize={page_size}",
                                 cookie=root)
                self.assertEqual(answer.status, 200, answer.body)
                body = json.loads(answer.body)
                if not body["entries"]:
                    return entries, body["total"]
                entries += body["entries"]
                page += 1

        everything, total = walk(two, "", 25)
        self.assertEqual(len(everything), total)
        ids = [entry["id"] for entry in everything]
        self.assertEqual(ids, sorted(set(ids), reverse=True), "every entry once, newest first")
        created, created_total = walk(one, "kind=shard-created&", 50)
        self.assertEqual(created_total, 120)
        self.assertEqual(sorted(e["detail"] for e in created), sorted(e["detail"] for e in everything
                                                                      if e["kind"] == "shard-created"))
        self.assertEqual(len({e["detail"] for e in created}), 120)


if __name__ == "__main__":
    unittest.main()
