"""Audit files: naming, listing, reading and pruning, through the commands the page uses."""

import datetime
import os
import re
import unittest

from harness import HarnessCase

NAME = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\.[0-9]{2} [A-Za-z0-9 ]+\.(txt|csv)$")


class AuditTest(HarnessCase):
    def folder(self):
        return os.path.join(self.home, "Documents", "Larkspin Audits")

    def test_write_list_and_read(self):
        s = self.session()
        first = s.ask(1, "audit", {"kind": "Smart/Scan..", "text": "one\n"})
        second = s.ask(2, "audit", {"kind": "Smart/Scan..", "text": "two\n", "csv": True})
        third = s.ask(3, "audit", {"kind": "Smart/Scan..", "text": "three\n"})
        for answer in (first, second, third):
            self.assertTrue(answer["ok"], answer)
            name = answer["value"]["name"]
            self.assertRegex(name, NAME)
            self.assertEqual(answer["value"]["path"], os.path.join(self.folder(), name))
        self.assertTrue(first["value"]["name"].endswith(" SmartScan.txt"))
        self.assertTrue(second["value"]["name"].endswith(" SmartScan.csv"))
        # Same minute, same label and extension: the later file gets a counter.
        if first["value"]["name"][:16] == third["value"]["name"][:16]:
            self.assertTrue(third["value"]["name"].endswith(" SmartScan 2.txt"), third)

        listed = third["value"]["audits"]
        names = [entry["name"] for entry in listed]
        self.assertEqual(names, sorted(names, reverse=True))
        self.assertEqual(set(names), {a["value"]["name"] for a in (first, second, third)})

        self.assertEqual(s.ask(4, "readAudit", {"name": second["value"]["name"]})["value"], "two\n")
        self.assertEqual(s.ask(5, "openAudit", {"name": first["value"]["name"]})["value"], True)
        self.assertEqual(s.ask(6, "hello")["value"]["audits"], listed)
        self.assertEqual(s.close()[0], 0)

    def test_names_outside_the_pattern_are_unknown(self):
        os.makedirs(self.folder())
        with open(os.path.join(self.folder(), "notes.txt"), "w") as f:
            f.write("not ours")
        lines = []
        for i, name in enumerate(["notes.txt", "../../.larkspin-harness-keychain.json", "",
                                  "2024-01-01 10.00 scan.txt\n", "2024-01-01 10.00 scan.exe"]):
            lines.append({"id": 2 * i + 1, "cmd": "readAudit", "args": {"name": name}})
            lines.append({"id": 2 * i + 2, "cmd": "openAudit", "args": {"name": name}})
        status, out, _ = self.run_lines(lines)
        self.assertEqual(status, 0)
        self.assertEqual(len(out), len(lines))
        for message in out:
            self.assertEqual((message["ok"], message["value"]), (False, "Unknown audit"), message)

    def test_old_audits_are_pruned_after_a_write(self):
        os.makedirs(self.folder())
        today = datetime.date.today()
        old = (today - datetime.timedelta(days=800)).strftime("%Y-%m-%d") + " 09.00 scan.txt"
        recent = (today - datetime.timedelta(days=20)).strftime("%Y-%m-%d") + " 09.00 scan.txt"
        for name in (old, recent, "keep me.txt"):
            with open(os.path.join(self.folder(), name), "w") as f:
                f.write("x")
        status, out, _ = self.run_lines([{"id": 1, "cmd": "audit", "args": {"kind": "clean", "text": "y"}}])
        self.assertEqual(status, 0)
        self.assertTrue(out[0]["ok"], out)
        left = set(os.listdir(self.folder()))
        self.assertNotIn(old, left)
        self.assertIn(recent, left)
        self.assertIn("keep me.txt", left)
        self.assertNotIn("keep me.txt", [entry["name"] for entry in out[0]["value"]["audits"]])

    def test_a_folder_outside_home_writes_nothing(self):
        status, out, _ = self.run_lines([
            {"id": 1, "cmd": "saveSettings", "args": {"settings": {"auditFolder": "/tmp"}}},
            {"id": 2, "cmd": "audit", "args": {"kind": "scan", "text": "x"}},
        ])
        replies = {m["reply"]: m for m in out}
        self.assertTrue(replies[1]["ok"])
        self.assertEqual(replies[2]["value"],
                         "Couldn't write the audit file. Check the folder in Settings \u203a Audit & history.")


if __name__ == "__main__":
    unittest.main()
