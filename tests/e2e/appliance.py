"""Runs the real appliance binary in a temporary working directory."""
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("QUORVEL_BINARY", os.path.join(os.path.dirname(__file__), "../../build/quorvel-appliance"))
REPO = os.environ.get("QUORVEL_REPO", os.path.join(os.path.dirname(__file__), "../.."))


def without_deployment_settings(environment):
    """The caller's environment without a deployment's directory settings, so
    that no test posts to the real directory service; a test sets its own."""
    return {name: value for name, value in environment.items()
            if name not in ("QUORVEL_DIRECTORY_API_KEY", "QUORVEL_DIRECTORY_ENDPOINT")}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Appliance:
    """One appliance process. Use as a context manager; lines of standard
    output are collected as they arrive. `launcher` is a command that execs
    the binary in its own place (taskset), so the process id stays the
    appliance's."""

    def __init__(self, args=(), env=None, workdir=None, client_port=None, reg_port=None, web_port=None,
                 pages=True, launcher=(), binary=BINARY):
        self._tempdir = None
        if workdir is None:
            self._tempdir = tempfile.TemporaryDirectory(prefix="quorvel-e2e-")
            workdir = self._tempdir.name
        self.workdir = workdir
        if pages:
            install_pages(workdir)
        self.client_port = client_port or free_port()
        self.reg_port = reg_port or free_port()
        # The web host's default port is fixed; tests that run at the same time
        # would clash on it. A test that passes its own ASPNETCORE_URLS keeps it,
        # and None in `env` removes a variable.
        self.web_port = web_port or free_port()
        full_env = without_deployment_settings(os.environ)
        full_env.update({"CLIENT_PORT": str(self.client_port), "REG_PORT": str(self.reg_port),
                         "ASPNETCORE_URLS": f"http://127.0.0.1:{self.web_port}"})
        for name, value in (env or {}).items():
            if value is None:
                full_env.pop(name, None)
            else:
                full_env[name] = value
        self.env = full_env
        self.process = subprocess.Popen(
            [*launcher, binary, *args], cwd=workdir, env=full_env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._lines = []
        self._new_line = threading.Condition()
        self._stderr = []
        threading.Thread(target=self._pump, args=(self.process.stdout, self._lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.process.stderr, self._stderr), daemon=True).start()

    def _pump(self, stream, sink):
        for raw in stream:
            with self._new_line:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._new_line.notify_all()
        stream.close()

    @property
    def lines(self):
        with self._new_line:
            return list(self._lines)

    @property
    def stderr_lines(self):
        with self._new_line:
            return list(self._stderr)

    def wait_for_line(self, predicate, timeout=10.0, errors=False):
        """Waits until a line of standard output (of standard error with
        `errors`) satisfies predicate (a string means equality); returns it."""
        test = predicate if callable(predicate) else (lambda line: line == predicate)
        sink = self._stderr if errors else self._lines
        deadline = time.monotonic() + timeout
        with self._new_line:
            while True:
                for line in sink:
                    if test(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {predicate!r}; got {sink!r}")
                self._new_line.wait(left)

    def wait_until_listening(self, port, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"port {port} never accepted a connection")

    def interrupt(self, sig=signal.SIGINT):
        self.process.send_signal(sig)

    def wait(self, timeout=10.0):
        code = self.process.wait(timeout=timeout)
        # Let the pumps drain what is left in the pipes.
        time.sleep(0.05)
        return code

    def stop(self):
        if self.process.poll() is None:
            self.interrupt()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        if self._tempdir is not None:
            self._tempdir.cleanup()


def install_pages(workdir):
    """Copies the repository's Web/ beside the appliance unless the working directory has one."""
    target = os.path.join(workdir, "Web")
    if not os.path.exists(target):
        shutil.copytree(os.path.join(REPO, "Web"), target, symlinks=True)


def run_cli(args, workdir, env=None, timeout=30, input=None):
    """Runs one command-line invocation to its end, `input` (text) on its standard input;
    returns (code, stdout lines, stderr)."""
    full_env = without_deployment_settings(os.environ)
    full_env.update(env or {})
    fed = {"stdin": subprocess.DEVNULL} if input is None else {"input": input.encode("utf-8")}
    done = subprocess.run([BINARY, *args], cwd=workdir, env=full_env, capture_output=True, timeout=timeout, **fed)
    return done.returncode, done.stdout.decode("utf-8", "replace").split("\n"), done.stderr.decode("utf-8", "replace")
