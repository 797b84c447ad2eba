"""A stand-in for the directory service, and the test certificates it needs.

    directory_server.py pki DIR
        Writes a test CA (ca.pem) and server certificates into DIR:
        server.*    signed by the CA, for localhost and 127.0.0.1
        elsewhere.* signed by the CA, for elsewhere.invalid only
        rogue.*     for localhost and 127.0.0.1, signed by a CA nobody trusts

    directory_server.py serve --cert C --key K --record FILE [options]
        Listens on a free loopback port, prints "PORT <n>", and checks every
        request itself: method, path, the API key and content type headers,
        UTF-8 without byte-order mark, and a body equal to the expected JSON
        (names, order and types). Each request is appended to FILE as one
        JSON line {"method", "path", "serverName" (SNI), "apiKey", "problems",
        "body"}. A request
        with problems is answered 400 with them; otherwise --status/--body.
        With --silent the request is recorded and never answered.
"""
import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading


def make_pki(directory):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def make_ca(name):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "3", "-subj", f"/CN=Quorvel test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def make_leaf(name, ca, alt_names):
        with open(os.path.join(directory, f"{name}.ext"), "w") as ext:
            ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                      f"extendedKeyUsage=serverAuth\nsubjectAltName={alt_names}\n")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "3", "-extfile", f"{name}.ext")

    make_ca("ca")
    make_ca("rogue-ca")
    make_leaf("server", "ca", "DNS:localhost,IP:127.0.0.1")
    make_leaf("elsewhere", "ca", "DNS:elsewhere.invalid")
    make_leaf("rogue", "rogue-ca", "DNS:localhost,IP:127.0.0.1")


def strict_difference(expected, actual, where="$"):
    """The first place where actual differs from expected in value, type or member order."""
    if type(expected) is not type(actual):
        return f"{where}: expected {type(expected).__name__} {expected!r}, got {type(actual).__name__} {actual!r}"
    if isinstance(expected, dict):
        if list(expected) != list(actual):
            return f"{where}: expected members {list(expected)}, got {list(actual)}"
        for name in expected:
            found = strict_difference(expected[name], actual[name], f"{where}.{name}")
            if found:
                return found
        return None
    if isinstance(expected, list):
        if len(expected) != len(actual):
            return f"{where}: expected {len(expected)} elements, got {len(actual)}"
        for index, (e, a) in enumerate(zip(expected, actual)):
            found = strict_difference(e, a, f"{where}[{index}]")
            if found:
                return found
        return None
    return None if expected == actual else f"{where}: expected {expected!r}, got {actual!r}"


def serve(options):
    expected = None
    if options.expect:
        with open(options.expect, encoding="utf-8") as f:
            expected = json.load(f)
    record_lock = threading.Lock()
    never = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            problems = []
            if self.command != "POST":
                problems.append(f"method {self.command}")
            if self.path != options.path:
                problems.append(f"path {self.path}")
            api_keys = self.headers.get_all("X-Quorvel-ApiKey") or []
            if api_keys != [options.api_key]:
                problems.append(f"X-Quorvel-ApiKey {api_keys!r}")
            content_types = self.headers.get_all("Content-Type") or []
            if content_types != ["application/json; charset=utf-8"]:
                problems.append(f"Content-Type {content_types!r}")
            length = self.headers.get("Content-Length")
            raw = self.rfile.read(int(length)) if length and length.isdigit() else b""
            if not length:
                problems.append("no Content-Length")
            body = None
            if raw.startswith(b"\xef\xbb\xbf"):
                problems.append("byte-order mark")
            try:
                body = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                problems.append(f"body is not UTF-8 JSON: {error}")
            if body is not None and expected is not None:
                difference = strict_difference(expected, body)
                if difference:
                    problems.append(f"body differs at {difference}")
            with record_lock, open(options.record, "a", encoding="utf-8") as record:
                record.write(json.dumps({"method": self.command, "path": self.path,
                                         "serverName": getattr(self.connection, "server_name_seen", None),
                                         "apiKey": api_keys[0] if api_keys else None,
                                         "problems": problems, "body": body}) + "\n")
            if options.silent:
                never.wait(600)
                return
            status, text = (400, "; ".join(problems)) if problems else (options.status, options.body)
            payload = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.close_connection = True

        do_POST = do_GET = do_PUT = do_PATCH = do_DELETE = handle_any

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)

    def note_server_name(connection, name, _context):
        connection.server_name_seen = name

    context.sni_callback = note_server_name
    # A refused handshake surfaces as OSError in accept and ends only that connection.
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    pki = commands.add_parser("pki")
    pki.add_argument("directory")
    run = commands.add_parser("serve")
    run.add_argument("--cert", required=True)
    run.add_argument("--key", required=True)
    run.add_argument("--record", required=True)
    run.add_argument("--expect")
    run.add_argument("--api-key", default="")
    run.add_argument("--path", default="/api/directory/appliance")
    run.add_argument("--status", type=int, default=200)
    run.add_argument("--body", default="")
    run.add_argument("--silent", action="store_true")
    options = parser.parse_args()
    if options.command == "pki":
        make_pki(options.directory)
    else:
        serve(options)


if __name__ == "__main__":
    sys.exit(main())
