"""The drive list and the folder picker."""

import hashlib
import os
import shutil
import tempfile
import unittest

from harness import HarnessCase

NOT_THAT_ONE = "Larkspin can scan folders in your home folder or on a connected drive, but not that one."
PROFILES = ("mac", "linux")


def folder_id(path):
    return "f" + hashlib.sha256(path.encode()).hexdigest()[:16]


class DrivesTest(HarnessCase):
    def folder(self, *parts):
        path = os.path.join(self.home, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def test_drive_list_has_its_shape_and_no_folders_at_first(self):
        for profile in PROFILES:
            status, out, _ = self.run_lines([{"id": 1, "cmd": "drives"}], "--profile", profile)
            self.assertEqual(status, 0)
            self.assertTrue(out[0]["ok"], out[0])
            value = out[0]["value"]
            self.assertEqual(set(value), {"drives", "folders"})
            self.assertEqual(value["folders"], [])
            # Whatever drives this machine has mounted where drives are mounted, each has the page's keys.
            for drive in value["drives"]:
                self.assertEqual(set(drive), {"id", "name", "readOnly", "network", "included", "canInclude", "uuid",
                                              "total", "free"})
                self.assertRegex(drive["id"], r"^d[0-9a-f]{16}$")

    def test_a_folder_in_the_home_folder_becomes_a_target(self):
        for profile in PROFILES:
            projects = self.folder("Projects")
            status, out, _ = self.run_lines([{"id": 1, "cmd": "pickFolder"}, {"id": 2, "cmd": "drives"}],
                                            "--profile", profile, "--pick-folder", projects)
            self.assertEqual(status, 0)
            replies = {line["reply"]: line for line in out if "reply" in line}
            target = {"id": folder_id(projects), "name": "Projects", "kind": "folder", "readOnly": False}
            self.assertEqual(replies[1], {"reply": 1, "ok": True, "value": target}, profile)
            self.assertEqual(replies[2]["value"]["folders"],
                             [{"id": folder_id(projects), "name": "Projects", "where": "~/Projects"}], profile)

    def test_closing_the_picker_is_a_cancel(self):
        status, out, _ = self.run_lines([{"id": 1, "cmd": "pickFolder"}])
        self.assertEqual(status, 0)
        self.assertEqual(out, [{"reply": 1, "ok": True, "value": {"cancelled": True}}])

    def test_folders_outside_the_allowed_places_are_refused(self):
        outside = tempfile.mkdtemp(prefix="larkspin-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        cases = [
            ("mac", outside),
            ("mac", self.folder("Library", "Mobile Documents", "com~apple~CloudDocs", "Notes")),
            ("mac", self.folder("Projects") + "/"),
            ("mac", os.path.join(self.home, "Missing")),
            ("linux", outside),
            ("linux", self.folder(".ssh", "keys")),
            ("mac", "relative/path"),
        ]
        for profile, path in cases:
            status, out, _ = self.run_lines([{"id": 1, "cmd": "pickFolder"}, {"id": 2, "cmd": "drives"}],
                                            "--profile", profile, "--pick-folder", path)
            self.assertEqual(status, 0)
            replies = {line["reply"]: line for line in out if "reply" in line}
            self.assertEqual(replies[1], {"reply": 1, "ok": False, "value": NOT_THAT_ONE}, path)
            self.assertEqual(replies[2]["value"]["folders"], [], path)

    def test_a_deleted_folder_leaves_the_list(self):
        projects = self.folder("Projects")
        s = self.session("--pick-folder", projects)
        self.assertTrue(s.ask(1, "pickFolder")["ok"])
        self.assertEqual(len(s.ask(2, "drives")["value"]["folders"]), 1)
        os.rmdir(projects)
        self.assertEqual(s.ask(3, "drives")["value"]["folders"], [])
        status, _ = s.close()
        self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
