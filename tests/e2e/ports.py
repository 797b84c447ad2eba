"""Ports that a test must name before anything listens on them: an etcd
member's (its peers are told them at start), or an appliance's that a restart
must find again.

A port probed with bind(0) and closed is free only until the next connect on
the machine takes it as its local port. These come from outside the kernel's
range for local ports, where no connect lands, and each is held by a lock
file for as long as this process runs, so that two suites side by side never
hand out the same one. Everything else listens on port 0 and reports the
port it was given."""
import fcntl
import os
import random
import socket

LOCK_DIRECTORY = os.path.join(os.environ.get("TMPDIR", "/tmp"), "quorvel-test-ports")
# Below this, services of the machine and the appliance's own defaults live.
LOWEST = 10000
HIGHEST = 65535

_held = []


def _local_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as text:
            low, high = (int(part) for part in text.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def candidate_ports():
    """Every port this module may hand out: those outside the local port
    range, or the whole span when that range covers it."""
    low, high = _local_port_range()
    outside = [port for port in range(LOWEST, HIGHEST + 1) if port < low or port > high]
    return outside or list(range(LOWEST, HIGHEST + 1))


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _try_lock(port):
    os.makedirs(LOCK_DIRECTORY, mode=0o1777, exist_ok=True)
    handle = os.open(os.path.join(LOCK_DIRECTORY, str(port)), os.O_CREAT | os.O_RDWR, 0o666)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(handle)
        return None
    return handle


def reserved_port():
    """A port on 127.0.0.1 that nothing listened on when it was chosen and
    that no other test process is given while this one runs."""
    ports = candidate_ports()
    for port in random.sample(ports, min(len(ports), 2000)):
        handle = _try_lock(port)
        if handle is None:
            continue
        if _bindable(port):
            _held.append(handle)
            return port
        os.close(handle)
    raise AssertionError(f"no free port among {len(ports)} outside the local port range")


if __name__ == "__main__":
    # `ports.py --hold N`: prints N reserved ports, one a line, and holds them
    # until its standard input closes; for a shell script's coprocess.
    import sys

    if sys.argv[1:2] != ["--hold"] or len(sys.argv) != 3:
        sys.exit("usage: ports.py --hold N")
    for _ in range(int(sys.argv[2])):
        print(reserved_port(), flush=True)
    sys.stdin.read()
