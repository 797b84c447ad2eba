"""The web host over real HTTP: listen addresses, pages, refusals, limits."""
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from appliance import REPO, Appliance
from webclient import port_is_free, request, wait_until_answering
from ports import reserved_port

SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "same-origin",
    "Content-Security-Policy": "default-src 'self'; frame-ancestors 'none'",
}


def listening_lines(app):
    return [l for l in app.lines if l.startswith("[WebUX] Listening on ")]


class ListenAddressTest(unittest.TestCase):
    def test_one_address_answers_there_only(self):
        with Appliance() as app:
            app.wait_for_line(f"[WebUX] Listening on http://127.0.0.1:{app.web_port}")
            self.assertEqual(request(app.web_port, "GET", "/login.html").status, 200)
            self.assertIn("[WebUX] Starting on http://0.0.0.0:5000", app.lines)
            other = socket.gethostbyname(socket.gethostname())
            if other != "127.0.0.1" and not other.startswith("127."):
                with self.assertRaises(OSError):
                    socket.create_connection((other, app.web_port), timeout=1).close()

    def test_several_addresses_separated_by_semicolons(self):
        first, second = reserved_port(), reserved_port()
        urls = f"http://127.0.0.1:{first}; http://localhost:{second}/"
        with Appliance(env={"ASPNETCORE_URLS": urls}) as app:
            app.wait_for_line(f"[WebUX] Listening on http://127.0.0.1:{second}")
            self.assertIn(f"[WebUX] Listening on http://127.0.0.1:{first}", app.lines)
            for port in (first, second):
                self.assertEqual(request(port, "GET", "/setup.html").status, 200)

    def test_absent_variable_listens_on_8080_of_every_interface(self):
        if not port_is_free(8080):
            self.skipTest("port 8080 is taken on this machine")
        with Appliance(env={"ASPNETCORE_URLS": None}) as app:
            line = app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on") or "Web host failed" in l)
            if line != "[WebUX] Listening on http://0.0.0.0:8080":
                self.skipTest("port 8080 was taken meanwhile")
            self.assertEqual(request(8080, "GET", "/login.html").status, 200)

    def test_empty_variable_falls_back_to_loopback_port_5000(self):
        if not port_is_free(5000, "127.0.0.1"):
            self.skipTest("port 5000 is taken on this machine")
        with Appliance(env={"ASPNETCORE_URLS": ""}) as app:
            app.wait_for_line("No listening endpoints were configured. Binding to http://localhost:5000 by default.")
            app.wait_for_line("[WebUX] Listening on http://127.0.0.1:5000")
            self.assertEqual(request(5000, "GET", "/login.html").status, 200)

    def test_unusable_addresses_stop_start_up_with_one_line(self):
        cases = {
            "not a url": "not an absolute URL",
            "ftp://127.0.0.1:21": "only http and https",
            "http://127.0.0.1:99999": "port",
            f"https://127.0.0.1:{reserved_port()}": "QUORVEL_WEB_CERTIFICATE",
        }
        for urls, expected in cases.items():
            with self.subTest(urls=urls), Appliance(env={"ASPNETCORE_URLS": urls}) as app:
                self.assertNotEqual(app.wait(), 0)
                self.assertEqual(len(app.stderr_lines), 1, app.stderr_lines)
                self.assertIn(expected, app.stderr_lines[0])

    def test_a_taken_web_port_fails_the_web_host_alone(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            with Appliance(web_port=port) as app:
                app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening on port"))
                app.wait_until_listening(app.reg_port)
                app.interrupt()
                self.assertNotEqual(app.wait(), 0)
                self.assertEqual(len(app.stderr_lines), 2, "told at once and at the end")
                self.assertTrue(app.stderr_lines[0].startswith("[System] Web host failed"), app.stderr_lines)
                self.assertTrue(app.stderr_lines[0].endswith("; the appliance keeps running without it."))
                self.assertIn(str(port), app.stderr_lines[0])
                self.assertTrue(app.stderr_lines[1].startswith("Web host failed"), app.stderr_lines)


class HttpsTest(unittest.TestCase):
    def test_https_address_served_with_the_configured_certificate(self):
        import ssl
        import http.client
        with tempfile.TemporaryDirectory() as keys:
            cert, key = os.path.join(keys, "cert.pem"), os.path.join(keys, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
            port = reserved_port()
            env = {"ASPNETCORE_URLS": f"https://127.0.0.1:{port}", "QUORVEL_WEB_CERTIFICATE": cert,
                   "QUORVEL_WEB_CERTIFICATE_KEY": key}
            with Appliance(env=env) as app:
                app.wait_for_line(f"[WebUX] Listening on https://127.0.0.1:{port}")
                context = ssl.create_default_context(cafile=cert)
                context.check_hostname = False
                connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
                connection.request("GET", "/login.html")
                response = connection.getresponse()
                self.assertEqual(response.status, 200)
                self.assertIn(b"<html", response.read())
                connection.close()


class PagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outside = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.outside.name, "secret.html"), "w") as f:
            f.write("outside")
        cls.app = Appliance()
        pages = os.path.join(cls.app.workdir, "Web", "Pages")
        with open(os.path.join(pages, ".hidden.html"), "w") as f:
            f.write("hidden")
        os.makedirs(os.path.join(pages, ".git"))
        with open(os.path.join(pages, ".git", "config.html"), "w") as f:
            f.write("hidden dir")
        os.makedirs(os.path.join(pages, "css"))
        with open(os.path.join(pages, "css", "site.css"), "w") as f:
            f.write("body{}")
        with open(os.path.join(pages, "notes.unknownext"), "w") as f:
            f.write("x")
        os.symlink(os.path.join(cls.outside.name, "secret.html"), os.path.join(pages, "link.html"))
        os.symlink(cls.outside.name, os.path.join(pages, "linkdir"))
        os.symlink("login.html", os.path.join(pages, "inside.html"))
        cls.port = cls.app.web_port
        cls.app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        cls.outside.cleanup()

    def read_page(self, name):
        with open(os.path.join(self.app.workdir, "Web", "Pages", name), "rb") as f:
            return f.read()

    def test_public_pages_are_served_with_their_type_and_security_headers(self):
        for path, name, content_type in (("/login.html", "login.html", "text/html"),
                                         ("/SETUP.html", None, None),
                                         ("/setup.html", "setup.html", "text/html"),
                                         ("/css/site.css", "css/site.css", "text/css"),
                                         ("/favicon.ico", "favicon.ico", "image/x-icon"),
                                         ("/assets/favicon.svg", "assets/favicon.svg", "image/svg+xml"),
                                         ("/inside.html", "login.html", "text/html")):
            with self.subTest(path=path):
                answer = request(self.port, "GET", path)
                if name is None:
                    self.assertEqual(answer.status, 404)  # file names are case-sensitive
                    continue
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.body, self.read_page(name))
                self.assertEqual(answer.header("Content-Type"), content_type)
                for header, value in SECURITY_HEADERS.items():
                    self.assertEqual(answer.header(header), value)

    def test_every_page_links_an_icon_served_without_a_session(self):
        web = os.path.join(REPO, "Web")  # not the served copy, which this class adds pages to
        for folder in ("Pages", "Protected"):
            for name in sorted(n for n in os.listdir(os.path.join(web, folder)) if n.endswith(".html")):
                with self.subTest(page=f"{folder}/{name}"), open(os.path.join(web, folder, name)) as f:
                    head = f.read().split("</head>")[0]
                    icons = re.findall(r'<link rel="icon" href="([^"]+)" type="([^"]+)">', head)
                    self.assertEqual(len(icons), 1, "one icon in the head")
                    href, declared = icons[0]
                    answer = request(self.port, "GET", href)
                    self.assertEqual((answer.status, answer.header("Content-Type")), (200, declared))

    def test_head_sends_the_length_without_the_body(self):
        answer = request(self.port, "HEAD", "/login.html")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.body, b"")
        self.assertEqual(int(answer.header("Content-Length")), len(self.read_page("login.html")))

    def test_refused_paths_are_404(self):
        refused = ["/.hidden.html", "/.git/config.html", "/%2ehidden.html", "/../Protected/dashboard.html",
                   "/%2e%2e/Protected/dashboard.html", "/%2E%2E/Protected/dashboard.html",
                   "/css%2fsite.css", "/css%2Fsite.css", "/css%5csite.css", "/link.html", "/linkdir/secret.html",
                   "/dashboard.html", "/css", "/css/", "/notes.unknownext", "/missing.html", "/login.html%00.css",
                   "//login.html", "/Web/Pages/login.html", "/%"]
        for path in refused:
            with self.subTest(path=path):
                answer = request(self.port, "GET", path)
                self.assertEqual(answer.status, 404)
                self.assertIn(b"<h1>Not found</h1>", answer.body)

    def test_only_get_and_head_serve_pages(self):
        for method in ("POST", "PUT", "DELETE", "OPTIONS"):
            with self.subTest(method=method):
                answer = request(self.port, method, "/login.html", body=b"")
                self.assertEqual(answer.status, 404)

    def test_route_under_another_method_is_405_with_allow_and_unknown_path_a_404_page(self):
        for method, path, allow in (("POST", "/", "GET, HEAD"), ("DELETE", "/dashboard", "GET, HEAD"),
                                    ("GET", "/api/setup", "POST"), ("PUT", "/api/users", "GET, HEAD, POST")):
            with self.subTest(method=method, path=path):
                answer = request(self.port, method, path, body=b"")
                self.assertEqual((answer.status, answer.header("Allow")), (405, allow))
                for header, value in SECURITY_HEADERS.items():
                    self.assertEqual(answer.header(header), value)
        answer = request(self.port, "GET", "/no/such/thing")
        self.assertEqual(answer.status, 404)
        self.assertTrue(answer.header("Content-Type").startswith("text/html"))
        self.assertIn(b"<h1>Not found</h1>", answer.body)
        for header, value in SECURITY_HEADERS.items():
            self.assertEqual(answer.header(header), value)

    def test_root_and_dashboard_without_session(self):
        root = request(self.port, "GET", "/")
        self.assertEqual((root.status, root.header("Location")), (302, "/setup.html"))
        self.assertEqual(root.header("Cache-Control"), "no-store")
        dashboard = request(self.port, "GET", "/dashboard")
        self.assertEqual((dashboard.status, dashboard.header("Location")), (302, "/login.html"))

    def test_page_replaced_while_running_is_served_new(self):
        path = os.path.join(self.app.workdir, "Web", "Pages", "fresh.html")
        with open(path, "w") as f:
            f.write("one")
        self.assertEqual(request(self.port, "GET", "/fresh.html").body, b"one")
        with open(path, "w") as f:
            f.write("two")
        self.assertEqual(request(self.port, "GET", "/fresh.html").body, b"two")


class StartUpTest(unittest.TestCase):
    def test_missing_pages_directory_stops_start_up_naming_the_path_before_any_data_file(self):
        with Appliance(pages=False) as app:
            self.assertNotEqual(app.wait(), 0)
            self.assertEqual(os.listdir(app.workdir), [])
            self.assertEqual(app.lines, [])
            expected = os.path.join(os.path.realpath(app.workdir), "Web", "Pages")
            self.assertEqual(len(app.stderr_lines), 1, app.stderr_lines)
            self.assertTrue(expected in app.stderr_lines[0] or os.path.join(app.workdir, "Web", "Pages")
                            in app.stderr_lines[0], app.stderr_lines)

    def test_protected_root_lines_and_missing_dashboard(self):
        with tempfile.TemporaryDirectory() as workdir:
            os.makedirs(os.path.join(workdir, "Web", "Pages"))
            with Appliance(workdir=workdir) as app:
                app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
                root = app.wait_for_line(lambda l: l.startswith("Protected Root: "))
                self.assertEqual(os.path.realpath(root[len("Protected Root: "):]),
                                 os.path.realpath(os.path.join(workdir, "Web", "Protected")))
                self.assertIn("Dashboard Exists: False", app.lines)
                self.assertLess(app.lines.index(root), app.lines.index("[WebUX] Starting on http://0.0.0.0:5000"))

    def test_session_key_file_is_private_and_kept(self):
        with Appliance() as app:
            app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
            key = os.path.join(app.workdir, "session.key")
            self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
            with open(key) as f:
                first = f.read()
            app.stop()
            with Appliance(workdir=app.workdir) as again:
                again.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
                with open(key) as f:
                    self.assertEqual(f.read(), first)


class LimitsTest(unittest.TestCase):
    def raw_exchange(self, port, data, wait=5.0):
        """Sends bytes, returns what came back until the server closed (or `wait` passed)."""
        with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
            s.sendall(data)
            received = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    received += chunk
            except socket.timeout:
                pass
            return received

    def test_oversized_header_and_body(self):
        with Appliance() as app:
            app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
            big_header = b"GET /login.html HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * 20000 + b"\r\n\r\n"
            self.assertTrue(self.raw_exchange(app.web_port, big_header).startswith(b"HTTP/1.1 431 "))
            answer = request(app.web_port, "POST", "/api/login", body=b"{" + b" " * (2 * 1024 * 1024) + b"}",
                             headers={"Content-Type": "application/json"})
            self.assertEqual(answer.status, 413)
            chunked = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n" + (b"100000\r\n" + b" " * 0x100000 + b"\r\n") * 2)
            self.assertTrue(self.raw_exchange(app.web_port, chunked).startswith(b"HTTP/1.1 413 "))
            # The host still serves others.
            self.assertEqual(request(app.web_port, "GET", "/login.html").status, 200)

    def test_malformed_request_is_400(self):
        with Appliance() as app:
            app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
            self.assertTrue(self.raw_exchange(app.web_port, b"GARBAGE\r\n\r\n").startswith(b"HTTP/1.1 400 "))
            absolute = b"GET http://x/login.html HTTP/1.1\r\nHost: x\r\n\r\n"
            self.assertTrue(self.raw_exchange(app.web_port, absolute).startswith(b"HTTP/1.1 400 "))

    def test_idle_and_trickling_clients_are_dropped_at_their_limits(self):
        env = {"QUORVEL_WEB_HEAD_TIMEOUT_MS": "1000", "QUORVEL_WEB_IDLE_TIMEOUT_MS": "1500"}
        with Appliance(env=env) as app:
            app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
            # Silent after connecting: the head limit.
            with socket.create_connection(("127.0.0.1", app.web_port), timeout=10) as s:
                started = time.monotonic()
                self.assertEqual(s.recv(1), b"")
                self.assertLess(abs(time.monotonic() - started - 1.0), 0.8)
            # Idle after one answer: the keep-alive limit.
            with socket.create_connection(("127.0.0.1", app.web_port), timeout=10) as s:
                s.sendall(b"GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n")
                received = s.recv(65536)
                self.assertTrue(received.startswith(b"HTTP/1.1 200 "))
                started = time.monotonic()
                while s.recv(65536):
                    pass
                self.assertLess(abs(time.monotonic() - started - 1.5), 0.8)
            # One byte every 200 ms never completes a head within 1 s.
            with socket.create_connection(("127.0.0.1", app.web_port), timeout=10) as s:
                started = time.monotonic()
                closed = False
                for byte in b"GET /login.html HTTP/1.1\r\nHost: trickle\r\nX-A: bbbbbbbbbbbbbbbbbbbbbbb\r\n\r\n":
                    try:
                        s.sendall(bytes([byte]))
                    except OSError:
                        closed = True
                        break
                    time.sleep(0.2)
                    if time.monotonic() - started > 4:
                        break
                if not closed:
                    try:
                        closed = s.recv(65536) == b""
                    except OSError:
                        closed = True
                self.assertTrue(closed)
                self.assertLess(time.monotonic() - started, 3.5)

    def test_connection_cap_closes_extra_connections_with_one_line(self):
        with Appliance(env={"QUORVEL_WEB_MAX_CONNECTIONS": "3"}) as app:
            app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
            held = [socket.create_connection(("127.0.0.1", app.web_port)) for _ in range(3)]
            try:
                time.sleep(0.3)
                for _ in range(2):
                    with socket.create_connection(("127.0.0.1", app.web_port), timeout=5) as extra:
                        extra.sendall(b"GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n")
                        try:
                            self.assertEqual(extra.recv(100), b"")
                        except ConnectionResetError:
                            pass
                app.wait_for_line(lambda l: "Connection limit of 3 reached" in l)
                self.assertEqual(sum("Connection limit" in l for l in app.lines), 1)
            finally:
                for s in held:
                    s.close()
            time.sleep(0.3)
            self.assertEqual(request(app.web_port, "GET", "/login.html").status, 200)

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        import http.client
        with Appliance() as app:
            app.wait_for_line(lambda l: l.startswith("[WebUX] Listening on"))
            connection = http.client.HTTPConnection("127.0.0.1", app.web_port, timeout=5)
            for path in ("/login.html", "/missing", "/", "/setup.html"):
                connection.request("GET", path)
                response = connection.getresponse()
                response.read()
                self.assertIn(response.status, (200, 302, 404))
            connection.close()


if __name__ == "__main__":
    unittest.main()
