"""First-run setup: the account store and the setup token as the real binary shows them."""
import os
import re
import sqlite3
import stat
import subprocess
import tempfile
import unittest

from appliance import Appliance, install_pages, run_cli
from ports import reserved_port

RULE = "=" * 49
BANNER = [RULE, "   Quorvel Federated Login Proxy Appliance       ", RULE]
TOKEN_FORM = re.compile(r"[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}")
LIST_HEADING = "Authorized Federation Shards (0):"
PLAIN_HTTP_WARNING = ("Warning: the site is plain HTTP on every address until TLS is set up (README, \"Security of "
                      "every port\"): the token and passwords cross the network readable.")


def first_run_block(token):
    return ["", RULE, " FIRST-RUN SETUP REQUIRED ", " Setup Token: " + token, RULE, ""]


def printed_token(lines):
    """The token of a first-run block at the very start of the output."""
    if len(lines) < 6 or not lines[3].startswith(" Setup Token: "):
        raise AssertionError(f"no first-run block at the start: {lines[:8]!r}")
    token = lines[3][len(" Setup Token: "):]
    if lines[:6] != first_run_block(token):
        raise AssertionError(f"malformed first-run block: {lines[:6]!r}")
    return token


class FirstRunTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quorvel-first-run-")
        self.workdir = self._dir.name
        self.token_file = os.path.join(self.workdir, "setup.token")
        self.database = os.path.join(self.workdir, "auth.db")

    def tearDown(self):
        self._dir.cleanup()

    def run_server_until_started(self, env=None):
        with Appliance(workdir=self.workdir, env=env) as app:
            app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening"))
            self.web_port = app.web_port
            app.interrupt()
            code = app.wait(timeout=10)
            self.assertEqual(code, 0, app.stderr_lines)
            return app.lines

    def read_token_file(self):
        with open(self.token_file, "rb") as f:
            return f.read().decode("utf-8")

    def test_fresh_directory_prints_the_block_before_the_command_output(self):
        code, lines, errors = run_cli(["--list-shards"], self.workdir)
        self.assertEqual(code, 0, errors)
        token = printed_token(lines)
        self.assertRegex(token, TOKEN_FORM)
        rest = lines[6:]
        self.assertNotIn(BANNER[1], lines, "command-line mode prints no banner")
        self.assertEqual(rest[0], LIST_HEADING, f"the command's output follows the block: {lines!r}")

        self.assertEqual(self.read_token_file(), token, "the file holds the token alone")
        self.assertEqual(stat.S_IMODE(os.stat(self.token_file).st_mode), 0o600)
        with sqlite3.connect(self.database) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM Users").fetchone(), (0,))

    def test_server_prints_the_block_before_the_banner_and_keeps_the_token_across_restarts(self):
        first = self.run_server_until_started()
        token = printed_token(first)
        self.assertEqual(first[6:9], BANNER)
        # The fixed line names no real address; the one after the web host's own lines does.
        open_line = f"Open the web site at http://127.0.0.1:{self.web_port}/ and enter this token."
        self.assertIn(open_line, first)
        self.assertEqual(first[first.index(open_line) - 1], f"[WebUX] Listening on http://127.0.0.1:{self.web_port}")
        self.assertLess(first.index("[WebUX] Starting on http://0.0.0.0:5000"), first.index(open_line))
        self.assertEqual(first[first.index(open_line) + 1], PLAIN_HTTP_WARNING)

        second = self.run_server_until_started()
        self.assertEqual(printed_token(second), token)
        self.assertEqual(second[6:9], BANNER)

        code, lines, errors = run_cli(["--list-shards"], self.workdir)
        self.assertEqual(code, 0, errors)
        self.assertEqual(printed_token(lines), token)
        self.assertEqual(self.read_token_file(), token)

    def test_the_plain_http_warning_only_while_no_address_is_https(self):
        keys = tempfile.TemporaryDirectory(prefix="quorvel-first-run-keys-")
        self.addCleanup(keys.cleanup)
        cert, key = os.path.join(keys.name, "cert.pem"), os.path.join(keys.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
        tls = {"QUORVEL_WEB_CERTIFICATE": cert, "QUORVEL_WEB_CERTIFICATE_KEY": key}
        for urls, warned in [("http://127.0.0.1:{0};http://127.0.0.1:{1}", True), ("https://127.0.0.1:{0}", False),
                             ("https://127.0.0.1:{0};http://127.0.0.1:{1}", False)]:
            with self.subTest(urls=urls):
                lines = self.run_server_until_started({"ASPNETCORE_URLS": urls.format(reserved_port(), reserved_port()), **tls})
                opened = [i for i, line in enumerate(lines) if line.startswith("Open the web site at ")]
                self.assertEqual(len(opened), 1, lines)
                self.assertEqual(lines[opened[0] + 1] == PLAIN_HTTP_WARNING, warned, lines)
                self.assertEqual(lines.count(PLAIN_HTTP_WARNING), int(warned), lines)

    def test_a_hand_written_token_is_printed_trimmed(self):
        with open(self.token_file, "wb") as f:
            f.write("\ufeff  my-own Token \r\n".encode("utf-8"))
        code, lines, errors = run_cli(["--list-shards"], self.workdir)
        self.assertEqual(code, 0, errors)
        self.assertEqual(printed_token(lines), "my-own Token")

    def test_once_an_account_exists_no_block_is_printed(self):
        code, lines, errors = run_cli(["--list-shards"], self.workdir)
        self.assertEqual(code, 0, errors)
        printed_token(lines)
        with sqlite3.connect(self.database) as db:
            db.execute("INSERT INTO Users (Username, PasswordHash, Role, CreatedUtc) VALUES (?, ?, ?, ?)",
                       ("root", "$2a$12$" + "a" * 53, "SuperAdmin", "2025-03-07 18:04:09.5"))

        lines = self.run_server_until_started()
        self.assertEqual(lines[:3], BANNER)
        self.assertFalse(any(l.startswith((" Setup Token: ", "Open the web site at ")) for l in lines), lines)
        code, lines, errors = run_cli(["--list-shards"], self.workdir)
        self.assertEqual(code, 0, errors)
        self.assertEqual(lines[0], LIST_HEADING)

    def test_an_older_database_is_brought_up_to_date_at_start(self):
        with sqlite3.connect(self.database) as db:
            db.execute("CREATE TABLE Users (Id INTEGER PRIMARY KEY AUTOINCREMENT, Username TEXT NOT NULL UNIQUE, "
                       "PasswordHash TEXT NOT NULL, Role TEXT NOT NULL, CreatedUtc TEXT NOT NULL, "
                       "LastLoginUtc TEXT NULL)")
            db.execute("INSERT INTO Users (Username, PasswordHash, Role, CreatedUtc) VALUES "
                       "('root', 'x', 'SuperAdmin', '2024-01-01 00:00:00')")
        code, lines, errors = run_cli(["--list-shards"], self.workdir)
        self.assertEqual(code, 0, errors)
        self.assertEqual(lines[0], LIST_HEADING)
        with sqlite3.connect(self.database) as db:
            self.assertEqual(db.execute("SELECT Username, Enabled FROM Users").fetchall(), [("root", 1)])

    def test_an_account_database_that_cannot_be_opened_stops_start_up(self):
        os.mkdir(self.database)  # a directory where the file should be
        install_pages(self.workdir)
        code, lines, errors = run_cli([], self.workdir, timeout=30)
        self.assertNotEqual(code, 0)
        self.assertNotIn(BANNER[1], lines)
        self.assertFalse(any(l.startswith(" Setup Token: ") for l in lines), lines)
        self.assertIn("unable to open database file", errors)
        self.assertFalse(os.path.exists(self.token_file))


if __name__ == "__main__":
    unittest.main()
