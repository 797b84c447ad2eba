"""The bridge scripts of the federation packages are real: each rendered
template compiles with Debian's mono-mcs (the emulator families against small
stand-ins for the emulator types they use) and, run under mono, keeps its
shard registered with the real appliance."""
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

from appliance import BINARY, REPO, Appliance, free_port, run_cli

TOOL = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "tests", "package_render_tool")
STANDINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge_standins")
# A double quote that would end the C# literal and inject a call, and a letter outside ASCII.
NAME = 'Nø "Quote"); System.Environment.Exit(3); //'
SHARD_IP = "203.0.113.7"


def read_key_store(workdir):
    with open(os.path.join(workdir, "federation_keys.json"), encoding="utf-8") as f:
        return json.load(f)


def write_key_store(workdir, document):
    path = os.path.join(workdir, "federation_keys.json")
    with open(path + ".edit", "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)
    os.replace(path + ".edit", path)


class Process:
    """A mono program whose output lines are collected as they arrive."""

    def __init__(self, args, cwd):
        self.process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.lines = []
        self._changed = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.process.stdout:
            with self._changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        self.process.stdout.close()

    def wait_for_line(self, test, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self.lines:
                    if test(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching line; got {self.lines!r}")
                self._changed.wait(left)

    def finish(self, timeout):
        code = self.process.wait(timeout=timeout)
        time.sleep(0.1)
        return code, list(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class BridgeTemplateTest(unittest.TestCase):
    def setUp(self):
        for tool in ("mcs", "mono"):
            self.assertIsNotNone(shutil.which(tool), f"{tool} missing: scripts/install-deps.sh installs it")
        self.assertTrue(os.path.exists(TOOL), TOOL)
        temp = tempfile.TemporaryDirectory(prefix="quorvel-bridge-")
        self.addCleanup(temp.cleanup)
        self.workdir = temp.name
        os.symlink(os.path.join(os.path.abspath(REPO), "Features"), os.path.join(self.workdir, "Features"))
        self.reg_port = free_port()
        self.env = {"REG_PORT": str(self.reg_port)}

    def authorise(self, emulator, proxy_host="127.0.0.1", shard_ip=SHARD_IP):
        code, _, err = run_cli(["--add-shard", "alpha", NAME], self.workdir, env=self.env)
        self.assertEqual(code, 0, err)
        document = read_key_store(self.workdir)
        document["Appliance"]["PublicHost"] = proxy_host
        shard = document["Shards"]["alpha"]
        shard.update({"EmulatorType": emulator, "PublicIp": shard_ip, "LoginPort": 2600, "GamePort": 2601})
        write_key_store(self.workdir, document)

    def rendered_script(self):
        archive = os.path.join(self.workdir, "package.zip")
        done = subprocess.run([TOOL, "alpha", archive], cwd=self.workdir, env={**os.environ, **self.env},
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        with zipfile.ZipFile(archive) as z:
            script = z.read("FederationBridge.cs").decode("utf-8")
        self.assertIn("private static readonly bool SignedWithTimestamp = true;", script)
        path = os.path.join(self.workdir, "FederationBridge.cs")
        with open(path, "w", encoding="utf-8") as f:
            f.write(script)
        return path

    def mcs(self, *args):
        done = subprocess.run(["mcs", *args], cwd=self.workdir, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, (done.stdout + done.stderr).decode("utf-8", "replace"))

    def start_appliance(self):
        # Refusing the legacy form proves that the bridges send stamped frames.
        app = Appliance(workdir=self.workdir, reg_port=self.reg_port, env={"QUORVEL_REQUIRE_SIGNED_FRAMES": "1"})
        self.addCleanup(app.stop)
        app.wait_until_listening(self.reg_port)
        return app

    def heartbeat_line(self, load, players):
        return f"[Registry] Heartbeat OK: {NAME} ({SHARD_IP}:2601) [Load: {load}%] [Players: {players}]"

    def run_emulator(self, family, langversion, define, proxy_host, exemptions_after, exemption_line):
        self.authorise(family, proxy_host=proxy_host)
        script = self.rendered_script()
        core = os.path.join(STANDINS, "runuo_core.cs" if family == "RunUO" else "modernuo_core.cs")
        self.mcs("-target:library", "-out:Server.dll", core)
        # The script is compiled together with the emulator's own scripts, warnings counting as errors.
        scripts = [os.path.join(STANDINS, "runuo_scripts.cs")] if family == "RunUO" else []
        self.mcs("-target:library", "-warnaserror", *langversion, "-r:Server.dll", "-out:Scripts.dll", *scripts, script)
        self.mcs(*define, "-r:Server.dll", "-r:Scripts.dll", "-out:game.exe", os.path.join(STANDINS, "emulator_game.cs"))

        app = self.start_appliance()
        game = Process(["mono", "game.exe", "Scripts.dll", "4"], self.workdir)
        self.addCleanup(game.stop)
        code, lines = game.finish(timeout=60)
        self.assertEqual(code, 0, lines)
        self.assertIn("[StandIn] Initialize called on 1 type(s)", lines)
        self.assertIn("[StandIn] Game thread violations: 0", lines)
        self.assertIn(f"[StandIn] Exemptions: {exemptions_after}", lines)
        self.assertIn(exemption_line, lines)
        self.assertFalse([line for line in lines if line.startswith("[Federation] Heartbeat")], lines)
        app.wait_for_line(self.heartbeat_line(0, 3))
        self.assertFalse([line for line in app.lines if "legacy signature" in line])
        shard = read_key_store(self.workdir)["Shards"]["alpha"]
        self.assertIsNotNone(shard["LastHeartbeatUtc"])
        self.assertEqual(shard["CurrentPlayers"], 3)

    def test_runuo_bridge_counts_players_on_the_game_thread_and_exempts_the_appliance(self):
        # C# 5, as RunUO 2.7 compiles scripts; its exemption list starts empty and grows.
        self.run_emulator("RunUO", ["-langversion:5"], [], "127.0.0.2", "127.0.0.2",
                          "[Federation] 127.0.0.2 (the login appliance) is exempt from the IP limiter.")

    def test_modernuo_bridge_counts_players_on_the_game_thread_and_exempts_the_appliance(self):
        # ModernUO's exemption list is a fixed-size array: the appliance takes its first slot.
        self.run_emulator("ModernUO", [], ["-d:MODERNUO"], "127.0.0.2", "127.0.0.2",
                          "[Federation] 127.0.0.2 (the login appliance) is exempt from the IP limiter, "
                          "in place of 127.0.0.1.")

    def test_shared_bridge_rides_out_an_appliance_that_is_down_and_heartbeats_again(self):
        self.authorise("SharedDotNet")
        script = self.rendered_script()
        self.mcs("-target:library", "-warnaserror", "-out:Bridge.dll", script)
        self.mcs("-r:Bridge.dll", "-out:host.exe", os.path.join(STANDINS, "shared_host.cs"))

        host = Process(["mono", "host.exe", "50"], self.workdir)
        self.addCleanup(host.stop)
        host.wait_for_line(lambda line: line.startswith(f"[Federation] Heartbeat to 127.0.0.1:{self.reg_port} failed: "),
                           timeout=20)

        app = self.start_appliance()
        # The next heartbeat comes 30 s after the failed one.
        app.wait_for_line(self.heartbeat_line(12, 7), timeout=45)
        self.assertFalse([line for line in app.lines if "legacy signature" in line])
        host.wait_for_line(lambda line: line == "[Federation] Heartbeats accepted again.", timeout=10)
        shard = read_key_store(self.workdir)["Shards"]["alpha"]
        self.assertIsNotNone(shard["LastHeartbeatUtc"])
        self.assertEqual((shard["CurrentPlayers"], shard["LastLoadPercent"]), (7, 12))
        self.assertIsNone(host.process.poll(), "the injected Exit must not have run")

    def test_shared_bridge_signs_the_whole_frame_with_time_and_nonce(self):
        # A listener of the test's own checks the timestamped signature with Python's hmac.
        self.authorise("SharedDotNet")
        secret = read_key_store(self.workdir)["Shards"]["alpha"]["SecretKey"]
        script = self.rendered_script()
        self.mcs("-target:library", "-warnaserror", "-out:Bridge.dll", script)
        self.mcs("-r:Bridge.dll", "-out:host.exe", os.path.join(STANDINS, "shared_host.cs"))

        frames = []
        listener = socket.create_server(("127.0.0.1", self.reg_port))
        self.addCleanup(listener.close)
        listener.settimeout(20)

        def serve():
            with listener.accept()[0] as connection:
                connection.sendall(b"\xef\xbb\xbf")
                data = b""
                while not data.endswith(b"\n"):
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                frames.append(data)
                connection.sendall(b"OK\n")

        server = threading.Thread(target=serve)
        server.start()
        host = Process(["mono", "host.exe", "3"], self.workdir)
        self.addCleanup(host.stop)
        server.join(timeout=25)
        code, lines = host.finish(timeout=30)
        self.assertEqual(code, 0, lines)
        self.assertEqual(len(frames), 1, lines)

        line = frames[0]
        self.assertTrue(line.endswith(b"\n") and not line.endswith(b"\r\n"))
        fields = line[:-1].decode("utf-8").split("|")
        self.assertEqual(fields[:10], ["REG", "alpha", NAME, SHARD_IP, "2600", "2601", "12", "7", "0", "1"])
        stamp = re.fullmatch(r"v2\.(\d+)\.([0-9A-Fa-f]{32})\.([0-9A-Fa-f]{64})", fields[10])
        self.assertIsNotNone(stamp, fields[10])
        seconds, nonce, mac = stamp.groups()
        self.assertLess(abs(int(seconds) - time.time()), 120)
        signed = line[:line.rindex(b"|") + 1] + f"{seconds}.{nonce}".encode("ascii")
        expected = hmac.new(secret.encode("utf-8"), signed, hashlib.sha256).hexdigest()
        self.assertEqual(mac.lower(), expected)
        self.assertFalse([line for line in lines if line.startswith("[Federation]")], lines)


if __name__ == "__main__":
    unittest.main()
