"""The operator site against an outsider over real HTTP: request heads and
framing, cross-origin changes, redirects, connection caps, descriptors."""
import json
import os
import resource
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from appliance import Appliance
from webclient import Operator, request
from ports import reserved_port

SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "same-origin",
    "Content-Security-Policy": "default-src 'self'; frame-ancestors 'none'",
}


def started(app):
    app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
    return app


def exchange(port, data, wait=5.0, source="127.0.0.1"):
    """Sends bytes in one write; returns what came back until the server closed (or `wait` passed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait, source_address=(source, 0)) as s:
        s.sendall(data)
        received = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return received


def parse_head(answer):
    """(status, {lower-case name: value}) of the first answer in `answer`."""
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    fields = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(head[0].split(" ")[1]), fields


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def short_fields(total_bytes):
    line = b"a:b\r\n"
    return line * (total_bytes // len(line))


class RequestHeadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = started(Appliance())

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def assert_refused(self, data, status):
        answer = exchange(self.app.web_port, data)
        self.assertTrue(answer, "the server answered nothing")
        code, fields = parse_head(answer)
        self.assertEqual(code, status, answer[:200])
        self.assertEqual(fields.get("connection"), "close")
        for name, value in SECURITY_HEADERS.items():
            self.assertEqual(fields.get(name.lower()), value, name)
        # One answer only: nothing after the refusal was read as a request.
        self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer[:400])

    def test_heads_over_the_limit_in_bytes_or_fields_are_431_however_they_arrive(self):
        start = b"GET /login.html HTTP/1.1\r\nHost: x\r\n"
        cases = {
            "many short fields in one write": start + short_fields(244 * 1024) + b"\r\n",
            "many short fields, unfinished": start + short_fields(64 * 1024),
            "one long field": start + b"X-Fill: " + b"a" * 20000 + b"\r\n\r\n",
            "small but too many fields": start + b"X-a: b\r\n" * 150 + b"\r\n",
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.assert_refused(data, 431)
        # Just inside both limits.
        fitting = start + b"X-Fill: " + b"a" * 15000 + b"\r\n" + b"X-a: b\r\n" * 90 + b"\r\n"
        self.assertTrue(exchange(self.app.web_port, fitting, wait=2).startswith(b"HTTP/1.1 200 "))

    def test_framing_that_a_front_proxy_could_read_otherwise_is_refused(self):
        second = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        post = b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        cases = [
            ("unknown coding", post + b"Transfer-Encoding: xchunked\r\n\r\n" + second, 501),
            ("chunked, then another", post + b"Transfer-Encoding: chunked, gzip\r\n\r\n" + second, 400),
            ("another, then chunked", post + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
            ("chunked in a second field that is not last",
             post + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + second, 400),
            ("chunked over HTTP/1.0",
             b"POST /api/login HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("HTTP/1.1 without Host", b"GET /login.html HTTP/1.1\r\n\r\n", 400),
            ("HTTP/1.1 with two Host fields", b"GET /login.html HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400),
            ("a body too large", post + b"Content-Length: 99999999\r\n\r\n", 413),
            ("a malformed start line", b"GARBAGE\r\n\r\n", 400),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                self.assert_refused(data, status)
        self.assertFalse(any("/smuggled" in line for line in self.app.lines))
        served = [
            b"GET /login.html HTTP/1.0\r\n\r\n",
            b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
        ]
        for data in served:
            with self.subTest(data[:30]):
                code, _ = parse_head(exchange(self.app.web_port, data, wait=3))
                self.assertIn(code, (200, 401))

    def test_head_on_get_routes_and_path_only_redirects(self):
        port = self.app.web_port
        got = request(port, "GET", "/api/auth/status")
        head = request(port, "HEAD", "/api/auth/status")
        self.assertEqual((head.status, head.body), (200, b""))
        self.assertEqual(head.header("Content-Length"), str(len(got.body)))
        self.assertEqual(head.header("Content-Type"), got.header("Content-Type"))
        for path in ("/", "/dashboard", "/api/shards"):
            with self.subTest(path=path):
                answer = request(port, "GET", path, headers={"Host": "evil.example"})
                self.assertTrue(answer.header("Location").startswith("/"), answer.header("Location"))
                self.assertNotIn("evil", answer.header("Location"))


class HostTest(unittest.TestCase):
    """A page whose name is rebound to the appliance reads nothing from an operator's browser once the site
    is told its names."""

    def status_for(self, app, host_line, start=b"GET /login.html HTTP/1.1\r\n", body=b""):
        answer = exchange(app.web_port, start + host_line + b"Connection: close\r\n\r\n" + body, wait=60)
        self.assertTrue(answer, "the server answered nothing")
        return parse_head(answer), answer.split(b"\r\n\r\n", 1)[1]

    def test_a_foreign_host_is_answered_only_while_no_names_are_set(self):
        with started(Appliance()) as app:
            (status, _), _ = self.status_for(app, b"Host: evil.example:8080\r\n")
            self.assertEqual(status, 200, "without QUORVEL_WEB_HOSTS every name is answered, as before")

        with started(Appliance(env={"QUORVEL_WEB_HOSTS": "ops.example, 192.0.2.7"})) as app:
            port = str(app.web_port).encode()
            cases = [
                ("the listed name", b"Host: ops.example:" + port + b"\r\n", 200),
                ("the listed name in capitals with a trailing dot", b"Host: OPS.EXAMPLE.\r\n", 200),
                ("the listed address", b"Host: 192.0.2.7\r\n", 200),
                ("its own address", b"Host: 127.0.0.1:" + port + b"\r\n", 200),
                ("localhost", b"Host: localhost:" + port + b"\r\n", 200),
                ("a foreign name", b"Host: evil.example:" + port + b"\r\n", 421),
                ("a name under a listed one", b"Host: evil.ops.example\r\n", 421),
                ("another loopback address", b"Host: 127.0.0.2:" + port + b"\r\n", 421),
            ]
            for name, host_line, expected in cases:
                with self.subTest(name):
                    (status, fields), body = self.status_for(app, host_line)
                    self.assertEqual(status, expected, body[:200])
                    if expected == 421:
                        self.assertIn(b"Misdirected request", body)
                        for header, value in SECURITY_HEADERS.items():
                            self.assertEqual(fields.get(header.lower()), value, header)
            (status, _), _ = self.status_for(app, b"", start=b"GET /login.html HTTP/1.0\r\n")
            self.assertEqual(status, 200, "HTTP/1.0 without Host")
            # Changes are refused too.
            (status, _), _ = self.status_for(app, b"Host: evil.example\r\nContent-Length: 2\r\n",
                                             start=b"POST /api/login HTTP/1.1\r\n", body=b"{}")
            self.assertEqual(status, 421)


class MemoryTest(unittest.TestCase):
    def test_45_connections_holding_large_heads_keep_the_process_small(self):
        with started(Appliance()) as app:
            pid = app.process.pid
            # Warm the host up so that what it allocates once is counted before.
            request(app.web_port, "GET", "/login.html")
            before = resident_kib(pid)
            head = b"GET /login.html HTTP/1.1\r\nHost: x\r\n" + short_fields(244 * 1024) + b"\r\n"
            held = []
            try:
                for _ in range(45):
                    s = socket.create_connection(("127.0.0.1", app.web_port), timeout=10)
                    held.append(s)
                    try:
                        s.sendall(head)
                        s.recv(65536)
                    except OSError:
                        pass  # refused and closed before all of it was read
                time.sleep(0.5)
                after = resident_kib(pid)
            finally:
                for s in held:
                    s.close()
            grown_mib = (after - before) / 1024
            print(f"resident before {before / 1024:.1f} MiB, after 45 large heads {after / 1024:.1f} MiB "
                  f"(+{grown_mib:.1f} MiB)")
            self.assertLess(grown_mib, 20, f"{before} KiB -> {after} KiB")


class CrossOriginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = started(Appliance())
        cls.op = Operator(cls.app)
        assert cls.op.setup("root", "root-password").status == 200
        cls.root = cls.op.session("root", "root-password")
        cls.port = cls.app.web_port

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def create(self, username, headers):
        body = json.dumps({"username": username, "password": "a password 1"})
        return request(self.port, "POST", "/api/users", body=body, cookie=self.root,
                       headers={"Content-Type": "application/json", **headers})

    def usernames(self):
        return {u["username"] for u in self.op.users(self.root)}

    def test_changes_from_another_origin_are_403_and_change_nothing(self):
        own = f"http://127.0.0.1:{self.port}"
        refused = [
            ("another port of the host", {"Origin": f"http://127.0.0.1:{reserved_port()}"}),
            ("another host name", {"Origin": f"http://localhost:{self.port}"}),
            ("another scheme", {"Origin": f"https://127.0.0.1:{self.port}"}),
            ("an opaque origin", {"Origin": "null"}),
            ("same site by fetch metadata", {"Sec-Fetch-Site": "same-site", "Origin": own}),
            ("cross site by fetch metadata", {"Sec-Fetch-Site": "cross-site"}),
        ]
        for index, (name, headers) in enumerate(refused):
            with self.subTest(name):
                answer = self.create(f"refused{index}", headers)
                self.assertEqual(answer.status, 403)
                self.assertIn("Cross-origin request refused", json.loads(answer.body))
                for header, value in SECURITY_HEADERS.items():
                    self.assertEqual(answer.header(header), value)
        self.assertFalse(any(name.startswith("refused") for name in self.usernames()))
        for verb, path in (("DELETE", "/api/shards/x"), ("POST", "/api/login")):
            with self.subTest(path=path):
                answer = request(self.port, verb, path, body=b"{}", headers={"Sec-Fetch-Site": "cross-site"})
                self.assertEqual(answer.status, 403)

    def test_same_origin_and_non_browser_requests_go_on(self):
        own = f"http://127.0.0.1:{self.port}"
        allowed = [
            ("same origin", {"Origin": own}),
            ("same origin, host in capitals", {"Origin": own.upper().replace("HTTP", "http")}),
            ("fetch metadata same-origin", {"Sec-Fetch-Site": "same-origin", "Origin": "http://other.example"}),
            ("typed by the user", {"Sec-Fetch-Site": "none"}),
            ("no browser headers", {}),
        ]
        for index, (name, headers) in enumerate(allowed):
            with self.subTest(name):
                self.assertEqual(self.create(f"allowed{index}", headers).status, 200)
        self.assertTrue({f"allowed{i}" for i in range(len(allowed))} <= self.usernames())
        # Reading is never refused, nor the sign-out link.
        self.assertEqual(request(self.port, "GET", "/api/me", cookie=self.root,
                                 headers={"Sec-Fetch-Site": "cross-site"}).status, 200)
        logout = request(self.port, "GET", "/logout", headers={"Sec-Fetch-Site": "cross-site"})
        self.assertEqual((logout.status, logout.header("Location")), (302, "/login.html"))


class ConnectionCapTest(unittest.TestCase):
    def test_one_address_cannot_hold_every_connection(self):
        with started(Appliance(env={"QUORVEL_WEB_MAX_CONNECTIONS": "40"})) as app:
            held = [socket.create_connection(("127.0.0.1", app.web_port), source_address=("127.0.0.1", 0))
                    for _ in range(40)]
            try:
                app.wait_for_line("[WebUX] Connection limit of 32 per client address reached by 127.0.0.1; "
                                  "its new connections are closed until others end.")
                other = exchange(app.web_port, b"GET /login.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                 source="127.0.0.2")
                self.assertTrue(other.startswith(b"HTTP/1.1 200 "), other[:100])
                again = exchange(app.web_port, b"GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n", wait=2)
                self.assertEqual(again, b"")
            finally:
                for s in held:
                    s.close()
            time.sleep(0.3)
            self.assertEqual(request(app.web_port, "GET", "/login.html").status, 200)

    def test_the_head_timeout_counts_from_the_connect(self):
        with started(Appliance(env={"QUORVEL_WEB_HEAD_TIMEOUT_MS": "1000"})) as app:
            with socket.create_connection(("127.0.0.1", app.web_port), timeout=10) as s:
                connected = time.monotonic()
                time.sleep(0.8)
                s.sendall(b"G")
                try:
                    self.assertEqual(s.recv(1), b"")
                except ConnectionResetError:
                    pass
                self.assertLess(time.monotonic() - connected, 1.5)


class DescriptorTest(unittest.TestCase):
    # The appliance starts with the usual soft limit below a higher hard one.
    LOW_SOFT_LIMIT = ("prlimit", "--nofile=1024:4096", "--")

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 1300:
            self.skipTest("this test process cannot hold 1,100 connections")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_registration_connections_cannot_starve_the_web_port(self):
        # One address, its own cap off: the port's cap is what this is about.
        with Appliance(launcher=self.LOW_SOFT_LIMIT, env={"QUORVEL_REG_CONNECTIONS_PER_ADDRESS": "0"}) as app:
            started(app)
            app.wait_until_listening(app.reg_port)
            held = []
            try:
                # Each may stay silent for the registration port's 3 s.
                for _ in range(1100):
                    held.append(socket.create_connection(("127.0.0.1", app.reg_port)))
                # An address without an accepted heartbeat takes at most three quarters of the 256.
                app.wait_for_line("[Control] Registration connections from addresses without a recent heartbeat "
                                  "fill their share of 192; the rest is kept for known shards (reported once a "
                                  "minute).", timeout=3)
                self.assertEqual(request(app.web_port, "GET", "/login.html", timeout=2).status, 200)
                self.assertFalse(any("Too many open files" in l for l in app.lines + app.stderr_lines))
            finally:
                for s in held:
                    s.close()

    def test_web_connections_cannot_starve_the_game_and_registration_ports(self):
        env = {"QUORVEL_WEB_MAX_CONNECTIONS_PER_ADDRESS": "100000"}
        with Appliance(env=env, launcher=self.LOW_SOFT_LIMIT) as app:
            started(app)
            app.wait_for_line("[System] Open-file limit 4096 (raised from 1024); connection caps: 1024 game client "
                              "sessions, 2048 shard connections, 256 registration connections, 512 web connections, "
                              "100000 web connections per client address.")
            held = []
            try:
                for _ in range(1100):
                    held.append(socket.create_connection(("127.0.0.1", app.web_port)))
                app.wait_for_line(lambda l: "Connection limit of 512 reached" in l)
                # The game client port and the registration port still take connections and answer.
                with socket.create_connection(("127.0.0.1", app.reg_port), timeout=5) as reg:
                    reg.sendall(b"REG|x\n")
                    reg.shutdown(socket.SHUT_WR)
                    reply = b""
                    while chunk := reg.recv(4096):
                        reply += chunk
                    self.assertIn(b"ERR|", reply)
                with socket.create_connection(("127.0.0.1", app.client_port), timeout=5) as client:
                    login = b"\x80" + b"player".ljust(30, b"\0") + b"secret".ljust(30, b"\0") + b"\x00"
                    client.sendall(b"\x01\x02\x03\x04" + login)
                    self.assertEqual(client.recv(2), b"\x82\x05", "no live shard: denied with reason five")
                self.assertFalse(any("Too many open files" in l for l in app.lines + app.stderr_lines))
            finally:
                for s in held:
                    s.close()


class StrictTransportSecurityTest(unittest.TestCase):
    def test_https_answers_carry_it_unless_turned_off(self):
        import http.client
        with tempfile.TemporaryDirectory() as keys:
            cert, key = os.path.join(keys, "cert.pem"), os.path.join(keys, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
            for setting, expected in ((None, "max-age=31536000"), ("off", None)):
                with self.subTest(setting=setting):
                    port, plain = reserved_port(), reserved_port()
                    env = {"ASPNETCORE_URLS": f"https://127.0.0.1:{port};http://127.0.0.1:{plain}",
                           "QUORVEL_WEB_CERTIFICATE": cert, "QUORVEL_WEB_CERTIFICATE_KEY": key,
                           "QUORVEL_WEB_STRICT_TRANSPORT_SECURITY": setting}
                    with Appliance(env=env) as app:
                        app.wait_for_line(f"[WebUX] Listening on http://127.0.0.1:{plain}")
                        context = ssl.create_default_context(cafile=cert)
                        context.check_hostname = False
                        for path in ("/login.html", "/no/such/page"):
                            connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
                            connection.request("GET", path)
                            response = connection.getresponse()
                            response.read()
                            self.assertEqual(response.headers.get("Strict-Transport-Security"), expected, path)
                            connection.close()
                        self.assertIsNone(request(plain, "GET", "/login.html").header("Strict-Transport-Security"))


if __name__ == "__main__":
    unittest.main()
