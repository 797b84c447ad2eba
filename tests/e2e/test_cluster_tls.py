"""An appliance talking to an etcd member over TLS, signed in as its own etcd
user: certificates made by openssl for the run, authentication switched on
with etcdctl. A wrong CA or a wrong password is refused with one clear line,
and the password is never written anywhere the appliance writes."""
import os
import subprocess
import tempfile
import time
import unittest

from appliance import Appliance, run_cli
from etcd_cluster import etcd_available
from test_cluster import heartbeat, legacy_frame
from test_gateway import FakeShard
from ports import reserved_port

PREFIX = "/quorvel-tls/"
PASSWORD = "etcd-Pa55-for-the-appliance"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def make_ca(directory, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=directory)
    return os.path.join(directory, f"{name}.pem")


def make_server_cert(directory, ca):
    with open(os.path.join(directory, "san.ext"), "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
            "-out", "server.csr", cwd=directory)
    openssl("x509", "-req", "-in", "server.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", "san.ext", "-out", "server.pem", cwd=directory)
    return os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")


def make_client_cert(directory, ca, name):
    with open(os.path.join(directory, "client.ext"), "w", encoding="ascii") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", cwd=directory)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", "client.ext", "-out", f"{name}.pem", cwd=directory)
    return os.path.join(directory, f"{name}.pem"), os.path.join(directory, f"{name}.key")


class TlsMember:
    """One etcd member serving clients over TLS only, with a certificate of
    the run's own CA."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quorvel-etcd-tls-")
        where = self.where = self._dir.name
        self.ca = make_ca(where, "quorvel-test-ca")
        self.wrong_ca = make_ca(where, "another-ca")
        cert, key = make_server_cert(where, "quorvel-test-ca")
        self._ctl_flags = []
        port, peer = reserved_port(), reserved_port()
        self.endpoint = f"https://127.0.0.1:{port}"
        self._log = open(os.path.join(where, "etcd.log"), "ab")
        self.process = subprocess.Popen(
            ["etcd", "--name=tls", f"--data-dir={os.path.join(where, 'data')}",
             f"--listen-client-urls={self.endpoint}", f"--advertise-client-urls={self.endpoint}",
             f"--listen-peer-urls=http://127.0.0.1:{peer}", f"--initial-advertise-peer-urls=http://127.0.0.1:{peer}",
             f"--initial-cluster=tls=http://127.0.0.1:{peer}", f"--cert-file={cert}", f"--key-file={key}",
             *self.flags()],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        try:
            self._wait_ready()
        except BaseException:
            self.close()
            raise

    def flags(self):
        """etcd's further options; may make what they name."""
        return []

    def etcdctl(self, *args, user=None):
        command = ["etcdctl", f"--endpoints={self.endpoint}", f"--cacert={self.ca}", "--dial-timeout=2s",
                   *self._ctl_flags, *([f"--user={user}"] if user else []), *args]
        return subprocess.run(command, check=True, capture_output=True, timeout=30,
                              env=dict(os.environ, ETCDCTL_API="3")).stdout.decode("utf-8")

    def _wait_ready(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.etcdctl("endpoint", "health")
                return
            except subprocess.CalledProcessError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self._log.flush()
                    with open(self._log.name, "rb") as log:
                        text = log.read().decode("utf-8", "replace")[-8000:]
                    raise AssertionError(f"the TLS etcd member did not become healthy; its log:\n{text}")
                time.sleep(0.2)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._log.close()
        self._dir.cleanup()


class SecureEtcd(TlsMember):
    """A TLS member with authentication on and a user allowed the appliance's prefix alone."""

    def __init__(self):
        super().__init__()
        try:
            for args in (["user", "add", "root:root-pw"], ["user", "add", f"quorvel:{PASSWORD}"],
                         ["role", "add", "quorvel"],
                         ["role", "grant-permission", "quorvel", "--prefix=true", "readwrite", PREFIX],
                         ["user", "grant-role", "quorvel", "quorvel"], ["auth", "enable"]):
                self.etcdctl(*args)
        except BaseException:
            self.close()
            raise


class CertificateEtcd(TlsMember):
    """A TLS member that takes only clients with a certificate its CA signed."""

    def flags(self):
        self.cert, self.key = make_client_cert(self.where, "quorvel-test-ca", "appliance")
        self.stranger_cert, self.stranger_key = make_client_cert(self.where, "another-ca", "stranger")
        self._ctl_flags = [f"--cert={self.cert}", f"--key={self.key}"]
        return ["--client-cert-auth", f"--trusted-ca-file={self.ca}"]


@unittest.skipUnless(etcd_available(), "etcd-server is not installed")
class SecureClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.etcd = SecureEtcd()

    @classmethod
    def tearDownClass(cls):
        cls.etcd.close()

    def env(self, **changes):
        env = {"QUORVEL_ETCD_ENDPOINTS": self.etcd.endpoint, "QUORVEL_ETCD_PREFIX": PREFIX,
               "QUORVEL_ETCD_CA_FILE": self.etcd.ca, "QUORVEL_ETCD_USER": "quorvel",
               "QUORVEL_ETCD_PASSWORD": PASSWORD}
        env.update(changes)
        return env

    def assertPasswordNotIn(self, *texts):
        for text in texts:
            self.assertNotIn(PASSWORD, text)

    def test_over_tls_signed_in_as_its_own_user_it_keeps_the_federation(self):
        app = Appliance(env=self.env())
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(lambda line: line.startswith("[Cluster] Shared state is kept in etcd at "))
        app.wait_until_listening(app.reg_port)
        code, lines, errors = run_cli(["--add-shard", "alpha", "Alpha"], app.workdir, env=self.env())
        self.assertEqual(code, 0, (lines, errors))
        secret = next(line.split(": ")[1] for line in lines if line.startswith("  Unique Secret Key: "))
        shard = FakeShard("accept", 66)
        self.addCleanup(shard.close)
        self.assertEqual(heartbeat(app, legacy_frame("alpha", "Alpha", secret, shard.port)), "OK")
        # The shard is in etcd under the prefix, readable only as a user.
        self.assertIn("alpha", self.etcd.etcdctl("get", "--prefix", "--keys-only", PREFIX, user="root:root-pw"))
        app.stop()
        self.assertPasswordNotIn("\n".join(lines), errors, "\n".join(app.lines), "\n".join(app.stderr_lines))
        for name in os.listdir(app.workdir):
            path = os.path.join(app.workdir, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.assertNotIn(PASSWORD.encode("utf-8"), f.read(), name)

    def test_a_wrong_ca_or_a_wrong_password_is_refused_with_one_clear_line(self):
        cases = [
            ("a CA that did not sign the member's certificate", {"QUORVEL_ETCD_CA_FILE": self.etcd.wrong_ca},
             "certificate verify failed"),
            ("a wrong password", {"QUORVEL_ETCD_PASSWORD": "not-" + PASSWORD}, "etcd refused the appliance's user quorvel"),
        ]
        for what, changes, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="quorvel-tls-cli-") as workdir:
                code, lines, errors = run_cli(["--list-shards"], workdir, env=self.env(**changes))
                self.assertNotEqual(code, 0, lines)
                told = [line for line in errors.splitlines() if line.strip()]
                self.assertEqual(len(told), 1, told)
                self.assertIn(expected, told[0])
                self.assertPasswordNotIn("\n".join(lines), errors)



@unittest.skipUnless(etcd_available(), "etcd-server is not installed")
class ClientCertificateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.etcd = CertificateEtcd()

    @classmethod
    def tearDownClass(cls):
        cls.etcd.close()

    def env(self, **changes):
        env = {"QUORVEL_ETCD_ENDPOINTS": self.etcd.endpoint, "QUORVEL_ETCD_PREFIX": PREFIX,
               "QUORVEL_ETCD_CA_FILE": self.etcd.ca, "QUORVEL_ETCD_CERT_FILE": self.etcd.cert,
               "QUORVEL_ETCD_KEY_FILE": self.etcd.key}
        env.update(changes)
        return {name: value for name, value in env.items() if value is not None}

    def test_with_its_certificate_it_joins_the_federation(self):
        app = Appliance(env=self.env())
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for_line(lambda line: line.startswith("[Cluster] Shared state is kept in etcd at "))
        app.wait_until_listening(app.reg_port)
        code, lines, errors = run_cli(["--add-shard", "beta", "Beta"], app.workdir, env=self.env())
        self.assertEqual(code, 0, (lines, errors))
        secret = next(line.split(": ")[1] for line in lines if line.startswith("  Unique Secret Key: "))
        shard = FakeShard("accept", 67)
        self.addCleanup(shard.close)
        self.assertEqual(heartbeat(app, legacy_frame("beta", "Beta", secret, shard.port)), "OK")
        self.assertIn("beta", self.etcd.etcdctl("get", "--prefix", "--keys-only", PREFIX))

    def test_without_a_certificate_its_ca_signed_it_is_refused_with_one_clear_line(self):
        missing = os.path.join(self.etcd.where, "missing.key")
        refused = f"{self.etcd.endpoint}: "
        hint = "; the member takes only a client certificate its CA signed"
        cases = [
            ("no certificate", {"QUORVEL_ETCD_CERT_FILE": None, "QUORVEL_ETCD_KEY_FILE": None}, hint),
            ("a certificate of another CA",
             {"QUORVEL_ETCD_CERT_FILE": self.etcd.stranger_cert, "QUORVEL_ETCD_KEY_FILE": self.etcd.stranger_key},
             hint),
            ("a key file that is not there", {"QUORVEL_ETCD_KEY_FILE": missing},
             f"The etcd client key {missing} cannot be read: No such file or directory."),
            ("a key that is not the certificate's", {"QUORVEL_ETCD_KEY_FILE": self.etcd.stranger_key},
             f"The etcd client key {self.etcd.stranger_key} is not the key of the certificate {self.etcd.cert}."),
            ("a certificate without its key", {"QUORVEL_ETCD_KEY_FILE": None},
             "QUORVEL_ETCD_CERT_FILE and QUORVEL_ETCD_KEY_FILE go together: set both or neither."),
        ]
        for what, changes, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="quorvel-cert-cli-") as workdir:
                code, lines, errors = run_cli(["--list-shards"], workdir, env=self.env(**changes))
                self.assertNotEqual(code, 0, lines)
                told = [line for line in errors.splitlines() if line.strip()]
                self.assertEqual(len(told), 1, told)
                self.assertTrue(told[0].startswith("Start-up failed: "), told[0])
                self.assertIn(expected, told[0])
                if expected == hint:
                    self.assertIn(refused, told[0])


if __name__ == "__main__":
    unittest.main()
