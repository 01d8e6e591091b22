"""The Finder route in the Mac-shaped world: what only an administrator may move (root's rotated logs in
/private/var/log) is handed to the file manager after our own move is refused, and a cancelled password
prompt is told apart from a failure. (Clean and put back of the fixture home: test_scan_clean.py.)"""

import os
import unittest

from world import World, unavailable_reason

REASON = unavailable_reason()


@unittest.skipIf(REASON, REASON)
class FinderRoute(unittest.TestCase):
    def setUp(self):
        self.w = World()
        self.w.start()
        self.addCleanup(self.w.close)

    def scan(self, session):
        answer = session.ask(1, "scan", {"sections": ["junk"]})
        self.assertTrue(answer["ok"], answer)
        return answer["value"]["junk"]

    def token(self, session, request_id, kind):
        answer = session.ask(request_id, "confirm", {"kind": kind, "reason": "test"})
        self.assertTrue(answer["value"]["ok"], answer)
        return answer["value"]["token"]

    def test_what_only_an_administrator_may_move_goes_to_finder(self):
        cases = [
            ("cancel", lambda first: "Cancelled"),
            ("fail", lambda first: "Finder got an error: The operation can't be completed."),
            # The scripted Finder has no more rights than the harness: it stops at the first item it
            # cannot move and reports that, for every item still in place.
            ("ok", lambda first: f"\"{first}\" couldn't be moved to the Trash: Permission denied."),
        ]
        for finder, message in cases:
            with self.subTest(finder=finder):
                s = self.w.session(["--finder", finder])
                admin = [i for i in self.scan(s) if i["admin"]]
                self.assertTrue(admin, "the fixture offers root's rotated logs")
                paths = admin[0]["paths"]
                token = self.token(s, 2, "changes")
                answer = s.ask(3, "trash", {"paths": paths, "batch": "world03", "token": token})
                self.assertEqual(answer["value"]["moved"], [])
                self.assertEqual(answer["value"]["failed"],
                                 [{"path": p, "error": message(os.path.basename(paths[0]))} for p in paths])
                self.assertTrue(all(os.path.isfile(self.w.path(p)) for p in paths))
                self.assertEqual(s.close()[0], 0)


if __name__ == "__main__":
    unittest.main()
