"""Command-line shard administration against the real binary and the real key store file."""
import datetime
import io
import json
import os
import random
import pty
import re
import select
import signal
import sqlite3
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

from appliance import BINARY, REPO, Appliance, run_cli
from etcd_cluster import EtcdCluster, etcd_available
from keystore_layout import APPLIANCE_ORDER, SHARD_ORDER, read_checked
from test_shard_endpoints import operator_cookie
from webclient import Operator, post_json, request
from ports import reserved_port

RULE = "=" * 49
HELP = ["Available CLI Commands:", '  --add-shard <ShardId> "<ShardName>"', "  --revoke-shard <ShardId>",
        "  --list-shards"]
KEYS = "federation_keys.json"


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%f").rstrip("0").rstrip(".") + "Z"


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def store_files(workdir):
    """The key store and any temporary file beside it; the lock file that
    every change takes stays and is not counted."""
    return [n for n in os.listdir(workdir) if n.startswith(KEYS) and n != KEYS + ".lock"]


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quorvel-cli-")
        self.workdir = self._dir.name
        self.path = os.path.join(self.workdir, KEYS)

    def tearDown(self):
        self._dir.cleanup()

    def cli(self, *args, env=None, code=0):
        """Runs one command; `code` None takes any exit status."""
        returned, lines, stderr = run_cli(list(args), self.workdir, env)
        if code is not None:
            self.assertEqual(returned, code, f"exit code for {args}; stderr: {stderr}")
        if lines and lines[-1] == "":
            lines = lines[:-1]
        return lines, stderr

    def assert_block(self, lines, block):
        """The lines contain `block` as consecutive lines (start-up may print before it)."""
        for start in range(len(lines) - len(block) + 1):
            if lines[start:start + len(block)] == block:
                return
        self.fail(f"{block!r} not found in {lines!r}")

    def write_store(self, document, bom=False):
        text = json.dumps(document, indent=4)
        with open(self.path, "wb") as f:
            f.write((b"\xef\xbb\xbf" if bom else b"") + text.encode("utf-8"))

    def raw(self):
        with open(self.path, "rb") as f:
            return f.read()


class AddRevokeListTests(CliTestCase):
    def test_add_writes_an_owner_only_store_in_the_exact_layout(self):
        lines, _ = self.cli("--add-shard", " alpha ", "  Alpha Shard ")
        secret_line = [line for line in lines if line.startswith("  Unique Secret Key: ")]
        self.assertEqual(len(secret_line), 1, lines)
        secret = secret_line[0][len("  Unique Secret Key: "):]
        self.assertRegex(secret, r"^[0-9A-F]{64}$")
        self.assert_block(lines, [RULE, "  Shard Authorized: Alpha Shard (alpha)", secret_line[0],
                                  "  Saved to: " + KEYS, RULE])

        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        document = read_checked(self.path)
        appliance = document["Appliance"]
        self.assertRegex(appliance["ApplianceId"],
                         r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(appliance["ApplianceName"], "Quorvel Login Appliance")
        self.assertEqual([appliance[k] for k in ("Description", "Website", "Discord", "PublicHost")], [""] * 4)
        self.assertIs(appliance["PublishDirectory"], False)
        self.assertEqual(list(document["Shards"]), ["alpha"])
        shard = document["Shards"]["alpha"]
        self.assertEqual(shard["ShardName"], "Alpha Shard")
        self.assertEqual(shard["SecretKey"], secret)
        self.assertEqual(shard["EmulatorType"], "SharedDotNet")
        self.assertEqual((shard["LoginPort"], shard["GamePort"]), (2593, 2593))
        self.assertIs(shard["Enabled"], True)
        self.assertIs(shard["PublishDirectory"], True)
        self.assertIsNone(shard["LastHeartbeatUtc"])

        # A second add of the same id keeps the secret and the appliance id.
        os.chmod(self.path, 0o640)
        lines, _ = self.cli("--add-shard", "alpha", "Renamed")
        self.assertIn("  Unique Secret Key: " + secret, lines)
        again = read_checked(self.path)
        self.assertEqual(again["Appliance"]["ApplianceId"], appliance["ApplianceId"])
        self.assertEqual(again["Shards"]["alpha"]["ShardName"], "Renamed")
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o640)

    def test_revoke_then_list_then_add_again(self):
        first, _ = self.cli("--add-shard", "Alpha", "Upper")
        before = self.raw()
        # An id that differs only in letter case would share Alpha's live entry.
        lines, stderr = self.cli("--add-shard", "alpha", "Lower", code=1)
        self.assertIn("Cannot add shard 'alpha': it differs only in letter case from the existing shard 'Alpha'",
                      stderr)
        self.assertEqual(self.raw(), before)
        self.cli("--add-shard", "beta", "Lower")
        removed = f"[Expulsion] Removed 'beta' from {KEYS}. Access revoked immediately."
        lines, _ = self.cli("--revoke-shard", "beta")
        self.assertIn(removed, lines)
        lines, _ = self.cli("--revoke-shard", "beta")
        self.assertIn(removed, lines)
        lines, _ = self.cli("--LIST-SHARDS")
        self.assert_block(lines, ["Authorized Federation Shards (2):", '  - [ACTIVE] Alpha -> "Upper" [NEVER SEEN]',
                                  '  - [DISABLED] beta -> "Lower" [NEVER SEEN]'])

        before = self.raw()
        stamp = read_checked(self.path)["Appliance"]["LastUpdatedUtc"]
        for other_case in ("ALPHA", "BETA"):
            lines, _ = self.cli("--revoke-shard", other_case)
            self.assertIn(f"[Registry] ShardId '{other_case}' was not found in {KEYS}.", lines)
        self.assertEqual(self.raw(), before)
        self.assertEqual(read_checked(self.path)["Appliance"]["LastUpdatedUtc"], stamp)

        lines, _ = self.cli("--Add-Shard", "beta", "Lower again")
        lines, _ = self.cli("--list-shards")
        self.assertIn('  - [ACTIVE] beta -> "Lower again" [NEVER SEEN]', lines)
        self.assertEqual(list(read_checked(self.path)["Shards"]), ["Alpha", "beta"])

    def test_refusals_and_help_write_nothing(self):
        # Wrong usage fails with 2, its answer on standard error; a refusal of the command itself does not.
        cases = [
            (["--add-shard", "x", "The Origin Project"], 0,
             ["[Charter Violation] Cannot add 'The Origin Project': matches protected official name 'Origin'."]),
            (["--add-shard", "x", " origin of europa "], 0,
             ["[Charter Violation] Cannot add 'origin of europa': matches protected official name 'Europa'."]),
            (["--add-shard", "x"], 2, ['Usage: --add-shard <ShardId> "<ShardName>"']),
            (["--revoke-shard"], 2, ["Usage: --revoke-shard <ShardId>"]),
            (["--revoke-shard", "ghost"], 0, [f"[Registry] ShardId 'ghost' was not found in {KEYS}."]),
            (["--list-shards"], 0, ["Authorized Federation Shards (0):"]),
            (["-add-shard", "x", "X"], 2, HELP),
            (["add-shard", "x", "X"], 2, HELP),
            (["--whatever"], 2, HELP),
        ]
        for args, code, expected in cases:
            with self.subTest(args=args):
                lines, stderr = self.cli(*args, code=code)
                self.assert_block(lines if code == 0 else stderr.split("\n"), expected)
                self.assertFalse(os.path.exists(self.path))
                self.assertEqual(store_files(self.workdir), [])

    def test_store_path_comes_from_the_environment(self):
        target = os.path.join(self.workdir, "sub", "store.json")
        os.mkdir(os.path.dirname(target))
        lines, _ = self.cli("--add-shard", "a", "A", env={"FEDERATION_KEYS_FILE": target})
        self.assertIn("  Saved to: " + target, lines)
        self.assertEqual(list(read_checked(target)["Shards"]), ["a"])
        self.assertFalse(os.path.exists(self.path))
        lines, _ = self.cli("--revoke-shard", "a", env={"FEDERATION_KEYS_FILE": target})
        self.assertIn(f"[Expulsion] Removed 'a' from {target}. Access revoked immediately.", lines)


class ExistingStoreTests(CliTestCase):
    def test_every_field_survives_a_rewrite_in_file_order(self):
        heartbeat = "2025-03-14T09:26:53.5897932Z"
        self.write_store({
            "Appliance": {
                "PublicHost": "login.example.org", "ApplianceId": "0f8fad5b-d9cb-469f-a165-70867728950e",
                "ApplianceName": "Caf\u00e9 \U0001F600 Appliance", "Description": None, "Website": "w",
                "Discord": "d", "PublishDirectory": True, "LastUpdatedUtc": "2020-01-01T00:00:00Z",
            },
            "Shards": {
                "Alpha": {
                    "CurrentPlayers": 65535, "LastLoadPercent": 255, "LastHeartbeatUtc": heartbeat,
                    "Enabled": False, "GamePort": -2147483648, "LoginPort": 2147483647, "PublicIp": "203.0.113.9",
                    "EmulatorType": "ModernUO", "SecretKey": "AB" * 32, "PublishDirectory": False,
                    "Ruleset": "r", "Era": "e", "Discord": None, "Website": "ws", "Description": "line\nbreak",
                    "ShardName": "Alpha",
                },
            },
        })
        self.cli("--add-shard", "beta", "Second")
        document = read_checked(self.path)
        appliance = document["Appliance"]
        self.assertEqual(list(appliance.values()), [
            "0f8fad5b-d9cb-469f-a165-70867728950e", "Caf\u00e9 \U0001F600 Appliance", None, "w", "d", True,
            appliance["LastUpdatedUtc"], "login.example.org"])
        self.assertNotEqual(appliance["LastUpdatedUtc"], "2020-01-01T00:00:00Z")
        self.assertEqual(list(document["Shards"]), ["Alpha", "beta"])
        self.assertEqual(list(document["Shards"]["Alpha"].values()), [
            "Alpha", "line\nbreak", "ws", None, "e", "r", False, "AB" * 32, "ModernUO", "203.0.113.9", 2147483647,
            -2147483648, False, heartbeat, 255, 65535])
        self.assertIn(b"Caf\\u00e9 \\ud83d\\ude00 Appliance", self.raw())

    def test_any_letter_case_unknown_properties_and_missing_fields(self):
        self.write_store({
            "appliance": {"applianceid": "kept-id", "APPLIANCENAME": "Mine", "Version": 9},
            "SHARDS": {
                "lower": {"shardname": "Lower", "secretkey": "S1", "enabled": False, "loginport": 1, "Extra": [1]},
                "upper": {"SHARDNAME": "Upper", "SECRETKEY": "S2", "LASTLOADPERCENT": 7,
                          "LASTHEARTBEATUTC": "2025-01-01T00:00:00Z"},
                "bare": {},
            },
            "Comment": "dropped",
        }, bom=True)
        lines, _ = self.cli("--list-shards")
        self.assert_block(lines, ["Authorized Federation Shards (3):",
                                  '  - [DISABLED] lower -> "Lower" [NEVER SEEN]'])
        self.assertRegex(lines[-2], r'^  - \[ACTIVE\] upper -> "Upper" \[OFFLINE - last seen \d+m ago\]$')
        self.assertEqual(lines[-1], '  - [ACTIVE] bare -> "" [NEVER SEEN]')
        self.assertTrue(self.raw().startswith(b"\xef\xbb\xbf"), "listing must not rewrite the file")

        self.cli("--revoke-shard", "bare")
        document = read_checked(self.path)
        self.assertEqual(document["Appliance"]["ApplianceId"], "kept-id")
        self.assertEqual(document["Appliance"]["ApplianceName"], "Mine")
        self.assertEqual(list(document["Appliance"]), APPLIANCE_ORDER)
        shards = document["Shards"]
        self.assertEqual(list(shards), ["lower", "upper", "bare"])
        for shard_id, shard in shards.items():
            with self.subTest(shard=shard_id):
                self.assertEqual(list(shard), SHARD_ORDER)
                self.assertEqual(shard["EmulatorType"], "SharedDotNet")
                self.assertEqual(shard["GamePort"], 2593)
                self.assertIs(shard["PublishDirectory"], True)
                self.assertEqual(shard["Description"], "")
        self.assertEqual(shards["lower"]["LoginPort"], 1)
        self.assertIs(shards["lower"]["Enabled"], False)
        self.assertEqual(shards["upper"]["LoginPort"], 2593)
        self.assertIs(shards["upper"]["Enabled"], True)
        self.assertEqual(shards["upper"]["LastLoadPercent"], 7)
        self.assertEqual(shards["upper"]["LastHeartbeatUtc"], "2025-01-01T00:00:00Z")
        self.assertIs(shards["bare"]["Enabled"], False)
        self.assertEqual(shards["bare"]["SecretKey"], "")
        self.assertNotIn(b"Extra", self.raw())
        self.assertNotIn(b"Version", self.raw())
        self.assertNotIn(b"Comment", self.raw())

    def test_listing_ages_against_the_real_clock(self):
        now = utc_now()
        ages = [("recent", 30, 12), ("late", 151, 0), ("long-gone", 650, 0), ("day", 86400, 0)]
        shards = {}
        for shard_id, age, load in ages:
            shards[shard_id] = {"ShardName": shard_id.title(), "SecretKey": "S", "LastLoadPercent": load,
                                "LastHeartbeatUtc": iso(now - datetime.timedelta(seconds=age))}
        shards["never"] = {"ShardName": "Never", "LastHeartbeatUtc": None}
        self.write_store({"Shards": shards})
        lines, _ = self.cli("--list-shards")
        listing = lines[lines.index("Authorized Federation Shards (5):") + 1:]
        self.assertEqual(len(listing), 5, lines)
        match = re.match(r'^  - \[ACTIVE\] recent -> "Recent" \[ONLINE - (\d+)s ago \| Load: 12%\]$', listing[0])
        self.assertIsNotNone(match, listing[0])
        self.assertIn(int(match.group(1)), range(30, 40))
        self.assertEqual(listing[1], '  - [ACTIVE] late -> "Late" [OFFLINE - last seen 2m ago]')
        self.assertEqual(listing[2], '  - [ACTIVE] long-gone -> "Long-Gone" [OFFLINE - last seen 10m ago]')
        self.assertEqual(listing[3], '  - [ACTIVE] day -> "Day" [OFFLINE - last seen 1440m ago]')
        self.assertEqual(listing[4], '  - [ACTIVE] never -> "Never" [NEVER SEEN]')

    def test_bad_store_fails_with_one_error_line_and_is_left_alone(self):
        cases = {
            "zero-length": b"",
            "invalid JSON": b"{\"Shards\": ",
            "trailing comma": b"{\"Shards\": {},}",
            "comment": b"{\"Shards\": {} /* note */}",
            "load 256": b"{\"Shards\": {\"a\": {\"LastLoadPercent\": 256}}}",
            "string port": b"{\"Shards\": {\"a\": {\"LoginPort\": \"2593\"}}}",
        }
        for name, content in cases.items():
            for args in (["--list-shards"], ["--add-shard", "b", "B"], ["--revoke-shard", "a"]):
                with self.subTest(case=name, args=args):
                    with open(self.path, "wb") as f:
                        f.write(content)
                    lines, stderr = self.cli(*args, code=1)
                    error_lines = [line for line in stderr.split("\n") if line]
                    self.assertEqual(len(error_lines), 1, stderr)
                    self.assertIn(KEYS, error_lines[0])
                    self.assertFalse(any("Shard Authorized" in line or "Expulsion" in line or
                                         "Authorized Federation Shards" in line for line in lines), lines)
                    self.assertEqual(self.raw(), content)
                    self.assertEqual(store_files(self.workdir), [KEYS])


class LinkedStoreTests(CliTestCase):
    """A key store kept on another volume through a symbolic link, as operators keep secrets."""

    def test_the_link_stays_and_its_target_gets_every_change(self):
        volume = tempfile.TemporaryDirectory(prefix="quorvel-secrets-")
        self.addCleanup(volume.cleanup)
        target = os.path.join(volume.name, "keys.json")
        os.symlink(target, self.path)
        self.cli("--add-shard", "alpha", "Alpha")
        with Appliance(workdir=self.workdir) as app:
            app.wait_until_listening(app.web_port)
            cookie = operator_cookie(app, "root", "SuperAdmin")
            added = post_json(app.web_port, "/api/shards", json.dumps({"shardId": "beta", "shardName": "Beta"}),
                              cookie=cookie)
            self.assertEqual(added.status, 200, added.body)
            # The running appliance sees a change another process makes through the link.
            self.cli("--add-shard", "gamma", "Gamma")
            listed = request(app.web_port, "GET", "/api/shards", cookie=cookie)
            self.assertEqual(sorted(s["shardId"] for s in json.loads(listed.body)), ["alpha", "beta", "gamma"])
        self.assertTrue(os.path.islink(self.path))
        self.assertEqual(os.readlink(self.path), target)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(sorted(json.load(f)["Shards"]), ["alpha", "beta", "gamma"])
        self.assertEqual(sorted(os.listdir(volume.name)), ["keys.json"], "no temporary file left beside the target")


class CrossProcessTests(CliTestCase):
    def test_readers_see_whole_files_while_writers_are_killed(self):
        self.cli("--add-shard", "base", "Base")
        count = 60
        written = []
        stop = threading.Event()
        problems = []

        def reader():
            while not stop.is_set():
                try:
                    with open(self.path, "rb") as f:
                        raw = f.read()
                    document = json.loads(raw)
                    if "base" not in document["Shards"]:
                        problems.append("base shard missing")
                except Exception as e:  # noqa: BLE001 - every failure is a finding
                    problems.append(f"{type(e).__name__}: {e}")

        thread = threading.Thread(target=reader)
        thread.start()
        rng = random.Random(7)
        try:
            for i in range(count):
                process = subprocess.Popen([BINARY, "--add-shard", f"s{i}", f"Shard {i}"], cwd=self.workdir,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                if i % 2:
                    time.sleep(rng.uniform(0.0, 0.02))
                    process.send_signal(signal.SIGKILL)
                if process.wait(timeout=30) == 0:
                    written.append(f"s{i}")
        finally:
            stop.set()
            thread.join()
        self.assertEqual(problems[:5], [])
        shards = read_checked(self.path)["Shards"]
        self.assertIn("base", shards)
        for shard_id in written:
            self.assertIn(shard_id, shards)
        self.assertGreaterEqual(len(written), count // 2)


def readme_setting_names():
    """The variables of the README's configuration table, in its order."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        section = f.read().split("\n## Configuration\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `([A-Z_]+)` \|", section, re.M)


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(\S+ VERSION (\S+)", f.read(), re.M).group(1)


class ExitCodeTests(CliTestCase):
    def test_each_answer_on_its_stream_with_its_code_and_no_data_file(self):
        version = [f"quorvel-appliance {project_version()}"]
        cases = [
            (["--bogus"], 2, "stderr", HELP),
            (["--revoke-shrad", "evil"], 2, "stderr", HELP),
            (["list-shards"], 2, "stderr", HELP),
            (["--reset-password"], 2, "stderr", ["Usage: --reset-password <UserName>"]),
            (["--help"], 0, "stdout", HELP),
            (["-h"], 0, "stdout", HELP),
            (["--VERSION"], 0, "stdout", version),
        ]
        for args, code, stream, head in cases:
            with self.subTest(args=args):
                returned, stdout, stderr = run_cli(args, self.workdir)
                self.assertEqual(returned, code, stderr)
                stderr = stderr.split("\n")
                answer, other = (stdout, stderr) if stream == "stdout" else (stderr, stdout)
                self.assertEqual(answer[:len(head)], head)
                self.assertEqual([line for line in other if line], [])
                self.assertEqual(os.listdir(self.workdir), [])
        returned, stdout, _ = run_cli(["--version"], self.workdir)
        self.assertEqual([line for line in stdout if line], version)


class HelpTests(CliTestCase):
    def test_help_lists_every_command_and_every_setting_and_writes_nothing(self):
        # Answered before the settings are read and before any data file is opened.
        lines, _ = self.cli("--help", env={"QUORVEL_IO_THREADS": "none"})
        self.assertEqual(os.listdir(self.workdir), [])
        self.assertEqual(lines[:len(HELP)], HELP)
        commands = lines[1:lines.index("")]
        for switch in ("--set-shard-emulator", "--set-shard-address", "--set-shard-login-budget",
                       "--set-heartbeat-address", "--set-public-host", "--allow-legacy-frames", "--reset-password",
                       "--add-superadmin", "--copy-into-etcd", "--copy-out-of-etcd", "--version", "--help"):
            self.assertTrue([line for line in commands if line.startswith("  " + switch + " ") or
                             line == "  " + switch], (switch, commands))
        heading = lines.index("Settings (environment variables, read at start):")
        listed = [line.split()[0] for line in lines[heading + 1:]]
        self.assertEqual(listed, readme_setting_names())
        self.assertIn("  QUORVEL_DRAIN_SECONDS", "\n".join(lines))
        self.assertTrue([line for line in lines if line.startswith("  REG_PORT ") and line.endswith("(default: 2594)")])

        # Every listed command is one the command line knows: alone, each answers
        # with its usage line or its work, never with the help text again.
        for line in commands:
            switch = line.split()[0]
            if switch == "--help":
                continue
            with self.subTest(switch=switch):
                answer, stderr = self.cli(switch, code=None)
                self.assertNotIn("Available CLI Commands:", answer + stderr.split("\n"))


class AccountRecoveryTests(CliTestCase):
    """The way back in for operators locked out of the site."""

    def start(self):
        app = Appliance(workdir=self.workdir)
        app.wait_until_listening(app.web_port)
        return app

    def stop(self, app):
        app.interrupt()
        self.assertEqual(app.wait(timeout=20), 0, app.stderr_lines)

    def recover(self, args, typed, code, stream_line):
        returned, lines, stderr = run_cli(args, self.workdir, input=typed)
        self.assertEqual(returned, code, stderr)
        self.assertIn(stream_line, lines if code == 0 else stderr.split("\n"))

    def test_a_new_password_and_a_new_superadmin_from_the_command_line(self):
        app = self.start()
        with app:
            operator = Operator(app)
            self.assertEqual(operator.setup("root", "root-password").status, 200)
            root_cookie = operator.session("root", "root-password")
            operator.create_user(root_cookie, "ops", "ops-password")
            ops_cookie = operator.session("ops", "ops-password")
            root_id = operator.user_id(root_cookie, "root")
            self.stop(app)

        for args, typed, line in [
            (["--reset-password", "ghost"], "ghost-password\n", '[Accounts] No operator account is named "ghost".'),
            (["--reset-password", "root"], "short\n", "[Accounts] Password must be at least 8 characters long."),
            (["--reset-password", "root"], "", "[Accounts] No password was given on standard input."),
            (["--add-superadmin", "root"], "other-password\n", '[Accounts] An operator account named "root" exists '
             "already; --reset-password gives it a new password."),
        ]:
            with self.subTest(args=args, typed=typed):
                self.recover(args, typed, 1, line)
        self.recover(["--reset-password", "root"], "root-new-password\n", 0,
                     f'[Accounts] New password set for "root" (#{root_id}); its open sessions have ended.')
        self.recover(["--add-superadmin", "rescue"], "rescue-password\r\n", 0,
                     '[Accounts] SuperAdmin "rescue" created; it signs in on the site.')

        app = self.start()
        with app:
            operator = Operator(app)
            self.assertEqual(operator.login("root", "root-password").status, 401)
            operator.session("root", "root-new-password")
            rescue = operator.session("rescue", "rescue-password")
            me = request(app.web_port, "GET", "/api/me", cookie=rescue)
            self.assertEqual(json.loads(me.body), {"username": "rescue", "role": "SuperAdmin"})
            # The reset ended root's session; another account's outlives the restart.
            self.assertEqual(request(app.web_port, "GET", "/api/me", cookie=root_cookie).status, 401)
            self.assertEqual(request(app.web_port, "GET", "/api/me", cookie=ops_cookie).status, 200)
            answer = request(app.web_port, "GET", "/api/audit?actor=command%20line", cookie=rescue)
            self.assertEqual(answer.status, 200, answer.body)
            entries = [(e["kind"], e["address"], e["detail"]) for e in json.loads(answer.body)["entries"]]
            self.assertEqual(entries, [("user-created", "", '"rescue" as SuperAdmin'),
                                       ("user-password-reset", "", f'"root" (#{root_id})')])
            self.stop(app)

    def test_a_running_appliance_ends_the_sessions_of_a_reset_at_once(self):
        with self.start() as app:
            operator = Operator(app)
            self.assertEqual(operator.setup("root", "root-password").status, 200)
            cookie = operator.session("root", "root-password")
            self.recover(["--reset-password", "root"], "root-new-password\n", 0, "[Accounts] New password set for "
                         '"root" (#1); its open sessions have ended.')
            reset = time.monotonic()
            while request(app.web_port, "GET", "/api/me", cookie=cookie).status == 200:
                self.assertLess(time.monotonic() - reset, 4.0, "the session outlived the reset")
                time.sleep(0.1)
            self.assertEqual(operator.login("root", "root-password").status, 401)
            operator.session("root", "root-new-password")
            self.stop(app)

    def test_typed_on_a_terminal_twice_and_never_shown(self):
        self.recover(["--add-superadmin", "root"], "root-password\n", 0,
                     '[Accounts] SuperAdmin "root" created; it signs in on the site.')
        for second, code in [("typo-password", 1), ("term-password", 0)]:
            with self.subTest(second=second):
                master, slave = pty.openpty()
                process = subprocess.Popen([BINARY, "--reset-password", "root"], cwd=self.workdir, stdin=slave,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                os.close(slave)
                try:
                    self.wait_for_prompt(process, 'New password for "root": ')
                    os.write(master, b"term-password\n")
                    self.wait_for_prompt(process, "Type it again: ")
                    os.write(master, second.encode() + b"\n")
                    out, err = process.communicate(timeout=30)
                    self.assertEqual(process.returncode, code, err)
                    shown = self.read_terminal(master)
                finally:
                    os.close(master)
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                self.assertNotIn(b"password", shown)
                if code:
                    self.assertIn(b"The two passwords differ; nothing was changed.", err)
        with sqlite3.connect(os.path.join(self.workdir, "auth.db")) as db:
            kinds = [row[0] for row in db.execute("SELECT Kind FROM AuditLog ORDER BY Id")]
        self.assertEqual(kinds, ["user-created", "user-password-reset"])

    def wait_for_prompt(self, process, prompt, timeout=15):
        seen = b""
        deadline = time.monotonic() + timeout
        while not seen.endswith(prompt.encode()):
            ready, _, _ = select.select([process.stderr], [], [], max(0, deadline - time.monotonic()))
            self.assertTrue(ready, f"no prompt {prompt!r}; saw {seen!r}")
            chunk = os.read(process.stderr.fileno(), 1)
            self.assertTrue(chunk, f"standard error ended before {prompt!r}; saw {seen!r}")
            seen += chunk

    @staticmethod
    def read_terminal(master):
        shown = b""
        while select.select([master], [], [], 0.2)[0]:
            try:
                chunk = os.read(master, 1024)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        return shown

    @unittest.skipUnless(etcd_available(), "etcd-server is not installed")
    def test_in_a_cluster_on_the_shared_accounts(self):
        etcd = EtcdCluster(members=1)
        self.addCleanup(etcd.close)
        env = {"QUORVEL_ETCD_ENDPOINTS": etcd.endpoints, "QUORVEL_ETCD_PREFIX": "/quorvel-cli-recovery/"}
        returned, lines, stderr = run_cli(["--add-superadmin", "root"], self.workdir, env, input="first-password\n")
        self.assertEqual(returned, 0, stderr)
        returned, lines, stderr = run_cli(["--reset-password", "root"], self.workdir, env, input="second-password\n")
        self.assertEqual(returned, 0, stderr)
        self.assertNotIn("auth.db", os.listdir(self.workdir))
        with Appliance(workdir=self.workdir, env=env) as app:
            app.wait_until_listening(app.web_port)
            operator = Operator(app)
            self.assertEqual(operator.login("root", "first-password").status, 401)
            root = operator.session("root", "second-password")
            answer = request(app.web_port, "GET", "/api/audit?actor=command%20line", cookie=root)
            self.assertEqual([e["kind"] for e in json.loads(answer.body)["entries"]],
                             ["user-password-reset", "user-created"])
            self.assertFalse([line for line in app.lines if "FIRST-RUN" in line], app.lines)
            self.stop(app)

    def test_refused_while_the_clusters_etcd_cannot_be_reached(self):
        env = {"QUORVEL_ETCD_ENDPOINTS": f"http://127.0.0.1:{reserved_port()}"}
        for switch in ("--reset-password", "--add-superadmin"):
            with self.subTest(switch=switch):
                returned, lines, stderr = run_cli([switch, "root"], self.workdir, env, input="root-password\n")
                self.assertEqual(returned, 1, stderr)
                self.assertRegex(stderr, rf"^\[Accounts\] {switch} is refused: No etcd member answered .*\.\n$")
                self.assertEqual([line for line in lines if line], [])
        self.assertEqual(os.listdir(self.workdir), [])


class ShardSetupTests(CliTestCase):
    """A shard made ready for its package from the command line alone."""

    def test_a_login_budget_is_a_whole_number_or_default_and_only_a_set_one_is_stored(self):
        self.cli("--add-shard", "alpha", "Alpha Realm")
        refusal = "[Registry] LoginsPerMinute must be a whole number from 0 (no limit) to 100000, or default."
        for value in ("-1", "100001", "3.5", "+3", "three", ""):
            with self.subTest(value=value):
                before = self.raw()
                _, stderr = self.cli("--set-shard-login-budget", "alpha", value, code=1)
                self.assertEqual(stderr.strip().split("\n")[-1], refusal)
                self.assertEqual(self.raw(), before)
        _, stderr = self.cli("--set-shard-login-budget", "alpha", code=2)
        self.assertIn("Usage: --set-shard-login-budget <ShardId> <LoginsPerMinute|default>", stderr.split("\n"))
        lines, _ = self.cli("--set-shard-login-budget", "ghost", "3", code=1)
        self.assertIn(f"[Registry] ShardId 'ghost' was not found in {KEYS}.", lines)

        for value, stored, line in (
                (" 3 ", 3, "3 logins a minute"), ("0", 0, "unlimited"),
                ("DEFAULT", None, "its emulator's default (ModernUO at a public address: 9 logins per 10 s, as its "
                                  "limiter counts; any other: unlimited)")):
            with self.subTest(value=value):
                lines, _ = self.cli("--set-shard-login-budget", "alpha", value)
                self.assertIn(f"[Registry] 'alpha' login budget: {line}, from its next heartbeat on.", lines)
                self.assertEqual(read_checked(self.path)["Shards"]["alpha"].get("LoginsPerMinute"), stored)
        self.assertNotIn("LoginsPerMinute", self.raw().decode("utf-8"), "the default leaves no trace in the file")

    def test_emulator_address_ports_and_public_host_without_the_site(self):
        self.cli("--add-shard", "alpha", "Alpha Realm")
        for args, stderr_line in [
            (["--set-shard-emulator", "alpha", "Sphere"],
             "[Registry] EmulatorType must be RunUO, ModernUO or SharedDotNet."),
            (["--set-shard-address", "alpha", "203.0.113.7", "70000", "2601"],
             "[Registry] LoginPort must be a whole number from 1 to 65535."),
            (["--set-shard-address", "alpha", "203.0.113.7", "2600", "x"],
             "[Registry] GamePort must be a whole number from 1 to 65535."),
            (["--set-public-host", " "], "[Registry] The public host must not be empty."),
        ]:
            with self.subTest(args=args):
                before = self.raw()
                lines, stderr = self.cli(*args, code=1)
                self.assertEqual(stderr.strip().split("\n")[-1], stderr_line)
                self.assertEqual(self.raw(), before)
        lines, _ = self.cli("--set-shard-emulator", "ghost", "RunUO", code=1)
        self.assertIn(f"[Registry] ShardId 'ghost' was not found in {KEYS}.", lines)
        lines, stderr = self.cli("--set-shard-address", "alpha", code=2)
        self.assertIn("Usage: --set-shard-address <ShardId> <PublicIp> <LoginPort> <GamePort>", stderr.split("\n"))

        reg_port = reserved_port()
        env = {"REG_PORT": str(reg_port)}
        lines, _ = self.cli("--set-shard-emulator", "alpha", "runuo")
        self.assertIn("[Registry] 'alpha' runs RunUO: its package holds the RunUO bridge.", lines)
        lines, _ = self.cli("--set-shard-address", "alpha", "203.0.113.7", "2600", "2601")
        self.assertIn("[Registry] 'alpha' is at 203.0.113.7, login port 2600, game port 2601.", lines)
        lines, _ = self.cli("--set-public-host", "https://login.example.net/", env=env)
        self.assertIn(f"[Registry] Public host set to login.example.net: packages send heartbeats to "
                      f"login.example.net:{reg_port}.", lines)
        shard = read_checked(self.path)["Shards"]["alpha"]
        self.assertEqual((shard["EmulatorType"], shard["PublicIp"], shard["LoginPort"], shard["GamePort"]),
                         ("RunUO", "203.0.113.7", 2600, 2601))

        # The appliance's package for it, as an operator downloads it.
        os.symlink(os.path.join(os.path.abspath(REPO), "Features"), os.path.join(self.workdir, "Features"))
        with Appliance(workdir=self.workdir, reg_port=reg_port) as app:
            app.wait_until_listening(app.web_port)
            operator = Operator(app)
            self.assertEqual(operator.setup().status, 200)
            cookie = operator.session("root", "root-password")
            answer = request(app.web_port, "GET", "/api/packages/alpha/download", cookie=cookie)
            self.assertEqual(answer.status, 200, answer.body)
        with zipfile.ZipFile(io.BytesIO(answer.body)) as archive:
            script = archive.read("FederationBridge.cs").decode("utf-8")
            readme = archive.read("README.md").decode("utf-8")
        for expected in ('ProxyHost = "login.example.net";', f"ProxyPort = {reg_port};", 'ShardIp = "203.0.113.7";',
                         "LoginPort = 2600;", "GamePort = 2601;", "IPLimiter.Exemptions",
                         f'FederationSecret = "{shard["SecretKey"]}";'):
            self.assertIn(expected, script)
        self.assertIn("\r\nEmulator:\r\nRunUO\r\n", readme)
        self.assertIn("Put FederationBridge.cs anywhere below Scripts/", readme)


if __name__ == "__main__":
    unittest.main()
