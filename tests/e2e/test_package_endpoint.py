"""The package download over real HTTP, the archive read back with Python's
own zipfile."""
import io
import json
import os
import shutil
import stat
import unittest
import urllib.parse
import zipfile

from appliance import REPO
from test_shard_endpoints import OperatorApplianceTest, read_key_store, store_shard_by_hand
from webclient import request

NAME = 'Nø "Quote" Realm'


class PackageEndpointTest(OperatorApplianceTest):
    def setUp(self):
        super().setUp()
        # Templates of this test's own: RunUO's is left out, SharedDotNet's is the real one.
        templates = os.path.join(self.workdir, "Features", "PackageGeneration", "Templates")
        os.makedirs(templates)
        shutil.copytree(os.path.join(REPO, "Features", "PackageGeneration", "Templates", "SharedDotNet"),
                        os.path.join(templates, "SharedDotNet"))
        os.makedirs(os.path.join(templates, "ModernUO"))
        with open(os.path.join(templates, "ModernUO", "FederationBridge.cs.template"), "w") as f:
            f.write("{{Colour}}|{{ProxyPort}}|{{ProxyPort}}|{{shardid}}|{{ShardId}}|{{ShardIp}}")
        self.assertEqual(self.create({"shardId": "alpha", "shardName": NAME, "publicIp": "203.0.113.7"}).status, 200)

    def set_public_host(self, host):
        self.assertEqual(self.post("/api/appliance/settings", {"publicHost": host}).status, 200)

    def download(self, shard_id, cookie=None):
        return request(self.port, "GET", "/api/packages/" + urllib.parse.quote(shard_id, safe="") + "/download",
                       cookie=cookie or self.helper)

    def test_archive_holds_the_rendered_script_and_the_readme(self):
        self.set_public_host("login.example.net")
        answer = self.download("alpha")
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(answer.header("Content-Type"), "application/zip")
        self.assertEqual(answer.header("Content-Disposition"),
                         "attachment; filename=\"alpha-FederationPackage.zip\"; "
                         "filename*=UTF-8''alpha-FederationPackage.zip")
        self.assertEqual(int(answer.header("Content-Length")), len(answer.body))
        with zipfile.ZipFile(io.BytesIO(answer.body)) as archive:
            self.assertIsNone(archive.testzip())
            entries = archive.infolist()
            self.assertEqual([e.filename for e in entries], ["FederationBridge.cs", "README.md"])
            for entry in entries:
                self.assertEqual(entry.compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual(entry.external_attr >> 16, stat.S_IFREG | 0o644)
            script = archive.read("FederationBridge.cs").decode("utf-8")
            readme = archive.read("README.md").decode("utf-8")
        secret = read_key_store(self.workdir)["Shards"]["alpha"]["SecretKey"]
        self.assertIn('private const string ShardName = "N\\u00F8 \\"Quote\\" Realm";', script)
        self.assertIn('private const string ProxyHost = "login.example.net";', script)
        self.assertIn(f"private const int ProxyPort = {self.app.reg_port};", script)
        self.assertIn(f'private const string FederationSecret = "{secret}";', script)
        self.assertNotIn("{{", script)
        prefix = (f"# Quorvel Federation Package\r\n\r\nShard Name:\r\n{NAME}\r\n\r\nShard Id:\r\nalpha\r\n\r\n"
                  "Emulator:\r\nSharedDotNet\r\n\r\nInstallation\r\n\r\n"
                  "1. Compile FederationBridge.cs on the shard's machine:\r\n\r\n"
                  "    mcs -out:FederationBridge.exe FederationBridge.cs     (or csc)\r\n\r\n"
                  "2. Run it beside the shard, and keep it running:\r\n\r\n"
                  "    mono FederationBridge.exe                             (on Windows: FederationBridge.exe)\r\n\r\n"
                  "3. Verify that federation heartbeats begin appearing in the Login Appliance dashboard.\r\n\r\n"
                  "Inside a .NET shard of your own instead, see \"Where the script goes\" below.\r\n\r\n")
        # The stand-alone bridge's own steps, then the owner's page, with this appliance's address, and the stamp last.
        self.assertTrue(readme.startswith(prefix + "## For the shard's owner\r\n"), readme)
        self.assertRegex(readme, r"\r\n\r\nGenerated:\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$")
        self.assertEqual(readme.count("Generated:"), 1)
        self.assertIn(f"- Outbound TCP from the shard's machine to login.example.net:{self.app.reg_port}, ", readme)
        self.assertIn("Stand-alone, beside any emulator (Sphere, UOX3, POL, ...)", readme)

        # A revoked shard's package, which holds its secret, is refused until the shard is restored;
        # then it is the same script again.
        self.assertEqual(self.post("/api/shards/alpha/revoke").status, 200)
        refused = self.download("alpha")
        self.assertEqual((refused.status, json.loads(refused.body)),
                         (409, "Shard 'alpha' is revoked: restore it before downloading its package, "
                               "which holds its secret."))
        self.assertNotIn(secret.encode("ascii"), refused.body)
        self.assertEqual(self.post("/api/shards/alpha/restore").status, 200)
        again = self.download("alpha")
        self.assertEqual(again.status, 200)
        with zipfile.ZipFile(io.BytesIO(again.body)) as archive:
            self.assertEqual(archive.read("FederationBridge.cs").decode("utf-8"), script)

    def test_render_rules_in_a_downloaded_script(self):
        self.set_public_host("h")
        self.assertEqual(self.create({"shardId": "m", "shardName": "M", "emulatorType": "ModernUO"}).status, 200)
        answer = self.download("m")
        with zipfile.ZipFile(io.BytesIO(answer.body)) as archive:
            script = archive.read("FederationBridge.cs").decode("utf-8")
        port = self.app.reg_port
        self.assertEqual(script, f"{{{{Colour}}}}|{port}|{port}|{{{{shardid}}}}|m|")

    def test_failures_are_400_with_the_generators_message(self):
        self.assertEqual(self.create({"shardId": "old", "shardName": "Old", "emulatorType": "RunUO"}).status, 200)
        template = os.path.join(self.workdir, "Features", "PackageGeneration", "Templates", "RunUO",
                                "FederationBridge.cs.template")
        cases = [
            ("nosuch", "Shard 'nosuch' was not found."),
            # No public host and no template: the template's failure wins.
            ("old", "Bridge template not found: " + template),
            ("alpha", "Configure Appliance PublicHost before generating federation packages."),
        ]
        for shard_id, message in cases:
            answer = self.download(shard_id)
            self.assertEqual((answer.status, json.loads(answer.body)), (400, message), shard_id)
        self.set_public_host("  ")
        answer = self.download("alpha")
        self.assertEqual(json.loads(answer.body), "Configure Appliance PublicHost before generating federation packages.")

    def test_a_key_store_that_cannot_be_read_is_500_without_its_text(self):
        self.set_public_host("h")
        keys = os.path.join(self.workdir, "federation_keys.json")
        with open(keys, "w") as f:
            f.write("{ not json")
        answer = self.download("alpha")
        self.assertEqual((answer.status, answer.body), (500, b""))
        self.app.wait_for_line(lambda line: line.startswith("[WebUX] Request failed: GET /api/packages/alpha/download: "))

    def test_file_name_of_any_shard_id_is_a_safe_header(self):
        self.set_public_host("h")
        shard_id = 'a"b\\c\r\nSet-Cookie: x=1;é'
        # The site no longer takes such an id; one stored before still downloads.
        store_shard_by_hand(self.workdir, shard_id, like="alpha")
        answer = self.download(shard_id)
        self.assertEqual(answer.status, 200, answer.body)
        disposition = answer.header("Content-Disposition")
        self.assertEqual(disposition,
                         "attachment; filename=\"a_b_c__Set-Cookie: x=1;_-FederationPackage.zip\"; "
                         "filename*=UTF-8''a%22b%5Cc%0D%0ASet-Cookie%3A%20x%3D1%3B%C3%A9-FederationPackage.zip")
        self.assertIsNone(answer.header("Set-Cookie"))
        self.assertEqual(urllib.parse.unquote(disposition.split("UTF-8''", 1)[1]), shard_id + "-FederationPackage.zip")

    def test_download_needs_a_session(self):
        answer = request(self.port, "GET", "/api/packages/alpha/download", headers={"X-Requested-With": "XMLHttpRequest"})
        self.assertEqual(answer.status, 401)


if __name__ == "__main__":
    unittest.main()
