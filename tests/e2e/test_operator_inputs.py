"""What the operator site takes from its callers, over real HTTP: the sign-in
budgets and who they count, new account names and passwords, new shard ids
and ports, and values that look like template placeholders."""
import io
import json
import os
import shutil
import sqlite3
import tempfile
import unittest
import urllib.parse
import zipfile

from appliance import REPO, Appliance, run_cli
from test_shard_endpoints import read_key_store, store_shard_by_hand
from webclient import Operator, post_json, request

ROOT, ROOT_PW = "root", "root-password"
OPS, OPS_PW = "ops", "ops-password"


def started(app):
    app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
    return app


def db_rows(app, sql):
    with sqlite3.connect(os.path.join(app.workdir, "auth.db")) as db:
        return db.execute(sql).fetchall()


def login_from(port, username, password, forwarded_for=None):
    headers = {"Content-Type": "application/json"}
    if forwarded_for is not None:
        headers["X-Forwarded-For"] = forwarded_for
    return request(port, "POST", "/api/login", body=json.dumps({"username": username, "password": password}),
                   headers=headers)


class ApplianceWithOperators(unittest.TestCase):
    """A running appliance with root (SuperAdmin) and ops (Admin)."""

    env = {}

    def setUp(self):
        self.app = started(Appliance(env=self.env))
        self.addCleanup(self.app.__exit__, None, None, None)
        self.port = self.app.web_port
        self.op = Operator(self.app)
        self.assertEqual(self.op.setup(ROOT, ROOT_PW).status, 200)
        self.root = self.op.session(ROOT, ROOT_PW)
        self.op.create_user(self.root, OPS, OPS_PW)

    def post(self, path, body):
        return post_json(self.port, path, json.dumps(body), cookie=self.root)


class SignInBudgetTest(ApplianceWithOperators):
    env = {"QUORVEL_LOGIN_MAX_FAILURES": "3", "QUORVEL_LOGIN_MAX_FAILURES_PER_ADDRESS": "8"}

    def test_ones_own_sign_in_between_guesses_does_not_reset_the_guessed_names_count(self):
        for _ in range(2):
            self.assertEqual(login_from(self.port, ROOT, "guess").status, 401)
        self.assertEqual(login_from(self.port, OPS, OPS_PW).status, 200)  # the guesser's own account
        self.assertEqual(login_from(self.port, ROOT, "guess").status, 401)
        blocked = login_from(self.port, ROOT, ROOT_PW)
        self.assertEqual((blocked.status, blocked.cookies()), (429, []))
        self.assertEqual(login_from(self.port, OPS, OPS_PW).status, 200)

    def test_others_behind_the_address_spend_its_budget_not_the_operators_name(self):
        for i in range(7):
            self.assertEqual(login_from(self.port, f"stranger{i}", "guess").status, 401)
        self.assertEqual(login_from(self.port, ROOT, ROOT_PW).status, 200)
        self.assertEqual(login_from(self.port, "stranger7", "guess").status, 401)  # the eighth
        # Now the address is spent, for every name, and a success does not bring it back.
        self.assertEqual(login_from(self.port, ROOT, ROOT_PW).status, 429)
        self.assertEqual(login_from(self.port, OPS, OPS_PW).status, 429)

    def test_without_trusted_proxies_forwarding_headers_are_ignored(self):
        for i in range(3):
            self.assertEqual(login_from(self.port, ROOT, "guess", forwarded_for=f"198.51.100.{i}").status, 401)
        self.assertEqual(login_from(self.port, ROOT, ROOT_PW, forwarded_for="198.51.100.99").status, 429)


class SetupBudgetTest(unittest.TestCase):
    def test_the_setup_route_has_a_budget_of_its_own(self):
        env = {"QUORVEL_LOGIN_MAX_FAILURES": "3"}
        with started(Appliance(env=env)) as app:
            op = Operator(app)
            for _ in range(3):
                self.assertEqual(op.login(ROOT, "guess").status, 401)
            self.assertEqual(op.login(ROOT, "guess").status, 429)
            self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200, "sign-in failures do not spend the setup budget")

        with started(Appliance(env=env)) as app:
            op = Operator(app)
            for _ in range(3):
                self.assertEqual(op.setup(token="wrong").status, 400)
            self.assertEqual(op.setup().status, 429)


class TrustedProxyTest(ApplianceWithOperators):
    env = {"QUORVEL_LOGIN_MAX_FAILURES": "2", "QUORVEL_LOGIN_MAX_FAILURES_PER_ADDRESS": "50",
           "QUORVEL_TRUSTED_PROXIES": "10.9.9.9, 127.0.0.0/8"}

    def spend(self, forwarded_for):
        for _ in range(2):
            self.assertEqual(login_from(self.port, ROOT, "guess", forwarded_for=forwarded_for).status, 401)

    def signs_in(self, forwarded_for):
        return login_from(self.port, ROOT, ROOT_PW, forwarded_for=forwarded_for).status == 200

    def test_behind_the_proxy_each_client_has_its_own_budget(self):
        self.spend("203.0.113.1")
        self.assertFalse(self.signs_in("203.0.113.1"))
        self.assertTrue(self.signs_in("203.0.113.2"))
        # A client cannot pass for another by writing to the left of what the proxy added.
        self.assertFalse(self.signs_in("203.0.113.2, 203.0.113.1"))
        # A chain of trusted proxies is walked back to the client.
        self.assertFalse(self.signs_in("203.0.113.1, 10.9.9.9"))
        self.assertFalse(self.signs_in("::ffff:203.0.113.1"))
        self.assertFalse(self.signs_in("[::ffff:203.0.113.1]:4711"))

    def test_ipv6_clients_count_by_their_slash_64(self):
        self.spend("2001:db8:1:2::1")
        self.assertFalse(self.signs_in("2001:db8:1:2:ffff:ffff:ffff:ffff"))
        self.assertTrue(self.signs_in("2001:db8:1:3::1"))


class TrustedProxySettingTest(unittest.TestCase):
    def test_a_request_from_an_address_that_is_no_proxy_is_its_own_client(self):
        with started(Appliance(env={"QUORVEL_LOGIN_MAX_FAILURES": "2",
                                    "QUORVEL_TRUSTED_PROXIES": "10.9.9.9"})) as app:
            op = Operator(app)
            self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
            for i in range(2):
                self.assertEqual(login_from(app.web_port, ROOT, "guess", forwarded_for=f"198.51.100.{i}").status, 401)
            self.assertEqual(login_from(app.web_port, ROOT, ROOT_PW, forwarded_for="198.51.100.7").status, 429)

    def test_a_malformed_proxy_list_stops_start_up(self):
        with Appliance(env={"QUORVEL_TRUSTED_PROXIES": "proxy.example"}) as app:
            self.assertEqual(app.wait(), 1)
            self.assertTrue(any("QUORVEL_TRUSTED_PROXIES must be" in line for line in app.stderr_lines),
                            app.stderr_lines)


NAME_CHARACTERS = ("Username must not contain control, format (bidirectional or zero-width) "
                   "or line-separator characters.")


class AccountInputTest(ApplianceWithOperators):
    def test_names_that_hide_or_look_like_another_are_refused(self):
        cases = [
            ("", "Username is required."),
            ("   ", "Username is required."),
            ("nul\u0000name", NAME_CHARACTERS),
            ("line\r\nbreak", NAME_CHARACTERS),
            ("\u202etoor", NAME_CHARACTERS),            # right-to-left override
            ("ro\u200bot", NAME_CHARACTERS),            # zero-width space
            ("ro\u2028ot", NAME_CHARACTERS),            # line separator
            ("ROOT", "Username 'ROOT' differs from the existing account 'root' only in letter case or character form."),
            ("\uff52oot", "Username '\uff52oot' differs from the existing account 'root' only in letter case or "
                          "character form."),       # full-width r
            ("Ops ", "Username 'Ops ' differs from the existing account 'ops' only in letter case or character form."),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                answer = self.post("/api/users", {"username": name, "password": "long enough"})
                self.assertEqual((answer.status, json.loads(answer.body)), (400, message))
        self.assertEqual(sorted(r[0] for r in db_rows(self.app, "SELECT Username FROM Users")), [OPS, ROOT])
        # An exact duplicate keeps its old answer.
        self.assertEqual(self.post("/api/users", {"username": OPS, "password": "long enough"}).status, 500)

    def test_new_passwords_need_the_minimum_and_more_than_blanks(self):
        for password, message in (("", "Password is required."), ("        ", "Password is required."),
                                  ("seven77", "Password must be at least 8 characters long.")):
            with self.subTest(password=password):
                created = self.post("/api/users", {"username": "newcomer", "password": password})
                self.assertEqual((created.status, json.loads(created.body)), (400, message))
                ops = self.op.user_id(self.root, OPS)
                reset = self.post(f"/api/users/{ops}/reset-password", {"password": password})
                self.assertEqual((reset.status, json.loads(reset.body)), (400, message))
        self.assertEqual(db_rows(self.app, "SELECT COUNT(*) FROM Users"), [(2,)])
        self.assertEqual(self.op.login(OPS, OPS_PW).status, 200, "the refused reset changed nothing")
        self.op.create_user(self.root, "newcomer", "eight888")
        self.assertEqual(self.op.login("newcomer", "eight888").status, 200)

    def test_stored_accounts_keep_signing_in_as_they_are(self):
        # A short password and a look-alike pair, as an older version left them.
        db_rows(self.app, "INSERT INTO Users (Username, PasswordHash, Role, CreatedUtc) "
                          "SELECT 'Root', PasswordHash, 'Admin', CreatedUtc FROM Users WHERE Username = 'root'")
        self.assertEqual(self.op.login("Root", ROOT_PW).status, 200)
        self.assertEqual(self.op.login(ROOT, ROOT_PW).status, 200)


class FirstAdministratorTest(unittest.TestCase):
    def test_setup_keeps_its_own_rules_and_adds_the_name_and_length_checks(self):
        with started(Appliance()) as app:
            op = Operator(app)
            cases = [
                ("root", "   ", "Username and password are required."),
                ("ro\u200dot", ROOT_PW, NAME_CHARACTERS),
                ("root\n", ROOT_PW, NAME_CHARACTERS),
                ("root", "short", "Password must be at least 8 characters long."),
            ]
            for name, password, message in cases:
                with self.subTest(name=name, password=password):
                    answer = op.setup(name, password)
                    self.assertEqual((answer.status, json.loads(answer.body)), (400, message))
            self.assertEqual(db_rows(app, "SELECT COUNT(*) FROM Users"), [(0,)])
            self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)

    def test_the_minimum_length_is_a_setting_and_older_short_passwords_still_sign_in(self):
        with tempfile.TemporaryDirectory(prefix="quorvel-e2e-") as workdir:
            with started(Appliance(workdir=workdir, env={"QUORVEL_PASSWORD_MIN_LENGTH": "1"})) as app:
                self.assertEqual(Operator(app).setup(ROOT, "pw").status, 200)
            with started(Appliance(workdir=workdir, env={"QUORVEL_PASSWORD_MIN_LENGTH": "12"})) as app:
                op = Operator(app)
                root = op.session(ROOT, "pw")
                answer = post_json(app.web_port, "/api/users", json.dumps({"username": OPS, "password": "eleven char"}),
                                   cookie=root)
                self.assertEqual((answer.status, json.loads(answer.body)),
                                 (400, "Password must be at least 12 characters long."))
                op.create_user(root, OPS, "twelve chars")


SHARD_ID_RULE = "A shard id must not contain /, \\, ?, # or control characters, nor begin or end with white space."


class ShardInputTest(ApplianceWithOperators):
    def create(self, body):
        return self.post("/api/shards", body)

    def test_new_ids_the_site_could_not_name_in_a_path_are_refused(self):
        for shard_id in ("a/b", "a\\b", "what?", "a#1", "tab\tid", "nul\u0000", " alpha", "alpha "):
            with self.subTest(shard_id=shard_id):
                answer = self.create({"shardId": shard_id, "shardName": "Realm"})
                self.assertEqual((answer.status, json.loads(answer.body)), (400, SHARD_ID_RULE))
        self.assertEqual(read_key_store(self.app.workdir)["Shards"], {})

    def test_a_stored_id_of_that_kind_keeps_working(self):
        self.assertEqual(self.create({"shardId": "alpha", "shardName": "Alpha"}).status, 200)
        store_shard_by_hand(self.app.workdir, "old?one#", like="alpha")
        store_shard_by_hand(self.app.workdir, "old/two", like="alpha")
        for shard_id in ("old?one#", "old/two"):
            again = self.create({"shardId": shard_id, "shardName": "Renamed"})
            self.assertEqual((again.status, json.loads(again.body)["secretKey"]), (200, "AB" * 32), shard_id)
        code, out, _ = run_cli(["--revoke-shard", "old/two"], self.app.workdir)
        self.assertEqual(code, 0)
        self.assertTrue(out[0].startswith("[Expulsion] Removed 'old/two'"), out)
        self.assertFalse(read_key_store(self.app.workdir)["Shards"]["old/two"]["Enabled"])
        self.assertEqual(self.post("/api/appliance/settings", {"publicHost": "login.example.net"}).status, 200)
        os.symlink(os.path.join(os.path.abspath(REPO), "Features"), os.path.join(self.app.workdir, "Features"))

        # Each route with an id in its path takes the id percent-encoded, "/" too.
        for shard_id in ("old?one#", "old/two"):
            with self.subTest(shard_id=shard_id):
                quoted = urllib.parse.quote(shard_id, safe="")
                path = "/api/shards/" + quoted
                for action, enabled in (("/revoke", False), ("/restore", True)):
                    self.assertEqual(request(self.port, "POST", path + action, cookie=self.root).status, 200, action)
                    self.assertEqual(read_key_store(self.app.workdir)["Shards"][shard_id]["Enabled"], enabled)
                package = request(self.port, "GET", f"/api/packages/{quoted}/download", cookie=self.root)
                self.assertEqual(package.status, 200, package.body)
                with zipfile.ZipFile(io.BytesIO(package.body)) as archive:
                    script = archive.read("FederationBridge.cs").decode("utf-8")
                self.assertIn(json.dumps(shard_id), script)
                self.assertEqual(request(self.port, "DELETE", path, cookie=self.root).status, 200)
                self.assertNotIn(shard_id, read_key_store(self.app.workdir)["Shards"])

    def test_ports_must_be_1_to_65535(self):
        for field in ("loginPort", "gamePort"):
            for port in (0, -1, 65536, 2147483647):
                with self.subTest(field=field, port=port):
                    answer = self.create({"shardId": "ported", "shardName": "Ported", field: port})
                    name = field[0].upper() + field[1:]
                    self.assertEqual((answer.status, json.loads(answer.body)),
                                     (400, f"{name} must be a whole number from 1 to 65535."))
        self.assertNotIn("ported", read_key_store(self.app.workdir)["Shards"])
        ok = self.create({"shardId": "ported", "shardName": "Ported", "loginPort": 1, "gamePort": 65535})
        self.assertEqual(ok.status, 200)
        stored = read_key_store(self.app.workdir)["Shards"]["ported"]
        self.assertEqual((stored["LoginPort"], stored["GamePort"]), (1, 65535))


class CommandLineShardIdTest(unittest.TestCase):
    def test_add_shard_refuses_such_an_id_and_writes_nothing(self):
        with tempfile.TemporaryDirectory(prefix="quorvel-e2e-") as workdir:
            for shard_id in ("a/b", "a\\b", "a?b", "a#b", "a\x01b"):
                with self.subTest(shard_id=shard_id):
                    code, out, err = run_cli(["--add-shard", shard_id, "Realm"], workdir)
                    self.assertEqual(code, 1, out)
                    self.assertIn("[Registry] " + SHARD_ID_RULE, err)
                    self.assertFalse(any("Unique Secret Key" in line for line in out), out)
            self.assertFalse(os.path.exists(os.path.join(workdir, "federation_keys.json")))
            code, out, _ = run_cli(["--add-shard", "  plain  ", "Realm"], workdir)  # trimmed, as before
            self.assertEqual(code, 0)
            self.assertIn("  Shard Authorized: Realm (plain)", out)


class PlaceholderInAValueTest(ApplianceWithOperators):
    def test_a_shard_named_like_a_placeholder_does_not_get_the_secret(self):
        shutil.copytree(os.path.join(REPO, "Features"), os.path.join(self.app.workdir, "Features"))
        self.assertEqual(self.post("/api/appliance/settings", {"publicHost": "login.example.net"}).status, 200)
        created = self.create_shard("{{FederationSecret}}")
        secret = json.loads(created.body)["secretKey"]
        answer = request(self.port, "GET", "/api/packages/sneaky/download", cookie=self.root)
        self.assertEqual(answer.status, 200, answer.body)
        with zipfile.ZipFile(io.BytesIO(answer.body)) as archive:
            script = archive.read("FederationBridge.cs").decode("utf-8")
        def constant(name):
            return next(line.strip() for line in script.splitlines() if f"const string {name} =" in line)
        self.assertEqual(constant("ShardName"), 'private const string ShardName = "{{FederationSecret}}";')
        self.assertEqual(constant("FederationSecret"), f'private const string FederationSecret = "{secret}";')
        self.assertEqual(script.count(secret), 1, "only the secret's own constant holds it")

    def create_shard(self, name):
        answer = self.post("/api/shards", {"shardId": "sneaky", "shardName": name, "publicIp": "203.0.113.7"})
        self.assertEqual(answer.status, 200, answer.body)
        return answer


if __name__ == "__main__":
    unittest.main()
