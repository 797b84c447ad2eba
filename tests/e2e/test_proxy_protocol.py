"""The PROXY protocol on the game client and registration ports of the real
binary, behind a real HAProxy (version 2 headers) and nginx's stream module
(version 1), each started here on loopback. Clients and shards connect from
127.0.0.N; the balancers reach the appliance from 127.0.0.1, the address
listed in QUORVEL_PROXY_PROTOCOL_FROM."""
import errno
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from test_gateway import BOM, RELAY, GatewayFixture, recv_exactly, sign, wait_closed
from ports import reserved_port
from webclient import Operator, request

# Long enough for a balancer's start on two busy cores.
START_TIMEOUT = 60.0
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
BALANCER = "127.0.0.1"
GOOD_LOGIN = bytes([0x80]) + bytes(range(0x41, 0x41 + 61))
BAD_LOGIN = bytes([0x81]) + bytes(61)
SEED = b"\x01\x02\x03\x04"


def listening(port):
    """Whether something listens on 127.0.0.1:port, read from /proc so that no
    test connection reaches the appliance through the balancer."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        next(table)
        return any(fields[1] == wanted and fields[3] == "0A" for fields in (line.split() for line in table))


def connect_from(source, port, timeout=10):
    """A connection to 127.0.0.1:port whose own address is `source`."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def end_sending(sock):
    """Ends the sending side; the appliance may have closed or reset the
    connection already, which leaves nothing to end."""
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError as error:
        if error.errno != errno.ENOTCONN:
            raise


def exchange(sock, data):
    """Sends `data`, ends the sending side and returns all that comes back
    before the close (a reset too: a close with bytes left unread sends one)."""
    sock.sendall(data)
    end_sending(sock)
    received = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            return received
        if not chunk:
            return received
        received += chunk


def ask(sock, data):
    """Sends `data` and returns the reply up to its line's end, the sending
    side left open: nginx ends both directions when the client ends one."""
    sock.sendall(data)
    received = b""
    while not received.endswith(b"\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        received += chunk
    return received


class Balancer:
    """A load balancer process with its configuration in a directory of its
    own, in front of one appliance's client and registration ports."""

    def __init__(self, name, command, config_name, config):
        self.dir = tempfile.TemporaryDirectory(prefix=f"quorvel-{name}-")
        path = os.path.join(self.dir.name, config_name)
        with open(path, "w") as f:
            f.write(config(self.dir.name))
        self.log = open(os.path.join(self.dir.name, "output.log"), "wb")
        self.process = subprocess.Popen(command(self.dir.name, path), stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)

    def wait_listening(self, *ports):
        deadline = time.monotonic() + START_TIMEOUT
        while not all(listening(port) for port in ports):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the balancer is not listening on {ports}: {self.output()}")
            time.sleep(0.05)

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        self.dir.cleanup()


def haproxy(front_client, front_reg, app):
    # The CRC32C extension is one the appliance must skip; the health checks
    # send LOCAL headers, which must not be taken for connections without one.
    def config(_):
        return f"""defaults
    mode tcp
    timeout connect 10s
    timeout client 60s
    timeout server 60s

listen client
    bind 127.0.0.1:{front_client}
    server appliance 127.0.0.1:{app.client_port} send-proxy-v2 proxy-v2-options crc32c check inter 300ms

listen registration
    bind 127.0.0.1:{front_reg}
    server appliance 127.0.0.1:{app.reg_port} send-proxy-v2 proxy-v2-options crc32c check inter 300ms
"""
    return Balancer("haproxy", lambda _, path: [HAPROXY, "-f", path, "-db"], "haproxy.cfg", config)


def nginx(front_client, front_reg, app):
    def config(directory):
        return f"""load_module {NGINX_STREAM_MODULE};
daemon off;
master_process off;
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/error.log info;
events {{ worker_connections 64; }}
stream {{
    server {{ listen 127.0.0.1:{front_client}; proxy_pass 127.0.0.1:{app.client_port}; proxy_protocol on; }}
    server {{ listen 127.0.0.1:{front_reg}; proxy_pass 127.0.0.1:{app.reg_port}; proxy_protocol on; }}
}}
"""
    return Balancer("nginx", lambda directory, path: [NGINX, "-p", directory, "-c", path, "-e",
                                                      os.path.join(directory, "error.log")],
                    "nginx.conf", config)


class ProxyProtocolFixture(GatewayFixture):
    def start_listing(self, listed=BALANCER, **kwargs):
        env = kwargs.pop("env", {})
        env["QUORVEL_PROXY_PROTOCOL_FROM"] = listed
        return self.start(env=env, **kwargs)

    def behind(self, make_balancer, app):
        front_client, front_reg = reserved_port(), reserved_port()
        balancer = make_balancer(front_client, front_reg, app)
        self.addCleanup(balancer.stop)
        balancer.wait_listening(front_client, front_reg)
        return front_client, front_reg

    def heartbeat_from(self, source, port, frame):
        with connect_from(source, port) as shard:
            return ask(shard, frame.encode("utf-8"))

    def frame(self, shard_id, name, secret, login_port):
        return f"REG|{shard_id}|{name}|127.0.0.1|{login_port}|2593|0|3|0|1|{sign(secret, shard_id, name)}\n"


class BehindBalancers:
    """The cases each balancer runs; `make_balancer` builds one."""

    def test_a_login_and_a_malformed_login_are_the_clients_own(self):
        secret = self.authorise("alpha", "Alpha")
        app = self.start_listing()
        shard = self.fake("accept", 66)
        front_client, front_reg = self.behind(self.make_balancer, app)
        self.assertEqual(self.heartbeat_from("127.0.0.31", front_reg, self.frame("alpha", "Alpha", secret, shard.port)),
                         BOM + b"OK\n")

        player = connect_from("127.0.0.32", front_client)
        self.addCleanup(player.close)
        player.sendall(SEED + GOOD_LOGIN)
        listing = recv_exactly(player, 46)
        self.assertEqual(listing[:6], bytes([0xA8, 0x00, 0x2E, 0x5D, 0x00, 0x01]), app.output())
        player.sendall(b"\xA0\x00\x00")
        self.assertEqual(recv_exactly(player, 11), RELAY)
        self.assertTrue(wait_closed(player))
        self.assertEqual(shard.logins, [SEED + GOOD_LOGIN])

        with connect_from("127.0.0.33", front_client) as bad:
            bad.sendall(SEED + BAD_LOGIN)
            self.assertTrue(wait_closed(bad))
            port = bad.getsockname()[1]
        app.wait_for_line(f"[Gateway] Dropped invalid login packet 0x81 from 127.0.0.33:{port}")
        self.assertFalse([line for line in app.lines if "PROXY protocol header:" in line], app.output())


class HaproxyTest(BehindBalancers, ProxyProtocolFixture):
    make_balancer = staticmethod(haproxy)

    def test_a_refused_heartbeat_records_the_shards_own_address_as_its_sender(self):
        secret = self.authorise("den", "Denier")
        app = self.start_listing()
        _, front_reg = self.behind(haproxy, app)
        operator = Operator(app)
        self.assertEqual(operator.setup().status, 200)
        cookie = operator.session("root", "root-password")

        self.assertEqual(self.heartbeat_from("127.0.0.41", front_reg, self.frame("den", "Denier", secret, 2593)),
                         BOM + b"OK\n")
        with connect_from("127.0.0.42", front_reg) as shard:
            port = shard.getsockname()[1]
            reply = ask(shard, self.frame("den", "Denier", "F" * 64, 2593).encode("utf-8"))
        self.assertEqual(reply, BOM + b"ERR|Unauthorized: Invalid HMAC signature for 'den'.\n")

        answer = request(app.web_port, "GET", "/api/shards/den/activity", cookie=cookie)
        self.assertEqual(answer.status, 200)
        refused = json.loads(answer.body)["lastRefusedHeartbeat"]
        self.assertEqual(refused["sender"], f"127.0.0.42:{port}")
        self.assertEqual(json.loads(answer.body)["heartbeats"], {"accepted": 1, "refused": 1})
        # Health checks every 300 ms meanwhile, each with a LOCAL header.
        time.sleep(1)
        self.assertFalse([line for line in app.lines if "PROXY protocol header:" in line], app.output())


class NginxTest(BehindBalancers, ProxyProtocolFixture):
    make_balancer = staticmethod(nginx)


class HeaderByHandTest(ProxyProtocolFixture):
    def test_a_header_is_believed_only_from_a_listed_address(self):
        app = self.start_listing("127.0.0.1, 127.0.0.50/31")
        header = b"PROXY TCP4 203.0.113.9 127.0.0.1 40123 2593\r\n"
        cases = [
            ("127.0.0.1", "203.0.113.9:40123", "0x81"),
            ("127.0.0.51", "203.0.113.9:40123", "0x81"),
            # Unlisted: the header's bytes are the login's; "PROX" reads as a seed, "Y" as the packet id.
            ("127.0.0.52", "127.0.0.52:{port}", "0x59"),
        ]
        for source, seen, packet in cases:
            with self.subTest(source=source):
                with connect_from(source, app.client_port) as client:
                    client.sendall(header + SEED + BAD_LOGIN)
                    self.assertTrue(wait_closed(client))
                    seen = seen.format(port=client.getsockname()[1])
                app.wait_for_line(f"[Gateway] Dropped invalid login packet {packet} from {seen}")

        # On the registration port an unlisted shard's header is its request line, answered as ever.
        with connect_from("127.0.0.52", app.reg_port) as shard:
            self.assertEqual(exchange(shard, header + b"REG|x\n"), BOM + b"ERR|Malformed registration frame\n")
        v2 = (b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, 0x11, 0x00, 0x0C]) + bytes([198, 51, 100, 4, 127, 0, 0, 1])
              + struct.pack(">HH", 50000, 2594))
        with connect_from("127.0.0.51", app.reg_port) as shard:
            self.assertEqual(exchange(shard, v2 + b"REG|x\n"), BOM + b"ERR|Malformed registration frame\n")

    def test_a_listed_address_without_a_header_is_closed_with_one_line_per_interval(self):
        secret = self.authorise("alpha", "Alpha")
        app = self.start_listing("127.0.0.60/30", env={"QUORVEL_IO_THREADS": "3"})
        with connect_from("127.0.0.61", app.client_port) as client:
            port = client.getsockname()[1]
            client.sendall(SEED + BAD_LOGIN)
            self.assertTrue(wait_closed(client))
        app.wait_for_line(f"[Gateway] Closed the connection from 127.0.0.61:{port}, a balancer of "
                          "QUORVEL_PROXY_PROTOCOL_FROM, without a valid PROXY protocol header: "
                          "not a PROXY protocol header")
        with connect_from("127.0.0.62", app.reg_port) as shard:
            port = shard.getsockname()[1]
            # Nothing at all, not even the byte-order mark, before the header.
            self.assertEqual(exchange(shard, self.frame("alpha", "Alpha", secret, 2593).encode("utf-8")), b"")
        app.wait_for_line(f"[Control] Closed the connection from 127.0.0.62:{port}, a balancer of "
                          "QUORVEL_PROXY_PROTOCOL_FROM, without a valid PROXY protocol header: "
                          "not a PROXY protocol header")
        with connect_from("127.0.0.63", app.client_port) as client:
            client.sendall(b"PROXY TCP4 203.0.113.9")
            end_sending(client)
            self.assertTrue(wait_closed(client))

        # A flood within the interval gets no further line.
        for _ in range(40):
            with connect_from("127.0.0.61", app.client_port) as client:
                client.sendall(b"GET / HTTP/1.0\r\n\r\n")
                self.assertTrue(wait_closed(client))
        # The shard's own heartbeat, straight from an unlisted address, is answered as ever.
        self.assertEqual(self.heartbeat_from("127.0.0.70", app.reg_port, self.frame("alpha", "Alpha", secret, 2593)),
                         BOM + b"OK\n")
        app.wait_for_line(lambda line: line.startswith("[Registry] Heartbeat OK: Alpha"))
        closing = [line for line in app.lines if "without a valid PROXY protocol header" in line]
        self.assertEqual(len([line for line in closing if line.startswith("[Gateway]")]), 1, closing)
        self.assertEqual(len([line for line in closing if line.startswith("[Control]")]), 1, closing)


if __name__ == "__main__":
    unittest.main()
