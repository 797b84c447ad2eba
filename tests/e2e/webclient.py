"""Small helpers over http.client for the web host's end-to-end tests."""
import http.client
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


def request(port, method, path, body=None, headers=None, cookie=None, host="127.0.0.1", timeout=10):
    """One request on a fresh connection; body may be bytes or str."""
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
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


def post_json(port, path, text, cookie=None, content_type="application/json"):
    headers = {"Content-Type": content_type} if content_type else {}
    return request(port, "POST", path, body=text, headers=headers, cookie=cookie)


def wait_until_answering(port, timeout=10.0):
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
