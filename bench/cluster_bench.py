#!/usr/bin/env python3
"""Heartbeats through three appliances that share one federation in a real
three-member etcd cluster on loopback, beside the plain floor of the same
etcd work done by a minimal client, in the same run.

Run by hand:
  python3 bench/cluster_bench.py [--smoke] [build dir]
--smoke (the test suite's run) uses 30 shards and a second of load.

1. Heartbeats per second: 1,000 and then 10,000 shards, spread over the three appliances,
   each heartbeat a legacy-signed frame on its own connection, CONCURRENCY
   at once; a heartbeat counts when it is answered "OK" (which the appliance
   sends only after etcd took the heartbeat's leased put). Floor: the same
   number of leased puts of a value of the same size, straight to the etcd
   members over keep-alive HTTP/1.1 at the same concurrency, from threads
   of this script like the heartbeats' drivers. Goal: within 1.5x.
2. Heartbeat to listed: a heartbeat of a new shard at the first appliance
   until the second lists it among the shards it offers (its metrics page,
   polled every 2 ms; a login would ask every live shard first); p50
   and p99 of PROPAGATION samples, after the heartbeat storm, with every
   shard live. Goal: p99 under 200 ms on loopback.
3. Login latency at the third appliance while the other two take a heartbeat
   storm of LOGIN_SHARDS shards, p50 and p99 of sequential logins (each
   asks every live shard). Floor: one appliance on its file key store with
   the same shards live, taking the same storm itself, as it would alone.
   Goal: within 1.1x.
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

from appliance import Appliance, free_port, run_cli  # noqa: E402
from etcd_cluster import EtcdCluster, etcd_available  # noqa: E402

SHARD_COUNTS = [30] if SMOKE else [1000, 10000]
LOGIN_SHARDS = 5 if SMOKE else 20
LOGINS = 20 if SMOKE else 400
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


def authorise(etcd, ids, prefix=PREFIX):
    """The shards' credentials and their order, in transactions of a hundred
    puts (etcd takes at most 128 operations in one)."""
    secrets_by_id = {shard_id: secrets.token_hex(32).upper() for shard_id in ids}
    for start in range(0, len(ids), 100):
        puts = [{"requestPut": {"key": b64(prefix + "keys/shards/" + shard_id),
                                "value": b64(shard_text(shard_id, secrets_by_id[shard_id]))}}
                for shard_id in ids[start:start + 100]]
        etcd.request(0, "/v3/kv/txn", {"success": puts}, timeout=10)
    etcd.request(0, "/v3/kv/put", {"key": b64(prefix + "keys/order"), "value": b64(json.dumps(ids))})
    return secrets_by_id


def login(port):
    """Seconds for one login's server list at `port`; None when none came."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(b"\x01\x02\x03\x04" + bytes([0x80]) + bytes(range(0x41, 0x41 + 61)))
        head = receive(client, 6)
        if head[:1] != b"\xa8":
            return None
        receive(client, 40 * int.from_bytes(head[4:6], "big"))
    return time.monotonic() - start


def receive(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def percentiles(samples):
    """p50 and p99 in milliseconds."""
    samples = sorted(samples)
    if not samples:
        return float("nan"), float("nan")
    return samples[len(samples) // 2] * 1000, samples[min(len(samples) - 1, int(len(samples) * 0.99))] * 1000


def storm_while(ports, frames, measure):
    """Runs measure() while CONCURRENCY threads send `frames` to `ports` in turn; returns its result."""
    stop = threading.Event()

    def loop(worker):
        i = worker
        while not stop.is_set():
            heartbeat(ports[i % len(ports)], frames[i % len(frames)])
            i += CONCURRENCY

    threads = [threading.Thread(target=loop, args=(w,)) for w in range(CONCURRENCY)]
    for thread in threads:
        thread.start()
    try:
        return measure()
    finally:
        stop.set()
        for thread in threads:
            thread.join()


def login_latencies(port):
    samples = [login(port) for _ in range(LOGINS)]
    return [sample for sample in samples if sample is not None], samples.count(None)


def file_store_login_floor(login_port):
    """Login latencies at one appliance on its file key store, LOGIN_SHARDS live, taking the storm itself."""
    app = Appliance(env={"QUORVEL_DIRECTORY_ENDPOINT": ""})
    try:
        app.wait_for_line(f"[Gateway] Client Login Multiplexer listening on port {app.client_port}", timeout=30)
        app.wait_until_listening(app.reg_port)
        frames = []
        for index in range(LOGIN_SHARDS):
            shard_id = f"f{index:03}"
            code, lines, errors = run_cli(["--add-shard", shard_id, shard_id], app.workdir)
            if code != 0:
                raise RuntimeError(errors)
            secret = next(line.split(": ")[1] for line in lines if line.startswith("  Unique Secret Key: "))
            frames.append(frame(shard_id, secret, login_port))
        for line in frames:
            heartbeat(app.reg_port, line)
        return storm_while([app.reg_port], frames, lambda: login_latencies(app.client_port))
    finally:
        app.stop()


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
        ids = [f"b{i:05}" for i in range(max(SHARD_COUNTS))]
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
        all_frames = [frame(shard_id, secrets_by_id[shard_id], login_port) for shard_id in ids]
        lease = etcd.request(0, "/v3/lease/grant", {"TTL": "155"})["ID"]
        value = b64(json.dumps({"Origin": secrets.token_hex(16), "ShardId": ids[0], "ShardName": ids[0],
                                "PublicIp": "127.0.0.1", "LoginPort": login_port, "GamePort": 2593,
                                "LoadPercent": 10, "CurrentPlayers": 5, "TimeZone": 0, "Federated": True,
                                "Stamped": False, "LastHeartbeatTicks": 0}))
        connections = [http.client.HTTPConnection("127.0.0.1", etcd.client_ports[w % 3], timeout=10)
                       for w in range(CONCURRENCY)]

        for shards in SHARD_COUNTS:
            frames = all_frames[:shards]

            def one_heartbeat(worker, i):
                return heartbeat(apps[i % 3].reg_port, frames[i % shards])

            for worker in range(CONCURRENCY):
                one_heartbeat(worker, worker)
            done, failed, elapsed = run_for(SECONDS, CONCURRENCY, one_heartbeat)
            measured = done / elapsed

            def one_put(worker, i):
                body = json.dumps({"key": b64(PREFIX + "floor/" + ids[i % shards]), "value": value, "lease": lease})
                connection = connections[worker]
                connection.request("POST", "/v3/kv/put", body, {"Content-Type": "application/json"})
                reply = connection.getresponse()
                reply.read()
                return reply.status == 200

            floor_done, floor_failed, floor_elapsed = run_for(SECONDS, CONCURRENCY, one_put)
            floor = floor_done / floor_elapsed
            print(f"Heartbeats, {shards} shards over three appliances, {CONCURRENCY} at once, {SECONDS:.0f} s:")
            print(f"  appliances: {measured:8.0f} heartbeats/s ({done} OK, {failed} not)")
            print(f"  floor:      {floor:8.0f} leased puts/s straight to etcd ({floor_done} OK, {floor_failed} not)")
            print(f"  ratio floor/appliances: {floor / measured if measured else float('inf'):.2f} (goal: at most 1.5)",
                  flush=True)
            if SMOKE and (done == 0 or floor_done == 0):
                return 1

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
        p50, p99 = percentiles(delays)
        print(f"Heartbeat at one appliance until another lists the shard, {len(delays)} samples:")
        print(f"  p50 {p50:.1f} ms, p99 {p99:.1f} ms (goal: p99 under 200 ms; includes the heartbeat's own exchange)",
              flush=True)
        if SMOKE and not delays:
            return 1
        for app in apps:
            app.stop()
        apps.clear()

        # Logins: a federation of its own, LOGIN_SHARDS live, so that a login
        # asks the same shards at the cluster and at the single appliance.
        login_prefix = "/bench-logins/"
        login_ids = [f"l{i:03}" for i in range(LOGIN_SHARDS)]
        login_secrets = authorise(etcd, login_ids, login_prefix)
        for index in range(3):
            app = Appliance(env={"QUORVEL_ETCD_ENDPOINTS": etcd.endpoints, "QUORVEL_ETCD_PREFIX": login_prefix,
                                 "QUORVEL_DIRECTORY_ENDPOINT": ""})
            apps.append(app)
            app.wait_for_line(f"[Gateway] Client Login Multiplexer listening on port {app.client_port}", timeout=30)
            app.wait_until_listening(app.reg_port)
        login_frames = [frame(shard_id, login_secrets[shard_id], login_port) for shard_id in login_ids]
        for line in login_frames:
            heartbeat(apps[0].reg_port, line)
        time.sleep(0.5)
        cluster, cluster_failed = storm_while([apps[0].reg_port, apps[1].reg_port], login_frames,
                                              lambda: login_latencies(apps[2].client_port))
        single, single_failed = file_store_login_floor(login_port)
        cluster_p50, cluster_p99 = percentiles(cluster)
        single_p50, single_p99 = percentiles(single)
        print(f"Login latency, {LOGIN_SHARDS} live shards, {LOGINS} logins one after another, "
              f"a heartbeat storm of {CONCURRENCY} at once:")
        print(f"  cluster, at the third while the other two take the storm: p50 {cluster_p50:.2f} ms, "
              f"p99 {cluster_p99:.2f} ms ({cluster_failed} without a list)")
        print(f"  floor, one file-store appliance taking the storm itself: p50 {single_p50:.2f} ms, "
              f"p99 {single_p99:.2f} ms ({single_failed} without a list)")
        print(f"  ratio cluster/floor p50: {cluster_p50 / single_p50:.2f}, p99: {cluster_p99 / single_p99:.2f} "
              "(goal: at most 1.1)")
        if SMOKE and (not cluster or not single):
            return 1
        return 0
    finally:
        for app in apps:
            app.stop()
        etcd.close()


if __name__ == "__main__":
    sys.exit(main())
