"""The real binary publishes its description to a local HTTPS stand-in of the directory service."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from appliance import Appliance, run_cli

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "directory", "directory_server.py")
API_KEY = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM="


def expected_payload(keys_file):
    """The payload as this test reads the key store, independently of the appliance."""
    with open(keys_file, encoding="utf-8-sig") as f:
        store = json.load(f)
    appliance = store["Appliance"]
    shards = [{
        "ShardId": shard_id,
        "ShardName": shard["ShardName"],
        "Description": shard["Description"],
        "Website": shard["Website"],
        "Discord": shard["Discord"],
        "Era": shard["Era"],
        "Ruleset": shard["Ruleset"],
        "Online": False,  # never heard from in these tests
        "CurrentPlayers": shard["CurrentPlayers"],
        "LastHeartbeatUtc": shard["LastHeartbeatUtc"],
        "PublishDirectory": shard["PublishDirectory"],
    } for shard_id, shard in store["Shards"].items()]
    return {
        "Appliance": {name: appliance[name] for name in (
            "ApplianceId", "ApplianceName", "Description", "Website", "Discord", "PublishDirectory", "PublicHost")},
        "Shards": shards,
        "TotalPlayers": sum(s["CurrentPlayers"] for s in shards),
        "OnlineShards": 0,
        "RegisteredShards": len(shards),
    }


class DirectoryStandIn:
    def __init__(self, workdir, pki, expect=None):
        self.record = os.path.join(workdir, "requests.jsonl")
        args = [sys.executable, SERVER, "serve", "--cert", os.path.join(pki, "server.pem"),
                "--key", os.path.join(pki, "server.key"), "--record", self.record, "--api-key", API_KEY]
        if expect is not None:
            path = os.path.join(workdir, "expected.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(expect, f)
            args += ["--expect", path]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.url = f"https://localhost:{int(line.split()[1])}/api/directory/appliance"

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


class DirectoryPublishingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._pki = tempfile.TemporaryDirectory(prefix="quorvel-pki-")
        subprocess.run([sys.executable, SERVER, "pki", cls._pki.name], check=True)

    @classmethod
    def tearDownClass(cls):
        cls._pki.cleanup()

    def setUp(self):
        self._work = tempfile.TemporaryDirectory(prefix="quorvel-e2e-directory-")
        self.workdir = self._work.name
        self.addCleanup(self._work.cleanup)

    def env(self, url, key):
        return {"QUORVEL_DIRECTORY_ENDPOINT": url, "QUORVEL_DIRECTORY_API_KEY": key,
                "SSL_CERT_FILE": os.path.join(self._pki.name, "ca.pem")}

    def test_publishes_at_start_and_stops_at_interrupt(self):
        code, _, errors = run_cli(["--add-shard", "alpha", "Alpha Realm"], self.workdir)
        self.assertEqual(code, 0, errors)
        expect = expected_payload(os.path.join(self.workdir, "federation_keys.json"))
        stand_in = DirectoryStandIn(self.workdir, self._pki.name, expect)
        self.addCleanup(stand_in.close)
        with Appliance(env=self.env(stand_in.url, API_KEY), workdir=self.workdir) as app:
            app.wait_for_line("[Directory] Quorvel update successful.", timeout=30)
            app.interrupt()
            self.assertEqual(app.wait(timeout=10), 0, app.stderr_lines)
            lines = app.lines
        client = lines.index(f"[Gateway] Client Login Multiplexer listening on port {app.client_port}")
        started = lines.index("[Directory] Publisher service started.")
        self.assertLess(client, started, "the publisher starts fourth")
        self.assertEqual(lines[-3:], ["", "[System] Shutting down Login Proxy Appliance...",
                                      "[Directory] Publisher service stopped."])
        requests = stand_in.requests()
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["problems"], [])
        self.assertEqual(requests[0]["body"]["Shards"][0]["ShardName"], "Alpha Realm")

    def test_without_api_key_nothing_is_sent(self):
        stand_in = DirectoryStandIn(self.workdir, self._pki.name)
        self.addCleanup(stand_in.close)
        with Appliance(env=self.env(stand_in.url, ""), workdir=self.workdir) as app:
            app.wait_for_line("[Directory] Quorvel API key not configured.", timeout=30)
            app.interrupt()
            self.assertEqual(app.wait(timeout=10), 0, app.stderr_lines)
        self.assertEqual(stand_in.requests(), [])
        self.assertFalse(any(l.startswith("[Directory] Quorvel exception") for l in app.lines), app.lines)


if __name__ == "__main__":
    unittest.main()
