"""Sign-in, sessions, access rules and account management over real HTTP."""
import json
import os
import sqlite3
import tempfile
import time
import unittest

from appliance import Appliance
from webclient import FakeClock, Operator, post_json, request

ROOT, ROOT_PW = "root", "root-password"


def started(app):
    app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
    return app


def db_rows(app, sql):
    with sqlite3.connect(os.path.join(app.workdir, "auth.db")) as db:
        return db.execute(sql).fetchall()


def json_text(answer):
    assert answer.header("Content-Type") == "application/json; charset=utf-8", answer.header("Content-Type")
    return json.loads(answer.body)


class SetupTest(unittest.TestCase):
    def test_first_run_setup_sequence(self):
        with started(Appliance()) as app:
            op = Operator(app)
            status = request(app.web_port, "GET", "/api/auth/status")
            self.assertEqual((status.status, json_text(status)), (200, {"hasUsers": False}))
            self.assertEqual(status.header("Cache-Control"), "no-store")

            wrong = op.setup(token="0000-0000-0000")
            self.assertEqual((wrong.status, json_text(wrong)), (400, "Invalid setup token."))
            self.assertEqual(wrong.body, b'"Invalid setup token."')
            for blank in ({"password": "   "}, {"username": ""}, {"username": None}, {"password": None}):
                body = {"username": "root", "password": "pw", "setupToken": "wrong"}
                body.update(blank)
                with self.subTest(blank=blank):
                    answer = post_json(app.web_port, "/api/setup", json.dumps(body))
                    self.assertEqual((answer.status, json_text(answer)), (400, "Username and password are required."))
            self.assertEqual(db_rows(app, "SELECT COUNT(*) FROM Users"), [(0,)])

            right = op.setup(ROOT, ROOT_PW, token=op.token().lower())
            self.assertEqual((right.status, right.body, right.session_cookie()), (200, b"", None))
            self.assertEqual(db_rows(app, "SELECT Username, Role, Enabled FROM Users"), [(ROOT, "SuperAdmin", 1)])
            self.assertFalse(os.path.exists(os.path.join(app.workdir, "setup.token")))
            self.assertEqual(json_text(request(app.web_port, "GET", "/api/auth/status")), {"hasUsers": True})
            again = post_json(app.web_port, "/api/setup",
                              json.dumps({"username": "x", "password": "y", "setupToken": "anything"}))
            self.assertEqual((again.status, json_text(again)), (400, "Administrator account already exists."))

    def test_auth_db_and_journal_are_private(self):
        with started(Appliance()) as app:
            Operator(app).setup()
            self.assertEqual(os.stat(os.path.join(app.workdir, "auth.db")).st_mode & 0o777, 0o600)


class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = started(Appliance())
        cls.op = Operator(cls.app)
        assert cls.op.setup(ROOT, ROOT_PW).status == 200
        cls.root = cls.op.session(ROOT, ROOT_PW)

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def test_login_me_logout_round_trip(self):
        answer = self.op.login(ROOT, ROOT_PW)
        self.assertEqual((answer.status, answer.body), (200, b""))
        [cookie] = [c for c in answer.cookies() if c.startswith("QuorvelAuth=")]
        attributes = [a.strip().lower() for a in cookie.split(";")[1:]]
        self.assertEqual(sorted(attributes), ["httponly", "path=/", "samesite=lax"])
        self.assertIsNotNone(db_rows(self.app, f"SELECT LastLoginUtc FROM Users WHERE Username = '{ROOT}'")[0][0])
        value = answer.session_cookie()

        me = request(self.app.web_port, "GET", "/api/me", cookie=value)
        self.assertEqual((me.status, json_text(me)), (200, {"username": ROOT, "role": "SuperAdmin"}))
        self.assertEqual(me.header("Cache-Control"), "no-store")

        out = request(self.app.web_port, "GET", "/logout", cookie=value)
        self.assertEqual((out.status, out.header("Location")), (302, "/login.html"))
        [removal] = out.cookies()
        self.assertTrue(removal.startswith("QuorvelAuth=;"), removal)
        self.assertIn("expires=Thu, 01 Jan 1970 00:00:00 GMT", removal)
        anonymous = request(self.app.web_port, "GET", "/logout")
        self.assertEqual((anonymous.status, anonymous.header("Location")), (302, "/login.html"))

    def test_me_without_or_with_a_bad_cookie_is_401(self):
        altered = self.root[:-3] + ("AAA" if not self.root.endswith("AAA") else "BBB")
        for cookie in (None, "", "garbage", altered, self.root[:40]):
            with self.subTest(cookie=cookie):
                answer = request(self.app.web_port, "GET", "/api/me", cookie=cookie)
                self.assertEqual((answer.status, answer.body, answer.header("Location")), (401, b"", None))

    def test_wrong_and_unknown_credentials_are_the_same_401(self):
        for user, password in ((ROOT, "wrong"), ("nobody", ROOT_PW), ("", ""), ("ROOT", ROOT_PW)):
            with self.subTest(user=user):
                answer = self.op.login(user, password)
                self.assertEqual((answer.status, answer.body, answer.cookies()), (401, b"", []))
        nulls = post_json(self.app.web_port, "/api/login", '{"username":null,"password":"x"}')
        self.assertEqual((nulls.status, nulls.body), (500, b""))

    def test_login_binds_names_in_capitals_and_json_media_types(self):
        cases = [('{"USERNAME":"root","PASSWORD":"root-password"}', "application/json", 200),
                 ('{"username":"root","password":"root-password"}', "application/json; charset=utf-8", 200),
                 ('{"username":"root","password":"root-password"}', "application/merge-patch+json", 200),
                 ('{"username":"root","password":"root-password"}', "text/plain", 415),
                 ('{"username":"root","password":"root-password"}', None, 415),
                 ("", "application/json", 400),
                 ("null", "application/json", 400),
                 ('{"username":"root","password":"root-password"} {}', "application/json", 400),
                 ('{"username":"root",}', "application/json", 400)]
        for body, content_type, status in cases:
            with self.subTest(body=body, content_type=content_type):
                answer = post_json(self.app.web_port, "/api/login", body, content_type=content_type)
                self.assertEqual((answer.status, answer.body), (status, b""))
                self.assertEqual(answer.session_cookie() is not None, status == 200)

    def test_root_and_dashboard_follow_the_session(self):
        anonymous = request(self.app.web_port, "GET", "/")
        self.assertEqual(anonymous.header("Location"), "/login.html")
        signed_in = request(self.app.web_port, "GET", "/", cookie=self.root)
        self.assertEqual((signed_in.status, signed_in.header("Location")), (302, "/dashboard"))
        dashboard = request(self.app.web_port, "GET", "/dashboard", cookie=self.root)
        self.assertEqual((dashboard.status, dashboard.header("Content-Type")), (200, "text/html"))
        with open(os.path.join(self.app.workdir, "Web", "Protected", "dashboard.html"), "rb") as f:
            self.assertEqual(dashboard.body, f.read())
        self.assertEqual(request(self.app.web_port, "GET", "/dashboard.html", cookie=self.root).status, 404)

    def test_missing_dashboard_is_500_and_logged(self):
        page = os.path.join(self.app.workdir, "Web", "Protected", "dashboard.html")
        os.rename(page, page + ".away")
        try:
            answer = request(self.app.web_port, "GET", "/dashboard", cookie=self.root)
            self.assertEqual((answer.status, answer.body), (500, b""))
            self.app.wait_for_line(lambda l: l.startswith("[WebUX] Request failed: GET /dashboard") and "dashboard.html" in l)
        finally:
            os.rename(page + ".away", page)


class AccessRuleTest(unittest.TestCase):
    """Every row of the access-rule failure table, with the exact Location values."""

    @classmethod
    def setUpClass(cls):
        cls.app = started(Appliance())
        cls.op = Operator(cls.app)
        assert cls.op.setup(ROOT, ROOT_PW).status == 200
        cls.root = cls.op.session(ROOT, ROOT_PW)
        cls.op.create_user(cls.root, "ops", "ops-password")
        cls.admin = cls.op.session("ops", "ops-password")
        cls.base = f"http://127.0.0.1:{cls.app.web_port}"

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def check(self, method, path, cookie, headers, status, location):
        answer = request(self.app.web_port, method, path, cookie=cookie, headers=headers,
                         body=b"" if method != "GET" else None)
        self.assertEqual((answer.status, answer.body), (status, b""))
        self.assertEqual(answer.header("Location"), location)

    def test_without_a_session(self):
        login = self.base + "/login.html?ReturnUrl="
        xhr = {"X-Requested-With": "XMLHttpRequest"}
        rows = [
            ("GET", "/api/users", {}, 401, login + "%2Fapi%2Fusers"),
            ("GET", "/API/Users", {}, 401, login + "%2FAPI%2FUsers"),
            ("POST", "/api/users", {}, 302, login + "%2Fapi%2Fusers"),
            ("POST", "/api/users", xhr, 401, login + "%2Fapi%2Fusers"),
            ("POST", "/api/users?X-Requested-With=XMLHttpRequest", {}, 401,
             login + "%2Fapi%2Fusers%3FX-Requested-With%3DXMLHttpRequest"),
            ("POST", "/api/users", {"X-Requested-With": "xmlhttprequest"}, 302, login + "%2Fapi%2Fusers"),
            ("POST", "/api/users/5/disable?a=b%20c", {}, 302, login + "%2Fapi%2Fusers%2F5%2Fdisable%3Fa%3Db%2520c"),
        ]
        for method, path, headers, status, location in rows:
            with self.subTest(method=method, path=path, headers=headers):
                self.check(method, path, None, headers, status, location)

    def test_an_admin_session_on_super_admin_routes(self):
        denied = self.base + "/Account/AccessDenied?ReturnUrl="
        xhr = {"X-Requested-With": "XMLHttpRequest"}
        rows = [
            ("GET", "/api/users", {}, 403, denied + "%2Fapi%2Fusers"),
            ("POST", "/api/users", {}, 302, denied + "%2Fapi%2Fusers"),
            ("POST", "/api/users", xhr, 403, denied + "%2Fapi%2Fusers"),
            ("POST", "/api/users/1/disable", {}, 302, denied + "%2Fapi%2Fusers%2F1%2Fdisable"),
            ("POST", "/api/users/1/enable", {}, 302, denied + "%2Fapi%2Fusers%2F1%2Fenable"),
            ("POST", "/api/users/1/promote", {}, 302, denied + "%2Fapi%2Fusers%2F1%2Fpromote"),
            ("POST", "/api/users/1/demote", {}, 302, denied + "%2Fapi%2Fusers%2F1%2Fdemote"),
            ("POST", "/api/users/1/reset-password", xhr, 403, denied + "%2Fapi%2Fusers%2F1%2Freset-password"),
        ]
        for method, path, headers, status, location in rows:
            with self.subTest(method=method, path=path, headers=headers):
                self.check(method, path, self.admin, headers, status, location)
        self.assertEqual(request(self.app.web_port, "GET", "/Account/AccessDenied", cookie=self.admin).status, 404)
        me = request(self.app.web_port, "GET", "/api/me", cookie=self.admin)
        self.assertEqual(json_text(me), {"username": "ops", "role": "Admin"})

    def test_shard_routes_when_mapped(self):
        probe = request(self.app.web_port, "GET", "/api/shards", cookie=self.admin)
        if probe.status == 404:
            self.skipTest("the shard routes are not mapped in this build")
        login = self.base + "/login.html?ReturnUrl="
        denied = self.base + "/Account/AccessDenied?ReturnUrl="
        self.check("GET", "/api/shards", None, {}, 401, login + "%2Fapi%2Fshards")
        self.check("POST", "/api/shards", None, {}, 302, login + "%2Fapi%2Fshards")
        self.check("POST", "/api/shards", None, {"X-Requested-With": "XMLHttpRequest"}, 401, login + "%2Fapi%2Fshards")
        self.check("DELETE", "/api/shards/x", self.admin, {}, 302, denied + "%2Fapi%2Fshards%2Fx")
        self.check("POST", "/api/shards/x/revoke", self.admin, {}, 302, denied + "%2Fapi%2Fshards%2Fx%2Frevoke")
        allowed = request(self.app.web_port, "POST", "/api/shards/x/restore", cookie=self.admin, body=b"")
        self.assertNotIn(allowed.status, (302, 401, 403))


class UserManagementTest(unittest.TestCase):
    def setUp(self):
        self.app = started(Appliance())
        self.addCleanup(self.app.__exit__, None, None, None)
        self.op = Operator(self.app)
        self.assertEqual(self.op.setup(ROOT, ROOT_PW).status, 200)
        self.root = self.op.session(ROOT, ROOT_PW)
        self.port = self.app.web_port

    def post(self, path, body=None, cookie=None, content_type="application/json"):
        if body is None:
            return request(self.port, "POST", path, body=b"", cookie=cookie or self.root)
        return post_json(self.port, path, body, cookie=cookie or self.root, content_type=content_type)

    def test_users_listed_by_name_in_byte_order_without_secrets(self):
        self.op.create_user(self.root, "adam", "adam-password")
        self.op.create_user(self.root, "Zoe", "zoe-password")
        users = self.op.users(self.root)
        self.assertEqual([u["username"] for u in users], ["Zoe", "adam", ROOT])
        zoe = users[0]
        self.assertEqual(list(zoe), ["id", "username", "role", "lastLoginUtc", "enabled"])
        self.assertEqual((zoe["role"], zoe["lastLoginUtc"], zoe["enabled"]), ("Admin", None, True))
        root = users[2]
        self.assertRegex(root["lastLoginUtc"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,7})?$")

    def test_duplicate_user_is_500_with_one_account_left(self):
        self.op.create_user(self.root, "ops", "ops-password-1")
        answer = self.post("/api/users", json.dumps({"username": "ops", "password": "ops-password-2"}))
        self.assertEqual((answer.status, answer.body), (500, b""))
        self.assertEqual(db_rows(self.app, "SELECT COUNT(*) FROM Users WHERE Username = 'ops'"), [(1,)])
        self.assertEqual(self.op.login("ops", "ops-password-1").status, 200)
        nulls = self.post("/api/users", '{"username":"n","password":null}')
        self.assertEqual(nulls.status, 500)
        self.assertEqual(db_rows(self.app, "SELECT COUNT(*) FROM Users WHERE Username = 'n'"), [(0,)])

    def test_last_super_admin_guard_through_the_api(self):
        root_id = self.op.user_id(self.root, ROOT)
        last_disable = "Cannot disable the last enabled SuperAdmin."
        last_demote = "Cannot demote the last enabled SuperAdmin."
        for action, text in (("disable", last_disable), ("demote", last_demote)):
            for target in (root_id, 999):
                with self.subTest(action=action, target=target):
                    answer = self.post(f"/api/users/{target}/{action}")
                    self.assertEqual((answer.status, json_text(answer)), (400, text))
        for action in ("enable", "promote"):
            self.assertEqual(self.post(f"/api/users/999/{action}").status, 404)
        self.assertEqual(self.post("/api/users/999/reset-password", '{"password":"long enough"}').status, 404)
        self.assertEqual(db_rows(self.app, "SELECT Role, Enabled FROM Users"), [("SuperAdmin", 1)])

        self.op.create_user(self.root, "second", "second-password")
        second = self.op.user_id(self.root, "second")
        self.assertEqual(self.post(f"/api/users/{second}/demote").status, 200)  # an Admin stays Admin
        self.assertEqual(self.post(f"/api/users/{second}/promote").status, 200)
        self.assertEqual(self.post(f"/api/users/{second}/promote").status, 200)
        self.assertEqual(self.post(f"/api/users/{root_id}/demote").status, 200)
        self.assertEqual(self.post(f"/api/users/{second}/disable").status, 400)
        # The demoted administrator keeps "SuperAdmin" until the session ends.
        me = request(self.port, "GET", "/api/me", cookie=self.root)
        self.assertEqual(json_text(me)["role"], "SuperAdmin")
        self.assertEqual(request(self.port, "GET", "/api/users", cookie=self.root).status, 200)
        fresh = self.op.session(ROOT, ROOT_PW)
        self.assertEqual(json_text(request(self.port, "GET", "/api/me", cookie=fresh))["role"], "Admin")

    def test_disabled_account_refused_without_touching_last_login(self):
        self.op.create_user(self.root, "ops", "ops-password")
        ops = self.op.user_id(self.root, "ops")
        session = self.op.session("ops", "ops-password")
        before = db_rows(self.app, f"SELECT LastLoginUtc FROM Users WHERE Id = {ops}")
        self.assertEqual(self.post(f"/api/users/{ops}/disable").status, 200)
        self.assertEqual(self.post(f"/api/users/{ops}/disable").status, 200)
        answer = self.op.login("ops", "ops-password")
        self.assertEqual((answer.status, answer.cookies()), (401, []))
        self.assertEqual(db_rows(self.app, f"SELECT LastLoginUtc FROM Users WHERE Id = {ops}"), before)
        # The open session goes on.
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=session).status, 200)
        self.assertEqual(self.post(f"/api/users/{ops}/enable").status, 200)
        self.assertEqual(self.op.login("ops", "ops-password").status, 200)

    def test_reset_password(self):
        self.op.create_user(self.root, "ops", "old-password")
        ops = self.op.user_id(self.root, "ops")
        session = self.op.session("ops", "old-password")
        self.assertEqual(self.post(f"/api/users/{ops}/reset-password", '{"password":"new-password"}').status, 200)
        self.assertEqual(self.op.login("ops", "old-password").status, 401)
        self.assertEqual(self.op.login("ops", "new-password").status, 200)
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=session).status, 200)
        self.assertEqual(self.post(f"/api/users/{ops}/reset-password", '{"password":null}').status, 500)
        self.assertEqual(self.op.login("ops", "new-password").status, 200)

    def test_route_ids_and_binding_order(self):
        self.op.create_user(self.root, "a2", "a2-password")
        db_rows(self.app, "UPDATE Users SET Id = 7 WHERE Username = 'a2'")
        for path, status in (("/api/users/abc/disable", 400), ("/api/users/9223372036854775808/disable", 400),
                             ("/api/users/1.5/disable", 400), ("/api/users/%20+7%20/disable", 200)):
            with self.subTest(path=path):
                answer = self.post(path)
                self.assertEqual((answer.status, answer.body), (status, b""))
        self.assertEqual(db_rows(self.app, "SELECT Id, Enabled FROM Users ORDER BY Id"), [(1, 1), (7, 0)])
        self.assertEqual(self.post("/api/users/+7/enable").status, 200)
        self.assertEqual(self.post("/api/users/abc/reset-password", '{"password":"x"}', content_type="text/plain").status, 415)
        self.assertEqual(self.post("/api/users/abc/reset-password", "").status, 400)
        self.assertEqual(self.post("/api/users/abc/reset-password", '{"password":"x"}').status, 400)
        self.assertEqual(self.post("/api/users/7/reset-password", '{"password":"x"}', content_type="text/plain").status, 415)
        self.assertEqual(self.post("/api/users", '{}').status, 400)  # an empty name is refused
        self.assertEqual(db_rows(self.app, "SELECT COUNT(*) FROM Users WHERE Username = ''"), [(0,)])


class ThrottleTest(unittest.TestCase):
    def test_budget_exhausted_gives_429_without_checking_and_a_success_clears_its_own_name(self):
        env = {"QUORVEL_LOGIN_MAX_FAILURES": "3", "QUORVEL_LOGIN_FAILURE_WINDOW_SECONDS": "300"}
        with started(Appliance(env=env)) as app:
            op = Operator(app)
            for _ in range(3):
                self.assertEqual(op.setup(token="wrong").status, 400)
            refused = op.setup()
            self.assertEqual(refused.status, 429)
            self.assertTrue(0 < int(refused.header("Retry-After")) <= 300)
            self.assertTrue(os.path.exists(os.path.join(app.workdir, "setup.token")))

        with started(Appliance(env=env)) as app:
            op = Operator(app)
            self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
            self.assertEqual(op.login(ROOT, "wrong").status, 401)
            self.assertEqual(op.login(ROOT, "wrong").status, 401)
            self.assertEqual(op.login(ROOT, ROOT_PW).status, 200)  # clears the name's count
            for _ in range(3):
                self.assertEqual(op.login(ROOT, "wrong").status, 401)
            started_at = time.monotonic()
            blocked = op.login(ROOT, ROOT_PW)
            elapsed = time.monotonic() - started_at
            self.assertEqual((blocked.status, blocked.cookies()), (429, []))
            self.assertIsNotNone(blocked.header("Retry-After"))
            # Other routes and pages are not throttled.
            self.assertEqual(request(app.web_port, "GET", "/api/auth/status").status, 200)
            self.assertLess(elapsed, 5)

    def test_zero_switches_the_budget_off(self):
        with started(Appliance(env={"QUORVEL_LOGIN_MAX_FAILURES": "0"})) as app:
            op = Operator(app)
            self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
            for _ in range(12):
                self.assertEqual(op.login(ROOT, "wrong").status, 401)
            self.assertEqual(op.login(ROOT, ROOT_PW).status, 200)


class SessionLifetimeTest(unittest.TestCase):
    def test_renewal_after_six_hours_and_expiry_after_twelve(self):
        if FakeClock.unusable_reason():
            self.skipTest(FakeClock.unusable_reason())
        with tempfile.TemporaryDirectory() as scratch:
            clock = FakeClock(scratch)
            with started(Appliance(env=clock.env())) as app:
                op = Operator(app)
                self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
                cookie = op.session(ROOT, ROOT_PW)

                clock.set_offset("+5h")
                five = request(app.web_port, "GET", "/api/me", cookie=cookie)
                self.assertEqual((five.status, five.session_cookie()), (200, None))

                clock.set_offset("+7h")
                seven = request(app.web_port, "GET", "/login.html", cookie=cookie)
                renewed = seven.session_cookie()
                self.assertIsNotNone(renewed)
                self.assertNotEqual(renewed, cookie)
                self.assertEqual(seven.header("Cache-Control"), "no-store")

                clock.set_offset("+13h")
                self.assertEqual(request(app.web_port, "GET", "/api/me", cookie=cookie).status, 401)
                me = request(app.web_port, "GET", "/api/me", cookie=renewed)
                self.assertEqual((me.status, json_text(me)["username"]), (200, ROOT))

                clock.set_offset("+20h")
                self.assertEqual(request(app.web_port, "GET", "/api/me", cookie=renewed).status, 401)
                self.assertEqual(request(app.web_port, "GET", "/dashboard", cookie=renewed).header("Location"),
                                 "/login.html")

    def test_sessions_survive_a_restart(self):
        with started(Appliance()) as app:
            op = Operator(app)
            self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
            cookie = op.session(ROOT, ROOT_PW)
            app.stop()
            with started(Appliance(workdir=app.workdir)) as again:
                me = request(again.web_port, "GET", "/api/me", cookie=cookie)
                self.assertEqual((me.status, json_text(me)), (200, {"username": ROOT, "role": "SuperAdmin"}))
                # "/" with a valid session but no account left: setup first. The
                # appliance counts its accounts again a quarter of a second after
                # it last saw one, so another program's deletion shows by then.
                db_rows(again, "DELETE FROM Users")
                time.sleep(0.35)
                root = request(again.web_port, "GET", "/", cookie=cookie)
                self.assertEqual(root.header("Location"), "/setup.html")


if __name__ == "__main__":
    unittest.main()
