"""The harness's administrator step: --admin answers every privileged request as approved (the command
runs with /bin/sh -c under the harness's rights), dismissed or failed, and --admin-log records each
request as one JSON line. protectFix is the command that reaches it here."""

import json
import os
import subprocess

from harness import BINARY, HarnessCase, environment


class AdminOptionsTest(HarnessCase):
    def fix(self, setting, *options):
        s = self.session("--profile", "mac", *options)
        token = s.ask(1, "confirm", {"kind": "fix", "reason": "turn on a setting"})["value"]["token"]
        reply = s.ask(2, "protectFix", {"id": setting, "token": token})
        s.close()
        return reply

    def test_each_answer_and_the_request_log(self):
        log = os.path.join(self.home, "admin.jsonl")
        # This machine has no /usr/bin/defaults: approved, the shell's failure is the message.
        approved = self.fix("au", "--admin", "approve", "--admin-log", log)
        self.assertFalse(approved["ok"])
        self.assertTrue(approved["value"].startswith("macOS didn't allow the change: "), approved)
        self.assertIn("/usr/bin/defaults", approved["value"])
        cancelled = self.fix("fw", "--admin", "cancel", "--admin-log", log)
        self.assertEqual(cancelled["value"], "Cancelled. Nothing was changed.")
        failed = self.fix("fw", "--admin", "fail", "--admin-log", log)
        self.assertEqual(failed["value"], "macOS didn't allow the change: The administrator step failed.")
        with open(log) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([l["prompt"] for l in lines], ["Larkspin wants to turn on automatic security updates.",
                                                        "Larkspin wants to turn on the firewall.",
                                                        "Larkspin wants to turn on the firewall."])
        self.assertEqual(lines[1]["command"], "/usr/libexec/ApplicationFirewall/socketfilterfw --setglobalstate on")
        self.assertEqual(list(lines[0]), ["prompt", "command"])

    def test_default_is_approve_and_settings_without_a_fix_are_refused(self):
        reply = self.fix("au")
        self.assertIn("/usr/bin/defaults", reply["value"], "approved by default: the command was run")
        self.assertEqual(self.fix("sip")["value"], "Not allowed")

    def test_bad_values_stop_with_the_usage(self):
        for options in (["--admin", "maybe"], ["--admin-log", ""], ["--admin"]):
            proc = subprocess.run([BINARY, *options], input=b"", capture_output=True, env=environment(self.home),
                                  timeout=30)
            self.assertEqual(proc.returncode, 2, options)
            self.assertIn("--admin approve|cancel|fail", proc.stderr.decode())
