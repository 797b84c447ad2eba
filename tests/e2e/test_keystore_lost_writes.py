"""No write to the key store is lost between processes: command-line adds
racing each other, command-line adds while the server records heartbeats,
and every secret shown belongs to a shard that is then in the file."""
import concurrent.futures
import hashlib
import hmac
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import unittest

from appliance import BINARY, Appliance

KEYS = "federation_keys.json"
SECRET_LINE = re.compile(r"^  Unique Secret Key: ([0-9A-F]{64})$")


def add_shard(workdir, shard_id, name):
    """One --add-shard run; returns the secret it printed."""
    done = subprocess.run([BINARY, "--add-shard", shard_id, name], cwd=workdir, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    for line in done.stdout.decode().split("\n"):
        match = SECRET_LINE.match(line)
        if match:
            return match.group(1)
    raise AssertionError(f"no secret printed: {done.stdout!r}")


def read_shards(workdir):
    with open(os.path.join(workdir, KEYS), encoding="utf-8") as f:
        return json.load(f)["Shards"]


def heartbeat(port, shard_id, name, secret, load, source="127.0.0.1"):
    signature = hmac.new(secret.encode(), f"{shard_id}:{name}".encode(), hashlib.sha256).hexdigest()
    line = f"REG|{shard_id}|{name}|127.0.0.1|2593|2593|{load}|1|0|1|{signature}\n"
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(line.encode())
        reply = b""
        while True:
            chunk = s.recv(256)
            if not chunk:
                return reply
            reply += chunk


class LostWriteTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quorvel-lost-writes-")
        self.addCleanup(self._dir.cleanup)
        self.workdir = self._dir.name

    def assert_all_present(self, shown):
        shards = read_shards(self.workdir)
        missing = [shard_id for shard_id in shown if shard_id not in shards]
        self.assertEqual(missing, [], f"{len(missing)} of {len(shown)} shown secrets lost")
        for shard_id, secret in shown.items():
            self.assertEqual(shards[shard_id]["SecretKey"], secret, shard_id)

    def test_concurrent_command_line_adds(self):
        shown = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            for round_ in range(20):
                ids = [f"r{round_}a", f"r{round_}b"]
                secrets = pool.map(lambda i: add_shard(self.workdir, i, "Realm " + i), ids)
                shown.update(zip(ids, secrets))
        self.assertEqual(len(shown), 40)
        self.assert_all_present(shown)

    def test_command_line_adds_while_the_server_records_heartbeats(self):
        members = {f"live{i}": add_shard(self.workdir, f"live{i}", f"Live Realm {i}") for i in range(5)}
        app = Appliance(workdir=self.workdir)
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(f"[Control] Registration Listener active on port {app.reg_port}")

        stop = threading.Event()
        beats = []
        failures = []

        def sender(shard_id, secret):
            load = 0
            # Each shard from an address of its own, as real shards send.
            source = f"127.0.0.{2 + int(shard_id[4:])}"
            while not stop.is_set():
                load = (load + 1) % 100
                reply = heartbeat(app.reg_port, shard_id, "Live Realm " + shard_id[4:], secret, load, source)
                (beats if reply.endswith(b"OK\n") else failures).append(reply)

        threads = [threading.Thread(target=sender, args=item) for item in members.items()]
        for thread in threads:
            thread.start()
        shown = {}
        try:
            for i in range(200):
                shown[f"cli{i}"] = add_shard(self.workdir, f"cli{i}", f"Cli Realm {i}")
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        self.assertEqual(failures[:3], [])
        self.assertGreater(len(beats), 50, "the heartbeats must really have raced the adds")
        self.assert_all_present(shown)
        shards = read_shards(self.workdir)
        for shard_id in members:
            self.assertIsNotNone(shards[shard_id]["LastHeartbeatUtc"], shard_id)


if __name__ == "__main__":
    unittest.main()
