"""Each shard's login budget on the real binary: logins fanned out to
stand-in shards, of which the appliance leaves out the ones over budget."""
import json
import time
import unittest
import urllib.request

from test_client_limits import answer_to, metric
from test_gateway import GatewayFixture, run_cli
from test_shard_endpoints import operator_cookie
from webclient import request

WAIT = 60
DENIED_BY_SHARDS = b"\x82\x03"
DENIED_BY_APPLIANCE = b"\x82\x02"
ONE_SHARDS_LIST = b"\xA8\x00"  # 46 bytes: one entry
NO_CLIENT_LIMITS = {"QUORVEL_CLIENT_SESSIONS_PER_ADDRESS": "0", "QUORVEL_CLIENT_LOGINS_PER_MINUTE": "0",
                    "QUORVEL_CLIENT_MAX_FAILURES": "0", "QUORVEL_CLIENT_MAX_FAILURES_PER_NAME": "0",
                    "QUORVEL_REG_CONNECTIONS_PER_ADDRESS": "0"}


class ShardBudgetTest(GatewayFixture):
    def set_budget(self, shard_id, value):
        code, lines, err = run_cli(["--set-shard-login-budget", shard_id, value], self.dir.name)
        self.assertEqual(code, 0, (lines, err))
        return lines

    def start_appliance(self, **env):
        return self.start(env={"QUORVEL_METRICS_URLS": "http://127.0.0.1:0", **NO_CLIENT_LIMITS, **env})

    def listed(self, app, shard, logins):
        """The listing lines of `shard` once every one of `logins` logins has printed its own."""
        deadline = time.monotonic() + 30
        while True:
            lines = [line for line in app.lines if line.startswith(f"{shard} | ")]
            if len(lines) >= logins or time.monotonic() > deadline:
                return lines
            time.sleep(0.1)

    def paced_lines(self, app, shard):
        return [line for line in app.lines if line.startswith(f"{shard} | ") and "| paced: not asked" in line]

    def test_a_shard_with_three_logins_a_minute_is_asked_three_times_in_ten_and_shown_as_paced_for_the_rest(self):
        paced_secret = self.authorise("paced", "Paced")
        open_secret = self.authorise("open", "Open")
        self.assertIn("[Registry] 'paced' login budget: 3 logins a minute, from its next heartbeat on.",
                      self.set_budget("paced", "3"))
        app = self.start_appliance()
        paced, other = self.fake("accept"), self.fake("deny")
        self.register(app, "paced", "Paced", paced_secret, paced.port)
        self.register(app, "open", "Open", open_secret, other.port)

        began = time.monotonic()
        answers = [answer_to("127.0.0.1", app.client_port, f"player{i}", "secret")[0] for i in range(10)]
        elapsed = time.monotonic() - began
        asked = len(paced.logins)
        if elapsed < 59:
            self.assertEqual(asked, 3)
        else:  # a machine this slow may see a minute pass: three more at most
            self.assertIn(asked, range(3, 3 * (2 + int(elapsed // 60))))
        self.assertEqual(len(other.logins), 10, "a shard without a budget is asked every time")
        self.assertEqual(answers, [ONE_SHARDS_LIST] * asked + [DENIED_BY_SHARDS] * (10 - asked))

        self.assertEqual(metric(app, "quorvel_shard_logins_paced_total", 'shard="paced"'), 10 - asked)
        self.assertEqual(metric(app, "quorvel_shard_logins_paced_total", 'shard="open"'), 0)
        self.assertEqual(len(self.listed(app, "Paced", 10)), 10)
        self.assertEqual(len(self.paced_lines(app, "Paced")), 10 - asked)
        self.assertIn(f"Paced | paced | 127.0.0.1:{paced.port} | paced: not asked, its budget of 3 logins a minute "
                      "is used up", app.lines)
        self.assertEqual(self.paced_lines(app, "Open"), [])
        cookie = operator_cookie(app, "root", "SuperAdmin")
        activity = json.loads(request(app.web_port, "GET", "/api/shards/paced/activity", cookie=cookie).body)
        self.assertEqual(activity["loginsPaced"], 10 - asked)
        self.assertEqual(activity["queries"]["accepted"], asked)
        self.assertEqual(sum(activity["perMinute"]["counts"]["loginsPaced"]), 10 - asked)

    def test_a_login_every_live_shard_is_paced_for_is_refused_as_by_the_shards_and_is_no_failure_of_the_client(self):
        secret = self.authorise("only", "Only")
        self.set_budget("only", "1")
        app = self.start_appliance(QUORVEL_CLIENT_MAX_FAILURES="2")
        shard = self.fake("deny")
        self.register(app, "only", "Only", secret, shard.port)

        # One name from one address: each login the shards refused would count against the pair.
        answers = [answer_to("127.0.0.1", app.client_port, "alice", f"guess{i}")[0] for i in range(4)]
        self.assertEqual(len(shard.logins), 1)
        self.assertEqual(answers, [DENIED_BY_SHARDS] * 4, "the paced ones are not charged as failures")
        self.assertEqual(metric(app, "quorvel_client_refused_total", 'reason="failures"'), 0)
        self.assertEqual(metric(app, "quorvel_shard_logins_paced_total", 'shard="only"'), 3)
        self.assertEqual(self.all_refused(app), 1, "only the login the shard was asked for was refused by it")

    def all_refused(self, app):
        with urllib.request.urlopen(f"http://127.0.0.1:{app.metrics_port}/metrics", timeout=WAIT) as answer:
            for line in answer.read().decode("utf-8").splitlines():
                if line.startswith("quorvel_logins_all_refused_total "):
                    return int(line.split()[1])
        return None

    def test_modernuo_on_a_private_address_is_unlimited_by_default_and_a_new_budget_holds_from_its_heartbeat(self):
        secret = self.authorise("m", "Modern")
        code, _, err = run_cli(["--set-shard-emulator", "m", "ModernUO"], self.dir.name)
        self.assertEqual(code, 0, err)
        app = self.start_appliance()
        shard = self.fake("deny")
        self.register(app, "m", "Modern", secret, shard.port)
        for i in range(12):
            self.assertEqual(answer_to("127.0.0.1", app.client_port, f"p{i}", "pw")[0], DENIED_BY_SHARDS)
        self.assertEqual(len(shard.logins), 12, "ModernUO lets loopback through unlimited, so the appliance does")

        self.set_budget("m", "2")
        for i in range(2):
            answer_to("127.0.0.1", app.client_port, f"q{i}", "pw")
        self.assertEqual(len(shard.logins), 14, "the running registry has the budget from the next heartbeat")
        self.register(app, "m", "Modern", secret, shard.port)
        for i in range(3):
            answer_to("127.0.0.1", app.client_port, f"r{i}", "pw")
        self.assertEqual(len(shard.logins), 16)
        self.assertEqual(metric(app, "quorvel_shard_logins_paced_total", 'shard="m"'), 1)

        self.set_budget("m", "default")
        self.register(app, "m", "Modern", secret, shard.port)
        answer_to("127.0.0.1", app.client_port, "s", "pw")
        self.assertEqual(len(shard.logins), 17)


if __name__ == "__main__":
    unittest.main()
