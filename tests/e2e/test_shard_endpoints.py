"""Shard administration and appliance settings over real HTTP: the routes of
the web host against the key store of the real binary."""
import hashlib
import hmac
import json
import os
import secrets
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse

from appliance import BINARY, Appliance, run_cli
from webclient import post_json, request

BOM = b"\xef\xbb\xbf"
SESSION_TOOL = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "tests", "session_cookie_tool")


def operator_cookie(app, username, role):
    """A session of the running appliance, sealed under its own session key
    (in etcd, for an appliance of a cluster)."""
    cluster = [app.env[name] for name in ("QUORVEL_ETCD_ENDPOINTS", "QUORVEL_ETCD_PREFIX") if name in app.env]
    done = subprocess.run([SESSION_TOOL, os.path.join(app.workdir, "session.key"), username, role,
                           *(cluster if len(cluster) == 2 else [])],
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode("ascii").strip()


def read_key_store(workdir):
    with open(os.path.join(workdir, "federation_keys.json"), encoding="utf-8") as f:
        return json.load(f)


def store_shard_by_hand(workdir, shard_id, like):
    """Adds `shard_id` to the key store file as a copy of the entry `like`, the
    way a hand edit or an older version that took any id would have left it."""
    document = read_key_store(workdir)
    document["Shards"][shard_id] = dict(document["Shards"][like], SecretKey="AB" * 32)
    path = os.path.join(workdir, "federation_keys.json")
    with open(path + ".edit", "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2, ensure_ascii=False)
    os.replace(path + ".edit", path)


def key_store_bytes(workdir):
    with open(os.path.join(workdir, "federation_keys.json"), "rb") as f:
        return f.read()


def stamped_frame(shard_id, name, secret, players, address="203.0.113.7"):
    head = f"REG|{shard_id}|{name}|{address}|2593|2594|5|{players}|0|1|"
    stamp = f"{int(time.time())}.{secrets.token_hex(16)}"
    mac = hmac.new(secret.encode("utf-8"), (head + stamp).encode("utf-8"), hashlib.sha256).hexdigest()
    return (head + "v2." + stamp + "." + mac + "\n").encode("utf-8")


def register(port, frame):
    with socket.create_connection(("127.0.0.1", port), timeout=6) as s:
        s.sendall(frame)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk


class OperatorApplianceTest(unittest.TestCase):
    """One running appliance with a SuperAdmin and an Admin signed in."""

    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.__exit__, None, None, None)
        self.app.wait_until_listening(self.app.web_port)
        self.port = self.app.web_port
        self.workdir = self.app.workdir
        self.root = operator_cookie(self.app, "root", "SuperAdmin")
        self.helper = operator_cookie(self.app, "helper", "Admin")

    def get_json(self, path, cookie=None):
        answer = request(self.port, "GET", path, cookie=cookie or self.root)
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(answer.header("Content-Type"), "application/json; charset=utf-8")
        return json.loads(answer.body)

    def post(self, path, body=None, cookie=None):
        if body is None:
            return request(self.port, "POST", path, cookie=cookie or self.root)
        return post_json(self.port, path, json.dumps(body), cookie=cookie or self.root)

    def create(self, body, cookie=None):
        return self.post("/api/shards", body, cookie)

    def assertJsonText(self, answer, status, text):
        self.assertEqual((answer.status, json.loads(answer.body)), (status, text), answer.body)


class ShardEndpointsTest(OperatorApplianceTest):
    def test_list_is_sorted_by_name_code_unit_by_code_unit(self):
        self.assertEqual(self.get_json("/api/shards"), [])
        for shard_id, name in (("s1", "beta"), ("s2", "Alpha"), ("s3", "alpha"), ("s4", "\U0001F409 dragon"),
                               ("s5", "\uFF21 wide"), ("s6", "Alpha")):
            self.assertEqual(self.create({"shardId": shard_id, "shardName": name}).status, 200)
        listed = self.get_json("/api/shards", cookie=self.helper)
        # U+1F409 is D83D DC09 in UTF-16 and sorts before U+FF21, unlike by code point.
        self.assertEqual([(s["shardId"], s["shardName"]) for s in listed],
                         [("s2", "Alpha"), ("s6", "Alpha"), ("s3", "alpha"), ("s1", "beta"),
                          ("s4", "\U0001F409 dragon"), ("s5", "\uFF21 wide")])
        self.assertEqual(listed[0], {"shardId": "s2", "shardName": "Alpha", "enabled": True,
                                     "lastHeartbeatUtc": None, "lastLoadPercent": 0,
                                     "emulatorType": "SharedDotNet", "publicIp": "", "loginPort": 2593,
                                     "gamePort": 2593, "description": "", "website": "", "discord": "", "era": "",
                                     "ruleset": "", "publishDirectory": True, "loginsPerMinute": None,
                                     "loginBudget": "unlimited", "heartbeatAddress": "",
                                     "sendsLegacyFrames": False})

    def test_list_follows_every_change_of_the_key_store_at_once(self):
        secret = json.loads(self.create({"shardId": "alpha", "shardName": "Alpha"}).body)["secretKey"]
        self.assertIsNone(self.get_json("/api/shards")[0]["lastHeartbeatUtc"])
        self.assertEqual(register(self.app.reg_port, stamped_frame("alpha", "Alpha", secret, 4)), BOM + b"OK\n")
        listed = self.get_json("/api/shards")[0]
        self.assertEqual((listed["lastHeartbeatUtc"], listed["lastLoadPercent"]),
                         (read_key_store(self.workdir)["Shards"]["alpha"]["LastHeartbeatUtc"], 5))
        # Another process, then a hand edit in place.
        code, _, err = run_cli(["--revoke-shard", "alpha"], self.workdir, env={"REG_PORT": str(self.app.reg_port)})
        self.assertEqual(code, 0, err)
        self.assertFalse(self.get_json("/api/shards")[0]["enabled"])
        document = read_key_store(self.workdir)
        document["Shards"]["alpha"]["ShardName"] = "Edited by hand"
        with open(os.path.join(self.workdir, "federation_keys.json"), "w", encoding="utf-8") as f:
            json.dump(document, f, indent=2)
        self.assertEqual(self.get_json("/api/shards")[0]["shardName"], "Edited by hand")

    def test_create_checks_and_a_second_create_rotates_nothing_but_the_metadata(self):
        self.assertJsonText(self.create({"shardId": "  ", "shardName": "X"}), 400, "ShardId is required.")
        self.assertJsonText(self.create({"shardId": "alpha"}), 400, "ShardName is required.")
        self.assertJsonText(self.create({"shardId": "alpha", "shardName": " \t"}), 400, "ShardName is required.")
        self.assertEqual(read_key_store(self.workdir)["Shards"], {})

        first = self.create({"shardId": "alpha", "shardName": "Alpha Realm", "description": "d", "website": "w",
                             "discord": "c", "era": "e", "ruleset": "r", "emulatorType": "RunUO",
                             "publicIp": "  https://203.0.113.7/ ", "loginPort": "2600", "gamePort": 2601},
                            cookie=self.helper)
        self.assertEqual(first.status, 200, first.body)
        answer = json.loads(first.body)
        self.assertEqual(list(answer), ["shardId", "shardName", "secretKey"])
        self.assertEqual((answer["shardId"], answer["shardName"]), ("alpha", "Alpha Realm"))
        self.assertRegex(answer["secretKey"], r"^[0-9A-F]{64}$")
        stored = read_key_store(self.workdir)["Shards"]["alpha"]
        self.assertEqual((stored["PublicIp"], stored["LoginPort"], stored["GamePort"], stored["EmulatorType"]),
                         ("203.0.113.7", 2600, 2601, "RunUO"))
        # The list carries every saved detail, so that an edit can start from them.
        listed = self.get_json("/api/shards")[0]
        self.assertEqual({k: listed[k] for k in ("emulatorType", "publicIp", "loginPort", "gamePort", "description",
                                                 "website", "discord", "era", "ruleset", "publishDirectory")},
                         {"emulatorType": "RunUO", "publicIp": "203.0.113.7", "loginPort": 2600, "gamePort": 2601,
                          "description": "d", "website": "w", "discord": "c", "era": "e", "ruleset": "r",
                          "publishDirectory": True})

        self.assertEqual(self.post("/api/shards/alpha/revoke").status, 200)
        second = self.create({"shardId": "alpha", "shardName": "Alpha Reborn", "era": "T2A"})
        self.assertEqual(json.loads(second.body)["secretKey"], answer["secretKey"])
        stored = read_key_store(self.workdir)["Shards"]["alpha"]
        self.assertEqual({k: stored[k] for k in ("ShardName", "Enabled", "Description", "Website", "Discord", "Era",
                                                 "Ruleset", "EmulatorType", "PublicIp", "LoginPort", "GamePort")},
                         {"ShardName": "Alpha Reborn", "Enabled": True, "Description": "", "Website": "",
                          "Discord": "", "Era": "T2A", "Ruleset": "", "EmulatorType": "SharedDotNet",
                          "PublicIp": "", "LoginPort": 2593, "GamePort": 2593})

    def test_the_publish_flag_of_a_create_is_stored_with_it(self):
        self.assertEqual(self.create({"shardId": "alpha", "shardName": "Alpha", "publishDirectory": False}).status,
                         200)
        self.assertIs(read_key_store(self.workdir)["Shards"]["alpha"]["PublishDirectory"], False)
        self.assertIs(self.get_json("/api/shards")[0]["publishDirectory"], False)
        # A create without the flag carries the record's default, true.
        self.assertEqual(self.create({"shardId": "alpha", "shardName": "Alpha"}).status, 200)
        self.assertIs(read_key_store(self.workdir)["Shards"]["alpha"]["PublishDirectory"], True)

    def test_an_id_differing_only_in_letter_case_is_refused(self):
        self.assertEqual(self.create({"shardId": "alpha", "shardName": "Alpha"}).status, 200)
        before = key_store_bytes(self.workdir)
        for other in ("ALPHA", "Alpha"):
            answer = self.create({"shardId": other, "shardName": "Impostor"})
            self.assertEqual(answer.status, 400, answer.body)
            message = json.loads(answer.body)
            self.assertIn(other, message)
            self.assertIn("alpha", message)
        self.assertEqual(key_store_bytes(self.workdir), before)

    def test_unknown_ids_are_404_and_leave_the_key_store_untouched(self):
        self.assertEqual(self.create({"shardId": "alpha", "shardName": "Alpha"}).status, 200)
        before = key_store_bytes(self.workdir)
        stat = os.stat(os.path.join(self.workdir, "federation_keys.json"))
        for method, path in (("POST", "/api/shards/nosuch/revoke"), ("POST", "/api/shards/nosuch/restore"),
                             ("DELETE", "/api/shards/nosuch"), ("POST", "/api/shards/ALPHA/revoke")):
            answer = request(self.port, method, path, cookie=self.root)
            expected = "Shard '" + path.split("/")[3] + "' not found."
            self.assertJsonText(answer, 404, expected)
        self.assertEqual(key_store_bytes(self.workdir), before)
        self.assertEqual(os.stat(os.path.join(self.workdir, "federation_keys.json")).st_mtime_ns, stat.st_mtime_ns)

    def test_a_superadmin_allows_legacy_frames_again_after_stamped_ones(self):
        secret = json.loads(self.create({"shardId": "alpha", "shardName": "Alpha"}).body)["secretKey"]
        self.assertEqual(register(self.app.reg_port, stamped_frame("alpha", "Alpha", secret, 4)), BOM + b"OK\n")
        self.assertIs(read_key_store(self.workdir)["Shards"]["alpha"]["StampedFramesOnly"], True)

        answer = request(self.port, "POST", "/api/shards/alpha/allow-legacy-frames", cookie=self.helper)
        self.assertEqual(answer.status, 302, answer.body)
        self.assertIs(read_key_store(self.workdir)["Shards"]["alpha"]["StampedFramesOnly"], True)
        answer = self.post("/api/shards/alpha/allow-legacy-frames")
        self.assertEqual(json.loads(answer.body),
                         {"success": True, "message": "Shard 'alpha' may send legacy frames again."})
        self.assertNotIn("StampedFramesOnly", read_key_store(self.workdir)["Shards"]["alpha"])
        answer = request(self.port, "POST", "/api/shards/nosuch/allow-legacy-frames", cookie=self.root)
        self.assertJsonText(answer, 404, "Shard 'nosuch' not found.")

    def test_a_login_budget_is_saved_with_the_shard_and_listed_with_what_it_comes_to(self):
        shard = {"shardId": "alpha", "shardName": "Alpha", "emulatorType": "ModernUO", "publicIp": "203.0.113.7"}
        modernuo_default = "9 logins per 10 s (ModernUO's limiter)"
        for sent, stored, shown in ((None, None, modernuo_default), (3, 3, "3 logins a minute"), ("12", 12, "12 logins a minute"),
                                    (0, 0, "unlimited"), ("absent", None, modernuo_default)):
            with self.subTest(sent=sent):
                body = dict(shard) if sent == "absent" else dict(shard, loginsPerMinute=sent)
                self.assertEqual(self.create(body, cookie=self.helper).status, 200)
                self.assertEqual(read_key_store(self.workdir)["Shards"]["alpha"].get("LoginsPerMinute"), stored)
                listed = self.get_json("/api/shards")[0]
                self.assertEqual((listed["loginsPerMinute"], listed["loginBudget"]), (stored, shown))
        self.assertNotIn("LoginsPerMinute", read_key_store(self.workdir)["Shards"]["alpha"])
        # The default follows the address: ModernUO lets a private one through.
        self.assertEqual(self.create(dict(shard, publicIp="10.0.0.5")).status, 200)
        self.assertEqual(self.get_json("/api/shards")[0]["loginBudget"], "unlimited")
        self.assertEqual(self.create(dict(shard, publicIp="play.example.org")).status, 200)
        self.assertEqual(self.get_json("/api/shards")[0]["loginBudget"], modernuo_default, "a name is never exempt")

        before = key_store_bytes(self.workdir)
        refusal = "LoginsPerMinute must be a whole number from 0 (no limit) to 100000, or default."
        for bad in (-1, 100001):
            self.assertJsonText(self.create(dict(shard, loginsPerMinute=bad)), 400, refusal)
        self.assertEqual(self.create(dict(shard, loginsPerMinute="three")).status, 400)
        self.assertEqual(key_store_bytes(self.workdir), before)

    def test_a_save_pins_the_heartbeat_address_which_every_frame_must_then_name(self):
        self.assertJsonText(self.create({"shardId": "alpha", "shardName": "Alpha", "heartbeatAddress": "vpn.example"}),
                            400, "HeartbeatAddress must be an IPv4 or IPv6 address, or empty to take any.")
        self.assertEqual(read_key_store(self.workdir)["Shards"], {})
        created = self.create({"shardId": "alpha", "shardName": "Alpha", "publicIp": "203.0.113.7",
                               "heartbeatAddress": " ::ffff:10.8.0.2 "}, cookie=self.helper)
        self.assertEqual(created.status, 200, created.body)
        secret = json.loads(created.body)["secretKey"]
        self.assertEqual(read_key_store(self.workdir)["Shards"]["alpha"]["HeartbeatAddress"], "10.8.0.2")
        self.assertEqual(self.create({"shardId": "alpha", "shardName": "Alpha", "era": "T2A"}).status, 200)
        self.assertEqual(self.get_json("/api/shards")[0]["heartbeatAddress"], "10.8.0.2",
                         "a save without the field keeps the pin")

        refused = BOM + b"ERR|Unauthorized: Address '203.0.113.7' is not the heartbeat address pinned for 'alpha'.\n"
        self.assertEqual(register(self.app.reg_port, stamped_frame("alpha", "Alpha", secret, 4)), refused)
        self.assertEqual(register(self.app.reg_port, stamped_frame("alpha", "Alpha", secret, 4, "10.8.0.2")),
                         BOM + b"OK\n")

        self.assertEqual(self.create({"shardId": "alpha", "shardName": "Alpha", "heartbeatAddress": ""}).status, 200)
        self.assertNotIn("HeartbeatAddress", read_key_store(self.workdir)["Shards"]["alpha"])
        details = [entry["detail"] for entry in self.get_json("/api/audit?kind=shard-updated")["entries"]]
        self.assertIn('shard "alpha" heartbeats only with the address 10.8.0.2', details)
        self.assertIn('shard "alpha" heartbeats from any address', details)

    def test_the_list_marks_a_shard_whose_bridge_sends_legacy_frames(self):
        secret = json.loads(self.create({"shardId": "alpha", "shardName": "Alpha"}).body)["secretKey"]
        self.assertIs(self.get_json("/api/shards")[0]["sendsLegacyFrames"], False, "never heard from")
        legacy = hmac.new(secret.encode("utf-8"), b"alpha:Alpha", hashlib.sha256).hexdigest().upper()
        frame = f"REG|alpha|Alpha|203.0.113.7|2593|2594|5|4|0|1|{legacy}\n".encode("utf-8")
        self.assertEqual(register(self.app.reg_port, frame), BOM + b"OK\n")
        self.assertIs(self.get_json("/api/shards")[0]["sendsLegacyFrames"], True)
        self.assertEqual(register(self.app.reg_port, stamped_frame("alpha", "Alpha", secret, 4)), BOM + b"OK\n")
        self.assertIs(self.get_json("/api/shards")[0]["sendsLegacyFrames"], False)

    def test_revoke_and_delete_need_a_superadmin_restore_does_not(self):
        secret = json.loads(self.create({"shardId": "alpha", "shardName": "Alpha"}).body)["secretKey"]
        for method, path in (("POST", "/api/shards/alpha/revoke"), ("DELETE", "/api/shards/alpha")):
            answer = request(self.port, method, path, cookie=self.helper)
            self.assertEqual(answer.status, 302, answer.body)
            self.assertEqual(urllib.parse.urlsplit(answer.header("Location")).path, "/Account/AccessDenied")
        self.assertTrue(read_key_store(self.workdir)["Shards"]["alpha"]["Enabled"])

        for _ in range(2):
            answer = self.post("/api/shards/alpha/revoke")
            self.assertEqual(json.loads(answer.body), {"success": True, "message": "Shard 'alpha' revoked."})
        self.assertFalse(read_key_store(self.workdir)["Shards"]["alpha"]["Enabled"])
        answer = self.post("/api/shards/alpha/restore", cookie=self.helper)
        self.assertEqual(json.loads(answer.body), {"success": True, "message": "Shard 'alpha' restored."})
        self.assertTrue(read_key_store(self.workdir)["Shards"]["alpha"]["Enabled"])

        answer = request(self.port, "DELETE", "/api/shards/alpha", cookie=self.root)
        self.assertEqual(json.loads(answer.body), {"success": True, "message": "Shard 'alpha' deleted."})
        self.assertEqual(self.get_json("/api/shards"), [])
        again = json.loads(self.create({"shardId": "alpha", "shardName": "Alpha"}).body)["secretKey"]
        self.assertNotEqual(again, secret)

    def test_routes_need_a_session(self):
        for method, path in (("GET", "/api/shards"), ("POST", "/api/shards"), ("GET", "/api/appliance/settings")):
            answer = request(self.port, method, path, headers={"X-Requested-With": "XMLHttpRequest"})
            self.assertEqual(answer.status, 401, path)


class ApplianceSettingsTest(OperatorApplianceTest):
    NAMES = ["applianceId", "applianceName", "description", "website", "discord", "publishDirectory",
             "lastUpdatedUtc", "publicHost"]

    def test_get_shows_the_stored_description(self):
        settings = self.get_json("/api/appliance/settings", cookie=self.helper)
        self.assertEqual(list(settings), self.NAMES)
        stored = read_key_store(self.workdir)["Appliance"]
        self.assertEqual(settings["applianceId"], stored["ApplianceId"])
        self.assertEqual(settings["applianceName"], "Quorvel Login Appliance")
        self.assertTrue(settings["lastUpdatedUtc"].endswith("Z"))

    def test_post_stores_what_arrives_and_missing_properties_reset(self):
        before = read_key_store(self.workdir)["Appliance"]
        answer = self.post("/api/appliance/settings", {"applianceName": "North", "description": "x",
                                                       "publicHost": "  HTTPS://203.0.113.9/", "publishDirectory": True,
                                                       "applianceId": "00000000-0000-0000-0000-000000000000"})
        self.assertEqual((answer.status, answer.body, answer.header("Content-Type")), (200, b"", None))
        stored = read_key_store(self.workdir)["Appliance"]
        self.assertEqual((stored["ApplianceId"], stored["ApplianceName"], stored["Description"], stored["Website"],
                          stored["PublicHost"], stored["PublishDirectory"]),
                         (before["ApplianceId"], "North", "x", "", "203.0.113.9", True))
        self.assertEqual(self.get_json("/api/appliance/settings")["lastUpdatedUtc"], stored["LastUpdatedUtc"])

        self.assertEqual(self.post("/api/appliance/settings", {"publicHost": None, "website": None}).status, 200)
        stored = read_key_store(self.workdir)["Appliance"]
        self.assertEqual((stored["ApplianceName"], stored["Description"], stored["Website"], stored["PublicHost"],
                          stored["PublishDirectory"]), ("Quorvel Login Appliance", "", None, "", False))
        self.assertEqual(self.post("/api/appliance/settings", {}).status, 200)
        self.assertEqual(read_key_store(self.workdir)["Appliance"]["Website"], "")

    def test_heartbeats_recorded_during_posts_survive_them(self):
        secret = json.loads(self.create({"shardId": "alpha", "shardName": "Alpha"}).body)["secretKey"]
        for players in range(1, 31):
            results = {}
            poster = threading.Thread(target=lambda: results.update(
                post=self.post("/api/appliance/settings", {"applianceName": f"N{players}"}).status))
            poster.start()
            results["reply"] = register(self.app.reg_port, stamped_frame("alpha", "Alpha", secret, players))
            poster.join()
            self.assertEqual((results["post"], results["reply"]), (200, BOM + b"OK\n"))
            stored = read_key_store(self.workdir)
            self.assertEqual(stored["Shards"]["alpha"]["CurrentPlayers"], players)
            self.assertEqual(stored["Appliance"]["ApplianceName"], f"N{players}")


if __name__ == "__main__":
    unittest.main()
