"""A restart of the real binary keeps the shards it heard from: a login right
after the restart is offered the shards whose last heartbeat is still within
the heartbeat timeout, without a new heartbeat, and no shard whose is not."""
import datetime
import json
import os
import re
import signal
import unittest

from test_gateway import GatewayFixture, RELAY, recv_exactly, wait_closed

TIMEOUT_SECONDS = 150


def iso_ago(seconds):
    moment = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class RestartTest(GatewayFixture):
    def keys_path(self):
        return os.path.join(self.dir.name, "federation_keys.json")

    def restart(self, app):
        app.interrupt(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0, app.stderr_lines)
        return self.start()

    def listing_names(self, app):
        client, _ = self.login(app)
        head = recv_exactly(client, 3)
        if head[0] == 0x82:
            self.assertEqual(head[:2], b"\x82\x05", "no live shard")
            return client, []
        self.assertEqual(head[0], 0xA8)
        body = recv_exactly(client, int.from_bytes(head[1:3], "big") - 3)
        count = int.from_bytes(body[1:3], "big")
        entries = [body[3 + 40 * i:3 + 40 * (i + 1)] for i in range(count)]
        return client, entries

    def test_a_login_right_after_a_restart_gets_the_shard_heard_from_before_it(self):
        secret = self.authorise("alpha", "Alpha")
        shard = self.fake("accept", 66)
        app = self.start()
        self.register(app, "alpha", "Alpha", secret, shard.port, game_port=2601, load=30, zone=5)

        app = self.restart(app)
        line = app.wait_for_line(lambda l: l.startswith("[Registry] Live again"))
        self.assertRegex(line, r"^\[Registry\] Live again from its last heartbeat [01]s ago: Alpha \(127\.0\.0\.1:2601\)$")
        client, entries = self.listing_names(app)
        self.assertEqual(len(entries), 1)
        self.assertEqual(entries[0][2:7], b"Alpha")
        self.assertEqual(entries[0][34:40], bytes([30, 5, 127, 0, 0, 1]), "load, time zone and address kept")
        client.sendall(b"\xA0\x00\x00")
        self.assertEqual(recv_exactly(client, len(RELAY)), RELAY)
        self.assertTrue(wait_closed(client))
        self.assertFalse(any(l.startswith("[Registry] Heartbeat OK") for l in app.lines), "no heartbeat since")

    def test_only_entries_heard_from_within_the_timeout_are_live_after_a_restart(self):
        secrets = {shard_id: self.authorise(shard_id, name) for shard_id, name in (("fresh", "Fresh"), ("stale", "Stale"))}
        shards = {shard_id: self.fake("accept", 66) for shard_id in secrets}
        app = self.start()
        for shard_id, name in (("fresh", "Fresh"), ("stale", "Stale")):
            self.register(app, shard_id, name, secrets[shard_id], shards[shard_id].port)
        app.interrupt(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0, app.stderr_lines)

        # As if the appliance had been down that long since the heartbeats.
        with open(self.keys_path(), encoding="utf-8") as f:
            store = json.load(f)
        self.assertEqual(store["Shards"]["fresh"]["LiveEntry"]["PublicIp"], "127.0.0.1")
        store["Shards"]["fresh"]["LastHeartbeatUtc"] = iso_ago(TIMEOUT_SECONDS - 10)
        store["Shards"]["stale"]["LastHeartbeatUtc"] = iso_ago(TIMEOUT_SECONDS + 1)
        with open(self.keys_path(), "w", encoding="utf-8") as f:
            json.dump(store, f, indent=2)

        app = self.start()
        client, entries = self.listing_names(app)
        self.assertEqual([entry[2:7] for entry in entries], [b"Fresh"])
        client.close()
        restored = [l for l in app.lines if l.startswith("[Registry] Live again")]
        self.assertEqual(len(restored), 1, restored)
        self.assertRegex(restored[0], r"^\[Registry\] Live again from its last heartbeat 14[01]s ago: Fresh \(127\.0\.0\.1:2593\)$")

        # Once the fresh one's heartbeat is older than the timeout too, nothing is live after a restart.
        app.interrupt(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0, app.stderr_lines)
        with open(self.keys_path(), encoding="utf-8") as f:
            store = json.load(f)
        store["Shards"]["fresh"]["LastHeartbeatUtc"] = iso_ago(TIMEOUT_SECONDS + 1)
        with open(self.keys_path(), "w", encoding="utf-8") as f:
            json.dump(store, f, indent=2)
        app = self.start()
        client, entries = self.listing_names(app)
        self.assertEqual(entries, [])
        self.assertTrue(wait_closed(client))


    def test_an_entry_no_heartbeat_could_carry_is_not_live_again_and_says_why(self):
        secrets = {shard_id: self.authorise(shard_id, name) for shard_id, name in (("good", "Good"), ("edited", "Edited"))}
        shards = {shard_id: self.fake("accept", 66) for shard_id in secrets}
        app = self.start()
        for shard_id, name in (("good", "Good"), ("edited", "Edited")):
            self.register(app, shard_id, name, secrets[shard_id], shards[shard_id].port)
        app.interrupt(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0, app.stderr_lines)

        # A hand edit of the file, where a frame would have been refused as invalid.
        with open(self.keys_path(), encoding="utf-8") as f:
            store = json.load(f)
        store["Shards"]["edited"]["LiveEntry"]["LoginPort"] = 70000
        with open(self.keys_path(), "w", encoding="utf-8") as f:
            json.dump(store, f, indent=2)
        app = self.start()
        app.wait_for_line("[Registry] Not live again from its last heartbeat: 'edited', as its login port 70000 is "
                          "outside 1 to 65535.")
        client, entries = self.listing_names(app)
        self.assertEqual([entry[2:6] for entry in entries], [b"Good"])
        client.close()
        self.assertFalse(any("Querying Edited" in line for line in app.lines))


if __name__ == "__main__":
    unittest.main()
