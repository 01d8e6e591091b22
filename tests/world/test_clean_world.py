"""Clean to the Trash and put back in the Mac-shaped world: a junk scan of the fixture home, a clean of what
it offered, and put back returning every byte; an edited trash.log row is ignored; items only an
administrator may move take the Finder route, and a cancelled password prompt is told apart from a
failure."""

import hashlib
import os
import stat
import unittest

from world import World, unavailable_reason

REASON = unavailable_reason()
LOG = World.HOME + "/Library/Application Support/Larkspin/trash.log"


def fingerprint(root):
    """Everything below root, never following links: relative path → kind, owner, permission bits and
    content digest (or a link's target)."""
    def describe(path):
        st = os.lstat(path)
        who = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
        if stat.S_ISLNK(st.st_mode):
            return ("link", os.readlink(path))
        if stat.S_ISDIR(st.st_mode):
            return ("folder", who)
        with open(path, "rb") as f:
            return ("file", who, hashlib.sha256(f.read()).hexdigest())

    out = {".": describe(root)}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = describe(path)
    return out


@unittest.skipIf(REASON, REASON)
class CleanInTheWorld(unittest.TestCase):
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

    def user_items(self, items):
        """The paths of items the user may move without a password and that can be put back."""
        return sorted(p for i in items if not i["admin"] and not i["permanent"] for p in i["paths"])

    def test_clean_then_put_back_returns_every_byte(self):
        s = self.w.session()
        paths = self.user_items(self.scan(s))
        self.assertIn(World.HOME + "/Library/Caches/com.example.Notebook", paths)
        before = {p: fingerprint(self.w.path(p)) for p in paths}

        token = self.token(s, 2, "changes")
        answer = s.ask(3, "trash", {"paths": paths, "batch": "world01", "token": token})
        self.assertEqual(answer["value"]["failed"], [])
        self.assertEqual(sorted(answer["value"]["moved"]), paths)
        self.assertTrue(all(not os.path.lexists(self.w.path(p)) for p in paths))
        last = s.ask(4, "lastClean")["value"]
        self.assertEqual((last["batch"], last["count"], last["waiting"]), ("world01", len(paths), len(paths)))

        token = self.token(s, 5, "putback")
        answer = s.ask(6, "putBack", {"batch": "world01", "token": token})
        self.assertEqual(answer["value"], {"restored": len(paths), "gone": 0, "taken": 0, "manual": 0, "failed": 0})
        self.assertEqual({p: fingerprint(self.w.path(p)) for p in paths}, before)
        answer = s.ask(7, "putBack", {"batch": "world01", "token": token})
        self.assertEqual(answer["value"], {"restored": 0, "note": "Already put back"})
        self.assertEqual(s.close()[0], 0)

    def test_an_edited_trash_log_row_is_ignored(self):
        s = self.w.session()
        paths = [p for p in self.user_items(self.scan(s)) if "/Library/Caches/" in p][:2]
        self.assertEqual(len(paths), 2)
        token = self.token(s, 2, "changes")
        self.assertEqual(sorted(s.ask(3, "trash", {"paths": paths, "batch": "world02", "token": token})
                                ["value"]["moved"]), paths)
        self.assertEqual(s.close()[0], 0)

        # Another program points the first row at a folder of its choosing; its seal no longer matches.
        log = self.w.path(LOG)
        with open(log, encoding="utf-8") as f:
            rows = f.read()
        steered = World.HOME + "/Documents/steered"
        with open(log, "w", encoding="utf-8") as f:
            f.write(rows.replace(paths[0], steered, 1))

        s = self.w.session()
        token = self.token(s, 1, "putback")
        answer = s.ask(2, "putBack", {"batch": "world02", "token": token})
        self.assertEqual(answer["value"], {"restored": 1, "gone": 0, "taken": 0, "manual": 0, "failed": 0})
        self.assertFalse(os.path.lexists(self.w.path(steered)))
        self.assertFalse(os.path.lexists(self.w.path(paths[0])))
        self.assertTrue(os.path.isdir(self.w.path(paths[1])))
        self.assertEqual(s.close()[0], 0)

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
