"""A fresh clone, step by step as the README's first screen says, with the
commands, lines, names and files taken from README.md itself, so that the
test fails when the README and the appliance drift apart. Only the install
and build of step 1 are left out: run.sh's own last line starts the built
binary, here from a copy of the checkout (Web/, Features/, .gitignore in a
git repository of its own)."""
import hashlib
import hmac
import io
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import zipfile

from appliance import BINARY, REPO, without_deployment_settings
from webclient import post_json, request, wait_until_answering
from ports import reserved_port

README = os.path.join(REPO, "README.md")


def first_screen():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    headings = set(re.findall(r"^#+ (.+)$", text, re.M))
    section = text.split("\n## First run", 1)[1].split("\n## ", 1)[0]
    steps = {}
    for match in re.finditer(r"^(\d+)\. (.*?)(?=^\d+\. |^\S)", section, re.M | re.S):
        steps[int(match.group(1))] = match.group(2)
    return section, steps, headings


def code_lines(step):
    """The lines of the step's indented code block(s), indentation removed."""
    lines = [line for line in step.split("\n") if line.startswith("       ") and line.strip()]
    indent = min(len(line) - len(line.lstrip(" ")) for line in lines)
    return [line[indent:].rstrip() for line in lines]


def quoted(text):
    return [" ".join(words.split()) for words in re.findall(r'"([^"]+)"', text)]


def backticked(text):
    return re.findall(r"`([^`]+)`", text)


def help_defaults():
    """Each setting's default as --help prints it."""
    done = subprocess.run([BINARY, "--help"], capture_output=True, timeout=30, cwd=tempfile.gettempdir())
    defaults = {}
    for line in done.stdout.decode("utf-8").split("\n"):
        match = re.match(r"  ([A-Z_]+)\s+(.*)$", line)
        if match:
            default = re.search(r"\(default: (.*)\)$", match.group(2))
            defaults[match.group(1)] = default.group(1) if default else match.group(2)
    return defaults


class ReadmeFirstRunTest(unittest.TestCase):
    def setUp(self):
        self.section, self.steps, self.headings = first_screen()
        self.assertEqual(sorted(self.steps), list(range(1, len(self.steps) + 1)), self.steps.keys())
        temp = tempfile.TemporaryDirectory(prefix="quorvel-readme-")
        self.addCleanup(temp.cleanup)
        self.clone = temp.name
        for name in ("Web", "Features"):
            shutil.copytree(os.path.join(REPO, name), os.path.join(self.clone, name), symlinks=True)
        shutil.copy(os.path.join(REPO, ".gitignore"), self.clone)
        os.makedirs(os.path.join(self.clone, "build"))
        os.symlink(os.path.abspath(BINARY), os.path.join(self.clone, "build", "quorvel-appliance"))
        subprocess.run(["git", "init", "-q", self.clone], check=True)
        self.before = set(self.untracked())

    def untracked(self):
        done = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"], cwd=self.clone,
                              capture_output=True, check=True)
        return [line[3:] for line in done.stdout.decode("utf-8").split("\n") if line.startswith("?? ")]

    def run_sh_command(self):
        """Step 1's command, and the line of scripts/run.sh that finally starts the appliance."""
        self.assertEqual(code_lines(self.steps[1]), ["./scripts/run.sh"])
        with open(os.path.join(REPO, "scripts", "run.sh"), encoding="utf-8") as f:
            script = f.read()
        self.assertIn('cd "$(dirname "$0")/.."', script)  # it runs in the checkout's root
        last = [line for line in script.split("\n") if line.strip()][-1]
        self.assertTrue(last.startswith("exec "), last)
        return [word for word in shlex.split(last)[1:] if word != "$@"]

    def ready_patterns(self, ports):
        """Step 2's lines as patterns: the sample token and host stand for any, the
        README's ports for this run's."""
        lines = code_lines(self.steps[2])
        patterns = []
        for line in lines:
            if line == "...":
                patterns.append(None)
                continue
            pattern = re.escape(line.strip())
            pattern = pattern.replace(re.escape("1A2B-3C4D-5E6F"), "(?P<token>[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4})")
            pattern = pattern.replace(re.escape("<this machine>"), r"\S+")
            for readme_port, port in ports.items():
                pattern = re.sub(rf"(?<![0-9]){readme_port}(?![0-9])", str(port), pattern)
            patterns.append(re.compile(pattern + "$"))
        return patterns

    def test_the_first_screen_step_by_step(self):
        # Step 1: run.sh; its default ports are the README's. Other tests run at
        # the same time, so this run takes free ports through the settings the
        # README names, and the lines are matched with those.
        command = self.run_sh_command()
        defaults = help_defaults()
        self.assertEqual(defaults["ASPNETCORE_URLS"], "http://0.0.0.0:8080")
        self.assertEqual((defaults["REG_PORT"], defaults["CLIENT_PORT"]), ("2594", "2593"))
        self.assertIn("`ASPNETCORE_URLS`", self.steps[2])
        web, reg, client = reserved_port(), reserved_port(), reserved_port()
        env = without_deployment_settings(os.environ)
        env.update({"ASPNETCORE_URLS": f"http://0.0.0.0:{web}", "REG_PORT": str(reg), "CLIENT_PORT": str(client)})
        process = subprocess.Popen(command, cwd=self.clone, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        output = []

        # Step 2: the ready lines, the token among them.
        patterns = self.ready_patterns({8080: web, 2594: reg, 2593: client})
        token = self.wait_for_ready(process, patterns, output)
        with open(os.path.join(self.clone, "setup.token"), encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), token)
        self.assertIn("`setup.token`", self.steps[3])

        # Step 3: the site at the address the README names, the token entered with a first administrator.
        self.assertRegex(self.steps[3], r"http://<host>:8080/")
        wait_until_answering(web)
        page = self.get_following(web, "/")
        self.assertIn('name="setupToken"', page)
        answer = post_json(web, "/api/setup", json.dumps({"username": "admin", "password": "first-admin-pass",
                                                          "setupToken": token}))
        self.assertEqual(answer.status, 200, answer.body)
        self.assertFalse(os.path.exists(os.path.join(self.clone, "setup.token")))  # "until it is used"
        answer = post_json(web, "/api/login", json.dumps({"username": "admin", "password": "first-admin-pass"}))
        self.assertEqual(answer.status, 200, answer.body)
        cookie = answer.session_cookie()

        # Step 4: the site names what the README quotes; the public host first, then the shard.
        site = self.get_following(web, "/", cookie) + "".join(
            self.get_following(web, "/assets/" + name, cookie)
            for name in sorted(os.listdir(os.path.join(self.clone, "Web", "Pages", "assets"))) if name.endswith(".js"))
        for name in quoted(self.steps[4]) + quoted(self.steps[5]):
            if name in self.headings:
                continue  # a section of the README itself
            self.assertTrue(name in site, f"the README names \"{name}\", the site does not")
        answer = post_json(web, "/api/appliance/settings", json.dumps({"publicHost": "127.0.0.1"}), cookie=cookie)
        self.assertEqual(answer.status, 200, answer.body)
        shard = {"shardId": "first", "shardName": "First Shard", "emulatorType": "SharedDotNet",
                 "publicIp": "127.0.0.1", "loginPort": 2600, "gamePort": 2601}
        answer = post_json(web, "/api/shards", json.dumps(shard), cookie=cookie)
        self.assertEqual(answer.status, 200, answer.body)
        secret = json.loads(answer.body)["secretKey"]
        self.assertRegex(secret, r"^[0-9A-F]{64}$")  # "the shard's secret is shown once"

        # Step 5: the package, with the files the README names, the secret in the script;
        # a heartbeat signed with it, as the bridge sends it, and the site shows it.
        answer = request(web, "GET", "/api/packages/first/download", cookie=cookie)
        self.assertEqual(answer.status, 200, answer.body)
        with zipfile.ZipFile(io.BytesIO(answer.body)) as archive:
            names = archive.namelist()
            script = archive.read("FederationBridge.cs").decode("utf-8")
        for name in backticked(self.steps[5]):
            self.assertIn(name, names)
        self.assertIn("README.md", names)
        self.assertIn(f'FederationSecret = "{secret}"', script)
        self.assertIn(f"ProxyPort = {reg};", script)
        self.assertEqual(self.heartbeat(reg, secret), "OK")
        shards = json.loads(request(web, "GET", "/api/shards", cookie=cookie).body)
        self.assertIsNotNone(shards[0]["lastHeartbeatUtc"], shards)
        self.assertRegex(self.steps[5], rf"port {2593}\b")

        # Step 6: the data files are those the README lists, in the working
        # directory, and none of them shows up for git.
        named, previous = set(), ""
        for word in backticked(self.steps[6]):
            if word.startswith("."):
                named.add(previous + word)  # "`federation_keys.json` ... with its `.lock`"
            elif re.fullmatch(r"[a-z_]+\.[a-z]+(-[a-z]+)?", word):
                named.add(word)
            previous = word
        self.assertIn("federation_keys.json.lock", named)
        written = {name for name in os.listdir(self.clone)} - {"Web", "Features", "build", ".git", ".gitignore"}
        self.assertTrue(written, written)
        self.assertTrue({"auth.db-wal", "auth.db-shm"} <= named, named)
        self.assertEqual(written - named, set())
        self.assertEqual(set(self.untracked()) - self.before, set())

        # "Stop the appliance with Ctrl+C."
        self.assertIn("Ctrl+C", self.section)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=20), 0)

    def wait_for_ready(self, process, patterns, output, timeout=20):
        """Reads lines until every pattern has matched (those before "..." in a row); returns the token."""
        head = patterns[:patterns.index(None)] if None in patterns else patterns
        rest = [p for p in patterns[len(head):] if p is not None]
        deadline = time.monotonic() + timeout
        os.set_blocking(process.stdout.fileno(), False)
        pending = b""
        while time.monotonic() < deadline:
            chunk = process.stdout.read()
            if chunk:
                pending += chunk
                *complete, pending = pending.split(b"\n")
                output.extend(line.decode("utf-8").rstrip() for line in complete)
            lines = [line.strip() for line in output]
            for start in range(len(lines) - len(head) + 1):
                matches = [p.match(line) for p, line in zip(head, lines[start:start + len(head)])]
                if all(matches) and all(any(p.match(line) for line in lines) for p in rest):
                    return next(m.group("token") for m in matches if "token" in m.re.groupindex)
            if process.poll() is not None and not chunk:
                break
            time.sleep(0.05)
        self.fail(f"the README's ready lines did not all appear; got {output!r}")

    def get_following(self, port, path, cookie=None, hops=5):
        """The page at `path`, following the site's redirects as a browser would."""
        for _ in range(hops):
            answer = request(port, "GET", path, cookie=cookie)
            if answer.status in (301, 302, 303, 307, 308):
                path = urllib.parse.urljoin(path, answer.header("Location"))
                continue
            self.assertEqual(answer.status, 200, (path, answer.body))
            return answer.body.decode("utf-8")
        self.fail(f"too many redirects from {path}")

    def heartbeat(self, reg_port, secret):
        head = "REG|first|First Shard|127.0.0.1|2600|2601|0|0|0|1|"
        seconds, nonce = str(int(time.time())), os.urandom(16).hex().upper()
        mac = hmac.new(secret.encode(), (head + seconds + "." + nonce).encode(), hashlib.sha256).hexdigest().upper()
        with socket.create_connection(("127.0.0.1", reg_port), timeout=5) as s:
            s.sendall((head + f"v2.{seconds}.{nonce}.{mac}\n").encode())
            received = b""
            while not received.endswith(b"\n"):
                chunk = s.recv(1024)
                if not chunk:
                    break
                received += chunk
        return received.decode("utf-8-sig").strip()


def anchor(heading):
    """The id a Markdown renderer such as GitHub's gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


class ReadmeContentsTest(unittest.TestCase):
    def test_the_contents_link_every_section_in_order(self):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        sections = re.findall(r"^## (.+)$", text, re.M)
        before_first = text.split("\n## ", 1)[0]
        links = re.findall(r"^- \[(.+)\]\(#([^)]+)\)$", before_first, re.M)
        self.assertEqual([title for title, _ in links], sections)
        self.assertEqual([target for _, target in links], [anchor(title) for title in sections])
        self.assertEqual(anchor("First run (fresh Debian 12)"), "first-run-fresh-debian-12")
        self.assertIn("For players", sections)
        players = text.split("\n## For players\n", 1)[1].split("\n## ", 1)[0]
        self.assertRegex(players, r"port 2593\b")
        self.assertEqual(help_defaults()["CLIENT_PORT"], "2593")


if __name__ == "__main__":
    unittest.main()
