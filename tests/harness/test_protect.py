"""Protect through the harness on the linux profile: a startup entry of the user's whose program hides in a
hidden folder is found, quarantined only with an approval, listed in the next snapshot and restored byte
for byte with an approval of the restore kind; the commands' argument checks."""

import hashlib
import os
import unittest

from harness import HarnessCase

NOT_CONFIRMED = "Not confirmed. Nothing was changed."
NOTE = "This quarantine note is missing or was changed by another program, so Larkspin won't use it"


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    return path


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ProtectTest(HarnessCase):
    def token(self, s, request_id, kind):
        answer = s.ask(request_id, "confirm", {"kind": kind, "reason": "test"})
        self.assertTrue(answer["value"]["ok"], answer)
        return answer["value"]["token"]

    def test_found_entry_is_quarantined_listed_and_restored(self):
        program = write(os.path.join(self.home, ".mozilla/.ext/runner"), b"\x7fELF" + os.urandom(2000), 0o755)
        entry = write(os.path.join(self.home, ".config/autostart/runner.desktop"),
                      f"[Desktop Entry]\nType=Application\nName=Runner\nExec={program} --tray\n".encode())
        before = {program: digest(program), entry: digest(entry)}
        s = self.session("--profile", "linux")
        self.assertTrue(s.ask(1, "saveSettings", {"settings": {"netLists": False}})["ok"])
        report = s.ask(2, "protectScan", {})["value"]
        self.assertFalse(report["updatesChecked"])
        rows = [r for r in report["malware"] if r["name"] == "runner.desktop"]
        self.assertEqual(len(rows), 1, report["malware"])
        self.assertEqual(rows[0]["kind"], "Startup item")
        self.assertEqual(rows[0]["path"], "~/.config/autostart/runner.desktop")
        steps = [e["payload"]["step"] for e in s.events if e["event"] == "protect"]
        self.assertEqual(steps[0], "Checking security settings")
        self.assertIn("Looking for known malware", steps)

        self.assertEqual(s.ask(3, "quarantine", {"id": rows[0]["id"]})["value"], NOT_CONFIRMED)
        self.assertTrue(os.path.exists(entry))
        done = s.ask(5, "quarantine", {"id": rows[0]["id"], "token": self.token(s, 4, "changes")})
        self.assertTrue(done["ok"], done)
        self.assertFalse(os.path.exists(program) or os.path.exists(entry))
        box = done["value"][0]["box"]
        self.assertEqual([q["box"] for q in s.ask(6, "hello")["value"]["quarantine"]], [box])

        # A token for changes does not restore; one for restore does.
        wrong = s.ask(8, "restore", {"box": box, "token": self.token(s, 7, "changes")})
        self.assertEqual(wrong["value"], NOT_CONFIRMED)
        back = s.ask(10, "restore", {"box": box, "token": self.token(s, 9, "restore")})
        self.assertTrue(back["ok"], back)
        self.assertEqual(back["value"], [])
        self.assertEqual({p: digest(p) for p in before}, before)
        again = s.ask(12, "restore", {"box": box, "token": self.token(s, 11, "restore")})
        self.assertEqual(again["value"], NOTE)
        s.close()

    def test_argument_checks(self):
        s = self.session("--profile", "linux")
        self.assertEqual(s.ask(1, "quarantine", {"id": "m0123456789abcdef", "token": self.token(s, 0, "changes")})["value"],
                         "Out of date. Scan again.")
        self.assertEqual(s.ask(2, "openPane", {"panel": "wifi; rm -rf ~"})["value"], "Unknown settings panel")
        self.assertEqual(s.ask(3, "openPane", {"url": "https://example.com/"})["value"], "Unknown settings pane")
        self.assertEqual(s.ask(4, "openPane", {"url": "x-apple.systempreferences:com.apple.preference.security?FileVault"})["value"], True)
        unknown = s.ask(5, "protectScan", {"target": "d0123456789abcdef"})
        self.assertFalse(unknown["ok"])
        self.assertIn("isn't available any more", unknown["value"])
        s.close()


if __name__ == "__main__":
    unittest.main()
