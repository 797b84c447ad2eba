"""What the appliance shows about itself, on the real binary: /metrics after a
known sequence of heartbeats and logins, read by a parser of the text format
written here (and by promtool when it is installed), /healthz, and for
signed-in operators /api/status and /api/shards/{id}/activity."""
import datetime
import json
import re
import select
import shutil
import socket
import subprocess
import unittest
import urllib.error
import urllib.request

from appliance import Appliance
from test_gateway import BOM, GatewayFixture, recv_exactly, sign, wait_closed
from webclient import Operator, request
from ports import reserved_port

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(,|$)')


def unescape(value):
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\":
            nxt = value[i + 1]
            out.append({"\\": "\\", '"': '"', "n": "\n"}[nxt])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_exposition(text):
    """{(name, frozenset(labels)): value} and {family: type}; fails on any
    line that is not a comment, a sample or empty, on a sample before its
    family's TYPE line, and on a family announced twice."""
    samples, types = {}, {}
    for line in text.split("\n"):
        if not line:
            continue
        if line.startswith("# TYPE "):
            _, _, family, kind = line.split(" ", 3)
            assert family not in types, f"family {family} twice"
            assert kind in ("counter", "gauge", "histogram", "summary", "untyped"), line
            types[family] = kind
            continue
        if line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, f"not a sample: {line!r}"
        name, labels_text, value = match.groups()
        family = re.sub(r"_(bucket|sum|count)$", "", name) if name not in types else name
        assert family in types, f"{name} before its TYPE line"
        labels = {}
        if labels_text:
            position = 0
            while position < len(labels_text):
                label = LABEL.match(labels_text, position)
                assert label, f"bad labels in {line!r}"
                labels[label.group(1)] = unescape(label.group(2))
                position = label.end()
        key = (name, frozenset(labels.items()))
        assert key not in samples, f"sample twice: {line!r}"
        samples[key] = float(value)
    return samples, types


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.status, answer.headers.get("Content-Type"), answer.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read().decode("utf-8")


class MetricsFixture(GatewayFixture):
    def start_with_metrics(self, wait_for_gateway=True, **kwargs):
        self.metrics_port = reserved_port()
        env = kwargs.pop("env", {})
        env["QUORVEL_METRICS_URLS"] = f"http://127.0.0.1:{self.metrics_port}"
        # A known web cap: its default is a share of whatever open-file limit the machine gives.
        env.setdefault("QUORVEL_WEB_MAX_CONNECTIONS", "1024")
        if wait_for_gateway:
            app = self.start(env=env, **kwargs)
        else:
            app = Appliance(workdir=self.dir.name, env=env, **kwargs)
            self.addCleanup(app.__exit__, None, None, None)
            app.wait_for_line(lambda line: line.startswith("[Control] Registration Listener active"))
        app.wait_for_line(f"[Metrics] Listening on http://127.0.0.1:{self.metrics_port}")
        app.wait_for_line(lambda line: line.startswith("[WebUX] Listening on"))
        return app

    def url(self, path):
        return f"http://127.0.0.1:{self.metrics_port}{path}"

    def heartbeat(self, app, shard_id, name, signature, login_port, players, load):
        frame = f"REG|{shard_id}|{name}|127.0.0.1|{login_port}|2593|{load}|{players}|0|1|{signature}\n"
        with socket.create_connection(("127.0.0.1", app.reg_port), timeout=5) as s:
            s.sendall(frame.encode("utf-8"))
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                reply += chunk
        return reply.removeprefix(BOM).strip().decode("utf-8")


class MetricsTest(MetricsFixture):
    def test_counts_after_a_known_sequence_of_heartbeats_and_logins(self):
        secrets = {shard_id: self.authorise(shard_id, name)
                   for shard_id, name in (("acc", "Acceptor"), ("den", "Denier"), ("gone", "Gone"))}
        app = self.start_with_metrics()
        acceptor, denier, gone_port = self.fake("accept"), self.fake("deny"), reserved_port()
        for shard_id, name, port, players in (("acc", "Acceptor", acceptor.port, 7), ("den", "Denier", denier.port, 11),
                                              ("gone", "Gone", gone_port, 13)):
            self.assertEqual(self.heartbeat(app, shard_id, name, sign(secrets[shard_id], shard_id, name), port,
                                            players, 20), "OK")

        # One login handed over to the acceptor, while the denier refuses and nobody answers for Gone.
        client, _ = self.login(app)
        listing = recv_exactly(client, 46)
        self.assertEqual(listing[0], 0xA8)
        client.sendall(b"\xA0\x00\x00")
        self.assertEqual(len(recv_exactly(client, 11)), 11)
        self.assertTrue(wait_closed(client))

        # Heartbeats with a wrong secret, and from an unknown id with awkward characters, are refused; the
        # unknown id only counts with the others the key store does not hold.
        self.assertTrue(self.heartbeat(app, "acc", "Acceptor", "0" * 64, acceptor.port, 7, 20).startswith("ERR|"))
        odd_id = 'we"ird\\id'
        self.assertTrue(self.heartbeat(app, odd_id, "Odd", "1" * 64, 1, 0, 0).startswith("ERR|"))

        # The second login finds only shards that refuse or fail.
        acceptor.behaviour = "deny"
        client, _ = self.login(app)
        self.assertEqual(recv_exactly(client, 2), b"\x82\x03")
        self.assertTrue(wait_closed(client))

        status, content_type, text = get(self.url("/metrics"))
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        samples, types = parse_exposition(text)
        expected = [
            (("quorvel_logins_started_total",), 2), (("quorvel_logins_completed_total",), 1),
            (("quorvel_logins_all_refused_total",), 1), (("quorvel_login_duration_seconds_count",), 2),
            (("quorvel_shard_queries_total", ("shard", "acc"), ("outcome", "accepted")), 1),
            (("quorvel_shard_queries_total", ("shard", "acc"), ("outcome", "refused")), 1),
            (("quorvel_shard_queries_total", ("shard", "acc"), ("outcome", "failed")), 0),
            (("quorvel_shard_queries_total", ("shard", "den"), ("outcome", "refused")), 2),
            (("quorvel_shard_queries_total", ("shard", "den"), ("outcome", "failed")), 0),
            (("quorvel_shard_queries_total", ("shard", "gone"), ("outcome", "failed")), 2),
            (("quorvel_shard_logins_paced_total", ("shard", "acc")), 0),
            (("quorvel_heartbeats_total", ("outcome", "accepted")), 3),
            (("quorvel_heartbeats_total", ("outcome", "refused")), 2),
            (("quorvel_shard_heartbeats_total", ("shard", "acc"), ("outcome", "accepted")), 1),
            (("quorvel_shard_heartbeats_total", ("shard", "acc"), ("outcome", "refused")), 1),
            (("quorvel_shard_heartbeats_total", ("shard", odd_id), ("outcome", "refused")), None),
            (("quorvel_unknown_id_heartbeats_refused_total",), 1),
            (("quorvel_shards_active",), 3), (("quorvel_shards_authorised",), 3),
            (("quorvel_players_online",), 31),
            (("quorvel_shard_players", ("shard", "den")), 11), (("quorvel_shard_load_percent", ("shard", "gone")), 20),
            (("quorvel_connection_limit", ("kind", "web")), 1024),
            (("quorvel_connections", ("kind", "client_sessions")), 0),
        ]
        for (name, *labels), wanted in expected:
            with self.subTest(name=name, labels=labels):
                self.assertEqual(value(samples, name, **dict(labels)), wanted)
        for listener in ("Registration listener", "Client login listener", "Web host", "Metrics listener"):
            self.assertEqual(value(samples, "quorvel_listener_up", listener=listener), 1, listener)
        self.assertEqual(types["quorvel_login_duration_seconds"], "histogram")
        self.assertEqual(types["quorvel_logins_started_total"], "counter")
        self.assertEqual(types["quorvel_players_online"], "gauge")
        buckets = sorted((float(dict(labels)["le"]), count) for (name, labels), count in samples.items()
                         if name == "quorvel_login_duration_seconds_bucket")
        self.assertEqual(buckets[-1], (float("inf"), 2))
        self.assertEqual([count for _, count in buckets], sorted(count for _, count in buckets))

        if shutil.which("promtool"):
            checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode("utf-8"),
                                     capture_output=True, timeout=30)
            # Non-zero for a parse error and for lint findings (a counter without _total, no HELP).
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        status, _, body = get(self.url("/healthz"))
        self.assertEqual((status, json.loads(body)), (200, {"status": "ok"}))
        self.assertEqual(get(self.url("/nothing"))[0], 404)


class OperatorViewTest(MetricsFixture):
    def signed_in(self, app):
        operator = Operator(app)
        self.assertEqual(operator.setup().status, 200)
        return operator.session("root", "root-password")

    def get_json(self, app, path, cookie):
        answer = request(app.web_port, "GET", path, cookie=cookie)
        return answer.status, json.loads(answer.body) if answer.body else None

    def test_shard_activity_shows_a_wrong_secret_and_the_last_queries(self):
        secrets = {shard_id: self.authorise(shard_id, name) for shard_id, name in (("den", "Denier"), ("idle", "Idle"))}
        app = self.start_with_metrics()
        cookie = self.signed_in(app)
        denier = self.fake("deny")

        status, never = self.get_json(app, "/api/shards/idle/activity", cookie)
        self.assertEqual(status, 200)
        self.assertPerMinute(never.pop("perMinute"), {"queriesAccepted": 0, "queriesRefused": 0, "queriesFailed": 0,
                                                      "heartbeatsAccepted": 0, "heartbeatsRefused": 0,
                                                      "loginsPaced": 0})
        self.assertEqual(never, {"shardId": "idle", "lastHeartbeat": None, "lastRefusedHeartbeat": None,
                                 "lastQuery": None, "queries": {"accepted": 0, "refused": 0, "failed": 0},
                                 "loginsPaced": 0, "heartbeats": {"accepted": 0, "refused": 0}})
        self.assertEqual(self.get_json(app, "/api/shards/nobody/activity", cookie)[0], 404)
        self.assertEqual(request(app.web_port, "GET", "/api/shards/den/activity").status, 401)

        self.assertEqual(self.heartbeat(app, "den", "Denier", sign(secrets["den"], "den", "Denier"), denier.port,
                                        9, 35), "OK")
        client, _ = self.login(app)
        self.assertEqual(recv_exactly(client, 2), b"\x82\x03")
        wrong = self.heartbeat(app, "den", "Denier", sign("F" * 64, "den", "Denier"), denier.port, 9, 35)
        reason = wrong.removeprefix("ERR|")
        app.wait_for_line(f"[Registry] Rejected 'Denier': {reason}")

        status, activity = self.get_json(app, "/api/shards/den/activity", cookie)
        self.assertEqual(status, 200)
        refused = activity["lastRefusedHeartbeat"]
        self.assertEqual(refused["reason"], reason)
        self.assertIn("Invalid HMAC signature", reason)
        self.assertRegex(refused["sender"], r"^127\.0\.0\.1:\d+$")
        self.assertRegex(refused["timeUtc"], r"^\d{4}-\d\d-\d\dT")
        self.assertEqual(activity["lastQuery"]["outcome"], "refused")
        self.assertEqual(activity["lastQuery"]["detail"], "0x82 reason 3")
        self.assertGreaterEqual(activity["lastQuery"]["durationMs"], 0)
        self.assertEqual((activity["lastHeartbeat"]["currentPlayers"], activity["lastHeartbeat"]["loadPercent"]),
                         (9, 35))
        self.assertGreaterEqual(activity["lastHeartbeat"]["ageSeconds"], 0)
        self.assertEqual(activity["queries"], {"accepted": 0, "refused": 1, "failed": 0})
        self.assertEqual(activity["heartbeats"], {"accepted": 1, "refused": 1})
        self.assertPerMinute(activity["perMinute"], {"queriesAccepted": 0, "queriesRefused": 1, "queriesFailed": 0,
                                                     "heartbeatsAccepted": 1, "heartbeatsRefused": 1,
                                                     "loginsPaced": 0})
        self.assertEqual(activity["loginsPaced"], 0)

        # The whole appliance's minutes, and every id's last events in one answer for the dashboard.
        self.assertEqual(request(app.web_port, "GET", "/api/activity").status, 401)
        status, overall = self.get_json(app, "/api/activity", cookie)
        self.assertEqual(status, 200)
        self.assertPerMinute(overall["logins"], {"started": 1, "completed": 0, "allRefused": 1})
        self.assertPerMinute(overall["heartbeats"], {"accepted": 1, "refused": 1})
        by_id = {entry["shardId"]: entry for entry in overall["shards"]}
        self.assertEqual(set(by_id), {"den"}, "the idle shard sent nothing")
        self.assertEqual(by_id["den"]["lastRefusedHeartbeat"], refused)
        self.assertEqual(by_id["den"]["lastQuery"], activity["lastQuery"])

    def assertPerMinute(self, per_minute, totals):
        """A day of minutes ending with the current one, each series adding up
        to its total: the appliance started within the day."""
        self.assertEqual(per_minute["minutes"], 1440)
        first = datetime.datetime.fromisoformat(per_minute["firstMinuteUtc"].replace("Z", "+00:00"))
        self.assertEqual((first.second, first.microsecond), (0, 0))
        last = first + datetime.timedelta(minutes=1439)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLessEqual(abs((now - last).total_seconds()), 120)
        self.assertEqual(set(per_minute["counts"]), set(totals))
        for name, total in totals.items():
            with self.subTest(series=name):
                counts = per_minute["counts"][name]
                self.assertEqual(len(counts), 1440)
                self.assertEqual(sum(counts), total)
                # Everything happened in the last two minutes.
                self.assertEqual(sum(counts[-2:]), total)

    def test_status_names_each_listener_the_caps_and_the_counts(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        secret = self.authorise("den", "Denier")
        self.authorise("idle", "Idle")
        app = self.start_with_metrics(client_port=taken.getsockname()[1], wait_for_gateway=False)
        cookie = self.signed_in(app)
        denier = self.fake("deny")
        self.assertEqual(self.heartbeat(app, "den", "Denier", sign(secret, "den", "Denier"), denier.port, 9, 35), "OK")

        self.assertEqual(request(app.web_port, "GET", "/api/status").status, 401)
        status, answer = self.get_json(app, "/api/status", cookie)
        self.assertEqual(status, 200)
        listeners = {entry["name"]: entry for entry in answer["listeners"]}
        self.assertEqual(listeners["Client login listener"]["state"], "failed")
        self.assertIn(str(app.client_port), listeners["Client login listener"]["error"])
        self.assertIsNone(listeners["Client login listener"]["address"])
        self.assertEqual(listeners["Registration listener"],
                         {"name": "Registration listener", "state": "listening",
                          "address": f"0.0.0.0:{app.reg_port}", "error": None})
        self.assertEqual(listeners["Web host"]["address"], f"127.0.0.1:{app.web_port}")
        self.assertEqual(listeners["Metrics listener"]["address"], f"127.0.0.1:{self.metrics_port}")
        kinds = {entry["kind"]: entry for entry in answer["connections"]}
        self.assertEqual(set(kinds), {"client_sessions", "shard_connections", "web"})
        self.assertEqual(kinds["web"]["limit"], 1024)
        self.assertGreaterEqual(kinds["web"]["current"], 1)
        self.assertEqual((answer["activeShards"], answer["authorisedShards"], answer["playersOnline"]), (1, 2, 9))
        self.assertEqual(answer["heartbeats"], {"accepted": 1, "refused": 0})
        self.assertRegex(answer["version"], r"^\d+\.\d+\.\d+$")
        self.assertGreaterEqual(answer["uptimeSeconds"], 0)
        self.assertIn("not configured", answer["directory"]["result"])


class HealthTest(MetricsFixture):
    def test_a_listener_that_could_not_bind_makes_healthz_503_naming_it(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        self.start_with_metrics(client_port=port, wait_for_gateway=False)

        status, content_type, body = get(self.url("/healthz"))
        self.assertEqual(status, 503)
        self.assertTrue(content_type.startswith("application/json"))
        answer = json.loads(body)
        self.assertEqual(answer["status"], "unhealthy")
        self.assertEqual([entry["component"] for entry in answer["failing"]], ["Client login listener"])
        self.assertEqual(answer["failing"][0]["state"], "failed")
        self.assertIn(str(port), answer["failing"][0]["error"])

        samples, _ = parse_exposition(get(self.url("/metrics"))[2])
        self.assertEqual(value(samples, "quorvel_listener_up", listener="Client login listener"), 0)
        self.assertEqual(value(samples, "quorvel_listener_up", listener="Registration listener"), 1)


def ask(port, head, source="127.0.0.1", wait=60.0):
    """Sends a request head from `source`; (status, body) of the answer, or (None, b"") when the
    listener closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait, source_address=(source, 0)) as s:
        s.sendall(head)
        received = b""
        try:
            while chunk := s.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
    if not received:
        return None, b""
    status_line, _, rest = received.partition(b"\r\n")
    return int(status_line.split(b" ")[1]), rest.split(b"\r\n\r\n", 1)[1]


def healthz(port, source="127.0.0.1"):
    return ask(port, f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode(), source)


def closed_by_peer(s, wait):
    """Whether the appliance closed `s` within `wait` seconds."""
    s.settimeout(wait)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def closed_now(sockets):
    """The indexes of `sockets` the appliance has closed: it sends nothing on a connection without a request."""
    readable = select.select(sockets, [], [], 0)[0]
    return {index for index, s in enumerate(sockets) if s in readable}


class MetricsListenerLoadTest(unittest.TestCase):
    """Connections held open without a request, as a local attacker would, while a health check asks."""

    def started(self, env=None):
        app = Appliance(env={"QUORVEL_METRICS_URLS": "http://127.0.0.1:0", **(env or {})})
        self.addCleanup(app.__exit__, None, None, None)
        # /healthz is 200 once every listener listens.
        for port in (app.client_port, app.reg_port, app.web_port):
            self.assertGreater(port, 0)
        return app

    def hold(self, port, sources):
        held = [socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
                for source in sources]
        for s in held:
            self.addCleanup(s.close)
        return held

    def test_idle_connections_of_one_address_leave_healthz_answering(self):
        app = self.started()
        held = self.hold(app.metrics_port, ["127.0.0.1"] * 64)
        status, body = healthz(app.metrics_port)
        self.assertEqual((status, json.loads(body or b"null")), (200, {"status": "ok"}))
        # The address holds 16 places: each newcomer over them, the health check too, took the place of the
        # address's oldest connection without a request.
        for index in range(49):
            self.assertTrue(closed_by_peer(held[index], 60), index)
        self.assertEqual(closed_now(held[49:]), set())

    def test_idle_connections_of_64_addresses_give_their_places_to_health_checks(self):
        app = self.started()
        held = self.hold(app.metrics_port, [f"127.0.0.{n}" for n in range(2, 66)])
        for evicted in range(3):
            with self.subTest(check=evicted):
                status, body = healthz(app.metrics_port)
                self.assertEqual((status, json.loads(body or b"null")), (200, {"status": "ok"}))
                self.assertTrue(closed_by_peer(held[evicted], 60), "the oldest idle connection gave its place")
                # Full again for the next check.
                held += self.hold(app.metrics_port, [f"127.0.0.{66 + evicted}"])
        self.assertEqual(closed_now(held), {0, 1, 2})

    def test_only_the_hosts_it_is_reached_by_are_answered(self):
        app = self.started(env={"QUORVEL_METRICS_HOSTS": "metrics.example"})
        port = app.metrics_port
        cases = [
            ("its own address", f"Host: 127.0.0.1:{port}\r\n", 200),
            ("localhost", "Host: localhost\r\n", 200),
            ("localhost with the port, in capitals", f"Host: LOCALHOST:{port}\r\n", 200),
            ("the listed name", f"Host: metrics.example:{port}\r\n", 200),
            ("a foreign name", "Host: evil.example:9100\r\n", 421),
            ("a name ending in localhost", f"Host: localhost.evil.example:{port}\r\n", 421),
            ("another loopback address", f"Host: 127.0.0.2:{port}\r\n", 421),
            ("an empty Host", "Host: \r\n", 421),
        ]
        for name, host, expected in cases:
            for path in ("/healthz", "/metrics"):
                with self.subTest(name, path=path):
                    status, body = ask(port, f"GET {path} HTTP/1.1\r\n{host}\r\n".encode())
                    self.assertEqual(status, expected, body[:200])
                    if expected == 421:
                        self.assertIn(b"Misdirected request", body)
        status, _ = ask(port, b"GET /healthz HTTP/1.0\r\n\r\n")
        self.assertEqual(status, 200, "an HTTP/1.0 scraper sends no Host")


if __name__ == "__main__":
    unittest.main()
