"""Runs the real appliance binary in a temporary working directory."""
import os
import queue
import re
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


# The line each listener prints once it has its port, and where the port is in it.
LISTENING_LINES = {
    "client": re.compile(r"\[Gateway\] Client Login Multiplexer listening on port (\d+)"),
    "registration": re.compile(r"\[Control\] Registration Listener active on port (\d+)"),
    "web": re.compile(r"\[WebUX\] Listening on https?://(?:\[[^\]]*\]|[^/]*?):(\d+)"),
    "metrics": re.compile(r"\[Metrics\] Listening on https?://(?:\[[^\]]*\]|[^/]*?):(\d+)"),
}
# Long enough for a start-up under a sanitizer on two busy cores.
START_TIMEOUT = 60.0


class Appliance:
    """One appliance process. Use as a context manager; lines of standard
    output are collected as they arrive. `launcher` is a command that execs
    the binary in its own place (taskset), so the process id stays the
    appliance's.

    Every listener not given a port takes port 0, and its port is read from
    the line it prints once it listens: `client_port`, `reg_port`, `web_port`
    and `metrics_port` wait for that line. A test that sets ASPNETCORE_URLS
    or QUORVEL_METRICS_URLS itself reads the first address's port the same
    way."""

    def __init__(self, args=(), env=None, workdir=None, client_port=None, reg_port=None, web_port=None,
                 pages=True, launcher=(), binary=BINARY):
        self._tempdir = None
        if workdir is None:
            self._tempdir = tempfile.TemporaryDirectory(prefix="quorvel-e2e-")
            workdir = self._tempdir.name
        self.workdir = workdir
        if pages:
            install_pages(workdir)
        self._ports = {"client": client_port, "registration": reg_port, "web": web_port}
        full_env = without_deployment_settings(os.environ)
        full_env.update({"CLIENT_PORT": str(client_port or 0), "REG_PORT": str(reg_port or 0),
                         "ASPNETCORE_URLS": f"http://127.0.0.1:{web_port or 0}"})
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
        self._open_streams = 2
        threading.Thread(target=self._pump, args=(self.process.stdout, self._lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.process.stderr, self._stderr), daemon=True).start()

    def listening_port(self, listener, timeout=START_TIMEOUT):
        """The port `listener` (a key of LISTENING_LINES) took, once it listens."""
        if not self._ports.get(listener):
            pattern = LISTENING_LINES[listener]
            line = self.wait_for_line(lambda l: pattern.fullmatch(l) is not None, timeout=timeout)
            self._ports[listener] = int(pattern.fullmatch(line).group(1))
        return self._ports[listener]

    @property
    def client_port(self):
        return self.listening_port("client")

    @property
    def reg_port(self):
        return self.listening_port("registration")

    @property
    def web_port(self):
        return self.listening_port("web")

    @property
    def metrics_port(self):
        return self.listening_port("metrics")

    def _pump(self, stream, sink):
        for raw in stream:
            with self._new_line:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._new_line.notify_all()
        stream.close()
        with self._new_line:
            self._open_streams -= 1
            self._new_line.notify_all()

    @property
    def lines(self):
        with self._new_line:
            return list(self._lines)

    @property
    def stderr_lines(self):
        with self._new_line:
            return list(self._stderr)

    def wait_for_line(self, predicate, timeout=START_TIMEOUT, errors=False):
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
                ended = self._open_streams == 0
                if left <= 0 or ended:
                    why = "the appliance ended" if ended else f"none within {timeout} s"
                    raise AssertionError(f"no line matching {predicate!r} ({why}); {self._output_locked()}")
                self._new_line.wait(left)

    def _output_locked(self):
        return f"exit status {self.process.poll()}, standard output {self._lines!r}, standard error {self._stderr!r}"

    def output(self):
        """Everything the process printed so far, for a failure's message."""
        with self._new_line:
            return self._output_locked()

    def wait_until_listening(self, port, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"port {port} never accepted a connection; {self.output()}")

    def interrupt(self, sig=signal.SIGINT):
        self.process.send_signal(sig)

    def wait(self, timeout=START_TIMEOUT):
        code = self.process.wait(timeout=timeout)
        # What is left in the pipes belongs to the process's output too.
        with self._new_line:
            self._new_line.wait_for(lambda: self._open_streams == 0, timeout=timeout)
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
