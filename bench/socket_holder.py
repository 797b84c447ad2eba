#!/usr/bin/env python3
"""Runs the appliance and restarts it on SIGHUP, the way systemd restarts a
service whose sockets a socket unit holds: the listening sockets handed to
this process (LISTEN_FDS, by systemd-socket-activate) stay open here and go
to each new appliance process, so connections wait in their backlog while no
appliance runs. Without them each appliance binds its own ports, and the
ports are closed from one process's exit to the next one's start.

  socket_holder.py <appliance binary> [arguments...]

After each restart it prints "[Holder] Restarted" on standard error. SIGTERM
or SIGINT stop the appliance and end the holder with the appliance's status;
an appliance that ends by itself ends the holder too."""
import os
import signal
import subprocess
import sys

# LISTEN_PID names the process that reads the variables; the shell takes the
# appliance's place, so its own pid is the appliance's.
NAMING_SHELL = ["/bin/sh", "-c", 'LISTEN_PID=$$; export LISTEN_PID; exec "$@"', "sh"]


def handed_sockets():
    if os.environ.get("LISTEN_PID") != str(os.getpid()):
        return 0
    return int(os.environ.get("LISTEN_FDS", "0"))


def main(command):
    count = handed_sockets()
    env = {name: value for name, value in os.environ.items() if not name.startswith("LISTEN_")}
    if count:
        env["LISTEN_FDS"] = str(count)
        if "LISTEN_FDNAMES" in os.environ:
            env["LISTEN_FDNAMES"] = os.environ["LISTEN_FDNAMES"]
    fds = tuple(range(3, 3 + count))

    signals = {signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGCHLD}

    def start():
        # The appliance must not inherit the mask that lets this process wait for them.
        return subprocess.Popen([*NAMING_SHELL, *command] if count else command, env=env, pass_fds=fds,
                                preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_UNBLOCK, signals))

    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    appliance = start()
    while True:
        received = signal.sigwait(signals)
        if received == signal.SIGCHLD:
            if appliance.poll() is not None:
                return appliance.returncode
            continue
        appliance.send_signal(signal.SIGTERM)
        code = appliance.wait()
        if received != signal.SIGHUP:
            return code
        appliance = start()
        print("[Holder] Restarted", file=sys.stderr, flush=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
