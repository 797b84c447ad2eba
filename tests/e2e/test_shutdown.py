"""Shutdown of the real binary while many connections are open: every
session ends and the process exits promptly with status 0."""
import resource
import signal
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
        # Every session and registration connection comes from one address.
        with Appliance(env={"QUORVEL_CLIENT_SESSIONS_PER_ADDRESS": "0", "QUORVEL_REG_CONNECTIONS_PER_ADDRESS": "0"}) as app:
            app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening on port"))
            # The publisher's first line is part of the start, and must not come after the shutdown's.
            app.wait_for_line("[Directory] Quorvel API key not configured.")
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


class DrainTest(unittest.TestCase):
    """SIGTERM, as systemd stops a service: no new connection is taken, those
    in progress may finish within QUORVEL_DRAIN_SECONDS, and the exit is 0."""

    def test_a_heartbeat_in_progress_finishes_after_sigterm_and_no_new_connection_is_taken(self):
        with Appliance() as app:
            app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening on port"))
            with socket.create_connection(("127.0.0.1", app.reg_port), timeout=5) as s:
                self.assertEqual(s.recv(3), b"\xef\xbb\xbf")
                s.sendall(b"REG|alpha|Alpha|203.0.113.7|2593|")
                app.interrupt(signal.SIGTERM)
                app.wait_for_line("[System] Shutting down Login Proxy Appliance...")
                time.sleep(0.3)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", app.reg_port), timeout=2).close()
                self.assertIsNone(app.process.poll(), "the appliance waits for the heartbeat in progress")
                s.sendall(b"2594|5|0|0|1|v2.1.00000000000000000000000000000000." + b"0" * 64 + b"\n")
                reply = s.recv(4096)
            self.assertTrue(reply.startswith(b"ERR|"), reply)
            self.assertEqual(app.wait(timeout=10), 0, app.stderr_lines)
            self.assertEqual(app.stderr_lines, [])

    def test_the_drain_ends_at_its_limit_and_closes_what_is_left(self):
        with Appliance(env={"QUORVEL_DRAIN_SECONDS": "1"}) as app:
            app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening on port"))
            # A client that sent its seed and never its login.
            with socket.create_connection(("127.0.0.1", app.client_port), timeout=5) as s:
                s.sendall(b"\x01\x02\x03\x04")
                time.sleep(0.2)
                started = time.monotonic()
                app.interrupt(signal.SIGTERM)
                s.settimeout(10)
                self.assertEqual(s.recv(4096), b"", "closed once the drain ran out")
                waited = time.monotonic() - started
            self.assertEqual(app.wait(timeout=10), 0, app.stderr_lines)
            self.assertGreaterEqual(waited, 0.9)


if __name__ == "__main__":
    unittest.main()
