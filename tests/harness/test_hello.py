"""The start-up snapshot."""

import unittest

from harness import HarnessCase

KEYS = {"home", "version", "settings", "settingsState", "bench", "speed", "storage", "audits", "uptimeDays",
        "power", "cores", "macName", "accent", "lastClean", "volume", "fullDiskAccess", "quarantine"}


class HelloTest(HarnessCase):
    def hello(self, *options):
        status, out, _ = self.run_lines([{"id": 1, "cmd": "hello"}], *options)
        self.assertEqual(status, 0)
        self.assertEqual(len(out), 1)
        self.assertTrue(out[0]["ok"], out[0])
        return out[0]["value"]

    def test_snapshot_of_a_fresh_home(self):
        for profile in ("mac", "linux"):
            h = self.hello("--profile", profile)
            self.assertEqual(set(h), KEYS, profile)
            self.assertEqual(h["home"], self.home)
            self.assertEqual(h["settings"], {})
            self.assertEqual(h["settingsState"], "none")
            for history in ("bench", "speed", "audits", "quarantine"):
                self.assertEqual(h[history], [], history)
            # The snapshot records the startup volume's figures on its way.
            self.assertEqual(len(h["storage"]), 1)
            self.assertEqual(h["storage"][0]["total"], h["volume"]["total"])
            self.assertRegex(h["version"], r"^\d+\.\d+\.\d+$")
            self.assertGreaterEqual(h["cores"], 1)
            self.assertGreaterEqual(h["uptimeDays"], 0)
            self.assertRegex(h["accent"], r"^#[0-9A-F]{6}$")
            self.assertIsInstance(h["macName"], str)
            self.assertEqual(h["lastClean"], {})

    def test_power_summary_follows_the_power_source(self):
        cases = [
            ([], {"source": "Charger", "battery": False, "percent": None}),
            (["--power", "charger:80"], {"source": "Charger", "battery": False, "percent": 80}),
            (["--power", "battery:57"], {"source": "Battery 57%", "battery": True, "percent": 57}),
            (["--power", "battery:57:low"], {"source": "Battery 57% \u00b7 Low Power", "battery": True, "percent": 57}),
        ]
        for options, expected in cases:
            self.assertEqual(self.hello(*options)["power"], expected, options)

    def test_saved_settings_and_audits_appear_in_the_next_snapshot(self):
        status, out, _ = self.run_lines([
            {"id": 1, "cmd": "saveSettings", "args": {"settings": {"theme": "dark"}}},
            {"id": 2, "cmd": "audit", "args": {"kind": "scan", "text": "report"}},
        ])
        self.assertEqual(status, 0)
        self.assertTrue(all(m["ok"] for m in out), out)
        # A second process: the sealing key comes back from the harness's keychain file.
        h = self.hello()
        self.assertEqual(h["settings"], {"theme": "dark"})
        self.assertEqual(h["settingsState"], "ok")
        self.assertEqual(len(h["audits"]), 1)


if __name__ == "__main__":
    unittest.main()
