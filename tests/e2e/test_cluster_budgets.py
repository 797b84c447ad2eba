"""The failure budgets of the game port and of the site's sign-in, counted in
a real etcd cluster by three appliances together: failures spread over the
three reach the shards (or the password check) no more often than one
appliance alone would let them."""
import base64
import json
import re
import time
import unittest
import uuid

from appliance import Appliance, run_cli
from etcd_cluster import EtcdCluster, etcd_available
from test_client_limits import DENIED_BY_APPLIANCE, DENIED_BY_SHARDS, answer_to
from test_cluster import SPREAD_TIMEOUT, heartbeat, legacy_frame
from test_gateway import FakeShard
from webclient import post_json

PLAYER = "127.0.0.1"
# Probes of whether an appliance knows the shard yet come from elsewhere, with a name of their own.
PROBE = "127.0.0.9"


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


@unittest.skipUnless(etcd_available(), "etcd-server is not installed")
class ClusterBudgetsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.etcd = EtcdCluster()

    @classmethod
    def tearDownClass(cls):
        cls.etcd.close()

    def setUp(self):
        self.prefix = f"/quorvel-{uuid.uuid4().hex[:8]}/"

    def env(self):
        return {"QUORVEL_ETCD_ENDPOINTS": self.etcd.endpoints, "QUORVEL_ETCD_PREFIX": self.prefix}

    def appliances(self, **env):
        # A generous read limit: on two busy cores under a sanitizer etcd may take long to answer.
        started = []
        for _ in range(3):
            app = Appliance(env={**self.env(), "QUORVEL_ETCD_BUDGET_READ_MS": "20000",
                                 "QUORVEL_CLIENT_LOGINS_PER_MINUTE": "0", **env})
            self.addCleanup(app.__exit__, None, None, None)
            started.append(app)
        for app in started:
            app.wait_for_line(lambda line: line.startswith("[Cluster] Shared state is kept in etcd at "))
        return started

    def counts(self, kind):
        """Every count of the budget `kind` that every etcd member has applied: its key and its failures. An
        appliance reads the counts from whichever member it asks, as that member has applied them."""
        prefix = f"{self.prefix}budgets/{kind}/"
        request = {"key": b64(prefix), "range_end": b64(prefix[:-1] + "0"), "serializable": True}
        seen = []
        for member in range(len(self.etcd.names)):
            kvs = self.etcd.request(member, "/v3/kv/range", request).get("kvs", [])
            seen.append({base64.b64decode(kv["key"]): int(base64.b64decode(kv["value"]).split()[0]) for kv in kvs})
        return {key: min(counts.get(key, 0) for counts in seen) for key in set().union(*seen)
                if all(key in counts for counts in seen)}

    def wait_for_count(self, kind, key, failures, known=()):
        """`key` once its count reaches `failures`; when `key` is none, the first key not in `known`."""
        deadline = time.monotonic() + SPREAD_TIMEOUT
        while True:
            counts = self.counts(kind)
            if key is None:
                new = [found for found in counts if found not in known]
                if new:
                    return new[0]
            elif counts.get(key, 0) >= failures:
                return key
            if time.monotonic() > deadline:
                self.fail(f"no count of {failures} under {kind} within {SPREAD_TIMEOUT} s: {counts}")
            time.sleep(0.05)

    def shard_known_everywhere(self, apps):
        """One denying shard, heartbeating at the first appliance, that every appliance asks."""
        code, lines, errors = run_cli(["--add-shard", "alpha", "Alpha"], apps[0].workdir, env=self.env())
        self.assertEqual(code, 0, (lines, errors))
        secret = next(m.group(1) for m in map(re.compile(r"^  Unique Secret Key: ([0-9A-F]{64})$").match, lines) if m)
        shard = FakeShard("deny", 66)
        self.addCleanup(shard.close)
        deadline = time.monotonic() + SPREAD_TIMEOUT
        while heartbeat(apps[0], legacy_frame("alpha", "Alpha", secret, shard.port)) != "OK":
            self.assertLess(time.monotonic(), deadline, "the shard's heartbeat was not taken")
            time.sleep(0.05)
        for index, app in enumerate(apps):
            # Each appliance learns of the shard by its own watch.
            deadline = time.monotonic() + SPREAD_TIMEOUT
            while answer_to(PROBE, app.client_port, f"probe{index}", "x")[0] != DENIED_BY_SHARDS:
                self.assertLess(time.monotonic(), deadline, f"appliance {index} never asked the shard")
                time.sleep(0.05)
        return shard

    def test_five_failures_of_one_pair_spread_over_three_appliances_end_its_logins_at_all_three(self):
        apps = self.appliances()
        shard = self.shard_known_everywhere(apps)
        # Each appliance's probe that reached the shard is a pair's failure too, counted on its own time.
        probes = set()
        for _ in range(3):
            probes.add(self.wait_for_count("login-pair", None, 1, probes))
        asked_before = len(shard.logins)
        key = None
        for failure in range(5):
            answer, _ = answer_to(PLAYER, apps[failure % 3].client_port, "victim", "guess")
            self.assertEqual(answer, DENIED_BY_SHARDS, f"failure {failure + 1}")
            key = self.wait_for_count("login-pair", key, failure + 1, probes)
        self.assertEqual(len(shard.logins), asked_before + 5)
        for index, app in enumerate(apps):
            answer, _ = answer_to(PLAYER, app.client_port, "Victim", "guess")
            self.assertEqual(answer, DENIED_BY_APPLIANCE, f"the sixth at appliance {index}")
        self.assertEqual(len(shard.logins), asked_before + 5)
        # Another name from the same address is its own pair.
        self.assertEqual(answer_to(PLAYER, apps[2].client_port, "neighbour", "guess")[0], DENIED_BY_SHARDS)

    def test_the_sign_in_budget_spent_over_three_appliances_answers_429_at_each(self):
        apps = self.appliances(QUORVEL_LOGIN_MAX_FAILURES="3")
        body = json.dumps({"username": "ghost", "password": "guess"})
        key = None
        for failure in range(3):
            answer = post_json(apps[failure].web_port, "/api/login", body)
            self.assertEqual(answer.status, 401, f"failure {failure + 1}")
            key = self.wait_for_count("sign-in-name", key, failure + 1)
        for index, app in enumerate(apps):
            refused = post_json(app.web_port, "/api/login", body)
            self.assertEqual(refused.status, 429, f"the fourth at appliance {index}")
            self.assertTrue(0 < int(refused.header("Retry-After")) <= 300, refused.header("Retry-After"))
        # The address budget is larger: another name from it is still checked.
        other = json.dumps({"username": "other", "password": "guess"})
        self.assertEqual(post_json(apps[0].web_port, "/api/login", other).status, 401)


if __name__ == "__main__":
    unittest.main()
