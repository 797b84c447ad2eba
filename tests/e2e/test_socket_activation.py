"""Socket activation as systemd does it, through systemd-socket-activate: the
appliance serves on the sockets it is handed and binds none itself."""
import shutil
import socket
import time
import unittest

from appliance import Appliance
from webclient import request
from ports import reserved_port


class SocketActivationTest(unittest.TestCase):
    def setUp(self):
        self.activate = shutil.which("systemd-socket-activate")
        if not self.activate:
            self.skipTest("systemd-socket-activate is not installed")

    def start(self, names):
        ports = {"client": reserved_port(), "registration": reserved_port(), "web": reserved_port()}
        args = [f"--listen=127.0.0.1:{ports[n]}" for n in ("client", "registration", "web")]
        if names:
            args.append("--fdname=" + ":".join(names))
        # Only the variables named here reach the appliance.
        for name in ("CLIENT_PORT", "REG_PORT", "ASPNETCORE_URLS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            args.append(f"--setenv={name}")
        app = Appliance(launcher=[self.activate, *args], client_port=ports["client"],
                        reg_port=ports["registration"], web_port=ports["web"])
        self.addCleanup(app.__exit__, None, None, None)
        return app

    def check_serves_on_the_passed_sockets(self, app):
        deadline = time.monotonic() + 10
        while not any(l.startswith("Listening on 127.0.0.1:%d" % app.web_port) for l in app.stderr_lines):
            self.assertLess(time.monotonic(), deadline, app.stderr_lines)
            time.sleep(0.02)
        # systemd-socket-activate starts the appliance at the first connection,
        # which waits in the backlog meanwhile and is served once it runs.
        self.assertEqual(request(app.web_port, "GET", "/login.html", timeout=20).status, 200)
        app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening"))
        with socket.create_connection(("127.0.0.1", app.reg_port), timeout=5) as s:
            self.assertEqual(s.recv(3), b"\xef\xbb\xbf")
        with socket.create_connection(("127.0.0.1", app.client_port), timeout=5) as s:
            s.sendall(b"\x01\x02\x03\x04")
        self.assertIn(f"[WebUX] Listening on http://127.0.0.1:{app.web_port}", app.lines)
        app.interrupt()
        self.assertEqual(app.wait(timeout=10), 0, app.stderr_lines)
        self.assertFalse(any("Cannot listen" in l or "failed" in l for l in app.stderr_lines), app.stderr_lines)

    def test_sockets_named_for_their_listeners(self):
        self.check_serves_on_the_passed_sockets(self.start(["client", "registration", "web"]))

    def test_sockets_of_one_unit_go_by_their_ports(self):
        self.check_serves_on_the_passed_sockets(self.start(["quorvel-appliance.socket"] * 3))


if __name__ == "__main__":
    unittest.main()
