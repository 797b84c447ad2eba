"""A three-member etcd cluster of Debian's etcd-server on loopback, in
temporary data directories on reserved ports (the members must know each
other's before any listens); members can be killed and started again."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from ports import reserved_port


class EtcdCluster:
    def __init__(self, members=3):
        self._dir = tempfile.TemporaryDirectory(prefix="quorvel-etcd-")
        self.names = [f"m{i}" for i in range(members)]
        self.client_ports = [reserved_port() for _ in self.names]
        self.peer_ports = [reserved_port() for _ in self.names]
        self.processes = [None] * members
        self._logs = [None] * members
        self.initial_cluster = ",".join(
            f"{name}=http://127.0.0.1:{port}" for name, port in zip(self.names, self.peer_ports))
        for index in range(members):
            self.start_member(index)
        self.wait_healthy()

    @property
    def endpoints(self):
        return ",".join(f"http://127.0.0.1:{port}" for port in self.client_ports)

    def start_member(self, index):
        client = f"http://127.0.0.1:{self.client_ports[index]}"
        peer = f"http://127.0.0.1:{self.peer_ports[index]}"
        if self._logs[index]:
            self._logs[index].close()
        log = open(os.path.join(self._dir.name, f"{self.names[index]}.log"), "ab")
        self._logs[index] = log
        self.processes[index] = subprocess.Popen(
            ["etcd", f"--name={self.names[index]}",
             f"--data-dir={os.path.join(self._dir.name, self.names[index])}",
             f"--listen-client-urls={client}", f"--advertise-client-urls={client}",
             f"--listen-peer-urls={peer}", f"--initial-advertise-peer-urls={peer}",
             f"--initial-cluster={self.initial_cluster}", "--initial-cluster-state=new",
             "--initial-cluster-token=quorvel-test",
             # Quick elections keep a killed leader's gap short on loopback.
             "--heartbeat-interval=50", "--election-timeout=500"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def kill_member(self, index):
        process = self.processes[index]
        if process and process.poll() is None:
            process.kill()
            process.wait()
        self.processes[index] = None

    def kill_all(self):
        for index in range(len(self.names)):
            self.kill_member(index)

    def start_all(self):
        for index, process in enumerate(self.processes):
            if process is None:
                self.start_member(index)
        self.wait_healthy()

    def request(self, index, path, body, timeout=2.0):
        url = f"http://127.0.0.1:{self.client_ports[index]}{path}"
        data = json.dumps(body).encode("utf-8")
        with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=timeout) as answer:
            return json.loads(answer.read())

    def log(self, index):
        self._logs[index].flush()
        with open(self._logs[index].name, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def wait_healthy(self, timeout=60.0):
        """Until every running member answers a linearizable read."""
        deadline = time.monotonic() + timeout
        for index, process in enumerate(self.processes):
            if process is None:
                continue
            while True:
                try:
                    self.request(index, "/v3/kv/range", {"key": "cHJvYmU="})
                    break
                except (OSError, urllib.error.URLError, ValueError):
                    if time.monotonic() > deadline:
                        raise AssertionError(f"etcd member {index} did not become healthy within {timeout} s "
                                             f"(exit status {process.poll()}); its log:\n{self.log(index)[-8000:]}")
                    time.sleep(0.1)

    def close(self):
        self.kill_all()
        for log in self._logs:
            if log:
                log.close()
        self._dir.cleanup()


def etcd_available():
    return shutil.which("etcd") is not None
