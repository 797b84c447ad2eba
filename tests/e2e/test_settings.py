"""Settings from the environment, as the real binary takes them at start."""
import os
import tempfile
import unittest

from appliance import Appliance, run_cli

MALFORMED = {"QUORVEL_IO_THREADS": "many", "QUORVEL_WEB_MAX_CONNECTIONS": "0", "QUORVEL_LOG_LEVEL": "loud",
             # One of the specified exceptions: never stops start-up.
             "CLIENT_PORT": "not a port"}
REFUSAL = ("Start-up failed: Settings that cannot be used: "
           "QUORVEL_IO_THREADS must be a whole number from 1 to 1024; "
           "QUORVEL_WEB_MAX_CONNECTIONS must be a whole number from 1 to 1000000; "
           "QUORVEL_LOG_LEVEL must be one of Trace, Debug, Information, Warning, Error, Critical or None.")


class SettingsTest(unittest.TestCase):
    def test_malformed_settings_stop_the_server_with_one_line_naming_each(self):
        with Appliance(env=MALFORMED) as app:
            code = app.wait(timeout=10)
            self.assertNotEqual(code, 0)
            self.assertEqual(app.stderr_lines, [REFUSAL])
            self.assertFalse(any("Quorvel Federated Login Proxy Appliance" in line for line in app.lines), app.lines)
            self.assertFalse(any(line.startswith(("[Control]", "[Gateway]", "[WebUX]")) for line in app.lines))

    def test_malformed_settings_stop_the_command_line_before_its_command(self):
        with tempfile.TemporaryDirectory(prefix="quorvel-e2e-settings-") as workdir:
            code, lines, errors = run_cli(["--add-shard", "alpha", "Alpha"], workdir, env=MALFORMED)
            self.assertNotEqual(code, 0)
            self.assertEqual(errors.splitlines(), [REFUSAL])
            self.assertFalse(os.path.exists(os.path.join(workdir, "federation_keys.json")))


if __name__ == "__main__":
    unittest.main()
