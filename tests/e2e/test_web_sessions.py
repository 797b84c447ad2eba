"""Operator sessions that end, over real HTTP: a change to the account, a
logout, the absolute lifetime and one's own new password each end the
sessions they should, and only those."""
import json
import os
import sqlite3
import tempfile
import time
import unittest

from appliance import Appliance
from webclient import FakeClock, Operator, post_json, request

ROOT, ROOT_PW = "root", "root-password"
OPS, OPS_PW = "ops", "ops-password"


def started(app):
    app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
    return app


def removes_the_cookie(answer):
    return any(c.startswith("QuorvelAuth=;") for c in answer.cookies())


class AccountChangeTest(unittest.TestCase):
    """A SuperAdmin "ops" signed in, then changed by root."""

    def setUp(self):
        self.app = started(Appliance())
        self.addCleanup(self.app.__exit__, None, None, None)
        self.port = self.app.web_port
        self.op = Operator(self.app)
        self.assertEqual(self.op.setup(ROOT, ROOT_PW).status, 200)
        self.root = self.op.session(ROOT, ROOT_PW)
        self.op.create_user(self.root, OPS, OPS_PW)
        self.ops_id = self.op.user_id(self.root, OPS)
        self.as_root(f"/api/users/{self.ops_id}/promote")
        self.ops = self.op.session(OPS, OPS_PW)
        self.assertEqual(request(self.port, "GET", "/api/users", cookie=self.ops).status, 200)

    def as_root(self, path, body=None):
        answer = post_json(self.port, path, json.dumps(body) if body is not None else "", cookie=self.root,
                           content_type="application/json" if body is not None else None)
        self.assertEqual(answer.status, 200, (path, answer.body))
        return answer

    def assert_no_session(self, cookie):
        me = request(self.port, "GET", "/api/me", cookie=cookie)
        self.assertEqual((me.status, me.body), (401, b""))
        self.assertTrue(removes_the_cookie(me), me.cookies())
        users = request(self.port, "GET", "/api/users", cookie=cookie)
        self.assertEqual(users.status, 401)
        self.assertTrue(users.header("Location").endswith("/login.html?ReturnUrl=%2Fapi%2Fusers"), users.header("Location"))
        self.assertEqual(request(self.port, "GET", "/dashboard", cookie=cookie).header("Location"), "/login.html")

    def assert_cannot_act(self, cookie):
        """What the demoted operator did with his old cookie on the landed build."""
        for path in (f"/api/users/{self.ops_id}/enable", f"/api/users/{self.ops_id}/promote"):
            answer = request(self.port, "POST", path, cookie=cookie, body=b"")
            self.assertEqual(answer.status, 302, path)
            self.assertIn("/login.html?ReturnUrl=", answer.header("Location"))
        created = post_json(self.port, "/api/users", json.dumps({"username": "mole", "password": "pw"}), cookie=cookie)
        self.assertEqual(created.status, 302)
        self.assertNotIn("mole", [u["username"] for u in self.op.users(self.root)])

    def test_a_demoted_operators_old_cookie_is_refused(self):
        self.as_root(f"/api/users/{self.ops_id}/demote")
        self.assert_no_session(self.ops)
        self.assert_cannot_act(self.ops)
        fresh = self.op.session(OPS, OPS_PW)
        me = request(self.port, "GET", "/api/me", cookie=fresh)
        self.assertEqual(json.loads(me.body), {"username": OPS, "role": "Admin"})
        self.assertEqual(request(self.port, "GET", "/api/users", cookie=fresh).status, 403)
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=self.root).status, 200)

    def test_a_disabled_operators_old_cookie_is_refused(self):
        self.as_root(f"/api/users/{self.ops_id}/disable")
        self.assert_no_session(self.ops)
        self.assert_cannot_act(self.ops)
        self.as_root(f"/api/users/{self.ops_id}/enable")
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=self.ops).status, 401,
                         "enabling again does not bring back the old session")

    def test_a_password_reset_by_another_ends_the_accounts_sessions(self):
        self.as_root(f"/api/users/{self.ops_id}/reset-password", {"password": "new-ops-password"})
        self.assert_no_session(self.ops)
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=self.root).status, 200)

    def test_a_deleted_accounts_cookie_is_refused(self):
        with sqlite3.connect(os.path.join(self.app.workdir, "auth.db")) as db:
            db.execute("DELETE FROM Users WHERE Username = ?", (OPS,))
        # A change made beside the appliance reaches it once its short memory of the account has passed.
        deadline = time.monotonic() + 10
        while request(self.port, "GET", "/api/me", cookie=self.ops).status == 200:
            self.assertLess(time.monotonic(), deadline, "the deleted account's session still works")
            time.sleep(0.2)
        self.assert_no_session(self.ops)
        # An account made again under the name is another account.
        self.op.create_user(self.root, OPS, OPS_PW)
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=self.ops).status, 401)


class LogoutAndPasswordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = started(Appliance())
        cls.port = cls.app.web_port
        cls.op = Operator(cls.app)
        assert cls.op.setup(ROOT, ROOT_PW).status == 200

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def test_logout_ends_the_session_for_the_server(self):
        cookie = self.op.session(ROOT, ROOT_PW)
        other = self.op.session(ROOT, ROOT_PW)
        out = request(self.port, "GET", "/logout", cookie=cookie)
        self.assertEqual((out.status, out.header("Location")), (302, "/login.html"))
        for path in ("/api/me", "/api/users", "/api/shards"):
            with self.subTest(path=path):
                self.assertEqual(request(self.port, "GET", path, cookie=cookie).status, 401)
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=other).status, 200)

    def test_resetting_ones_own_password_keeps_that_session_and_ends_the_others(self):
        root = self.op.session(ROOT, ROOT_PW)
        self.op.create_user(root, "self", "self-password")
        self_id = self.op.user_id(root, "self")
        self.assertEqual(request(self.port, "POST", f"/api/users/{self_id}/promote", cookie=root, body=b"").status, 200)
        here = self.op.session("self", "self-password")
        elsewhere = self.op.session("self", "self-password")

        reset = post_json(self.port, f"/api/users/{self_id}/reset-password", json.dumps({"password": "changed-pw"}),
                          cookie=here)
        self.assertEqual(reset.status, 200)
        kept = reset.session_cookie()
        self.assertIsNotNone(kept)
        me = request(self.port, "GET", "/api/me", cookie=kept)
        self.assertEqual((me.status, json.loads(me.body)["username"]), (200, "self"))
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=elsewhere).status, 401)
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=root).status, 200)
        self.assertEqual(self.op.login("self", "changed-pw").status, 200)

    def test_of_several_session_cookies_the_one_that_holds_is_taken(self):
        cookie = self.op.session(ROOT, ROOT_PW)
        # A same-site page may set as many as fit in the request's head.
        tossed = "; ".join(f"QuorvelAuth=tossed-by-another-port-{i}" for i in range(200))
        for header in (f"QuorvelAuth=tossed-by-another-port; QuorvelAuth={cookie}",
                       f"QuorvelAuth={cookie}; QuorvelAuth=tossed-by-another-port",
                       f"{tossed}; QuorvelAuth={cookie}"):
            with self.subTest(header=header[:40]):
                me = request(self.port, "GET", "/api/me", headers={"Cookie": header})
                self.assertEqual((me.status, me.body), (200, b'{"username":"root","role":"SuperAdmin"}'))
                self.assertEqual(me.cookies(), [])

    def test_sign_ins_are_on_the_console_without_passwords(self):
        self.assertEqual(self.op.login(ROOT, "not-the-password").status, 401)
        self.assertEqual(self.op.login(ROOT, ROOT_PW).status, 200)
        self.app.wait_for_line('[WebUX] Sign-in failed: "root" from 127.0.0.1')
        self.app.wait_for_line('[WebUX] Sign-in: "root" from 127.0.0.1')
        for line in self.app.lines:
            self.assertNotIn("not-the-password", line)
            self.assertNotIn(ROOT_PW, line)


class LockoutLineTest(unittest.TestCase):
    def test_the_lockout_is_on_the_console_once(self):
        with started(Appliance(env={"QUORVEL_LOGIN_MAX_FAILURES": "3"})) as app:
            op = Operator(app)
            self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
            for _ in range(3):
                self.assertEqual(op.login(ROOT, "guess").status, 401)
            for _ in range(2):
                self.assertEqual(op.login(ROOT, ROOT_PW).status, 429)
            line = app.wait_for_line(lambda l: l.startswith("[WebUX] Sign-in locked: 127.0.0.1 "))
            self.assertRegex(line, r"refused for (29\d|300) s$")
            time.sleep(0.3)
            self.assertEqual(len([l for l in app.lines if l.startswith("[WebUX] Sign-in locked")]), 1)
            self.assertEqual(len([l for l in app.lines if l.startswith("[WebUX] Sign-in failed")]), 3)


class AbsoluteLifetimeTest(unittest.TestCase):
    def test_a_session_renewed_every_ten_hours_ends_seven_days_after_its_sign_in(self):
        if FakeClock.unusable_reason():
            self.skipTest(FakeClock.unusable_reason())
        with tempfile.TemporaryDirectory() as scratch:
            clock = FakeClock(scratch)
            with started(Appliance(env=clock.env())) as app:
                op = Operator(app)
                self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
                cookie = op.session(ROOT, ROOT_PW)
                renewals = 0
                for hours in range(10, 170, 10):
                    clock.set_offset(f"+{hours}h")
                    me = request(app.web_port, "GET", "/api/me", cookie=cookie)
                    self.assertEqual(me.status, 200, f"{hours} h after the sign-in")
                    if me.session_cookie():
                        cookie, renewals = me.session_cookie(), renewals + 1
                self.assertGreaterEqual(renewals, 15)
                clock.set_offset("+168h")
                self.assertEqual(request(app.web_port, "GET", "/api/me", cookie=cookie).status, 401)
                # A new sign-in starts a new session.
                fresh = op.session(ROOT, ROOT_PW)
                self.assertEqual(request(app.web_port, "GET", "/api/me", cookie=fresh).status, 200)

    def test_the_limit_is_a_setting(self):
        if FakeClock.unusable_reason():
            self.skipTest(FakeClock.unusable_reason())
        with tempfile.TemporaryDirectory() as scratch:
            clock = FakeClock(scratch)
            env = dict(clock.env(), QUORVEL_SESSION_MAX_AGE_HOURS="8")
            with started(Appliance(env=env)) as app:
                op = Operator(app)
                self.assertEqual(op.setup(ROOT, ROOT_PW).status, 200)
                cookie = op.session(ROOT, ROOT_PW)
                clock.set_offset("+7h")
                seven = request(app.web_port, "GET", "/api/me", cookie=cookie)
                self.assertEqual(seven.status, 200)
                cookie = seven.session_cookie() or cookie
                clock.set_offset("+8h")
                self.assertEqual(request(app.web_port, "GET", "/api/me", cookie=cookie).status, 401)


if __name__ == "__main__":
    unittest.main()
