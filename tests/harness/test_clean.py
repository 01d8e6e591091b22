"""Clean to the Trash and put back through the harness: a junk scan offers the caches, an approved clean
moves them to the Trash, and put back with a new approval returns every byte."""

import hashlib
import os
import stat
import unittest

from harness import HarnessCase

NOT_CONFIRMED = "Not confirmed. Nothing was changed."
FRESH = "This needs a fresh approval. Nothing was changed."


def write(path, size, seed):
    """A file of size bytes whose content depends on seed (real data, so it takes up disk space)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = hashlib.sha256(seed.encode()).digest() * 2048
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:left])
            left -= len(block)


def fingerprint(root):
    """Everything below root, never following links: relative path → kind, permission bits and content
    digest (or a link's target)."""
    def describe(path):
        st = os.lstat(path)
        mode = stat.S_IMODE(st.st_mode)
        if stat.S_ISLNK(st.st_mode):
            return ("link", os.readlink(path))
        if stat.S_ISDIR(st.st_mode):
            return ("folder", mode)
        with open(path, "rb") as f:
            return ("file", mode, hashlib.sha256(f.read()).hexdigest())

    out = {".": describe(root)}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = describe(path)
    return out


class CleanTest(HarnessCase):
    def places(self, profile):
        if profile == "mac":
            return {"caches": os.path.join(self.home, "Library", "Caches"),
                    "trash": os.path.join(self.home, ".Trash"),
                    "data": os.path.join(self.home, "Library", "Application Support", "Larkspin")}
        share = os.path.join(self.home, ".local", "share")
        return {"caches": os.path.join(self.home, ".cache"), "trash": os.path.join(share, "Trash", "files"),
                "info": os.path.join(share, "Trash", "info"), "data": os.path.join(share, "larkspin")}

    def fixtures(self, profile):
        """Two app caches big enough to be offered, and something already in the Trash."""
        places = self.places(profile)
        editor = os.path.join(places["caches"], "com.example.Editor")
        viewer = os.path.join(places["caches"], "com.example.Viewer")
        write(os.path.join(editor, "blob.bin"), 2_000_000, "editor")
        write(os.path.join(editor, "nested", "deeper", "index.db"), 300_000, "index")
        os.chmod(os.path.join(editor, "nested", "deeper", "index.db"), 0o640)
        write(os.path.join(viewer, "pages.bin"), 1_500_000, "viewer")
        os.symlink("pages.bin", os.path.join(viewer, "latest"))
        write(os.path.join(places["trash"], "old.bin"), 1_200_000, "old")
        return places, sorted([editor, viewer])

    def junk(self, session, request_id=1):
        answer = session.ask(request_id, "scan", {"sections": ["junk"]})
        if not answer["ok"] or "junk" not in answer["value"]:
            self.skipTest(f"the junk section has not landed yet: {answer['value']}")
        return answer["value"]["junk"]

    def offered(self, items, group):
        return sorted(p for item in items if item["group"] == group for p in item["paths"])

    def token(self, session, request_id, kind, always=False):
        answer = session.ask(request_id, "confirm", {"kind": kind, "reason": "test", "always": always})
        self.assertTrue(answer["value"]["ok"], answer)
        return answer["value"]["token"]

    def clean_then_put_back(self, profile):
        places, caches = self.fixtures(profile)
        before = {p: fingerprint(p) for p in caches}
        s = self.session("--profile", profile, "--auth", "approve")
        self.assertEqual(self.offered(self.junk(s), "caches"), caches)

        token = self.token(s, 2, "changes")
        answer = s.ask(3, "trash", {"paths": caches, "batch": "clean01", "token": token})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(sorted(answer["value"]["moved"]), caches)
        self.assertEqual(answer["value"]["failed"], [])
        self.assertGreaterEqual(answer["value"]["trashFreedMB"], 0)
        for path in caches:
            self.assertFalse(os.path.lexists(path))
            self.assertTrue(os.path.isdir(os.path.join(places["trash"], os.path.basename(path))))
            if profile == "linux":
                self.assertTrue(os.path.isfile(os.path.join(places["info"], os.path.basename(path) + ".trashinfo")))
        self.assertEqual(s.ask(4, "finish")["value"], True)

        last = s.ask(5, "lastClean")["value"]
        self.assertEqual((last["batch"], last["count"], last["waiting"]), ("clean01", 2, 2))
        self.assertEqual(s.ask(6, "hello")["value"]["lastClean"], last)

        # Put back needs an approval of its own kind.
        self.assertEqual(s.ask(7, "putBack", {"batch": "clean01"})["value"], NOT_CONFIRMED)
        changes = self.token(s, 8, "changes")
        self.assertEqual(s.ask(9, "putBack", {"batch": "clean01", "token": changes})["value"], NOT_CONFIRMED)
        self.assertTrue(all(not os.path.lexists(p) for p in caches))

        putback = self.token(s, 10, "putback")
        answer = s.ask(11, "putBack", {"batch": "clean01", "token": putback})
        self.assertEqual(answer["value"], {"restored": 2, "gone": 0, "taken": 0, "manual": 0, "failed": 0})
        self.assertEqual({p: fingerprint(p) for p in caches}, before)
        if profile == "linux":
            # The desktop's Trash keeps no description of what is back in place.
            self.assertEqual(os.listdir(places["info"]), [])

        answer = s.ask(12, "putBack", {"batch": "clean01", "token": putback})
        self.assertEqual(answer["value"], {"restored": 0, "note": "Already put back"})
        self.assertEqual(s.ask(13, "lastClean")["value"], {})
        self.assertEqual(s.close()[0], 0)

    def test_clean_then_put_back_returns_every_byte_on_a_mac(self):
        self.clean_then_put_back("mac")

    def test_clean_then_put_back_returns_every_byte_on_linux(self):
        self.clean_then_put_back("linux")

    def test_the_trash_needs_a_fresh_approval(self):
        places, caches = self.fixtures("mac")
        s = self.session("--auth", "approve")
        # The first save of a fresh home needs no approval.
        self.assertEqual(s.ask(1, "saveSettings", {"settings": {"adminMemory": "quit"}})["value"], {})
        items = self.junk(s, 2)
        trash = self.offered(items, "trash")
        self.assertEqual(trash, [places["trash"]])
        self.token(s, 3, "changes")
        remembered = s.ask(4, "confirm", {"kind": "changes", "reason": "test"})["value"]
        self.assertEqual(remembered["how"], "remember")

        answer = s.ask(5, "trash", {"paths": caches + trash, "batch": "clean02", "token": remembered["token"]})
        self.assertEqual(answer["value"]["moved"], [])
        self.assertEqual(answer["value"]["failed"], [{"path": p, "error": FRESH} for p in caches + trash])
        self.assertTrue(all(os.path.isdir(p) for p in caches))
        self.assertEqual(os.listdir(places["trash"]), ["old.bin"])

        fresh = self.token(s, 6, "changes", always=True)
        answer = s.ask(7, "trash", {"paths": trash, "batch": "clean03", "token": fresh})
        self.assertEqual(answer["value"]["moved"], trash)
        self.assertEqual(os.listdir(places["trash"]), [])
        # Emptying is for good: there is nothing to put back.
        self.assertEqual(s.ask(8, "lastClean")["value"], {})
        self.assertEqual(s.close()[0], 0)

    def test_only_what_the_scan_found_is_touched_or_revealed(self):
        places, caches = self.fixtures("mac")
        stranger = os.path.join(places["caches"], "com.example.Tiny")
        write(os.path.join(stranger, "small.bin"), 1000, "tiny")
        s = self.session()
        self.junk(s)
        self.assertEqual(s.ask(2, "reveal", {"path": caches[0]}), {"reply": 2, "ok": True, "value": True})
        for request_id, path in ((3, stranger), (4, caches[0] + "/../com.example.Viewer")):
            self.assertEqual(s.ask(request_id, "reveal", {"path": path}),
                             {"reply": request_id, "ok": False, "value": "Not something Larkspin found"})
        token = self.token(s, 5, "changes")
        answer = s.ask(6, "trash", {"paths": [stranger], "batch": "clean04", "token": token})
        self.assertEqual(answer["value"]["failed"],
                         [{"path": stranger, "error": "Not part of the last scan, so it was skipped"}])
        self.assertTrue(os.path.isdir(stranger))
        self.assertEqual(s.close()[0], 0)

    def test_an_edited_trash_log_row_is_ignored(self):
        places, caches = self.fixtures("mac")
        s = self.session()
        self.junk(s)
        token = self.token(s, 2, "changes")
        self.assertEqual(sorted(s.ask(3, "trash", {"paths": caches, "batch": "clean05", "token": token})
                                ["value"]["moved"]), caches)
        self.assertEqual(s.close()[0], 0)

        log = os.path.join(places["data"], "trash.log")
        with open(log, encoding="utf-8") as f:
            rows = f.read()
        # Another program points the rows of the first item (the intent before its move and the row of
        # where it went) somewhere else; their seals no longer match.
        elsewhere = os.path.join(self.home, "Documents", "elsewhere")
        self.assertEqual(rows.count(caches[0] + "\t"), 2)
        with open(log, "w", encoding="utf-8") as f:
            f.write(rows.replace(caches[0] + "\t", elsewhere + "\t"))

        s = self.session()
        last = s.ask(1, "lastClean")["value"]
        self.assertEqual((last["batch"], last["count"]), ("clean05", 1))
        token = self.token(s, 2, "putback")
        answer = s.ask(3, "putBack", {"batch": "clean05", "token": token})
        self.assertEqual(answer["value"], {"restored": 1, "gone": 0, "taken": 0, "manual": 0, "failed": 0})
        self.assertFalse(os.path.lexists(elsewhere))
        self.assertFalse(os.path.lexists(caches[0]))
        self.assertTrue(os.path.isdir(caches[1]))
        self.assertTrue(os.path.isdir(os.path.join(places["trash"], os.path.basename(caches[0]))))
        self.assertEqual(s.close()[0], 0)


if __name__ == "__main__":
    unittest.main()
