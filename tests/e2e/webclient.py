"""Small helpers over http.client for the web host's end-to-end tests."""
import http.client
import json
import os
import socket
import time


class Answer:
    def __init__(self, response, body):
        self.status = response.status
        self.headers = response.headers
        self.body = body

    def header(self, name):
        return self.headers.get(name)

    def cookies(self):
        """The Set-Cookie values of the answer."""
        return self.headers.get_all("Set-Cookie") or []

    def session_cookie(self):
        """The QuorvelAuth value set by this answer, or None."""
        for value in self.cookies():
            name, _, rest = value.partition("=")
            if name == "QuorvelAuth":
                return rest.split(";", 1)[0]
        return None


def request(port, method, path, body=None, headers=None, cookie=None, host="127.0.0.1", timeout=10, source=None):
    """One request on a fresh connection; body may be bytes or str. `source`
    binds the client socket to that local address (127.0.0.N: another client
    address over loopback)."""
    source_address = (source, 0) if source else None
    connection = http.client.HTTPConnection(host, port, timeout=timeout, source_address=source_address)
    try:
        all_headers = dict(headers or {})
        if cookie is not None:
            all_headers["Cookie"] = f"QuorvelAuth={cookie}"
        if isinstance(body, str):
            body = body.encode("utf-8")
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        return Answer(response, response.read())
    finally:
        connection.close()


def post_json(port, path, text, cookie=None, content_type="application/json", timeout=10, source=None):
    headers = {"Content-Type": content_type} if content_type else {}
    return request(port, "POST", path, body=text, headers=headers, cookie=cookie, timeout=timeout, source=source)


def wait_until_answering(port, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"web port {port} never accepted a connection")


def port_is_free(port, host="0.0.0.0"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class FakeClock:
    """Moves the appliance's wall clock (libfaketime), leaving its timers alone."""

    @staticmethod
    def unusable_reason():
        """Why the clock cannot be moved in this run, or None."""
        if "TSAN_OPTIONS" in os.environ:
            # libfaketime replaces pthread_cond_timedwait, hiding that synchronisation from ThreadSanitizer.
            return "libfaketime and ThreadSanitizer do not mix"
        return None

    def __init__(self, directory):
        self.path = os.path.join(directory, "faketime.offset")
        self.set_offset("+0")

    def set_offset(self, text):
        with open(self.path, "w") as f:
            f.write(text + "\n")

    def env(self):
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {
            "LD_PRELOAD": FAKETIME_LIBRARY,
            "FAKETIME_TIMESTAMP_FILE": self.path,
            "FAKETIME_NO_CACHE": "1",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            # A sanitizer runtime must otherwise come first in the library list.
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
        }
        return env


class Operator:
    """Drives the account routes of one appliance over HTTP."""

    def __init__(self, app):
        self.app = app
        self.port = app.web_port

    def token(self):
        with open(os.path.join(self.app.workdir, "setup.token")) as f:
            return f.read().strip()

    def setup(self, username="root", password="root-password", token=None):
        body = json.dumps({"username": username, "password": password,
                           "setupToken": self.token() if token is None else token})
        return post_json(self.port, "/api/setup", body)

    def login(self, username, password):
        # bcrypt's work, slow under a sanitizer on two cores; in a cluster also
        # a few etcd writes, each waiting on a disk another job may be filling.
        return post_json(self.port, "/api/login", json.dumps({"username": username, "password": password}),
                         timeout=60)

    def session(self, username, password):
        answer = self.login(username, password)
        assert answer.status == 200, (answer.status, answer.body)
        return answer.session_cookie()

    def create_user(self, cookie, username, password, timeout=60):
        # bcrypt's work too, behind whatever else waits for the password pool.
        answer = post_json(self.port, "/api/users", json.dumps({"username": username, "password": password}),
                           cookie=cookie, timeout=timeout)
        assert answer.status == 200, (answer.status, answer.body)

    def users(self, cookie):
        answer = request(self.port, "GET", "/api/users", cookie=cookie)
        assert answer.status == 200, (answer.status, answer.body)
        return json.loads(answer.body)

    def user_id(self, cookie, username):
        return next(u["id"] for u in self.users(cookie) if u["username"] == username)
