#!/usr/bin/env python3
"""Heartbeats through three appliances that share one federation in a real
three-member etcd cluster on loopback, beside the plain floor of the same
etcd work done by a minimal client, in the same run.

Run by hand:
  python3 bench/cluster_bench.py [--smoke] [build dir]
--smoke (the test suite's run) uses 30 shards and a second of load.

The load comes from DRIVERS worker processes, each an asyncio loop with its
share of CONCURRENCY exchanges in flight, started for one measurement and
stopped after it; they count what succeeded and hand the counts back. The
stand-in login servers (accept, read the 66 login bytes, answer a one-entry
server list, read the 3 bytes of the choice) are LOGIN_SERVERS asyncio
processes on one port. This process only times the logins, so neither the
load nor the stand-ins share its interpreter lock. The appliances' standard
output (a line per heartbeat and per shard query) goes to a file, not
through this process. Each load phase prints how busy its drivers were, as
the check that they were not what set the figure.

1. Heartbeats per second: 1,000 and then 10,000 shards, spread over the three appliances,
   each heartbeat a legacy-signed frame on its own connection, CONCURRENCY
   at once; a heartbeat counts when it is answered "OK" (which the appliance
   sends only after etcd took the heartbeat's leased put). Floor: the same
   number of leased puts of a value of the same size, straight to the etcd
   members over keep-alive HTTP/1.1 at the same concurrency, from the same
   worker processes driven the same way, each connection with a lease of
   its own granted before the clock starts. Goal: within 1.5x. Beside it,
   as context, the same floor while three watch streams (one per member)
   follow the floor's keys: every appliance watches the live shards, so
   etcd sends each heartbeat to three watchers, work the plain floor does
   not ask of it. And, as context too, the plainest relay of the same
   heartbeats: RELAYS Python processes on one port, each taking a frame on
   its own connection, checking its signature, putting its fields with a
   lease on a keep-alive connection to a member (each with a lease of its
   own, as the floor's) and answering "OK", driven the same way as the
   appliances; it shows what a heartbeat's own exchange costs beside a bare
   put at the same concurrency. Then, also as context, the first SHARD_COUNTS' shards
   again with stamped frames, the form the shipped bridge scripts send: each
   exchange signs a frame of its own with the time and a fresh nonce, which
   the appliances take in etcd with the heartbeat. Each shard sends one
   stamped frame before the clock starts, as its first one is also written
   into the key store, once. This comes after every legacy measurement:
   once a shard has sent a stamped frame its legacy frames are refused.
2. Heartbeat to listed: a heartbeat of a new shard at the first appliance
   until the second lists it among the shards it offers (its metrics page,
   polled every 2 ms; a login would ask every live shard first); p50
   and p99 of PROPAGATION samples, after the heartbeat storm, with every
   shard live. Beside it, how long one fetch of that metrics page takes
   there (the median of a few), which is the polling's resolution.
   Goal: p99 under 200 ms on loopback.
3. Login latency at the third appliance while the other two take a heartbeat
   storm of LOGIN_SHARDS shards, p50 and p99 of sequential logins (each
   asks every live shard). Floor: one appliance on its file key store with
   the same shards live, taking the same storm itself, as it would alone.
   Goal: within 1.1x. The storm is paced: STORM_RATE heartbeats a second in
   all, at most CONCURRENCY in flight, the same at both, so that both take
   the same heartbeat load; unpaced, each would take what its own store
   sustains. What each sustains unpaced (for CAPACITY_SECONDS, no logins)
   is printed first, as the check that the rate leaves both headroom, and
   each paced storm's achieved rate (heartbeats answered OK from the
   logins' start for at least STORM_WINDOW seconds) beside its logins, with
   a warning (and, outside --smoke, a failing exit) when one fell more than
   5% short. Each login measurement prints how busy the machine's cores
   were over it (/proc/stat) and the CPU seconds (/proc/<pid>/stat) of the
   appliance taking the logins, of the appliances taking the storm, of the
   etcd members, of the stand-ins, the drivers and this process, which show
   whether the machine, shared here by what would be other machines in
   production (and by whatever else runs on it), was saturated. The same
   logins with no storm, at both, are printed beside them as context; the
   ratio is of the figures under the storm.
Shards are authorised by writing the key store's keys into etcd directly,
in the store's own layout, so that thousands need no thousand commands."""
import asyncio
import concurrent.futures
import base64
import hashlib
import hmac
import http.client
import json
import multiprocessing
import os
import re
import secrets
import socket
import statistics
import sys
import time
import traceback

SMOKE = "--smoke" in sys.argv[1:]
ARGS = [arg for arg in sys.argv[1:] if arg != "--smoke"]
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.abspath(ARGS[0] if ARGS else os.path.join(REPO, "build"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
os.environ.setdefault("QUORVEL_BINARY", os.path.join(BUILD, "quorvel-appliance"))
os.environ.setdefault("QUORVEL_REPO", REPO)

from appliance import Appliance, run_cli  # noqa: E402
from etcd_cluster import EtcdCluster, etcd_available  # noqa: E402
from ports import reserved_port  # noqa: E402

SHARD_COUNTS = [30] if SMOKE else [1000, 10000]
LOGIN_SHARDS = 5 if SMOKE else 20
LOGINS = 20 if SMOKE else 2000
# Both setups sustain several times this unpaced (the bench prints what
# each does), so neither falls behind it.
STORM_RATE = 200 if SMOKE else 2000
CAPACITY_SECONDS = 0.5 if SMOKE else 3.0
STORM_SETTLE = 0.2
STORM_WINDOW = 0.5 if SMOKE else 2.0
CONCURRENCY = 8 if SMOKE else 48
DRIVERS = 2 if SMOKE else 6
LOGIN_SERVERS = 2 if SMOKE else 4
RELAYS = 2 if SMOKE else 6
SECONDS = 1.0 if SMOKE else 8.0
PROPAGATION = 5 if SMOKE else 100
METRICS_FETCHES = 5
PREFIX = "/bench/"
BOM = b"\xef\xbb\xbf"
# Spawned, not forked: this process has the appliances' pump threads, and
# a forked child could inherit a lock one of them held.
PROCESSES = multiprocessing.get_context("spawn")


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


# The stand-in login servers' processes.

LIST_REPLY = bytes([0xA8, 0, 46, 0x5D, 0, 1]) + bytes(40)
LOGIN_BYTES = 66
CHOICE_BYTES = 3


class LoginAnswer(asyncio.Protocol):
    """One shard query: the login bytes in, a one-entry server list out, then the choice."""

    def connection_made(self, transport):
        self.transport = transport
        self.received = 0
        self.answered = False

    def data_received(self, data):
        self.received += len(data)
        if not self.answered and self.received >= LOGIN_BYTES:
            self.transport.write(LIST_REPLY)
            self.answered = True
            self.received -= LOGIN_BYTES
        if self.answered and self.received >= CHOICE_BYTES:
            self.transport.close()


def serve_logins(port, ready):
    """One of the login servers sharing `port` (the kernel spreads the connections over them)."""
    async def serve():
        listener = shared_listener(port)
        server = await asyncio.get_running_loop().create_server(LoginAnswer, sock=listener, backlog=4096)
        ready.release()
        await server.serve_forever()

    asyncio.run(serve())


def shared_listener(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4096)
    return listener


def serve_relay(port, etcd_ports, secrets_by_id, ready):
    """One of the minimal heartbeat relays sharing `port`: the frame's legacy
    signature checked, its fields put under PREFIX + "relay/<id>" with a
    lease, on a keep-alive connection to a member taken from an idle pool
    (each with a lease of its own, as the floor's), then "OK"."""
    async def serve():
        idle = []
        opened = [0]

        async def etcd_connection():
            if idle:
                return idle.pop()
            member = etcd_ports[opened[0] % len(etcd_ports)]
            opened[0] += 1
            reader, writer = await asyncio.open_connection("127.0.0.1", member)
            return reader, writer, await grant_lease(reader, writer)

        async def relay(reader, writer):
            try:
                writer.write(BOM)
                fields = (await asyncio.wait_for(reader.readline(), 10)).decode().rstrip("\n").split("|")
                shard_id, name, mac = fields[1], fields[2], fields[10]
                expected = hmac.new(secrets_by_id[shard_id].encode(), f"{shard_id}:{name}".encode(),
                                    hashlib.sha256).hexdigest().upper()
                if not hmac.compare_digest(expected, mac):
                    writer.write(b"ERR|Unauthorized\n")
                    return
                value = json.dumps({"ShardId": shard_id, "ShardName": name, "PublicIp": fields[3],
                                    "LoginPort": int(fields[4]), "GamePort": int(fields[5]),
                                    "LoadPercent": int(fields[6]), "CurrentPlayers": int(fields[7]),
                                    "LastHeartbeat": time.time()})
                etcd = await etcd_connection()
                etcd[1].write(post("/v3/kv/put", json.dumps({"key": b64(PREFIX + "relay/" + shard_id),
                                                             "value": b64(value), "lease": etcd[2]}).encode()))
                status, _ = await asyncio.wait_for(read_http_answer(etcd[0]), 10)
                idle.append(etcd)
                writer.write(b"OK\n" if status == 200 else b"ERR|etcd\n")
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, IndexError, KeyError, ValueError):
                pass
            finally:
                writer.close()

        server = await asyncio.start_server(relay, sock=shared_listener(port), backlog=4096)
        ready.release()
        await server.serve_forever()

    asyncio.run(serve())


class Servers:
    """`count` processes of `serve` (a function of the port, then `args`, then
    a semaphore it releases once it listens) answering on one port. The port
    is held by a socket of this process that never listens, so nothing else
    takes it between choosing it and the servers binding it."""

    def __init__(self, serve, count, *args):
        self._holder = socket.socket()
        self._holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self._holder.bind(("127.0.0.1", 0))
        self.port = self._holder.getsockname()[1]
        ready = PROCESSES.Semaphore(0)
        self._processes = [PROCESSES.Process(target=serve, args=(self.port, *args, ready), daemon=True)
                           for _ in range(count)]
        for process in self._processes:
            process.start()
        for _ in self._processes:
            if not ready.acquire(timeout=30):
                self.close()
                raise RuntimeError("the stand-in servers did not start")

    def pids(self):
        return [process.pid for process in self._processes]

    def close(self):
        for process in self._processes:
            if process.is_alive():
                process.terminate()
            process.join()
        self._holder.close()


# The load's worker processes.

class Exchange(asyncio.Protocol):
    """A heartbeat: the frame on a new connection, the answer until the appliance closes it."""

    def __init__(self, payload, answered):
        self.payload = payload
        self.answered = answered
        self.received = bytearray()

    def connection_made(self, transport):
        transport.write(self.payload)
        self.timer = asyncio.get_running_loop().call_later(10, transport.abort)

    def data_received(self, data):
        self.received += data

    def connection_lost(self, exc):
        self.timer.cancel()
        if not self.answered.done():
            self.answered.set_result(None if exc else bytes(self.received))


async def heartbeat_opener(port):
    loop = asyncio.get_running_loop()

    async def exchange(payload):
        answered = loop.create_future()
        try:
            await loop.create_connection(lambda: Exchange(payload, answered), "127.0.0.1", port)
        except OSError:
            return False
        answer = await answered
        return answer is not None and answer.removeprefix(BOM).strip() == b"OK"

    return exchange


def post(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


async def read_http_answer(reader):
    """The status and body of one HTTP/1.1 answer."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    fields = {name.strip().lower(): value.strip()
              for name, _, value in (line.partition(":") for line in lines[1:] if line)}
    if fields.get("transfer-encoding", "").lower() != "chunked":
        return status, await reader.readexactly(int(fields.get("content-length", "0")))
    body = b""
    while True:
        size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
        body += (await reader.readexactly(size + 2))[:size]
        if size == 0:
            return status, body


async def grant_lease(reader, writer):
    """A lease of 155 seconds, granted over a connection to a member; its id."""
    writer.write(post("/v3/lease/grant", b'{"TTL": "155"}'))
    status, body = await asyncio.wait_for(read_http_answer(reader), 10)
    if status != 200:
        raise RuntimeError(f"etcd granted no lease: {status} {body!r}")
    return json.loads(body)["ID"]


async def put_opener(port):
    """A keep-alive connection to one etcd member, opened again after a
    failure, and a lease of its own: etcd takes longer to apply a leased put
    the more keys its lease holds, and one lease shared by every slot would
    come to hold all the shards' keys, where an appliance turns its lease
    every few seconds."""
    connection = [await asyncio.open_connection("127.0.0.1", port)]
    lease = f', "lease": "{await grant_lease(*connection[0])}"}}'.encode()

    async def exchange(fields):
        try:
            if connection[0] is None:
                connection[0] = await asyncio.open_connection("127.0.0.1", port)
            reader, writer = connection[0]
            writer.write(post("/v3/kv/put", fields + lease))
            return (await asyncio.wait_for(read_http_answer(reader), 10))[0] == 200
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError, ValueError):
            if connection[0] is not None:
                connection[0][1].close()
            connection[0] = None
            return False

    return exchange


async def stamped_opener(port):
    """A heartbeat with a stamped frame signed afresh for each exchange, from (id, secret, login port)."""
    send = await heartbeat_opener(port)

    async def exchange(shard):
        return await send(stamped_frame(*shard))

    return exchange


OPENERS = {"heartbeat": heartbeat_opener, "put": put_opener, "stamped": stamped_opener}


async def drive_async(kind, ports, payloads, slots, seconds, rate, ready, stop):
    """Each slot a loop of exchanges, slot i sending payloads[i], then
    payloads[i + CONCURRENCY] and so on, to ports[i % len(ports)]. With a
    rate, slot i starts an exchange at i / rate, then every CONCURRENCY /
    rate seconds, so that all the slots together start `rate` a second,
    evenly spread; a slot that falls behind its schedule starts its next at
    once but does not make up the ones it missed, so a shortfall shows in
    the count instead of as a burst. Paced, it also hands back when each
    exchange that succeeded ended (the monotonic clock is the machine's, so
    the caller can count those in a window of its own)."""
    loop = asyncio.get_running_loop()
    exchanges = [await OPENERS[kind](ports[slot % len(ports)]) for slot in slots]
    # One exchange each before the clock starts, so that connecting is not in it.
    await asyncio.gather(*(exchange(payloads[slot % len(payloads)]) for exchange, slot in zip(exchanges, slots)))
    await loop.run_in_executor(None, ready.wait)
    start = time.monotonic()
    busy = time.process_time()
    deadline = start + seconds if seconds is not None else float("inf")
    stopped = []
    if seconds is None:
        loop.run_in_executor(None, stop.wait).add_done_callback(lambda _: stopped.append(True))

    ended = []

    async def run(exchange, slot):
        done = failed = 0
        i = slot + CONCURRENCY
        interval = CONCURRENCY / rate if rate else 0.0
        due = start + slot / rate if rate else start
        while not stopped and time.monotonic() < deadline:
            if rate:
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                    if stopped or time.monotonic() >= deadline:
                        break
                due = max(due + interval, time.monotonic())
            if await exchange(payloads[i % len(payloads)]):
                done += 1
                if rate:
                    ended.append(time.monotonic())
            else:
                failed += 1
            i += CONCURRENCY
        return done, failed

    counts = await asyncio.gather(*(run(exchange, slot) for exchange, slot in zip(exchanges, slots)))
    return (sum(done for done, _ in counts), sum(failed for _, failed in counts), start, time.monotonic(),
            time.process_time() - busy, ended)


def drive(kind, ports, payloads, slots, seconds, rate, ready, stop, results):
    try:
        results.put(asyncio.run(drive_async(kind, ports, payloads, slots, seconds, rate, ready, stop)))
    except BaseException:
        results.put(traceback.format_exc())
        ready.abort()


class Load:
    """CONCURRENCY exchanges of `kind` in flight from DRIVERS processes, as
    fast as they are answered or, with a rate, that many started a second
    in all, from when the object is made (the connections warmed up) until
    `seconds` have passed or, without seconds, until finish()."""

    def __init__(self, kind, ports, payloads, seconds=None, rate=None):
        self._seconds = seconds
        self._ready = PROCESSES.Barrier(DRIVERS + 1)
        self._stop = PROCESSES.Event()
        self._results = PROCESSES.Queue()
        self._processes = [
            PROCESSES.Process(target=drive, daemon=True,
                              args=(kind, ports, payloads, list(range(driver, CONCURRENCY, DRIVERS)), seconds,
                                    rate, self._ready, self._stop, self._results))
            for driver in range(DRIVERS)]
        for process in self._processes:
            process.start()
        try:
            self._ready.wait(timeout=60)
        except Exception:
            self._stop.set()
            raise RuntimeError("a load driver did not start: " + self._first_error())

    def pids(self):
        return [process.pid for process in self._processes]

    def _first_error(self):
        try:
            result = self._results.get(timeout=5)
        except Exception:
            return "no report"
        return result if isinstance(result, str) else "no error"

    def finish(self):
        """(OK, failed, seconds, how busy the drivers were from 0 to 1)."""
        if self._seconds is None:
            self._stop.set()
        results = [self._results.get(timeout=(self._seconds or 0) + 60) for _ in self._processes]
        self._stop.set()
        for process in self._processes:
            process.join(timeout=30)
        errors = [result for result in results if isinstance(result, str)]
        if errors:
            raise RuntimeError("a load driver failed: " + errors[0])
        self.ended = sorted(moment for result in results for moment in result[5])
        elapsed = max(result[3] for result in results) - min(result[2] for result in results)
        busy = sum(result[4] for result in results) / (elapsed * len(results)) if elapsed > 0 else 0.0
        return sum(result[0] for result in results), sum(result[1] for result in results), elapsed, busy


def follow(port, prefix, ready):
    """Reads a watch stream of `prefix` at one member until killed."""
    connection = http.client.HTTPConnection("127.0.0.1", port)
    start = base64.b64encode(prefix.encode()).decode()
    end = base64.b64encode(prefix[:-1].encode() + bytes([prefix.encode()[-1] + 1])).decode()
    connection.request("POST", "/v3/watch", json.dumps({"create_request": {"key": start, "range_end": end}}))
    answer = connection.getresponse()
    answer.readline()
    ready.set()
    while answer.read1(65536):
        pass


class Watchers:
    """A watch of `prefix` at each of the members, each read by a process of its own."""

    def __init__(self, ports, prefix):
        self._processes = []
        for port in ports:
            ready = PROCESSES.Event()
            process = PROCESSES.Process(target=follow, args=(port, prefix, ready), daemon=True)
            process.start()
            if not ready.wait(timeout=30):
                self.close()
                raise RuntimeError("a watch of the floor's keys did not start")
            self._processes.append(process)

    def close(self):
        for process in self._processes:
            process.kill()
            process.join(timeout=10)


def put_fields(key, value):
    """A put's body without its closing brace, where each slot adds its lease."""
    return json.dumps({"key": b64(key), "value": value}).encode()[:-1]


# The measurements of this process.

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


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def machine_ticks():
    """(busy, all) clock ticks of every core since boot; idle and iowait count as not busy."""
    with open("/proc/stat") as stat:
        fields = [int(field) for field in stat.readline().split()[1:9]]
    return sum(fields) - fields[3] - fields[4], sum(fields)


def process_seconds(pid):
    """CPU seconds (user and system) of process `pid` so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def cpu_snapshot(groups):
    return time.monotonic(), machine_ticks(), {name: sum(process_seconds(pid) for pid in pids)
                                               for name, pids in groups.items()}


def cpu_use(before, after):
    """(wall seconds, busy share of all cores, {group: CPU seconds}) between two snapshots."""
    busy = after[1][0] - before[1][0]
    ticks = after[1][1] - before[1][1]
    return (after[0] - before[0], busy / ticks if ticks else float("nan"),
            {name: after[2][name] - before[2][name] for name in after[2]})


def login_latencies(port, groups):
    """The latencies of LOGINS logins one after another, how many got no
    list, and the CPU use over them of the machine and of `groups` of processes."""
    before = cpu_snapshot(groups)
    samples = [login(port) for _ in range(LOGINS)]
    use = cpu_use(before, cpu_snapshot(groups))
    return [sample for sample in samples if sample is not None], samples.count(None), use


def logins_idle_and_in_storm(client_port, storm_ports, frames, groups):
    """Login latencies with no load; what `storm_ports` sustain of the
    heartbeats of `frames` unpaced; then login latencies while they take
    STORM_RATE of them a second, and the heartbeats a second they were
    answered OK from the logins' start for at least STORM_WINDOW seconds
    (longer than the logins when they are few, so that the rate is of
    enough heartbeats to tell)."""
    idle = login_latencies(client_port, groups)
    capacity = Load("heartbeat", storm_ports, frames, CAPACITY_SECONDS).finish()
    storm = Load("heartbeat", storm_ports, frames, rate=STORM_RATE)
    try:
        # Every slot past its first exchange, so that the rate is full.
        time.sleep(STORM_SETTLE)
        since = time.monotonic()
        stormed = login_latencies(client_port, dict(groups, **{"storm drivers": storm.pids()}))
        until = max(time.monotonic(), since + STORM_WINDOW)
        time.sleep(max(0.0, until - time.monotonic()))
    finally:
        load = storm.finish()
    achieved = sum(1 for moment in storm.ended if since <= moment < until) / (until - since)
    return idle, capacity, stormed, load + (achieved, until - since)


def start_appliance(env):
    """An appliance whose standard output goes to a file in its working
    directory: it prints a line for each heartbeat and shard query, and
    pumping those through this process would sit beside the logins' timing
    here (and a slow pump would hold the appliance up on a full pipe)."""
    # Every login and heartbeat comes from 127.0.0.1.
    limits_off = {"QUORVEL_CLIENT_SESSIONS_PER_ADDRESS": "0", "QUORVEL_CLIENT_LOGINS_PER_MINUTE": "0",
                  "QUORVEL_REG_CONNECTIONS_PER_ADDRESS": "0"}
    # Its lines go to the file, where the ports it takes would not be read: they are named beforehand.
    app = Appliance(env={**limits_off, **env}, client_port=reserved_port(), reg_port=reserved_port(),
                    web_port=reserved_port(), launcher=("sh", "-c", 'exec "$@" >stdout.log', "sh"))
    expected = f"[Gateway] Client Login Multiplexer listening on port {app.client_port}"
    output = os.path.join(app.workdir, "stdout.log")
    deadline = time.monotonic() + 30
    while True:
        if os.path.exists(output):
            with open(output, encoding="utf-8", errors="replace") as lines:
                if any(line.rstrip("\n") == expected for line in lines):
                    break
        if app.process.poll() is not None or time.monotonic() > deadline:
            app.stop()
            raise RuntimeError(f"the appliance did not start listening: {app.stderr_lines[-5:]!r}")
        time.sleep(0.02)
    app.wait_until_listening(app.reg_port)
    return app


def file_store_logins(login_port, groups):
    """Login latencies at one appliance on its file key store, LOGIN_SHARDS live, idle and taking the storm itself."""
    app = start_appliance({"QUORVEL_DIRECTORY_ENDPOINT": ""})
    try:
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
        return logins_idle_and_in_storm(app.client_port, [app.reg_port], frames,
                                        dict({"the appliance": [app.process.pid]}, **groups))
    finally:
        app.stop()


def frame(shard_id, secret, port):
    mac = hmac.new(secret.encode(), f"{shard_id}:{shard_id}".encode(), hashlib.sha256).hexdigest().upper()
    return f"REG|{shard_id}|{shard_id}|127.0.0.1|{port}|2593|10|5|0|1|{mac}\n".encode()


def stamped_frame(shard_id, secret, port):
    head = f"REG|{shard_id}|{shard_id}|127.0.0.1|{port}|2593|10|5|0|1|"
    stamp = f"{int(time.time())}.{secrets.token_hex(16)}"
    mac = hmac.new(secret.encode(), (head + stamp).encode(), hashlib.sha256).hexdigest()
    return (head + "v2." + stamp + "." + mac + "\n").encode()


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
    login_servers = None
    try:
        ids = [f"b{i:05}" for i in range(max(SHARD_COUNTS))]
        secrets_by_id = authorise(etcd, ids)
        login_servers = Servers(serve_logins, LOGIN_SERVERS)
        login_port = login_servers.port
        metrics_ports = [reserved_port() for _ in range(3)]
        for index in range(3):
            apps.append(start_appliance({
                "QUORVEL_ETCD_ENDPOINTS": etcd.endpoints, "QUORVEL_ETCD_PREFIX": PREFIX,
                "QUORVEL_DIRECTORY_ENDPOINT": "", "QUORVEL_METRICS_URLS": f"http://127.0.0.1:{metrics_ports[index]}"}))
        all_frames = [frame(shard_id, secrets_by_id[shard_id], login_port) for shard_id in ids]
        value = b64(json.dumps({"Origin": secrets.token_hex(16), "ShardId": ids[0], "ShardName": ids[0],
                                "PublicIp": "127.0.0.1", "LoginPort": login_port, "GamePort": 2593,
                                "LoadPercent": 10, "CurrentPlayers": 5, "TimeZone": 0, "Federated": True,
                                "Stamped": False, "LastHeartbeatTicks": 0}))

        floors = {}
        for shards in SHARD_COUNTS:
            done, failed, elapsed, busy = Load("heartbeat", [app.reg_port for app in apps], all_frames[:shards],
                                               SECONDS).finish()
            measured = done / elapsed
            puts = [put_fields(PREFIX + "floor/" + shard_id, value) for shard_id in ids[:shards]]
            floor_done, floor_failed, floor_elapsed, floor_busy = Load("put", etcd.client_ports, puts,
                                                                       SECONDS).finish()
            floor = floor_done / floor_elapsed
            watchers = Watchers(etcd.client_ports, PREFIX + "floor/")
            try:
                watched_done, _, watched_elapsed, _ = Load("put", etcd.client_ports, puts, SECONDS).finish()
            finally:
                watchers.close()
            watched = watched_done / watched_elapsed
            relays = Servers(serve_relay, RELAYS, etcd.client_ports, secrets_by_id)
            try:
                relayed_load = Load("heartbeat", [relays.port], all_frames[:shards], SECONDS)
                relay_cpu = [process_seconds(pid) for pid in relays.pids()]
                relayed_done, relayed_failed, relayed_elapsed, _ = relayed_load.finish()
                relay_cpu = [process_seconds(pid) - before for pid, before in zip(relays.pids(), relay_cpu)]
            finally:
                relays.close()
            relayed = relayed_done / relayed_elapsed
            print(f"Heartbeats, {shards} shards over three appliances, {CONCURRENCY} at once "
                  f"from {DRIVERS} processes, {SECONDS:.0f} s:")
            print(f"  appliances: {measured:8.0f} heartbeats/s ({done} OK, {failed} not; drivers {busy:.0%} busy)")
            print(f"  floor:      {floor:8.0f} leased puts/s straight to etcd ({floor_done} OK, {floor_failed} not; "
                  f"drivers {floor_busy:.0%} busy)")
            print(f"  ratio floor/appliances: {floor / measured if measured else float('inf'):.2f} (goal: at most 1.5)")
            print(f"  for context, the floor while three watchers follow its keys: {watched:8.0f} puts/s; "
                  f"ratio to the appliances {watched / measured if measured else float('inf'):.2f}")
            print(f"  for context, a minimal heartbeat relay ({RELAYS} processes; each frame on its own connection, "
                  f"its signature checked, one leased put, \"OK\"), driven the same way: {relayed:8.0f} heartbeats/s "
                  f"({relayed_failed} not; relays {max(relay_cpu) / relayed_elapsed:.0%} busy at most); ratio to the appliances {relayed / measured if measured else float('inf'):.2f}",
                  flush=True)
            if SMOKE and (done == 0 or floor_done == 0):
                return 1
            floors[shards] = floor

        shards = SHARD_COUNTS[0]
        stamped_shards = [(shard_id, secrets_by_id[shard_id], login_port) for shard_id in ids[:shards]]
        with concurrent.futures.ThreadPoolExecutor(CONCURRENCY) as pool:
            first = list(pool.map(lambda index: heartbeat(apps[index % 3].reg_port,
                                                          stamped_frame(*stamped_shards[index])),
                                  range(shards)))
        done, failed, elapsed, busy = Load("stamped", [app.reg_port for app in apps], stamped_shards,
                                           SECONDS).finish()
        measured = done / elapsed
        print(f"For context, stamped frames, {shards} shards (each sent one before: {sum(first)} OK):")
        print(f"  appliances: {measured:8.0f} heartbeats/s ({done} OK, {failed} not; drivers {busy:.0%} busy); "
              f"ratio to the floor above {floors[shards] / measured if measured else float('inf'):.2f}",
              flush=True)
        if SMOKE and done == 0:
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
        fetches = []
        for _ in range(METRICS_FETCHES):
            start = time.monotonic()
            page = listed(metrics_ports[1])
            fetches.append(time.monotonic() - start)
        offered = len(set(re.findall(r'shard="([^"]*)"', page)))
        p50, p99 = percentiles(delays)
        print(f"Heartbeat at one appliance until another lists the shard, {len(delays)} samples:")
        print(f"  p50 {p50:.1f} ms, p99 {p99:.1f} ms (goal: p99 under 200 ms; includes the heartbeat's own exchange)")
        print(f"  one fetch of the second's metrics page, {offered} shards on it: "
              f"{statistics.median(fetches) * 1000:.1f} ms (median of {METRICS_FETCHES}); a sample's resolution "
              "is that and the 2 ms between polls", flush=True)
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
            apps.append(start_appliance({"QUORVEL_ETCD_ENDPOINTS": etcd.endpoints,
                                         "QUORVEL_ETCD_PREFIX": login_prefix, "QUORVEL_DIRECTORY_ENDPOINT": ""}))
        login_frames = [frame(shard_id, login_secrets[shard_id], login_port) for shard_id in login_ids]
        for line in login_frames:
            heartbeat(apps[0].reg_port, line)
        time.sleep(0.5)
        bench_groups = {"login stand-ins": login_servers.pids(), "this process": [os.getpid()]}
        cluster_idle, cluster_capacity, cluster, cluster_storm = logins_idle_and_in_storm(
            apps[2].client_port, [apps[0].reg_port, apps[1].reg_port], login_frames,
            {"the third": [apps[2].process.pid], "the other two": [apps[0].process.pid, apps[1].process.pid],
             "etcd members": [process.pid for process in etcd.processes if process], **bench_groups})
        single_idle, single_capacity, single, single_storm = file_store_logins(login_port, bench_groups)
        cluster_p50, cluster_p99 = percentiles(cluster[0])
        single_p50, single_p99 = percentiles(single[0])

        def storm_rate(storm):
            """Heartbeats a second answered OK: paced, in the window beside the logins."""
            if len(storm) > 4:
                return storm[4]
            done, _, elapsed, _ = storm
            return done / elapsed if elapsed > 0 else 0.0

        def figures(samples, storm=None):
            p50, p99 = percentiles(samples[0])
            text = f"p50 {p50:.2f} ms, p99 {p99:.2f} ms ({samples[1]} without a list)"
            if storm:
                _, failed, _, busy, _, window = storm
                text += (f"; storm {storm_rate(storm):.0f} heartbeats/s OK over {window:.1f} s from the logins' "
                         f"start ({storm_rate(storm) / STORM_RATE:.0%} of the rate), {failed} not, "
                         f"drivers {busy:.0%} busy")
            wall, machine, seconds = samples[2]
            ours = sum(seconds.values()) + 0.0
            text += (f"\n      CPU over its {wall:.2f} s: machine {machine:.0%} of {os.cpu_count()} cores busy "
                     f"({machine * os.cpu_count():.1f} cores, {ours / wall:.1f} of them these, the rest other work "
                     "on the machine):\n        ")
            text += ", ".join(f"{name} {used:.2f} s ({used / wall:.0%} of a core)" for name, used in seconds.items())
            return text

        print(f"Login latency, {LOGIN_SHARDS} live shards, {LOGINS} logins one after another:")
        print(f"  unpaced, {CONCURRENCY} heartbeats at once from {DRIVERS} processes, {CAPACITY_SECONDS:.1f} s, "
              f"no logins: the other two sustain {storm_rate(cluster_capacity):.0f} heartbeats/s, "
              f"the single file-store appliance {storm_rate(single_capacity):.0f}")
        print(f"  under a storm paced at {STORM_RATE} heartbeats/s in all, at most {CONCURRENCY} in flight:")
        print(f"  cluster, at the third while the other two take the storm: {figures(cluster, cluster_storm)}")
        print(f"  floor, one file-store appliance taking the storm itself:  {figures(single, single_storm)}")
        print(f"  ratio cluster/floor p50: {cluster_p50 / single_p50:.2f}, p99: {cluster_p99 / single_p99:.2f} "
              "(goal: at most 1.1)")
        short = [name for name, storm in (("cluster", cluster_storm), ("floor", single_storm))
                 if storm_rate(storm) < 0.95 * STORM_RATE]
        for name in short:
            print(f"  WARNING: the {name}'s storm fell more than 5% short of {STORM_RATE} heartbeats/s; "
                  "the two were not under the same load and the ratio does not compare like with like")
        print(f"  for context, no storm: cluster {figures(cluster_idle)}")
        print(f"                         floor   {figures(single_idle)}", flush=True)
        if SMOKE and not (cluster[0] and single[0] and cluster_idle[0] and single_idle[0]
                          and cluster_storm[0] and single_storm[0] and cluster_capacity[0] and single_capacity[0]):
            return 1
        if short and not SMOKE:
            return 1
        return 0
    finally:
        for app in apps:
            app.stop()
        if login_servers:
            login_servers.close()
        etcd.close()


if __name__ == "__main__":
    sys.exit(main())
