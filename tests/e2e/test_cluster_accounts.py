"""Operators of several appliances that share one federation through a real
three-member etcd cluster on loopback: one setup, one set of accounts, one
sign-in, and sessions ended at one appliance are ended at all; of two
appliances taking away the last two SuperAdmins at once, one is refused;
strangers' failures at either are counted into the one audit log."""
import collections
import concurrent.futures
import json
import unittest
import uuid

from appliance import Appliance, run_cli
from audit_entries import SUM, described_minute, events_in
from etcd_cluster import EtcdCluster, etcd_available
from webclient import Operator, post_json, request


@unittest.skipUnless(etcd_available(), "etcd-server is not installed")
class ClusterAccountsTest(unittest.TestCase):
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

    def appliance(self):
        app = Appliance(env=self.env())
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(lambda line: line.startswith("[Cluster] Shared state is kept in etcd at "))
        app.wait_until_listening(app.web_port)
        return app

    def setup_token(self, app):
        """The token the appliance printed at start: the cluster keeps it, no file does."""
        line = app.wait_for_line(lambda line: line.startswith(" Setup Token: "))
        return line.removeprefix(" Setup Token: ").strip()

    def me(self, app, cookie):
        return request(app.web_port, "GET", "/api/me", cookie=cookie)

    def test_operators_set_up_sign_in_and_sign_out_across_appliances(self):
        first, second = self.appliance(), self.appliance()
        token = self.setup_token(first)
        self.assertEqual(self.setup_token(second), token, "both show the one token the cluster keeps")
        at_first, at_second = Operator(first), Operator(second)
        self.assertEqual(at_first.setup(token=token).status, 200)
        self.assertNotEqual(at_second.setup(username="late", token=token).status, 200,
                            "setup is done for the whole cluster")

        root_at_first = at_first.session("root", "root-password")
        self.assertEqual(self.me(second, root_at_first).status, 200, "a session of one is one of all")
        at_first.create_user(root_at_first, "ops", "ops-password")
        ops_at_second = at_second.session("ops", "ops-password")
        self.assertEqual(self.me(first, ops_at_second).status, 200)

        # Signed out at the second, the session is refused at the first at once.
        self.assertIn(request(second.web_port, "GET", "/logout", cookie=ops_at_second).status, (200, 302))
        self.assertEqual(self.me(first, ops_at_second).status, 401)
        self.assertEqual(self.me(second, ops_at_second).status, 401)
        self.assertEqual(self.me(first, root_at_first).status, 200, "only that session ended")

        # A password reset at one appliance ends the account's sessions at every one.
        ops_again = at_first.session("ops", "ops-password")
        ops_id = at_first.user_id(root_at_first, "ops")
        reset = post_json(second.web_port, f"/api/users/{ops_id}/reset-password",
                          json.dumps({"password": "ops-password-2"}), cookie=root_at_first)
        self.assertEqual(reset.status, 200, reset.body)
        self.assertEqual(at_first.login("ops", "ops-password").status, 401)
        self.assertEqual(at_first.login("ops", "ops-password-2").status, 200)
        self.assertEqual(self.me(second, ops_again).status, 401)

    def test_strangers_failures_at_each_appliance_are_counted_into_the_shared_audit_log(self):
        first, second = self.appliance(), self.appliance()
        token = self.setup_token(first)
        wrong = json.dumps({"username": "mallory", "password": "mallory-password", "setupToken": "0000-0000-0000"})
        for _ in range(4):
            self.assertEqual(post_json(first.web_port, "/api/setup", wrong, source="127.0.0.2").status, 400)
        self.assertEqual(Operator(first).setup(token=token).status, 200)
        for name in ("root", "admin", "root", "eve", "root"):
            body = json.dumps({"username": name, "password": "not-the-password"})
            self.assertEqual(post_json(second.web_port, "/api/login", body, source="127.0.0.3", timeout=60).status,
                             401)
        # A clean stop stores what is still counting.
        first.stop()
        second.stop()

        third = self.appliance()
        root = Operator(third).session("root", "root-password")
        answer = request(third.web_port, "GET", "/api/audit?pageSize=500", cookie=root)
        self.assertEqual(answer.status, 200, answer.body)
        entries = [e for e in json.loads(answer.body)["entries"] if e["address"] != "127.0.0.1"]
        counts = collections.Counter()
        for entry in entries:
            counts[(entry["address"], entry["kind"])] += events_in(entry)
        self.assertEqual(counts, {("127.0.0.2", "setup-failed"): 4, ("127.0.0.3", "sign-in-failed"): 5})
        per_minute = collections.Counter((e["address"], e["kind"], described_minute(e)) for e in entries)
        self.assertLessEqual(max(per_minute.values()), 2, entries)
        self.assertTrue(any(SUM.match(e["detail"]) for e in entries), entries)

    def test_two_appliances_taking_away_the_last_two_superadmins_at_once_one_is_refused(self):
        first, second = self.appliance(), self.appliance()
        at_first, at_second = Operator(first), Operator(second)
        self.assertEqual(at_first.setup(token=self.setup_token(first)).status, 200)
        root = at_first.session("root", "root-password")
        at_first.create_user(root, "other", "other-password")
        other_id = at_first.user_id(root, "other")
        root_id = at_first.user_id(root, "root")
        self.assertEqual(post_json(first.web_port, f"/api/users/{other_id}/promote", "{}", cookie=root).status, 200)
        other = at_second.session("other", "other-password")

        for round_number in range(8):
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                # Each demotes the other, at a different appliance, at once.
                by_root = pool.submit(post_json, first.web_port, f"/api/users/{other_id}/demote", "{}", root)
                by_other = pool.submit(post_json, second.web_port, f"/api/users/{root_id}/demote", "{}", other)
                answers = sorted([by_root.result().status, by_other.result().status])
            # The loser is refused by the guard (400), or, when the winner's change came
            # first, finds its own session ended with its role (a redirect to sign in).
            self.assertEqual(answers[0], 200, f"round {round_number}")
            self.assertIn(answers[1], (302, 400), f"round {round_number}")
            # Whoever is still a SuperAdmin promotes the other back; both sign in anew, as
            # the demoted one's sessions ended with the change.
            root = at_first.session("root", "root-password")
            other = at_second.session("other", "other-password")
            if request(first.web_port, "GET", "/api/users", cookie=root).status == 200:
                promoted = post_json(first.web_port, f"/api/users/{other_id}/promote", "{}", cookie=root)
            else:
                promoted = post_json(second.web_port, f"/api/users/{root_id}/promote", "{}", cookie=other)
            self.assertEqual(promoted.status, 200, promoted.body)
            root = at_first.session("root", "root-password")
            other = at_second.session("other", "other-password")

    def test_an_appliance_moves_in_and_its_operators_sign_in_at_the_cluster(self):
        alone = Appliance()
        with alone:
            alone.wait_until_listening(alone.web_port)
            operator = Operator(alone)
            self.assertEqual(operator.setup().status, 200)
            root = operator.session("root", "root-password")
            operator.create_user(root, "ops", "ops-password")
            workdir = alone.workdir
            alone.stop()
            code, lines, errors = run_cli(["--copy-into-etcd"], workdir, env=self.env())
            self.assertEqual(code, 0, (lines, errors))
            self.assertTrue(any(line.startswith("[Cluster] Copied 0 shards, 2 operator accounts and ")
                                for line in lines), lines)
            code, lines, errors = run_cli(["--copy-into-etcd"], workdir, env=self.env())
            self.assertEqual(code, 1, (lines, errors))
            self.assertIn("moving in needs an empty prefix. Nothing was copied.", errors)

        member = self.appliance()
        self.assertEqual(self.me(member, root).status, 200, "a session from before the move goes on")
        self.assertEqual(Operator(member).login("ops", "ops-password").status, 200)


if __name__ == "__main__":
    unittest.main()
