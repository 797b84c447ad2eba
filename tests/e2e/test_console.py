"""The console of the real binary when nobody reads it: a stalled reader of
standard output must cost lines, never the ports' answers."""
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from appliance import BINARY, install_pages, without_deployment_settings
from test_gateway import GatewayFixture, recv_exactly, wait_closed
from ports import reserved_port

FLOOD_FRAMES = 1300
NAME_BYTES = 3900  # each rejected frame prints its name: about 5 MB in all


class StalledReaderTest(GatewayFixture):
    def start_unread(self):
        """Starts the appliance with standard output a pipe nobody reads yet."""
        self.client_port, self.reg_port = reserved_port(), reserved_port()
        install_pages(self.dir.name)
        env = dict(without_deployment_settings(os.environ), CLIENT_PORT=str(self.client_port), REG_PORT=str(self.reg_port),
                   ASPNETCORE_URLS=f"http://127.0.0.1:{reserved_port()}")
        process = subprocess.Popen([BINARY], cwd=self.dir.name, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(process.stdout.close)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        # As long as a start under a sanitizer on two busy cores may take.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.client_port), timeout=0.5).close()
                return process
            except OSError:
                time.sleep(0.05)
        self.fail(f"the client port never opened (exit status {process.poll()})")

    def reject(self, index):
        name = f"flood-{index:05d}-".ljust(NAME_BYTES, "x")
        frame = f"REG|unknown-{index}|{name}|127.0.0.1|1|2|0|0|0|1|00\n".encode()
        with socket.create_connection(("127.0.0.1", self.reg_port), timeout=5) as s:
            s.sendall(frame)
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        return reply

    def test_ports_answer_while_stdout_is_stalled_and_lines_arrive_in_order_with_the_drop_note(self):
        secret = self.authorise("alpha", "Alpha")
        process = self.start_unread()
        app = type("Ports", (), {"client_port": self.client_port, "reg_port": self.reg_port})()

        for i in range(FLOOD_FRAMES):
            self.assertIn(b"ERR|", self.reject(i), f"frame {i} unanswered")

        # Far more than the pipe and the queue hold is waiting to be written;
        # heartbeats and logins are still answered.
        shard = self.fake("accept", 66)
        started = time.monotonic()
        self.register(app, "alpha", "Alpha", secret, shard.port)
        client, _ = self.login(app)
        listing = recv_exactly(client, 46)
        self.assertEqual(listing[:6], bytes([0xA8, 0x00, 0x2E, 0x5D, 0x00, 0x01]))
        client.sendall(b"\xA0\x00\x00")
        self.assertEqual(len(recv_exactly(client, 11)), 11)
        self.assertTrue(wait_closed(client))
        self.assertLess(time.monotonic() - started, 5.0)

        output = []
        reader = threading.Thread(target=lambda: output.append(process.stdout.read()), daemon=True)
        reader.start()
        time.sleep(1.0)  # let the writer drain what it kept
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=10), 0)
        reader.join(timeout=10)
        lines = output[0].decode("utf-8", "replace").split("\n")

        flood = [int(m.group(1)) for line in lines if (m := re.match(r"^\[Registry\] Rejected 'flood-(\d+)-", line))]
        notes = [line for line in lines if line.startswith("[Console] ")]
        self.assertEqual(len(notes), 1, notes)
        self.assertRegex(notes[0], r"^\[Console\] \d+ lines dropped$")
        dropped = int(notes[0].split()[1])
        self.assertEqual(flood, sorted(flood), "kept lines must keep their order")
        self.assertEqual(flood, list(range(len(flood))), "the lines before the stall are all kept")
        self.assertGreaterEqual(len(flood) + dropped, FLOOD_FRAMES)
        self.assertLess(len(flood), FLOOD_FRAMES, "the test must have filled the queue")
        self.assertEqual([line for line in lines if line][-2:],
                         ["[System] Shutting down Login Proxy Appliance...", "[Directory] Publisher service stopped."],
                         "the shutdown line and the activities' stop lines are written before the process ends")
        last_kept_flood = max(i for i, line in enumerate(lines) if line.startswith("[Registry] Rejected 'flood-"))
        self.assertGreater(lines.index(notes[0]), last_kept_flood, "the note stands where the lines went missing")

if __name__ == "__main__":
    unittest.main()
