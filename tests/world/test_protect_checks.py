"""The security settings check in the Mac-shaped world: the checks read the world's fake macOS tools
(recorded outputs, tools.tsv) and its /Library files at their Mac paths; protectFix runs the one-click
command through the harness's administrator step, which logs each request.

The checks themselves run in the unit-test binary inside the world (MacWorldChecks, which prints the
rows); protectFix runs through the real harness."""

import json
import os
import unittest

from world import World, unavailable_reason, find_harness

HARNESS = find_harness()
TESTS = os.path.join(os.path.dirname(os.path.realpath(HARNESS)), "larkspin_tests") if HARNESS else None
SKIP = unavailable_reason() or (None if HARNESS else "no larkspin-harness built")


@unittest.skipIf(SKIP, SKIP or "")
class ProtectChecksInTheWorld(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = World()
        cls.w.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.w.__exit__(None, None, None)

    def checks(self):
        run = self.w.run([TESTS, "--gtest_filter=MacWorldChecks.*"], env={"LARKSPIN_IN_WORLD": "1"})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        found = {}
        for line in run.stdout.splitlines():
            for key in ("ROWS ", "UPDATES "):
                if line.startswith(key):
                    found[key.strip()] = json.loads(line[len(key):])
        return {r["id"]: r for r in found["ROWS"]}, found["UPDATES"]

    def test_checks_read_the_recorded_outputs_in_both_states(self):
        rows, updates = self.checks()
        self.assertEqual(list(rows), ["fv", "fw", "gk", "sip", "au", "xp", "ssh", "vnc"])
        on = {k: v["ok"] for k, v in rows.items()}
        # The world's Mac: FileVault, Gatekeeper and SIP on, the firewall off, no sharing.
        self.assertEqual(on, {"fv": True, "fw": False, "gk": True, "sip": True, "au": True, "xp": True,
                              "ssh": True, "vnc": True})
        self.assertTrue(rows["fw"]["fix"])
        self.assertTrue(rows["xp"]["detail"].startswith("Up to date (version 2158, "), rows["xp"])
        self.assertEqual([u["name"] for u in updates], ["macOS Ventura 13.3.1"])
        self.assertIn(["/usr/bin/csrutil", "status"], self.w.tool_calls("csrutil"))

        w = self.w
        w.set_reply("fdesetup", ["status"], fixture="fdesetup/status-off.txt")
        w.set_reply("socketfilterfw", ["--getglobalstate"], fixture="socketfilterfw/getglobalstate-block-all-state2.txt")
        w.set_reply("spctl", ["--status"], fixture="spctl/status-assessments-disabled.txt")
        w.set_reply("csrutil", ["status"], fixture="csrutil/status-custom-bigsur-vm.txt")
        w.set_reply("launchctl", ["print", "system/com.openssh.sshd"],
                    fixture="launchctl/print-system-openssh-sshd-on-TRUNCATED.txt")
        w.set_reply("launchctl", ["print", "system/com.apple.screensharing"],
                    fixture="launchctl/print-system-screensharing-on-TRUNCATED.txt")
        w.set_reply("softwareupdate", ["--list"], fixture="softwareupdate/no-update-available-scan.txt")
        try:
            rows, updates = self.checks()
            on = {k: v["ok"] for k, v in rows.items()}
            self.assertEqual(on, {"fv": False, "fw": True, "gk": False, "sip": False, "au": True, "xp": True,
                                  "ssh": False, "vnc": False})
            self.assertEqual(updates, [])
        finally:
            for tool, args in (("fdesetup", ["status"]), ("socketfilterfw", ["--getglobalstate"]),
                               ("spctl", ["--status"]), ("csrutil", ["status"]),
                               ("launchctl", ["print", "system/com.openssh.sshd"]),
                               ("launchctl", ["print", "system/com.apple.screensharing"]),
                               ("softwareupdate", ["--list"])):
                base = w._reply_base(tool, args)
                for ext in (".out", ".err", ".status"):
                    if os.path.exists(base + ext):
                        os.remove(base + ext)

    def fix(self, admin, log, root=False):
        """protectFix of the firewall with a fresh approval, in a harness answering the prompt as told."""
        s = self.w.session(options=["--admin", admin, "--admin-log", log], root=root)
        try:
            token = s.ask(1, "confirm", {"kind": "fix", "reason": "turn on the firewall"})["value"]["token"]
            return s.ask(2, "protectFix", {"id": "fw", "token": token})
        finally:
            s.close()

    def test_fix_runs_the_one_click_command_through_the_administrator_step(self):
        log = "/tmp/larkspin-admin.jsonl"          # /tmp inside is the world's /private/tmp
        before = len(self.w.tool_calls("socketfilterfw"))
        reply = self.fix("approve", log)
        self.assertEqual(reply["value"], {"message": "Turned on the firewall."})
        self.assertTrue(reply["ok"])
        calls = self.w.tool_calls("socketfilterfw")[before:]
        self.assertEqual(calls, [["/usr/libexec/ApplicationFirewall/socketfilterfw", "--setglobalstate", "on"]])
        with open(self.w.path(log)) as f:
            lines = [json.loads(l) for l in f]
        self.assertEqual(lines, [{"prompt": "Larkspin wants to turn on the firewall.",
                                  "command": "/usr/libexec/ApplicationFirewall/socketfilterfw --setglobalstate on"}])

        reply = self.fix("cancel", log)
        self.assertEqual((reply["ok"], reply["value"]), (False, "Cancelled. Nothing was changed."))
        reply = self.fix("fail", log)
        self.assertEqual((reply["ok"], reply["value"]),
                         (False, "macOS didn't allow the change: The administrator step failed."))
        self.assertEqual(len(self.w.tool_calls("socketfilterfw")[before:]), 1, "nothing ran when cancelled or failed")
        with open(self.w.path(log)) as f:
            self.assertEqual(len(f.readlines()), 3)

    def test_harness_runs_as_root(self):
        # Root-owned quarantine boxes and daemons need a harness with root's rights: its home is
        # /var/root, its data files are root's, and its administrator step works as root too.
        run = self.w.harness([{"id": 1, "cmd": "hello"},
                              {"id": 2, "cmd": "saveSettings", "args": {"settings": {"adminMemory": "ask"}}}],
                             root=True)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.value(1)["home"], "/var/root")
        run.value(2)
        settings = self.w.path("/var/root/Library/Application Support/Larkspin/settings.json")
        st = os.stat(settings)
        if os.geteuid() == 0:
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o600))
        log = "/tmp/larkspin-admin-root.jsonl"
        before = len(self.w.tool_calls("socketfilterfw"))
        reply = self.fix("approve", log, root=True)
        self.assertEqual(reply["value"], {"message": "Turned on the firewall."})
        self.assertEqual(len(self.w.tool_calls("socketfilterfw")) - before, 1)


if __name__ == "__main__":
    unittest.main()
