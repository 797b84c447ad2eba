"""The registration protocol as docs/registration-protocol.md writes it down:
its test vector agrees with an independent HMAC, and the real appliance,
its clock set to the vector's time, accepts both of the vector's frames and
answers as the document's replies say."""
import hashlib
import hmac
import os
import re
import tempfile
import unittest

from appliance import REPO, Appliance
from test_registration import BOM, exchange, write_key_store
from webclient import FakeClock
from ports import reserved_port

DOCUMENT = os.path.join(REPO, "docs", "registration-protocol.md")
KEYS = ("secret", "shard id", "shard name", "unix seconds", "nonce", "legacy message", "legacy frame",
        "stamped message", "stamped frame")


def mac(secret, message):
    return hmac.new(secret.encode("utf-8"), message.encode("utf-8"), hashlib.sha256).hexdigest().upper()


def read_document():
    with open(DOCUMENT, encoding="utf-8") as f:
        return f.read()


def test_vector(text):
    """The key and value lines of the fenced block under "### Test vector"."""
    section = text.split("### Test vector", 1)[1]
    block = section.split("```", 2)[1]
    vector = {}
    for line in block.strip("\n").split("\n"):
        key = next((k for k in sorted(KEYS, key=len, reverse=True) if line.startswith(k + " ")), None)
        assert key is not None, f"unknown test vector line: {line!r}"
        vector[key] = line[len(key):].strip()
    assert set(vector) == set(KEYS), sorted(vector)
    return vector


def documented_replies(text):
    """The reply texts of the replies table, placeholders left as written."""
    section = text.split("## The replies", 1)[1]
    # A "|" inside a table cell is written "\|".
    return [m.group(1).replace("\\|", "|") for m in re.finditer(r"^\| `([^`]+)`", section, re.M)]


class ProtocolDocumentTest(unittest.TestCase):
    def setUp(self):
        self.text = read_document()
        self.vector = test_vector(self.text)

    def test_the_vector_agrees_with_an_independent_hmac(self):
        v = self.vector
        head = f"REG|{v['shard id']}|{v['shard name']}|203.0.113.7|2593|2594|12|40|0|1|"
        self.assertEqual(v["legacy message"], f"{v['shard id']}:{v['shard name']}")
        self.assertEqual(v["legacy frame"], head + mac(v["secret"], v["legacy message"]))
        self.assertEqual(v["stamped message"], head + v["unix seconds"] + "." + v["nonce"])
        self.assertEqual(v["stamped frame"], head + f"v2.{v['unix seconds']}.{v['nonce']}." +
                         mac(v["secret"], v["stamped message"]))
        # The worked example shows the same figures.
        for value in (v["stamped message"], mac(v["secret"], v["stamped message"]),
                      mac(v["secret"], v["legacy message"])):
            self.assertIn(value, self.text.split("### Test vector", 1)[0])

    def test_the_real_appliance_accepts_the_vector_at_its_time_and_answers_as_documented(self):
        reason = FakeClock.unusable_reason()
        if reason:
            self.skipTest(reason)
        v = self.vector
        with tempfile.TemporaryDirectory(prefix="quorvel-protocol-") as workdir:
            # The vector's shard pinned to the vector's address; another that is not.
            write_key_store(os.path.join(workdir, "federation_keys.json"), {
                v["shard id"]: {"ShardName": v["shard name"], "SecretKey": v["secret"], "Enabled": True,
                                "HeartbeatAddress": "203.0.113.7"},
                "beta": {"ShardName": "Beta Realm", "SecretKey": v["secret"], "Enabled": True}})
            clock = FakeClock(workdir)
            clock.set_offset("@2026-01-01 00:00:00")
            reg_port = reserved_port()
            with Appliance(workdir=workdir, reg_port=reg_port,
                           env={**clock.env(), "TZ": "UTC", "QUORVEL_SHARD_ADDRESSES": "public"}) as app:
                app.wait_until_listening(reg_port)

                def send(line):
                    answer = exchange(reg_port, (line + "\n").encode("utf-8"))
                    self.assertTrue(answer.startswith(BOM), answer)
                    return answer[len(BOM):].decode("utf-8")

                self.assertEqual(send(v["legacy frame"]), "OK\n")
                self.assertEqual(send(v["stamped frame"]), "OK\n")
                # Sent again, the stamped frame is a replay; after it, the legacy form is refused too.
                refused = f"ERR|Unauthorized: Invalid HMAC signature for '{v['shard id']}'.\n"
                self.assertEqual(send(v["stamped frame"]), refused)
                self.assertEqual(send(v["legacy frame"]), refused)
                accepted = "[Registry] Heartbeat OK: Alpha Realm (203.0.113.7:2594)"
                app.wait_for_line(lambda line: line.startswith(accepted))

                # Every reply the table names is one the appliance gives, for a frame of its row.
                replies = documented_replies(self.text)
                head = "REG|alpha|Alpha Realm|203.0.113.7|2593|2594|12|40|0|1|"
                fresh = head.replace("|40|", "|41|")
                elsewhere = head.replace("203.0.113.7", "198.51.100.1")
                examples = {
                    "OK": fresh + self._stamped(fresh),
                    "ERR|Malformed registration frame": "REG|alpha|Alpha Realm",
                    "ERR|Invalid numeric or IP fields": head.replace("203.0.113.7", "not-an-address") + "x",
                    "ERR|Charter Violation (Article II): Shard name '<name>' uses a reserved official name.":
                        "REG|alpha|Origin Realm|203.0.113.7|2593|2594|12|40|0|1|x",
                    "ERR|": head[:-2] + "0|x",
                    "ERR|Unauthorized: Missing ShardId or cryptographic signature.": head + " ",
                    "ERR|Unauthorized: ShardId '<id>' is not authorized or has been revoked.":
                        head.replace("|alpha|", "|ALPHA|") + "x",
                    "ERR|Unauthorized: ShardName '<name>' does not match authorized name '<authorised>'.":
                        head.replace("Alpha Realm", "alpha realm") + "x",
                    "ERR|Unauthorized: Invalid HMAC signature for '<id>'.": head + "0" * 64,
                    "ERR|Unauthorized: Address '<address>' is not the heartbeat address pinned for '<id>'.":
                        elsewhere + self._stamped(elsewhere),
                    "ERR|Unauthorized: Address '<address>' is not public: loopback, link-local, private and the "
                    "appliance's own addresses are refused.":
                        "REG|beta|Beta Realm|10.0.0.1|2593|2594|12|40|0|1|" + mac(v["secret"], "beta:Beta Realm"),
                }
                self.assertEqual([r for r in replies if r not in examples],
                                 ["ERR|Too many stamped frames for '<id>' within the window."])
                for reply, line in examples.items():
                    with self.subTest(reply=reply):
                        self.assertIn(reply, replies)
                        expected = (reply.replace("<name>", "Origin Realm" if "Charter" in reply else "alpha realm")
                                    .replace("<id>", "ALPHA" if "revoked" in reply else "alpha")
                                    .replace("<authorised>", "Alpha Realm")
                                    .replace("<address>", "198.51.100.1" if "pinned" in reply else "10.0.0.1"))
                        self.assertEqual(send(line), expected + "\n")

    def _stamped(self, head):
        """A fresh stamped signature at the vector's time, as the document's Python lines make one."""
        v = self.vector
        seconds, nonce = v["unix seconds"], os.urandom(16).hex().upper()
        return f"v2.{seconds}.{nonce}." + mac(v["secret"], head + seconds + "." + nonce)


if __name__ == "__main__":
    unittest.main()
