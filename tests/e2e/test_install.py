"""The installed appliance: `cmake --install` into a prefix, run from an
unrelated directory; the .deb's files, fields and maintainer scripts, as
lintian and hardening-check see them; the systemd units; configure refusing
to package without the vendored chart library."""
import glob
import gzip
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse
import zipfile

from appliance import BINARY, Appliance
from webclient import post_json, request

BUILD_DIR = os.environ.get("QUORVEL_BUILD_DIR", os.path.dirname(os.path.abspath(BINARY)))
REPO = os.environ.get("QUORVEL_REPO", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
UPLOT = os.path.join("Web", "Pages", "assets", "vendor", "uplot")
DATA_FILES = {"auth.db", "federation_keys.json", "federation_keys.json.lock", "session.key", "setup.token"}
UNITS = ("quorvel-appliance.socket", "quorvel-appliance.service")


def install_into(prefix):
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True,
                   timeout=120)


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise AssertionError(f"{name} is missing: run scripts/install-test-deps.sh")
    return path


def relative_files(root):
    found = set()
    for directory, _, files in os.walk(root):
        found.update(os.path.relpath(os.path.join(directory, f), root) for f in files)
    return found


class InstalledLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="quorvel-install-")
        cls.prefix = os.path.join(cls._dir.name, "prefix")
        install_into(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def test_the_prefix_holds_the_binary_the_content_the_units_and_the_settings_file(self):
        files = relative_files(self.prefix)
        expected = {"bin/quorvel-appliance", "share/quorvel-appliance/Web/Pages/login.html",
                    "share/quorvel-appliance/Web/Pages/setup.html",
                    "share/quorvel-appliance/Web/Protected/dashboard.html",
                    # The chart library that the install step copies from npm, with its licence.
                    "share/quorvel-appliance/Web/Pages/assets/vendor/uplot/uPlot.esm.js",
                    "share/quorvel-appliance/Web/Pages/assets/vendor/uplot/LICENSE",
                    "share/doc/quorvel-appliance/README.md", "etc/quorvel-appliance/appliance.env",
                    "share/doc/quorvel-appliance/docs/registration-protocol.md",
                    "share/doc/quorvel-appliance/LICENSE", "share/doc/quorvel-appliance/copyright",
                    "share/doc/quorvel-appliance/changelog.gz", "share/man/man1/quorvel-appliance.1.gz",
                    "share/lintian/overrides/quorvel-appliance",
                    "lib/systemd/system/quorvel-appliance.service", "lib/systemd/system/quorvel-appliance.socket"}
        for group in ("RunUO", "ModernUO", "SharedDotNet"):
            expected.add(f"share/quorvel-appliance/Features/PackageGeneration/Templates/{group}/"
                         "FederationBridge.cs.template")
        self.assertLessEqual(expected, files)
        self.assertEqual(os.stat(os.path.join(self.prefix, "etc/quorvel-appliance/appliance.env")).st_mode & 0o777,
                         0o640)
        service = open(os.path.join(self.prefix, "lib/systemd/system/quorvel-appliance.service")).read()
        self.assertIn(f"ExecStart={self.prefix}/bin/quorvel-appliance\n", service)
        self.assertIn(f"EnvironmentFile=-{self.prefix}/etc/quorvel-appliance/appliance.env\n", service)

    def test_run_from_an_unrelated_directory_finds_its_content_and_writes_only_to_the_data_directory(self):
        with tempfile.TemporaryDirectory(prefix="quorvel-elsewhere-") as elsewhere:
            data = os.path.join(elsewhere, "data")
            cwd = os.path.join(elsewhere, "cwd")
            os.makedirs(data)
            os.makedirs(cwd)
            with Appliance(workdir=cwd, pages=False, binary=os.path.join(self.prefix, "bin/quorvel-appliance"),
                           env={"QUORVEL_DATA_DIRECTORY": data}) as app:
                app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening"))
                token = app.wait_for_line(lambda l: l.startswith(" Setup Token: "))[len(" Setup Token: "):]
                self.assertIn(f"Open the web site at http://127.0.0.1:{app.web_port}/ and enter this token.",
                              app.lines)
                self.assertEqual(request(app.web_port, "GET", "/login.html").status, 200)
                account = {"username": "root", "password": "root-password"}
                self.assertEqual(post_json(app.web_port, "/api/setup",
                                           json.dumps({**account, "setupToken": token})).status, 200)
                cookie = post_json(app.web_port, "/api/login", json.dumps(account)).session_cookie()
                self.assertEqual(post_json(app.web_port, "/api/appliance/settings",
                                           json.dumps({"publicHost": "login.example.net"}), cookie=cookie).status,
                                 200)
                self.assertEqual(post_json(app.web_port, "/api/shards",
                                           json.dumps({"shardId": "alpha", "shardName": "Alpha"}),
                                           cookie=cookie).status, 200)
                # The bridge template comes from the installed content.
                package = request(app.web_port, "GET", "/api/packages/alpha/download", cookie=cookie)
                self.assertEqual(package.status, 200, package.body)
                with zipfile.ZipFile(io.BytesIO(package.body)) as archive:
                    self.assertIn('"login.example.net"', archive.read("FederationBridge.cs").decode("utf-8"))
                app.stop()
                self.assertEqual(app.process.returncode, 0, app.stderr_lines)
            self.assertEqual(os.listdir(cwd), [])
            self.assertLessEqual(DATA_FILES - {"setup.token"}, set(os.listdir(data)))
            self.assertLessEqual(set(os.listdir(data)), DATA_FILES | {"auth.db-wal", "auth.db-shm"})

    def test_the_installed_units_pass_systemd_analyze_verify(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        units = [os.path.join(self.prefix, "lib/systemd/system", u) for u in UNITS]
        done = subprocess.run(["systemd-analyze", "verify", *units], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("dpkg-deb"):
            raise unittest.SkipTest("dpkg-deb is not installed")
        cls._dir = tempfile.TemporaryDirectory(prefix="quorvel-deb-")
        subprocess.run(["cpack", "-G", "DEB", "-B", cls._dir.name], cwd=BUILD_DIR, check=True, capture_output=True,
                       timeout=300)
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                      check=True).stdout.strip()
        debs = glob.glob(os.path.join(cls._dir.name, "*.deb"))
        cls.deb = debs[0] if len(debs) == 1 else None
        cls.expected_name = f"quorvel-appliance_{cls.version()}_{architecture}.deb"
        cls.architecture = architecture
        cls.tree = os.path.join(cls._dir.name, "tree")
        if cls.deb:
            subprocess.run(["dpkg-deb", "-x", cls.deb, cls.tree], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    @staticmethod
    def version():
        cache = open(os.path.join(BUILD_DIR, "CMakeCache.txt")).read()
        project = [l for l in cache.splitlines() if l.startswith("CMAKE_PROJECT_VERSION:")]
        return project[0].split("=", 1)[1]

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_name_and_control_fields_declare_runtime_dependencies_only(self):
        self.assertEqual(os.path.basename(self.deb or ""), self.expected_name)
        self.assertEqual(self.field("Package"), "quorvel-appliance")
        self.assertEqual(self.field("Architecture"), self.architecture)
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for needed in ("libc6", "libsqlite3-0", "libssl3", "libzip4", "libcrypt1", "libboost-url1.81.0", "passwd",
                       "ca-certificates"):
            self.assertIn(needed, depends)
        for package in depends:
            self.assertFalse(package.endswith("-dev") or package in (
                "cmake", "build-essential", "chromium", "libfaketime", "mono-mcs", "mono-runtime", "nodejs", "npm",
                "python3", "python3-bcrypt", "libgtest-dev"), package)

    def test_file_list_holds_the_service_layout_with_its_modes(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout.splitlines()
        entries = {line.split()[-1].lstrip("."): line.split()[0] for line in listing}
        expected = {"/usr/bin/quorvel-appliance": "-rwxr-xr-x",
                    "/etc/quorvel-appliance/appliance.env": "-rw-r-----",
                    "/usr/lib/systemd/system/quorvel-appliance.service": "-rw-r--r--",
                    "/usr/lib/systemd/system/quorvel-appliance.socket": "-rw-r--r--",
                    "/usr/share/quorvel-appliance/Web/Pages/login.html": "-rw-r--r--",
                    "/usr/share/quorvel-appliance/Features/PackageGeneration/Templates/RunUO/"
                    "FederationBridge.cs.template": "-rw-r--r--",
                    "/usr/share/doc/quorvel-appliance/README.md": "-rw-r--r--",
                    "/usr/share/doc/quorvel-appliance/docs/registration-protocol.md": "-rw-r--r--"}
        self.assertEqual({path: entries.get(path) for path in expected}, expected)
        self.assertFalse([p for p in entries if p.startswith("/usr/local") or "/var/lib" in p])

    def test_lintian_finds_no_error_or_warning(self):
        done = subprocess.run([tool("lintian"), "--info", "--pedantic", "--fail-on", "error,warning", self.deb],
                              capture_output=True, text=True, timeout=300)
        tags = [l for l in done.stdout.splitlines() if l[:2] in ("E:", "W:")]
        self.assertEqual((done.returncode, tags), (0, []), done.stdout + done.stderr)

    def test_the_binary_has_debians_hardening(self):
        binary = os.path.join(self.tree, "usr/bin/quorvel-appliance")
        # Bookworm's set (dpkg-buildflags hardening=+all). Control-flow marks
        # need every linked object built with them, and bookworm's C library
        # start-up files (Scrt1.o, crti.o) are not.
        done = subprocess.run([tool("hardening-check"), "--nocfprotection", binary],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_copyright_changelog_and_manual_page_are_as_debian_has_them(self):
        doc = os.path.join(self.tree, "usr/share/doc/quorvel-appliance")
        copyright_text = open(os.path.join(doc, "copyright")).read()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        paragraphs = {}
        for paragraph in copyright_text.split("\n\n"):
            fields = dict(l.split(": ", 1) for l in paragraph.splitlines() if not l.startswith(" ") and ": " in l)
            if "Files" in fields:
                paragraphs[fields["Files"]] = (fields.get("Copyright"), fields.get("License"))
        uplot_licence = open(os.path.join(REPO, UPLOT, "LICENSE")).read()
        uplot_holder = next(l for l in uplot_licence.splitlines() if l.startswith("Copyright"))
        self.assertEqual(paragraphs, {"*": ("2027 The Quorvel appliance developers", "Expat"),
                                      f"{UPLOT}/*": (uplot_holder.split(") ", 1)[1], "Expat")})
        self.assertIn("\nLicense: Expat\n Permission is hereby granted", copyright_text)

        changelog = os.path.join(doc, "changelog.gz")
        parsed = subprocess.run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"], capture_output=True,
                                text=True, check=True).stdout.strip()
        self.assertEqual(parsed, self.version())

        manual = os.path.join(self.tree, "usr/share/man/man1/quorvel-appliance.1.gz")
        for compressed in (changelog, manual):
            header = open(compressed, "rb").read(10)
            # gzip -9n: no file name (flag 0x08) and no time stamp, so the package builds the same twice.
            self.assertEqual((header[:2], header[3] & 0x08, header[4:8]), (b"\x1f\x8b", 0, b"\0\0\0\0"), compressed)
        page = gzip.open(manual, "rt").read().replace("\\-", "-")
        self.assertIn('.TH QUORVEL-APPLIANCE "1"', page)
        self.assertIn(f"quorvel-appliance {self.version()}", page)
        shown = subprocess.run([BINARY, "--help"], capture_output=True, text=True, timeout=30)
        options = [l.split()[0] for l in (shown.stdout + shown.stderr).splitlines() if l.lstrip().startswith("--")]
        self.assertIn("--add-shard", options)
        self.assertEqual([o for o in options if o not in page], [])

    def test_maintainer_scripts_make_the_user_and_data_directory_and_purge_removes_them(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg --root needs root to set owners")
        root = os.path.join(self._dir.name, "root")
        for d in ("etc", "var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(root, d))
        for f in ("var/lib/dpkg/status", "var/lib/dpkg/available"):
            open(os.path.join(root, f), "w").close()
        for f in ("passwd", "group", "shadow", "gshadow"):
            shutil.copy(os.path.join("/etc", f), os.path.join(root, "etc", f))

        def dpkg(*args, env=None):
            done = subprocess.run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                                   "--log=/dev/null", *args], capture_output=True, text=True, timeout=120,
                                  env={**os.environ, **(env or {})})
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            return done

        def account():
            for line in open(os.path.join(root, "etc/passwd")):
                if line.startswith("quorvel-appliance:"):
                    return line.split(":")
            return None

        data = os.path.join(root, "var/lib/quorvel-appliance")
        enabled = [os.path.join(root, "etc/systemd/system", wants, unit) for wants, unit in
                   (("sockets.target.wants", UNITS[0]), ("multi-user.target.wants", UNITS[1]))]
        dpkg("-i", self.deb)
        self.assertEqual([os.readlink(link) for link in enabled if os.path.islink(link)],
                         [f"/usr/lib/systemd/system/{unit}" for unit in UNITS])
        user = account()
        self.assertIsNotNone(user)
        self.assertEqual(user[6].strip(), "/usr/sbin/nologin")
        self.assertLess(int(user[2]), 1000, "a system user")
        info = os.stat(data)
        self.assertEqual((info.st_mode & 0o777, info.st_uid, info.st_gid), (0o750, int(user[2]), int(user[3])))
        self.assertEqual(os.stat(os.path.join(root, "etc/quorvel-appliance/appliance.env")).st_mode & 0o777, 0o640)

        open(os.path.join(data, "auth.db"), "w").close()
        kept = dpkg("--purge", "quorvel-appliance")
        self.assertEqual([link for link in enabled if os.path.lexists(link)], [])
        self.assertIsNone(account())
        self.assertFalse(any(l.startswith("quorvel-appliance:") for l in open(os.path.join(root, "etc/group"))))
        self.assertEqual(os.listdir(data), ["auth.db"], "the data stays unless asked")
        self.assertIn("QUORVEL_PURGE_DATA=yes", kept.stderr)
        self.assertFalse(os.path.exists(os.path.join(root, "etc/quorvel-appliance")))

        # Names in the kept data that lead elsewhere: the hand-over must not
        # follow them to files that are not the appliance's.
        elsewhere = {name: os.path.join(root, "etc", f"not-the-appliances-{name}") for name in ("symlink", "hardlink")}
        for target in elsewhere.values():
            open(target, "w").close()
        os.symlink(elsewhere["symlink"], os.path.join(data, "symlink"))
        os.link(elsewhere["hardlink"], os.path.join(data, "hardlink"))
        dpkg("-i", self.deb)
        self.assertEqual(os.stat(os.path.join(data, "auth.db")).st_uid, int(account()[2]),
                         "a reinstall hands the kept data to the new user")
        self.assertEqual({name: os.stat(target).st_uid for name, target in elsewhere.items()},
                         {"symlink": 0, "hardlink": 0})
        dpkg("--purge", "quorvel-appliance", env={"QUORVEL_PURGE_DATA": "yes"})
        self.assertFalse(os.path.exists(data))


class ConfigureTest(unittest.TestCase):
    """A copy of the sources that configure needs, with and without the
    vendored chart library."""

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="quorvel-configure-")
        cls.source = os.path.join(cls._dir.name, "source")
        os.makedirs(cls.source)
        for entry in ("CMakeLists.txt", "LICENSE", "README.md", "cmake", "src", "packaging", "Web", "Features", "docs"):
            origin, copy = os.path.join(REPO, entry), os.path.join(cls.source, entry)
            if os.path.isdir(origin):
                shutil.copytree(origin, copy, ignore=shutil.ignore_patterns("vendor"))
            else:
                shutil.copy(origin, copy)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def configure(self, name, *options):
        done = subprocess.run(["cmake", "-S", self.source, "-B", os.path.join(self._dir.name, name),
                               "-DQUORVEL_BUILD_TESTS=OFF", "-DQUORVEL_BUILD_BENCHMARKS=OFF", *options],
                              capture_output=True, text=True, timeout=300)
        return done.returncode, done.stdout + done.stderr

    def test_configure_refuses_to_package_without_the_chart_library_and_names_the_command(self):
        vendored = os.path.join(self.source, UPLOT)
        # (chart library vendored, install rules, configures, says "run scripts/vendor-web-libraries.sh")
        cases = [(False, "ON", False, True),
                 (False, "OFF", True, True),
                 (True, "ON", True, False)]
        for number, (library, install, configures, names_the_command) in enumerate(cases):
            with self.subTest(library=library, install=install):
                if library:
                    shutil.copytree(os.path.join(REPO, UPLOT), vendored, dirs_exist_ok=True)
                else:
                    shutil.rmtree(vendored, ignore_errors=True)
                code, output = self.configure(f"build-{number}", f"-DQUORVEL_INSTALL={install}")
                self.assertEqual(code == 0, configures, output)
                self.assertEqual("scripts/vendor-web-libraries.sh" in output, names_the_command, output)


if __name__ == "__main__":
    unittest.main()
