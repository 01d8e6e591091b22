"""Saving settings: which changes need the owner's approval, and the confirm flow that gives it."""

import os
import unittest

from harness import HarnessCase

BASE = {"theme": "light", "adminMemory": "ask", "auditFolder": "~/Documents/Larkspin Audits",
        "auto": [{"id": "dns", "when": "daily", "how": "run", "charger": False}]}


def changed(**changes):
    settings = dict(BASE)
    settings.update(changes)
    return settings


class SettingsTest(HarnessCase):
    def seal_base(self):
        """The first save of a fresh home needs no approval; afterwards the settings are sealed."""
        status, out, _ = self.run_lines([{"id": 1, "cmd": "saveSettings", "args": {"settings": BASE}}])
        self.assertEqual(out, [{"reply": 1, "ok": True, "value": {}}])

    def test_only_sensitive_changes_need_approval(self):
        self.seal_base()
        cases = [
            ("theme only", changed(theme="dark"), None),
            ("a free key", changed(greetings=True), None),
            ("audit folder", changed(auditFolder="~/Audits"), "needs-approval"),
            ("approval memory", changed(adminMemory="5min"), "needs-approval"),
            ("scheduled tasks", changed(auto=[]), "needs-approval"),
        ]
        s = self.session()
        for request_id, (what, settings, failure) in enumerate(cases, start=1):
            answer = s.ask(request_id, "saveSettings", {"settings": settings})
            if failure:
                self.assertEqual(answer, {"reply": request_id, "ok": False, "value": failure}, what)
            else:
                self.assertEqual(answer, {"reply": request_id, "ok": True, "value": {}}, what)
                s.ask(100 + request_id, "saveSettings", {"settings": BASE})
        hello = s.ask(99, "hello")["value"]
        self.assertEqual(hello["settings"]["auditFolder"], BASE["auditFolder"])
        self.assertEqual(s.close()[0], 0)

    def test_approved_confirm_lets_the_save_through(self):
        self.seal_base()
        s = self.session("--auth", "approve")
        target = changed(adminMemory="quit")
        self.assertEqual(s.ask(1, "saveSettings", {"settings": target})["value"], "needs-approval")
        answer = s.ask(2, "confirm", {"kind": "settings", "reason": "change protected settings"})
        self.assertTrue(answer["ok"])
        self.assertEqual(answer["value"]["ok"], True)
        self.assertEqual(answer["value"]["how"], "approved")
        self.assertRegex(answer["value"]["token"], r"^[0-9a-f]{48}$")
        token = answer["value"]["token"]
        self.assertEqual(s.ask(3, "saveSettings", {"settings": target, "token": token}),
                         {"reply": 3, "ok": True, "value": {}})
        self.assertEqual(s.ask(4, "finish")["value"], True)
        self.assertEqual(s.ask(5, "hello")["value"]["settings"]["adminMemory"], "quit")
        # The token died with finish.
        self.assertEqual(s.ask(6, "saveSettings", {"settings": BASE, "token": token})["value"], "needs-approval")
        # Remembered until quit: the next approval comes without a prompt.
        self.assertEqual(s.ask(7, "confirm", {"kind": "settings"})["value"]["how"], "remember")
        self.assertEqual(s.close()[0], 0)

    def test_cancelled_or_unavailable_authentication_saves_nothing(self):
        self.seal_base()
        for option, how in (("cancel", "cancelled"), ("unavailable", "unavailable")):
            s = self.session("--auth", option)
            answer = s.ask(1, "confirm", {"kind": "settings", "reason": "change protected settings"})
            self.assertEqual(answer, {"reply": 1, "ok": True, "value": {"ok": False, "how": how, "token": ""}})
            target = changed(auditFolder="~/Elsewhere")
            self.assertEqual(s.ask(2, "saveSettings", {"settings": target, "token": ""})["value"], "needs-approval")
            self.assertEqual(s.ask(3, "hello")["value"]["settings"]["auditFolder"], BASE["auditFolder"])
            self.assertEqual(s.close()[0], 0)

    def test_a_token_of_another_kind_is_not_enough(self):
        self.seal_base()
        s = self.session("--auth", "approve")
        token = s.ask(1, "confirm", {"kind": "changes"})["value"]["token"]
        answer = s.ask(2, "saveSettings", {"settings": changed(adminMemory="5min"), "token": token})
        self.assertEqual(answer["value"], "needs-approval")
        self.assertEqual(s.close()[0], 0)

    def test_unknown_kinds_and_missing_settings(self):
        status, out, _ = self.run_lines([
            {"id": 1, "cmd": "confirm", "args": {"kind": "everything"}},
            {"id": 2, "cmd": "saveSettings", "args": {"settings": ["theme", "dark"]}},
            {"id": 3, "cmd": "saveSettings"},
        ])
        self.assertEqual(sorted(out, key=lambda m: m["reply"]), [
            {"reply": 1, "ok": False, "value": "Unknown approval"},
            {"reply": 2, "ok": False, "value": "No settings"},
            {"reply": 3, "ok": False, "value": "No settings"},
        ])

    def test_a_refusing_keychain_leaves_no_key_and_settings_read_as_nokey(self):
        self.seal_base()
        settings_file = os.path.join(self.home, "Library/Application Support/Larkspin/settings.json")
        keychain_file = os.path.join(self.home, ".larkspin-harness-keychain.json")
        with open(settings_file, "rb") as f:
            sealed = f.read()
        with open(keychain_file, "rb") as f:
            keys = f.read()

        status, out, _ = self.run_lines([
            {"id": 1, "cmd": "hello"},
            {"id": 2, "cmd": "saveSettings", "args": {"settings": changed(theme="dark")}},
        ], "--keychain-access", "refuse")
        self.assertEqual(status, 0)
        replies = {m["reply"]: m for m in out}
        self.assertEqual((replies[1]["value"]["settingsState"], replies[1]["value"]["settings"]), ("nokey", {}))
        self.assertEqual(replies[2], {"reply": 2, "ok": False, "value": "Couldn't save settings"})
        # Nothing was written: neither the settings nor the keychain.
        with open(settings_file, "rb") as f:
            self.assertEqual(f.read(), sealed)
        with open(keychain_file, "rb") as f:
            self.assertEqual(f.read(), keys)

        # With the keychain answering again (the default), the sealed settings are back.
        for options in ((), ("--keychain-access", "ok")):
            status, out, _ = self.run_lines([{"id": 1, "cmd": "hello"}], *options)
            self.assertEqual(out[-1]["value"]["settingsState"], "ok", options)
            self.assertEqual(out[-1]["value"]["settings"]["theme"], "light", options)

    def test_a_keychain_file_that_cannot_be_written_gives_no_key(self):
        # The key would live only in this run's memory: settings sealed with it could never be opened
        # again. So the key counts as missing, and nothing is sealed.
        keychain = os.path.join(self.home, "missing-folder", "keychain.json")
        status, out, _ = self.run_lines([
            {"id": 1, "cmd": "saveSettings", "args": {"settings": BASE}},
            {"id": 2, "cmd": "hello"},
        ], "--keychain", keychain)
        self.assertEqual(status, 0)
        replies = {m["reply"]: m for m in out}
        self.assertEqual(replies[1], {"reply": 1, "ok": False, "value": "Couldn't save settings"})
        self.assertEqual(replies[2]["value"]["settings"], {})
        self.assertFalse(os.path.exists(os.path.join(self.home, "Library/Application Support/Larkspin/settings.json")))
        self.assertFalse(os.path.exists(keychain))

    def test_keychain_access_takes_only_ok_or_refuse(self):
        status, out, _ = self.run_lines([{"id": 1, "cmd": "finish"}], "--keychain-access", "maybe")
        self.assertEqual((status, out), (2, []))


if __name__ == "__main__":
    unittest.main()
