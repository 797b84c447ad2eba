"""The audit log over real HTTP: a sequence of operator actions is listed in
order with who did it and from where, only for SuperAdmins, without any
password anywhere; command-line shard changes, the retention, and a flood of
strangers' failed sign-ins counted into a few entries too."""
import collections
import concurrent.futures
import glob
import json
import os
import shutil
import sqlite3
import time
import unittest
import urllib.parse

from appliance import REPO, Appliance, run_cli
from audit_entries import NAMES_TRIED, SUM, described_minute, events_in
from webclient import Operator, post_json, request

ROOT, ROOT_PW = "root", "root-secret-pw-1"
ANN, ANN_PW, ANN_NEW_PW = "ann", "ann-secret-pw-2", "ann-secret-pw-3"
WRONG_PW = "wrong-secret-pw-4"
MALLORY_PW = "mallory-secret-pw-5"
PASSWORDS = (ROOT_PW, ANN_PW, ANN_NEW_PW, WRONG_PW, MALLORY_PW)


def started(app):
    app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
    return app


class AuditLogTest(unittest.TestCase):
    # Loopback is a trusted proxy here, so a forwarded client address is believed.
    env = {"QUORVEL_TRUSTED_PROXIES": "127.0.0.1", "QUORVEL_LOGIN_MAX_FAILURES": "2"}

    def setUp(self):
        self.app = started(Appliance(env=self.env))
        self.addCleanup(self.app.__exit__, None, None, None)
        shutil.copytree(os.path.join(REPO, "Features"), os.path.join(self.app.workdir, "Features"))
        self.port = self.app.web_port
        self.op = Operator(self.app)

    def call(self, method, path, body=None, cookie=None, forwarded_for=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        if forwarded_for:
            headers["X-Forwarded-For"] = forwarded_for
        text = json.dumps(body) if body is not None else None
        return request(self.port, method, path, body=text, headers=headers, cookie=cookie)

    def ok(self, method, path, body=None, cookie=None, forwarded_for=None):
        answer = self.call(method, path, body, cookie, forwarded_for)
        self.assertEqual(answer.status, 200, (method, path, answer.body))
        return answer

    def audit(self, cookie, query=""):
        answer = request(self.port, "GET", "/api/audit" + query, cookie=cookie)
        self.assertEqual(answer.status, 200, answer.body)
        return json.loads(answer.body)

    def run_operator_sequence(self):
        """Every kind of web action once or more; returns root's session and
        the expected entries, oldest first, as (kind, actor, address)."""
        local, remote = "127.0.0.1", "203.0.113.9"
        self.assertEqual(self.op.setup(ROOT, ROOT_PW).status, 200)
        wrong = self.call("POST", "/api/login", {"username": ROOT, "password": WRONG_PW})
        self.assertEqual(wrong.status, 401)
        root = self.ok("POST", "/api/login", {"username": ROOT, "password": ROOT_PW},
                       forwarded_for=remote).session_cookie()
        self.op.create_user(root, ANN, ANN_PW)
        ann_id = self.op.user_id(root, ANN)
        for action in ("promote", "demote", "disable", "enable"):
            self.ok("POST", f"/api/users/{ann_id}/{action}", cookie=root)
        self.ok("POST", f"/api/users/{ann_id}/reset-password", {"password": ANN_NEW_PW}, cookie=root)
        settings = {"applianceName": "Audit test", "description": "", "website": "", "discord": "",
                    "publicHost": "login.example.org", "publishDirectory": False}
        self.ok("POST", "/api/appliance/settings", settings, cookie=root)
        self.ok("POST", "/api/appliance/settings", settings, cookie=root)  # nothing changes: no entry
        shard = {"shardId": "s1", "shardName": "One", "loginPort": 2593, "gamePort": 2593}
        self.ok("POST", "/api/shards", shard, cookie=root)
        self.ok("POST", "/api/shards", dict(shard, shardName="Uno"), cookie=root)
        self.ok("POST", "/api/shards", dict(shard, shardName="Uno", description="same name"), cookie=root)
        self.ok("POST", "/api/shards", dict(shard, shardName="Uno", description="same name", loginsPerMinute=3),
                cookie=root)
        self.ok("GET", "/api/packages/s1/download", cookie=root)
        for action in ("allow-legacy-frames", "revoke", "restore", "revoke"):
            self.ok("POST", f"/api/shards/s1/{action}", cookie=root)
        # A save enables a revoked shard again: a restore as well as an update.
        self.ok("POST", "/api/shards", dict(shard, shardName="Uno", description="same name"), cookie=root)
        self.ok("DELETE", "/api/shards/s1", cookie=root)
        ann = self.ok("POST", "/api/login", {"username": ANN, "password": ANN_NEW_PW}).session_cookie()
        expected = [("setup", ROOT, local), ("sign-in-failed", ROOT, local), ("sign-in", ROOT, remote),
                    ("user-created", ROOT, local), ("user-promoted", ROOT, local), ("user-demoted", ROOT, local),
                    ("user-disabled", ROOT, local), ("user-enabled", ROOT, local),
                    ("user-password-reset", ROOT, local), ("settings-changed", ROOT, local),
                    ("shard-created", ROOT, local), ("shard-renamed", ROOT, local), ("shard-updated", ROOT, local),
                    ("shard-updated", ROOT, local), ("shard-login-budget-changed", ROOT, local),
                    ("package-downloaded", ROOT, local), ("shard-legacy-frames-allowed", ROOT, local),
                    ("shard-revoked", ROOT, local), ("shard-restored", ROOT, local), ("shard-revoked", ROOT, local),
                    # Without a budget, the save returns the shard to its default.
                    ("shard-updated", ROOT, local), ("shard-restored", ROOT, local),
                    ("shard-login-budget-changed", ROOT, local), ("shard-deleted", ROOT, local),
                    ("sign-in", ANN, local)]
        return root, ann, expected

    def test_operator_actions_are_listed_in_order_with_actor_and_address(self):
        root, ann, expected = self.run_operator_sequence()
        page = self.audit(root, "?pageSize=100")
        entries = page["entries"]
        self.assertEqual(page["total"], len(expected))
        # Newest first.
        self.assertEqual([(e["kind"], e["actor"], e["address"]) for e in reversed(entries)], expected)
        ids = [e["id"] for e in entries]
        self.assertEqual(ids, sorted(ids, reverse=True))
        times = [e["timeUtc"] for e in entries]
        self.assertEqual(times, sorted(times, reverse=True))
        self.assertTrue(all(t.endswith("Z") for t in times), times)
        by_kind = {e["kind"]: e["detail"] for e in entries}
        self.assertEqual(by_kind["settings-changed"], "ApplianceName, PublicHost")
        self.assertEqual(by_kind["shard-renamed"], 'shard "s1" named "Uno", formerly "One"')
        self.assertEqual(by_kind["user-promoted"], '"ann" (#2)')
        self.assertEqual(by_kind["package-downloaded"], 'package of shard "s1"')
        self.assertIn("sign-in", page["kinds"])

        # Every entry was a console line too, in the same order (the console writes behind).
        self.app.wait_for_line(lambda l: l.startswith('[Audit] sign-in by "ann"'))
        lines = [l for l in self.app.lines if l.startswith("[Audit] ")]
        self.assertEqual(len(lines), len(expected), lines)
        for line, (kind, actor, address) in zip(lines, expected):
            self.assertTrue(line.startswith(f'[Audit] {kind} by "{actor}" from {address}'), line)

        # Filters and pages.
        signins = self.audit(root, "?kind=sign-in")
        self.assertEqual([(e["actor"], e["address"]) for e in signins["entries"]],
                         [(ANN, "127.0.0.1"), (ROOT, "203.0.113.9")])
        mine = self.audit(root, "?actor=" + ANN)
        self.assertEqual([e["kind"] for e in mine["entries"]], ["sign-in"])
        both = self.audit(root, "?actor=root&kind=user-created")
        self.assertEqual((both["total"], both["entries"][0]["detail"]), (1, '"ann" as Admin'))
        second = self.audit(root, "?page=2&pageSize=5")
        self.assertEqual((second["page"], second["pageSize"], second["total"]), (2, 5, len(expected)))
        self.assertEqual([e["id"] for e in second["entries"]], ids[5:10])
        self.assertEqual(self.audit(root, "?page=99")["entries"], [])
        self.assertEqual(request(self.port, "GET", "/api/audit?page=0", cookie=root).status, 400)

        # Only a SuperAdmin reads it: the API and the page.
        self.assertEqual(request(self.port, "GET", "/api/audit", cookie=ann).status, 403)
        self.assertEqual(request(self.port, "GET", "/api/audit").status, 401)
        page_for_ann = request(self.port, "GET", "/audit", cookie=ann)
        self.assertEqual((page_for_ann.status, page_for_ann.header("Location")), (302, "/Account/AccessDenied?ReturnUrl=%2Faudit"))
        page_for_root = request(self.port, "GET", "/audit", cookie=root)
        self.assertEqual(page_for_root.status, 200)
        self.assertIn(b"<h1>Audit log</h1>", page_for_root.body)

    def test_lock_out_is_recorded_and_no_password_appears_anywhere(self):
        root, _, _ = self.run_operator_sequence()
        for _ in range(2):
            self.assertEqual(self.call("POST", "/api/login", {"username": "mallory", "password": MALLORY_PW}).status,
                             401)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.audit(root, "?kind=sign-in-locked")["total"] == 0:
            time.sleep(0.05)
        locked = self.audit(root, "?kind=sign-in-locked")["entries"]
        self.assertEqual([(e["actor"], e["address"]) for e in locked], [("mallory", "127.0.0.1")])
        self.assertRegex(locked[0]["detail"], r"^further sign-ins refused for \d+ s$")

        api_text = json.dumps(self.audit(root, "?pageSize=500"))
        self.app.stop()
        files = {"/api/audit": api_text.encode(), "console": "\n".join(self.app.lines).encode(),
                 "errors": "\n".join(self.app.stderr_lines).encode()}
        for path in glob.glob(os.path.join(self.app.workdir, "auth.db*")):
            with open(path, "rb") as f:
                files[os.path.basename(path)] = f.read()
        for name, content in files.items():
            for password in PASSWORDS:
                self.assertNotIn(password.encode(), content, f"{password} in {name}")

    def test_command_line_shard_changes_are_recorded_as_the_command_line(self):
        self.assertEqual(self.op.setup(ROOT, ROOT_PW).status, 200)
        root = self.op.session(ROOT, ROOT_PW)
        for args in (["--add-shard", "c1", "Cee"], ["--add-shard", "c1", "Sea"], ["--revoke-shard", "c1"],
                     ["--allow-legacy-frames", "c1"], ["--set-shard-emulator", "c1", "RunUO"],
                     ["--set-shard-login-budget", "c1", "3"],
                     ["--set-public-host", "login.example.org"], ["--list-shards"], ["--revoke-shard", "nope"],
                     ["--add-shard", "c1", "Sea"]):
            code, out, err = run_cli(args, self.app.workdir)
            self.assertEqual(code, 0, (args, out, err))
        entries = self.audit(root, "?actor=" + urllib.parse.quote("command line"))["entries"]
        self.assertEqual([(e["kind"], e["address"], e["detail"]) for e in reversed(entries)], [
            ("shard-created", "", 'shard "c1" named "Cee"'),
            ("shard-renamed", "", 'shard "c1" named "Sea", formerly "Cee"'),
            ("shard-revoked", "", 'shard "c1"'),
            ("shard-legacy-frames-allowed", "", 'shard "c1"'),
            ("shard-updated", "", 'shard "c1" runs RunUO'),
            ("shard-login-budget-changed", "", 'shard "c1" login budget: 3 logins a minute'),
            ("settings-changed", "", "PublicHost"),
            ("shard-updated", "", 'shard "c1" named "Sea"'),
            ("shard-restored", "", 'shard "c1"'),
        ])


FLOOD_ADDRESSES = [f"127.0.0.{n}" for n in range(2, 42)]
FLOOD_PER_ADDRESS = 50
FLOOD_NAMES = ("admin", "root", "alice", "bob", "carol", "dave", "erin")
FLOOD_KINDS = {401: "sign-in-failed", 429: "sign-in-refused"}
OUTSIDER_KINDS = set(FLOOD_KINDS.values()) | {"sign-in-locked"}
def sign_in_from(port, address, name):
    body = json.dumps({"username": name, "password": MALLORY_PW})
    return post_json(port, "/api/login", body, timeout=60, source=address).status


class OutsiderFloodTest(unittest.TestCase):
    """Strangers' failed and refused sign-ins from many addresses fill the
    audit log with a few sums, not an entry each, and none is lost."""
    env = {"QUORVEL_LOGIN_MAX_FAILURES": "2", "QUORVEL_LOGIN_MAX_FAILURES_PER_ADDRESS": "3"}

    def flood_from(self, port, address):
        return collections.Counter(sign_in_from(port, address, FLOOD_NAMES[i % len(FLOOD_NAMES)])
                                   for i in range(FLOOD_PER_ADDRESS))

    def entries(self, port, cookie):
        found, page = [], 1
        while True:
            answer = request(port, "GET", f"/api/audit?pageSize=500&page={page}", cookie=cookie)
            self.assertEqual(answer.status, 200, answer.body)
            entries = json.loads(answer.body)["entries"]
            if not entries:
                return found
            found += entries
            page += 1

    def counted(self, entries):
        """(address, kind): the events the entries stand for."""
        counts = collections.Counter()
        for entry in entries:
            if entry["kind"] in OUTSIDER_KINDS:
                counts[(entry["address"], entry["kind"])] += events_in(entry)
        return counts

    def check_entries(self, entries, attempts):
        outsiders = [e for e in entries if e["kind"] in OUTSIDER_KINDS]
        counts = self.counted(entries)
        self.assertEqual({k: v for k, v in counts.items() if k[1] in FLOOD_KINDS.values()}, attempts)
        per_minute = collections.Counter((e["address"], e["kind"], described_minute(e)) for e in outsiders)
        self.assertLessEqual(max(per_minute.values()), 2, per_minute.most_common(3))
        for entry in outsiders:
            match = SUM.match(entry["detail"])
            if match:
                self.assertEqual(match.group(3), entry["address"])
                self.assertRegex(match.group(5), NAMES_TRIED)
            self.assertNotIn(MALLORY_PW, json.dumps(entry))
        # The operator's own actions, each an entry of its own, in the minutes of the flood.
        mine = [(e["kind"], e["actor"], e["detail"]) for e in reversed(entries) if e["address"] == "127.0.0.1"]
        self.assertEqual(mine, [("setup", ROOT, 'first SuperAdmin "root" created with the setup token'),
                                ("sign-in", ROOT, ""), ("user-created", ROOT, '"ann" as Admin')])

    def test_a_flood_of_failed_sign_ins_from_many_addresses_leaves_a_few_sums_per_address_and_minute(self):
        with started(Appliance(env=self.env)) as app:
            op = Operator(app)
            self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
            root = op.session(ROOT, ROOT_PW)
            attempts = collections.Counter()
            with concurrent.futures.ThreadPoolExecutor(len(FLOOD_ADDRESSES)) as pool:
                floods = {a: pool.submit(self.flood_from, app.web_port, a) for a in FLOOD_ADDRESSES}
                # Its password is hashed behind the flood's checks on the password pool: slow under a sanitizer.
                op.create_user(root, ANN, ANN_PW, timeout=300)
                for address, flood in floods.items():
                    for status, count in flood.result(timeout=120).items():
                        self.assertIn(status, FLOOD_KINDS, (address, status))
                        attempts[(address, FLOOD_KINDS[status])] += count
            self.assertEqual(sum(attempts.values()), len(FLOOD_ADDRESSES) * FLOOD_PER_ADDRESS)

            # Each minute's sums are stored once it has ended.
            deadline = time.monotonic() + 75
            while True:
                entries = self.entries(app.web_port, root)
                if self.counted(entries) == attempts or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            self.check_entries(entries, attempts)
            self.assertLess(len(entries), len(FLOOD_ADDRESSES) * FLOOD_PER_ADDRESS / 5)

            # What a clean stop finds still counting is stored too.
            for _ in range(3):
                attempts[("127.0.0.2", FLOOD_KINDS[sign_in_from(app.web_port, "127.0.0.2", "zoe")])] += 1
            app.stop()
            with sqlite3.connect(os.path.join(app.workdir, "auth.db")) as db:
                rows = db.execute("SELECT Id, TimeUtc, Actor, Address, Kind, Detail FROM AuditLog "
                                  "ORDER BY Id DESC").fetchall()
            stored = [dict(zip(("id", "timeUtc", "actor", "address", "kind", "detail"), row)) for row in rows]
            self.check_entries(stored, attempts)


class AuditRetentionTest(unittest.TestCase):
    def test_entries_older_than_the_retention_go_at_start(self):
        with started(Appliance(env={"QUORVEL_AUDIT_RETENTION_DAYS": "30"})) as app:
            op = Operator(app)
            self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
            workdir = app.workdir
            app.stop()
            with sqlite3.connect(os.path.join(workdir, "auth.db")) as db:
                for when, detail in (("2001-01-01 00:00:00", "ancient"), ("2001-02-01 10:00:00.5", "old")):
                    db.execute("INSERT INTO AuditLog (TimeUtc, Actor, Address, Kind, Detail) "
                               "VALUES (?, 'root', '127.0.0.1', 'sign-in', ?)", (when, detail))
            with started(Appliance(workdir=workdir, env={"QUORVEL_AUDIT_RETENTION_DAYS": "30"})) as again:
                again.wait_for_line(lambda l: l == "[Audit] Removed 2 entries older than 30 days.")
                root = Operator(again).session(ROOT, ROOT_PW)
                answer = json.loads(request(again.web_port, "GET", "/api/audit", cookie=root).body)
                self.assertEqual([e["kind"] for e in answer["entries"]], ["sign-in", "setup"])


if __name__ == "__main__":
    unittest.main()
