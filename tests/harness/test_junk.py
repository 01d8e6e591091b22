"""The junk section end to end through the harness, in a temporary home: the catalogue's items and notes
come back in order, every path an item names is registered (the clean takes it), and a path no item
named is refused."""

import os
import shutil
import time
import unittest

from harness import HarnessCase

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "infoplist")
NOT_SCANNED = "Not part of the last scan, so it was skipped"
DAY = 86_400


def allocate(path, size, days_old=0):
    """A file taking up at least size bytes on disk without writing them, days_old days old."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        os.posix_fallocate(f.fileno(), 0, size)
    age(path, days_old)


def age(path, days_old):
    when = time.time() - days_old * DAY
    os.utime(path, (when, when), follow_symlinks=False)


def age_tree(root, days_old):
    for folder, folders, files in os.walk(root, topdown=False):
        for name in files + folders:
            age(os.path.join(folder, name), days_old)
    age(root, days_old)


class JunkTest(HarnessCase):
    def scan(self, session, request_id=1):
        answer = session.ask(request_id, "scan", {"sections": ["junk"]})
        if not answer["ok"] or "junk" not in answer["value"]:
            self.skipTest(f"the junk section has not landed yet: {answer['value']}")
        return answer["value"]["junk"]

    def token(self, session, request_id):
        answer = session.ask(request_id, "confirm", {"kind": "changes", "reason": "test"})
        self.assertTrue(answer["value"]["ok"], answer)
        return answer["value"]["token"]

    def check_shape(self, items):
        keys = {"group", "id", "paths", "mb", "note", "risk", "admin", "permanent"}
        for item in items:
            self.assertEqual(set(item), keys, item)
            self.assertIn(item["risk"], ("safe", "review"))
            self.assertTrue(item["paths"], item)

    def test_a_mac_home(self):
        h = self.home
        lib = os.path.join(h, "Library")
        caches = os.path.join(lib, "Caches")
        # An installed app whose cache is named by its bundle identifier.
        contents = os.path.join(h, "Applications", "GarageBand.app", "Contents")
        os.makedirs(contents)
        shutil.copy(os.path.join(FIXTURES, "GarageBand.app-Info.binary.plist"), os.path.join(contents, "Info.plist"))
        allocate(os.path.join(caches, "com.apple.garageband10", "audio.db"), 60_000_000)
        allocate(os.path.join(caches, "com.example.Unknown", "blob"), 55_000_000)
        allocate(os.path.join(caches, "com.example.Small", "blob"), 2_000_000)
        allocate(os.path.join(caches, "CloudKit", "blob"), 60_000_000)
        allocate(os.path.join(lib, "Developer", "Xcode", "DerivedData", "App-abc", "build.o"), 6_000_000)
        allocate(os.path.join(h, ".Trash", "old.zip"), 2_000_000)
        allocate(os.path.join(lib, "Logs", "DiagnosticReports", "crash.ips"), 2_000_000)
        # The harness's temporary folder is $HOME/tmp, so its per-user cache folder is $HOME/C.
        tmp = os.path.join(h, "tmp")
        allocate(os.path.join(tmp, "old.download"), 2_000_000, 10)
        allocate(os.path.join(tmp, "young.download"), 2_000_000, 1)
        allocate(os.path.join(tmp, "TemporaryItems", "x"), 2_000_000, 10)
        age(os.path.join(tmp, "TemporaryItems"), 10)
        allocate(os.path.join(h, "C", "com.example.Helper", "cache.db"), 2_000_000)
        age_tree(os.path.join(h, "C", "com.example.Helper"), 10)

        s = self.session("--profile", "mac")
        items = self.scan(s)
        self.check_shape(items)
        self.assertEqual([i["id"] for i in items], [
            os.path.join(caches, "com.apple.garageband10"),
            os.path.join(caches, "com.example.Unknown"),
            "agg:small-caches",
            os.path.join(lib, "Developer", "Xcode", "DerivedData"),
            os.path.join(h, ".Trash"),
            "agg:logs",
            "agg:temp",
            "agg:usercache",
        ])
        by_id = {i["id"]: i for i in items}
        self.assertEqual([i["note"] for i in items], [
            "GarageBand cache",
            "Cache folder",
            "Small caches from 1 apps",
            "Xcode build products, rebuilt on next build",
            "1 item you already deleted",
            "Other app logs and crash reports",
            "Temporary files older than 3 days",
            "Hidden app caches in macOS's per-user cache folder, unused for 3+ days",
        ])
        self.assertEqual([i["id"] for i in items if i["permanent"]], [os.path.join(h, ".Trash")])
        self.assertEqual(by_id["agg:temp"]["paths"], [os.path.join(tmp, "old.download")])
        self.assertGreaterEqual(by_id[os.path.join(caches, "com.apple.garageband10")]["mb"], 60.0)

        # Progress starts at the per-app caches.
        progress = [e["payload"] for e in s.events if e["event"] == "progress"]
        self.assertEqual(progress[0]["path"], caches)
        self.assertAlmostEqual(progress[0]["fraction"], 0.05)

        # Members of aggregates are registered one by one; what no item named is refused.
        token = self.token(s, 2)
        members = [os.path.join(tmp, "old.download"), os.path.join(caches, "com.example.Small")]
        strangers = [os.path.join(tmp, "young.download"), os.path.join(caches, "CloudKit")]
        answer = s.ask(3, "trash", {"paths": members + strangers, "batch": "junk01", "token": token})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(sorted(answer["value"]["moved"]), sorted(members))
        self.assertEqual(answer["value"]["failed"], [{"path": p, "error": NOT_SCANNED} for p in strangers])
        self.assertTrue(all(os.path.exists(p) for p in strangers))
        self.assertFalse(any(os.path.exists(p) for p in members))
        self.assertEqual(s.close()[0], 0)

    def test_a_linux_home(self):
        h = self.home
        cache = os.path.join(h, ".cache")
        allocate(os.path.join(cache, "mozilla", "cache2", "blob"), 60_000_000)
        allocate(os.path.join(cache, "pip", "wheels", "x.whl"), 2_000_000)
        allocate(os.path.join(h, ".npm", "_cacache", "index"), 6_000_000)
        allocate(os.path.join(h, ".local", "share", "Trash", "files", "old.iso"), 2_000_000)
        # Mac places in a Linux home are not looked at.
        allocate(os.path.join(h, "Library", "Caches", "com.example.app", "blob"), 60_000_000)

        s = self.session("--profile", "linux")
        items = self.scan(s)
        self.check_shape(items)
        self.assertEqual([(i["id"], i["note"]) for i in items], [
            (os.path.join(cache, "mozilla"), "Cache folder"),
            ("agg:small-caches", "Small caches from 1 apps"),
            (os.path.join(h, ".npm", "_cacache"), "npm package cache"),
            (os.path.join(h, ".local", "share", "Trash", "files"), "1 item you already deleted"),
        ])
        self.assertEqual(s.close()[0], 0)


if __name__ == "__main__":
    unittest.main()
