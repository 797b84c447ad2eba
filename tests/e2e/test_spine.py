"""Start-up order, banner and shutdown of the real binary."""
import signal
import time
import unittest

from appliance import Appliance, run_cli

RULE = "=" * 49
BANNER = [RULE, "   Quorvel Federated Login Proxy Appliance       ", RULE]
SHUTDOWN = "[System] Shutting down Login Proxy Appliance..."


def after_first_run_block(lines):
    """The lines that follow the first-run block, if one was printed."""
    if len(lines) >= 6 and lines[2] == " FIRST-RUN SETUP REQUIRED ":
        return lines[6:]
    return lines


class SpineTest(unittest.TestCase):
    def start_and_stop(self, sig):
        with Appliance() as app:
            app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening on port"))
            # The publisher's first cycle is part of the start: on a loaded machine it may come after the listeners.
            app.wait_for_line("[Directory] Quorvel API key not configured.")
            started = time.monotonic()
            app.interrupt(sig)
            code = app.wait(timeout=10)
            elapsed = time.monotonic() - started
            return code, elapsed, app.lines, app.stderr_lines, app

    def test_banner_start_lines_and_interrupt(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                code, elapsed, lines, errors, app = self.start_and_stop(sig)
                self.assertEqual(code, 0, errors)
                self.assertEqual(errors, [])
                body = after_first_run_block(lines)
                self.assertEqual(body[:3], BANNER)
                webux = body.index("[WebUX] Starting on http://0.0.0.0:5000")
                registration = body.index(f"[Control] Registration Listener active on port {app.reg_port}")
                client = body.index(f"[Gateway] Client Login Multiplexer listening on port {app.client_port}")
                self.assertLess(webux, registration)
                self.assertLess(registration, client)
                self.assertEqual(body[-3:], ["", SHUTDOWN, "[Directory] Publisher service stopped."])
                # Generous: the appliance should stop at once, but a loaded CI machine is slow.
                self.assertLess(elapsed, 5.0)

    def test_command_line_mode_prints_no_banner_and_starts_nothing(self):
        # A command, and a switch there is none of: the help on standard error, and failure.
        for args, code, first in [(["--list-shards"], 0, "Authorized Federation Shards (0):"),
                                  (["--no-such-switch"], 2, "Available CLI Commands:")]:
            with self.subTest(args=args), Appliance(args=args) as app:
                self.assertEqual(app.wait(timeout=10), code)
                body = after_first_run_block(app.lines) + app.stderr_lines
                self.assertFalse(any("Quorvel Federated Login Proxy Appliance" in l for l in body))
                self.assertFalse(any(l.startswith("[Control]") or l.startswith("[Gateway]") for l in body))
                self.assertEqual(body[0], first)

    def test_bad_port_setting_fails_after_interrupt_with_readable_error(self):
        with Appliance(env={"CLIENT_PORT": "70000"}) as app:
            app.wait_for_line(lambda l: l.startswith("[Control] Registration Listener active on port"))
            app.interrupt()
            code = app.wait(timeout=10)
            self.assertNotEqual(code, 0)
            failure = "Client login listener failed: Cannot listen on port 70000: port number outside 0 to 65535"
            self.assertEqual(app.stderr_lines,
                             [f"[System] {failure}; the appliance keeps running without it.", failure],
                             "told at once, and again at the end")


if __name__ == "__main__":
    unittest.main()
