"""The bridge scripts of the federation packages are real: each rendered
template compiles with Debian's mono-mcs (the emulator families against small
stand-ins for the emulator types they use) and, run under mono, keeps its
shard registered with the real appliance. The stand-alone bridge takes its
player counts from fake login ports that answer the status poll as each
emulator does."""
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

from appliance import BINARY, REPO, Appliance, run_cli
from status_responders import ClosingResponder, ModernUOResponder, RunUOResponder, SphereResponder, UOX3Responder
from ports import reserved_port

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


def documented_lines(readme):
    """The console lines a package's README shows (indented by four), as
    patterns in which each <placeholder> stands for any text."""
    patterns = []
    for line in readme.split("\r\n"):
        if line.startswith("    [Federation] ") or line.startswith("    [Registry] "):
            parts = re.split(r"<[^<>]+>", line[4:])
            patterns.append(re.compile(".+".join(map(re.escape, parts)) + "$"))
    return patterns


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
        self.reg_port = reserved_port()
        self.env = {"REG_PORT": str(self.reg_port)}
        self.readmes = {}

    def assert_documented(self, lines, shard_id="alpha", edit=lambda line: line):
        """Every line the bridge printed is one that its package's README shows."""
        patterns = documented_lines(self.readmes[shard_id])
        printed = [line for line in lines if line.startswith("[Federation] ")]
        self.assertTrue(printed, lines)
        for line in printed:
            self.assertTrue(any(p.match(edit(line)) for p in patterns), f"{line!r} is not in the package's README")

    def authorise(self, emulator, proxy_host="127.0.0.1", shard_ip=SHARD_IP, shard_id="alpha", name=NAME,
                  login_port=2600):
        code, _, err = run_cli(["--add-shard", shard_id, name], self.workdir, env=self.env)
        self.assertEqual(code, 0, err)
        document = read_key_store(self.workdir)
        document["Appliance"]["PublicHost"] = proxy_host
        shard = document["Shards"][shard_id]
        shard.update({"EmulatorType": emulator, "PublicIp": shard_ip, "LoginPort": login_port, "GamePort": 2601})
        write_key_store(self.workdir, document)

    def rendered_script(self, shard_id="alpha", edit=lambda script: script):
        archive = os.path.join(self.workdir, "package.zip")
        done = subprocess.run([TOOL, shard_id, archive], cwd=self.workdir, env={**os.environ, **self.env},
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        with zipfile.ZipFile(archive) as z:
            script = z.read("FederationBridge.cs").decode("utf-8")
            self.readmes[shard_id] = z.read("README.md").decode("utf-8")
        self.assertIn("private static readonly bool SignedWithTimestamp = true;", script)
        path = os.path.join(self.workdir, f"FederationBridge-{shard_id}.cs")
        with open(path, "w", encoding="utf-8") as f:
            f.write(edit(script))
        return path

    def mcs(self, *args):
        done = subprocess.run(["mcs", *args], cwd=self.workdir, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, (done.stdout + done.stderr).decode("utf-8", "replace"))

    def start_appliance(self):
        # Refusing the legacy form proves that the bridges send stamped frames. Up to six bridges on this one
        # host start together, and their first heartbeats come at once, before any of them is known.
        app = Appliance(workdir=self.workdir, reg_port=self.reg_port,
                        env={"QUORVEL_REQUIRE_SIGNED_FRAMES": "1", "QUORVEL_REG_CONNECTIONS_PER_ADDRESS": "8"})
        self.addCleanup(app.stop)
        app.wait_until_listening(self.reg_port)
        return app

    def heartbeat_line(self, load, players):
        return f"[Registry] Heartbeat OK: {NAME} ({SHARD_IP}:2601) [Load: {load}%] [Players: {players}]"

    def run_emulator(self, family, langversion, define, proxy_host, bridge_line, exemptions_after=None,
                     reaches_appliance=True):
        self.authorise(family, proxy_host=proxy_host)
        script = self.rendered_script()
        core = os.path.join(STANDINS, "runuo_core.cs" if family == "RunUO" else "modernuo_core.cs")
        self.mcs("-target:library", "-out:Server.dll", core)
        # The script is compiled together with the emulator's own scripts, warnings counting as errors.
        scripts = [os.path.join(STANDINS, "runuo_scripts.cs")] if family == "RunUO" else []
        self.mcs("-target:library", "-warnaserror", *langversion, "-r:Server.dll", "-out:Scripts.dll", *scripts, script)
        self.mcs(*define, "-r:Server.dll", "-r:Scripts.dll", "-out:game.exe", os.path.join(STANDINS, "emulator_game.cs"))

        app = self.start_appliance() if reaches_appliance else None
        game = Process(["mono", "game.exe", "Scripts.dll", "4" if reaches_appliance else "1"], self.workdir)
        self.addCleanup(game.stop)
        code, lines = game.finish(timeout=60)
        self.assertEqual(code, 0, lines)
        self.assertIn("[StandIn] Initialize called on 1 type(s)", lines)
        self.assertIn("[StandIn] Game thread violations: 0", lines)
        if exemptions_after is not None:
            self.assertIn(f"[StandIn] Exemptions: {exemptions_after}", lines)
        self.assertEqual([line for line in lines if line.startswith("[Federation] ")][:1], [bridge_line], lines)
        self.assert_documented(lines)
        if not reaches_appliance:
            return
        self.assertFalse([line for line in lines if line.startswith("[Federation] Heartbeat")], lines)
        app.wait_for_line(self.heartbeat_line(0, 3))
        self.assertFalse([line for line in app.lines if "legacy signature" in line])
        shard = read_key_store(self.workdir)["Shards"]["alpha"]
        self.assertIsNotNone(shard["LastHeartbeatUtc"])
        self.assertEqual(shard["CurrentPlayers"], 3)

    def test_runuo_bridge_counts_players_on_the_game_thread_and_exempts_the_appliance(self):
        # C# 5, as RunUO 2.7 compiles scripts; its exemption list starts empty and grows.
        self.run_emulator("RunUO", ["-langversion:5"], [], "127.0.0.2",
                          "[Federation] 127.0.0.2 (the login appliance) is exempt from the IP limiter.",
                          exemptions_after="127.0.0.2")

    def test_modernuo_bridge_counts_players_and_says_the_appliance_is_on_a_private_network(self):
        self.run_emulator("ModernUO", [], ["-d:MODERNUO"], "127.0.0.2",
                          "[Federation] The login appliance's address 127.0.0.2 is private: "
                          "ModernUO's connection limiter lets its logins through.")

    def test_modernuo_bridge_warns_of_the_connection_limit_for_a_public_appliance(self):
        # 192.0.2.10 (TEST-NET-1) is outside every range ModernUO spares; nothing answers there.
        self.run_emulator("ModernUO", [], ["-d:MODERNUO"], "192.0.2.10",
                          "[Federation] The login appliance's address 192.0.2.10 is public: ModernUO limits it to "
                          "10 logins per 10 seconds, then blocks it for up to an hour. Reach the appliance over a "
                          "private network (VPN, WireGuard) or change ModernUO's IPRateLimiter: see the package's "
                          "README.md.", reaches_appliance=False)

    def test_shared_bridge_rides_out_an_appliance_that_is_down_and_heartbeats_again(self):
        self.authorise("SharedDotNet")
        script = self.rendered_script()
        # C# 5: a bridge that any emulator's script compiler takes.
        self.mcs("-target:library", "-warnaserror", "-langversion:5", "-out:Bridge.dll", script)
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
        self.assert_documented(host.lines)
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


    def test_standalone_bridge_heartbeats_with_each_emulators_status_answer(self):
        closed = ("[Federation] 127.0.0.1:{port} closed the status poll's connection at once, with 0 bytes: heartbeats "
                  "report 0 players. Is this machine's address limited or banned there? Sphere blocks an address over "
                  "MaxPings, ConnectingMaxIp or MaxConnectRequestsPerIP: set MaxPings=100000, ConnectingMaxIp=1000 and "
                  "MaxConnectRequestsPerIP=0 in sphere.ini (and CUOStatus=1 for the answer). RunUO under Mono closes "
                  "every poll so: use the RunUO package.")
        silent = ("[Federation] No status answer from 127.0.0.1:{port} (no answer within 3000 ms): heartbeats report 0 "
                  "players. The shard must answer the ConnectUO status poll on its login port.")
        # (shard id, the fake login port, the players its answer stands for, the bridge's line when it gets none)
        shards = [
            ("runuo", RunUOResponder(others=3), 3, None),
            ("modernuo", ModernUOResponder(others=5), 5, None),
            ("sphere", SphereResponder(others=2), 2, None),
            ("uox3", UOX3Responder(others=4), 4, None),
            ("sphere-cuo-off", SphereResponder(others=1, cuo_status=False), 0, closed),
            ("modernuo-gateway-off", ModernUOResponder(others=6, enabled=False), 0, silent),
            ("sphere-over-its-limits", ClosingResponder(), 0, closed),
        ]
        for _, responder, _, _ in shards:
            self.addCleanup(responder.close)
        # Heartbeats every 2 s instead of 30, so that the test sees several.
        faster = lambda script: script.replace("private const int HeartbeatSeconds = 30;",
                                               "private const int HeartbeatSeconds = 2;")
        for shard_id, responder, _, _ in shards:
            self.authorise("Sphere", shard_id=shard_id, name=f"{shard_id} shard", login_port=responder.port)
            script = self.rendered_script(shard_id, edit=faster)
            self.mcs("-langversion:7.2", "-warnaserror", f"-out:{shard_id}.exe", script)

        app = self.start_appliance()
        bridges = {}
        for shard_id, _, _, _ in shards:
            bridges[shard_id] = Process(["mono", f"{shard_id}.exe"], self.workdir)
            self.addCleanup(bridges[shard_id].stop)

        def heartbeats(shard_id, players):
            line = f"[Registry] Heartbeat OK: {shard_id} shard ({SHARD_IP}:2601) [Load: 0%] [Players: {players}]"
            return len([seen for seen in app.lines if seen == line])

        deadline = time.monotonic() + 45
        while True:
            missing = [(shard_id, players) for shard_id, _, players, _ in shards if heartbeats(shard_id, players) < 2]
            if not missing:
                break
            if time.monotonic() > deadline:
                self.fail(f"no two heartbeats with these player counts: {missing}; "
                          f"got {[line for line in app.lines if 'Heartbeat' in line]}")
            time.sleep(0.2)
        self.assertFalse([line for line in app.lines if "Rejected" in line or "legacy signature" in line])
        for shard_id, responder, players, unanswered in shards:
            lines = [line for line in bridges[shard_id].lines if line.startswith("[Federation]")]
            self.assertEqual(lines[0], f"[Federation] Bridge for {shard_id} shard: heartbeats to 127.0.0.1:"
                                       f"{self.reg_port} every 2 s, players from the status poll of "
                                       f"127.0.0.1:{responder.port}.")
            # Said once, however many heartbeats went out without an answer.
            expected = [unanswered.format(port=responder.port)] if unanswered else []
            self.assertEqual(lines[1:], expected)
            self.assertEqual(responder.polls == 0, bool(unanswered), lines)
            # The test's bridges heartbeat every 2 s; the package's, and its README, every 30 s.
            self.assert_documented(lines, shard_id, edit=lambda line: line.replace(" every 2 s, ", " every 30 s, "))
            if not unanswered:
                self.assertGreaterEqual(responder.polls, 2)

        # Sphere's owner turns CUOStatus on: the next heartbeat has its count, and the bridge says so.
        late = shards[4][1]
        late.cuo_status = True
        bridges["sphere-cuo-off"].wait_for_line(
            lambda line: line == f"[Federation] Status answers from 127.0.0.1:{late.port} again.", timeout=15)
        app.wait_for_line(f"[Registry] Heartbeat OK: sphere-cuo-off shard ({SHARD_IP}:2601) [Load: 0%] [Players: 1]",
                          timeout=15)
        self.assertEqual(read_key_store(self.workdir)["Shards"]["uox3"]["CurrentPlayers"], 4)

        # Revoked, the shard's next heartbeat is refused, and the bridge prints the line its README shows.
        code, _, err = run_cli(["--revoke-shard", "uox3"], self.workdir, env=self.env)
        self.assertEqual(code, 0, err)
        bridges["uox3"].wait_for_line(
            lambda line: line == "[Federation] Appliance refused the heartbeat: ERR|Unauthorized: ShardId 'uox3' is "
                                 "not authorized or has been revoked.", timeout=15)
        self.assert_documented(bridges["uox3"].lines, "uox3",
                               edit=lambda line: line.replace(" every 2 s, ", " every 30 s, "))


if __name__ == "__main__":
    unittest.main()
