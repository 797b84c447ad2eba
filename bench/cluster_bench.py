#!/usr/bin/env python3
"""Heartbeats through three appliances that share one federation in a real
three-member etcd cluster on loopback, beside the plain floor of the same
etcd work done by a minimal client, in the same run.

Run by hand:
  python3 bench/cluster_bench.py [--smoke] [build dir]
--smoke (the test suite's run) uses 30 shards and a second of load.

1. Heartbeats per second: SHARDS shards, spread over the three appliances,
   each heartbeat a legacy-signed frame on its own connection, CONCURRENCY
   at once; a heartbeat counts when it is answered "OK" (which the appliance
   sends only after etcd took the heartbeat's leased put). Floor: the same
   number of leased puts of a value of the same size, straight to the etcd
   members over keep-alive HTTP/1.1 at the same concurrency, from threads
   of this script like the heartbeats' drivers. Goal: within 1.5x.
2. Heartbeat to listed: a heartbeat of a new shard at the first appliance
   until the second lists it among the shards it offers (its metrics page,
   polled every 2 ms; a login would ask all SHARDS live shards first); p50
   and p99 of PROPAGATION samples, after the heartbeat storm, with every
   shard live. Goal: p99 under 200 ms on loopback.
Shards are authorised by writing the key store's keys into etcd directly,
in the store's own layout, so that thousands need no thousand commands."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import secrets
import socket
import subprocess
import sys
import threading
import time

SMOKE = "--smoke" in sys.argv[1:]
ARGS = [arg for arg in sys.argv[1:] if arg != "--smoke"]
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.abspath(ARGS[0] if ARGS else os.path.join(REPO, "build"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
os.environ.setdefault("QUORVEL_BINARY", os.path.join(BUILD, "quorvel-appliance"))
os.environ.setdefault("QUORVEL_REPO", REPO)

from appliance import Appliance, free_port  # noqa: E402
from etcd_cluster import EtcdCluster, etcd_available  # noqa: E402

SHARDS = 30 if SMOKE else 1000
CONCURRENCY = 8 if SMOKE else 48
SECONDS = 1.0 if SMOKE else 8.0
PROPAGATION = 5 if SMOKE else 100
PREFIX = "/bench/"
BOM = b"\xef\xbb\xbf"


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def shard_text(name, secret):
    return json.dumps({"ShardName": name, "Description": "", "Website": "", "Discord": "", "Era": "", "Ruleset": "",
                       "PublishDirectory": True, "SecretKey": secret, "EmulatorType": "SharedDotNet",
                       "PublicIp": "", "LoginPort": 2593, "GamePort": 2593, "Enabled": True,
                       "LastHeartbeatUtc": None, "LastLoadPercent": 0, "CurrentPlayers": 0})


def authorise(etcd, ids):
    """The shards' credentials and their order, in batches of single puts."""
    secrets_by_id = {}
    for shard_id in ids:
        secret = secrets.token_hex(32).upper()
        secrets_by_id[shard_id] = secret
        etcd.request(0, "/v3/kv/put", {"key": b64(PREFIX + "keys/shards/" + shard_id),
                                       "value": b64(shard_text(shard_id, secret))})
    etcd.request(0, "/v3/kv/put", {"key": b64(PREFIX + "keys/order"), "value": b64(json.dumps(ids))})
    return secrets_by_id


def frame(shard_id, secret, port):
    mac = hmac.new(secret.encode(), f"{shard_id}:{shard_id}".encode(), hashlib.sha256).hexdigest().upper()
    return f"REG|{shard_id}|{shard_id}|127.0.0.1|{port}|2593|10|5|0|1|{mac}\n".encode()


def heartbeat(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(line)
        received = b""
        while True:
            chunk = s.recv(256)
            if not chunk:
                break
            received += chunk
    return received.removeprefix(BOM).strip() == b"OK"


def run_for(seconds, workers, work):
    """Calls work(worker, i) from `workers` threads until the time is up; returns (done, failed, elapsed)."""
    stop = time.monotonic() + seconds
    counts = [[0, 0] for _ in range(workers)]

    def loop(worker):
        i = worker
        while time.monotonic() < stop:
            counts[worker][0 if work(worker, i) else 1] += 1
            i += workers

    threads = [threading.Thread(target=loop, args=(w,)) for w in range(workers)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    return sum(c[0] for c in counts), sum(c[1] for c in counts), elapsed


def listed(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", "/metrics")
        return connection.getresponse().read().decode()
    finally:
        connection.close()


def main():
    if not etcd_available():
        print("etcd-server is not installed")
        return 1
    etcd = EtcdCluster()
    apps = []
    try:
        ids = [f"b{i:05}" for i in range(SHARDS)]
        secrets_by_id = authorise(etcd, ids)
        # Login servers that accept and answer with a one-entry list: what the offer needs.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(512)
        login_port = listener.getsockname()[1]

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=answer, args=(conn,), daemon=True).start()

        def answer(conn):
            with conn:
                try:
                    conn.recv(66)
                    conn.sendall(bytes([0xA8, 0, 46, 0x5D, 0, 1]) + bytes(40))
                    conn.recv(3)
                except OSError:
                    pass

        threading.Thread(target=serve, daemon=True).start()
        metrics_ports = [free_port() for _ in range(3)]
        for index in range(3):
            env = {"QUORVEL_ETCD_ENDPOINTS": etcd.endpoints, "QUORVEL_ETCD_PREFIX": PREFIX,
                   "QUORVEL_DIRECTORY_ENDPOINT": "", "QUORVEL_METRICS_URLS": f"http://127.0.0.1:{metrics_ports[index]}"}
            app = Appliance(env=env)
            apps.append(app)
            app.wait_for_line(f"[Gateway] Client Login Multiplexer listening on port {app.client_port}", timeout=30)
            app.wait_until_listening(app.reg_port)
        frames = [frame(shard_id, secrets_by_id[shard_id], login_port) for shard_id in ids]

        def one_heartbeat(worker, i):
            return heartbeat(apps[i % 3].reg_port, frames[i % SHARDS])

        for worker in range(CONCURRENCY):
            one_heartbeat(worker, worker)
        done, failed, elapsed = run_for(SECONDS, CONCURRENCY, one_heartbeat)
        measured = done / elapsed

        lease = etcd.request(0, "/v3/lease/grant", {"TTL": "155"})["ID"]
        value = b64(json.dumps({"Origin": secrets.token_hex(16), "ShardId": ids[0], "ShardName": ids[0],
                                "PublicIp": "127.0.0.1", "LoginPort": login_port, "GamePort": 2593,
                                "LoadPercent": 10, "CurrentPlayers": 5, "TimeZone": 0, "Federated": True,
                                "Stamped": False, "LastHeartbeatTicks": 0}))
        connections = [http.client.HTTPConnection("127.0.0.1", etcd.client_ports[w % 3], timeout=10)
                       for w in range(CONCURRENCY)]

        def one_put(worker, i):
            body = json.dumps({"key": b64(PREFIX + "floor/" + ids[i % SHARDS]), "value": value, "lease": lease})
            connection = connections[worker]
            connection.request("POST", "/v3/kv/put", body, {"Content-Type": "application/json"})
            reply = connection.getresponse()
            reply.read()
            return reply.status == 200

        floor_done, floor_failed, floor_elapsed = run_for(SECONDS, CONCURRENCY, one_put)
        floor = floor_done / floor_elapsed

        delays = []
        for sample in range(PROPAGATION):
            # A shard the second appliance does not list yet: a new one each time.
            fresh = f"p{sample:04}"
            secret = secrets.token_hex(32).upper()
            etcd.request(0, "/v3/kv/put", {"key": b64(PREFIX + "keys/shards/" + fresh),
                                           "value": b64(shard_text(fresh, secret))})
            time.sleep(0.05)
            start = time.monotonic()
            if not heartbeat(apps[0].reg_port, frame(fresh, secret, login_port)):
                continue
            while f'shard="{fresh}"' not in listed(metrics_ports[1]):
                if time.monotonic() - start > 5:
                    break
                time.sleep(0.002)
            delays.append(time.monotonic() - start)
        delays.sort()
        p50 = delays[len(delays) // 2] * 1000 if delays else float("nan")
        p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))] * 1000 if delays else float("nan")

        print(f"Heartbeats, {SHARDS} shards over three appliances, {CONCURRENCY} at once, {SECONDS:.0f} s:")
        print(f"  appliances: {measured:8.0f} heartbeats/s ({done} OK, {failed} not)")
        print(f"  floor:      {floor:8.0f} leased puts/s straight to etcd ({floor_done} OK, {floor_failed} not)")
        print(f"  ratio floor/appliances: {floor / measured if measured else float('inf'):.2f} (goal: at most 1.5)")
        print(f"Heartbeat at one appliance until another lists the shard, {len(delays)} samples:")
        print(f"  p50 {p50:.1f} ms, p99 {p99:.1f} ms (goal: p99 under 200 ms; includes the heartbeat's own exchange)")
        if SMOKE and (done == 0 or floor_done == 0 or not delays):
            return 1
        return 0
    finally:
        for app in apps:
            app.stop()
        etcd.close()


if __name__ == "__main__":
    sys.exit(main())
