"""Shutdown of the real binary while many connections are open: every
session ends and the process exits promptly with status 0."""
import resource
import socket
import time
import unittest

from appliance import Appliance

SESSIONS = 1000


class ShutdownUnderLoadTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = 4 * SESSIONS + 200
        if hard != resource.RLIM_INFINITY and hard < needed:
            self.skipTest(f"needs {needed} open files, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def open_many(self, port, first_bytes):
        sockets = []
        for _ in range(SESSIONS):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            if first_bytes:
                s.sendall(first_bytes)
            sockets.append(s)
        self.addCleanup(lambda: [s.close() for s in sockets])
        return sockets

    def test_a_thousand_client_sessions_and_registration_connections_end_within_two_seconds(self):
        with Appliance() as app:
            app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening on port"))
            # Client sessions waiting for their login packet after the seed;
            # registration connections waiting for their request line.
            clients = self.open_many(app.client_port, b"\x01\x02\x03\x04")
            registrations = self.open_many(app.reg_port, b"REG|half")
            time.sleep(0.5)
            started = time.monotonic()
            app.interrupt()
            code = app.wait(timeout=10)
            elapsed = time.monotonic() - started
            self.assertEqual(code, 0, app.stderr_lines)
            self.assertLess(elapsed, 2.0)
            self.assertEqual(app.stderr_lines, [])
            self.assertEqual(app.lines[-2:], ["[System] Shutting down Login Proxy Appliance...",
                                              "[Directory] Publisher service stopped."])
            # The appliance closed every connection it held (after the
            # registration port's byte-order mark, nothing more arrives).
            closed = 0
            for s in clients[:50] + registrations[:50]:
                s.settimeout(2)
                received = b""
                try:
                    while chunk := s.recv(4096):
                        received += chunk
                except ConnectionResetError:
                    pass
                closed += received in (b"", b"\xef\xbb\xbf")
            self.assertEqual(closed, 100)


if __name__ == "__main__":
    unittest.main()
