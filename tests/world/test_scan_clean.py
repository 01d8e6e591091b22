"""Scanning and cleaning in the Mac-shaped world, through the harness as ann: a junk scan of the fixture
home offers exactly the items its places call for, a clean then put back returns every byte, forged
rows of the Trash log are ignored, the top folders a tree scan shows are refused as protected, and a
drive unplugged between two sections ends the scan with the drive-disappeared message.

The expected items are worked out here from what build_world.py puts where and from the catalogue's
rules (places, thresholds, notes); sizes are measured from the world's files as the engine measures
them: allocated blocks of the item and of everything below it, links counting nothing."""

import calendar
import hashlib
import math
import os
import stat
import time
import unittest

from world import World, unavailable_reason

REASON = unavailable_reason()
AS_ROOT = os.geteuid() == 0

H = World.HOME
L = H + "/Library"
T = World.TEMP_DIR
C = World.CACHE_DIR
DATA = L + "/Application Support/Larkspin"
BACKUPS = L + "/Application Support/MobileSync/Backup"
OLD_BACKUP = BACKUPS + "/3d0d7e5fb2ce288813306e4d4636395e047a3d28"  # the recorded iOS 4 Info.plist
NEW_BACKUP = BACKUPS + "/00008030-001A2B3C4D5E802E"  # no Info.plist, 2 days old
MAIL = L + "/Containers/com.apple.mail/Data/Library/Mail Downloads"
# "Last Backup Date" of the recorded Info.plist, and the catalogue's month of 30.4 days.
OLD_BACKUP_DATE = calendar.timegm((2010, 12, 12, 9, 35, 10))
MONTH_SECONDS = 2_626_560

NOT_SCANNED = "Not part of the last scan, so it was skipped"
PROTECTED = "Protected folder"
DISAPPEARED = ("The drive or folder disappeared during the scan, so it stopped. Nothing was changed. "
               "Connect it again and scan once more.")
MB = 1_000_000


def megabytes(size):
    """Decimal megabytes with one decimal, halves rounded up, as every size the engine reports."""
    return math.floor(size / 100_000 + 0.5) / 10


def allocated(host_path):
    """Allocated bytes of an item and, for a folder, of everything below it (folders' own blocks
    included); a symbolic link counts 0 and is never followed."""
    st = os.lstat(host_path)
    if stat.S_ISLNK(st.st_mode):
        return 0
    total = st.st_blocks * 512
    if stat.S_ISDIR(st.st_mode):
        for top, folders, files in os.walk(host_path):
            for name in folders + files:
                entry = os.lstat(os.path.join(top, name))
                if not stat.S_ISLNK(entry.st_mode):
                    total += entry.st_blocks * 512
    return total


def fingerprint(host_path):
    """Everything at and below a path, never following links: relative path → kind, owner, permission
    bits and the SHA-256 of a file's bytes (or a link's target)."""
    def describe(path):
        st = os.lstat(path)
        owner = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
        if stat.S_ISLNK(st.st_mode):
            return ("link", owner, os.readlink(path))
        if stat.S_ISDIR(st.st_mode):
            return ("folder", owner)
        with open(path, "rb") as f:
            return ("file", owner, hashlib.sha256(f.read()).hexdigest())

    out = {".": describe(host_path)}
    if os.path.isdir(host_path) and not os.path.islink(host_path):
        for top, folders, files in os.walk(host_path):
            for name in folders + files:
                path = os.path.join(top, name)
                out[os.path.relpath(path, host_path)] = describe(path)
    return out


def months_since(when, now):
    return int((now - when) // MONTH_SECONDS)


@unittest.skipIf(REASON, REASON)
@unittest.skipUnless(AS_ROOT, "the world's user is ann (uid 501) only when the tests run as root")
class WorldCase(unittest.TestCase):
    """One world for the whole class; each test talks to its own harness process."""

    LARGE = False

    @classmethod
    def setUpClass(cls):
        cls.w = World(large=cls.LARGE)
        cls.w.start()
        if not cls.w.harness_path:
            cls.w.close()
            raise unittest.SkipTest("no larkspin-harness built (set LARKSPIN_HARNESS)")

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def size(self, world_path):
        return allocated(self.w.path(world_path))

    def session(self, *options):
        return self.w.session(options=["--auth", "approve", *options])

    def ok(self, reply):
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def junk(self, session, request_id, args=None):
        value = self.ok(session.ask(request_id, "scan", args or {"sections": ["junk"]}))
        return value["junk"]

    def token(self, session, request_id, kind):
        value = self.ok(session.ask(request_id, "confirm", {"kind": kind, "reason": "test"}))
        self.assertTrue(value["ok"], value)
        return value["token"]

    def close(self, session):
        status, _ = session.close()
        self.assertEqual(status, 0, session.stderr)

    def drive_id(self, session, request_id, name="Archive"):
        drives = self.ok(session.ask(request_id, "drives"))["drives"]
        found = [d["id"] for d in drives if d["name"] == name]
        self.assertEqual(len(found), 1, drives)
        return found[0]


# ---- the junk scan of the fixture home ----

def item(group, id, paths, note, risk, admin=False, permanent=False):
    """One expected junk item; paths maps each path the item names to its allocated bytes."""
    return {"group": group, "id": id, "paths": paths, "note": note, "risk": risk, "admin": admin,
            "permanent": permanent}


class JunkScanOfTheFixtureHome(WorldCase):
    """Without --large, the places whose threshold is 5,000,000 bytes stay below it."""

    def member_sizes(self, paths):
        return {p: self.size(p) for p in paths}

    def at_least(self, sizes, floor, why):
        total = sum(sizes.values())
        self.assertGreaterEqual(total, floor, f"{why}: the fixtures measure {sizes}")
        return total

    def below(self, sizes, ceiling, why):
        self.assertLess(sum(sizes.values()), ceiling, f"{why}: the fixtures measure {sizes}")

    def expected(self, now):
        """The catalogue's items for this world, in the catalogue's order, with their allocated sizes."""
        large = self.LARGE
        out = []

        # 1-2. Per-app caches: CloudKit and our own are never offered; Safari's is under 1,000,000;
        # the three others lie between 1,000,000 and 50,000,000, so they make the small-caches aggregate.
        self.below({"Safari": self.size(L + "/Caches/com.apple.Safari")}, MB, "Safari's cache is in no item")
        small = self.member_sizes([L + "/Caches/" + n for n in
                                   ("com.example.Notebook", "com.example.Sketchpad", "org.example.Orphan")])
        for path, size in small.items():
            self.assertTrue(MB <= size < 50 * MB, (path, size))
        out.append(item("caches", "agg:small-caches", small, "Small caches from 3 apps", "safe"))

        # 3. Shared caches, offered together from 5,000,000 bytes; removing them needs an administrator.
        shared = self.member_sizes(["/Library/Caches/com.apple.iconservices.store"] +
                                   (["/Library/Caches/com.apple.amsengagementd.classicdatavault"] if large else []))
        if large:
            self.at_least(shared, 5 * MB, "shared caches")
            out.append(item("caches", "/Library/Caches", shared, "Shared caches used by all accounts", "safe",
                            admin=True))
        else:
            self.below(shared, 5 * MB, "shared caches")

        # 4. Developer folders past 4,999,999 bytes: only DerivedData can get there; the npm cache cannot.
        derived = self.member_sizes([L + "/Developer/Xcode/DerivedData"])
        self.below(self.member_sizes([H + "/.npm/_cacache"]), 5 * MB, "npm cache")
        if large:
            self.at_least(derived, 5 * MB, "DerivedData")
            out.append(item("dev", L + "/Developer/Xcode/DerivedData", derived,
                            "Xcode build products, rebuilt on next build", "safe"))
        else:
            self.below(derived, 5 * MB, "DerivedData")

        # 5. Device backups, whatever their size, in name order. The one without an Info.plist goes by
        # its folder's date (2 days); the recorded one names its device and its last backup date.
        out.append(item("backups", NEW_BACKUP, self.member_sizes([NEW_BACKUP]),
                        "Backup of iPhone or iPad, updated recently", "review"))
        months = months_since(OLD_BACKUP_DATE, now)
        out.append(item("backups", OLD_BACKUP, self.member_sizes([OLD_BACKUP]),
                        f"Backup of Mobile Pedro, last updated {months} months ago", "review"))

        # 6. The Trash: its two items sum past 1,000,000; emptying it cannot be undone.
        in_trash = self.member_sizes([H + "/.Trash/old-notes.txt", H + "/.Trash/Screenshot 2024-03-02 at 10.15.00.png"])
        total = self.at_least(in_trash, MB, "the Trash")
        out.append(item("trash", H + "/.Trash", {H + "/.Trash": total}, "2 items you already deleted", "review",
                        permanent=True))

        # 7. App logs: neither folder reaches 20,000,000, together they pass 999,999.
        logs = self.member_sizes([L + "/Logs/DiagnosticReports", L + "/Logs/Notebook"])
        for path, size in logs.items():
            self.assertLess(size, 20 * MB, path)
        self.at_least(logs, MB, "app logs")
        out.append(item("logs", "agg:logs", logs, "Other app logs and crash reports", "safe"))

        # 8. System log archives older than max(3, 7) days: not system.log (no archive name), not the
        # 2-day-old wifi archive.
        archives = self.member_sizes(["/private/var/log/" + n for n in
                                      ("install.log.1", "system.log.0.gz", "system.log.1.gz")])
        self.at_least(archives, MB, "old system log archives")
        out.append(item("logs", "agg:syslogs", archives,
                        "Old macOS system log archives. macOS asks for your password to remove them", "review",
                        admin=True))

        # 9. Mail attachments.
        mail = self.member_sizes([MAIL])
        self.at_least(mail, MB, "Mail Downloads")
        out.append(item("mail", MAIL, mail, "Attachments you opened in Mail", "safe"))

        # 10. Temporary files older than 3 days, hidden ones included; TemporaryItems and ours stay,
        # whatever their age; two-days.tmp and recent.tmp are too young.
        temp = self.member_sizes([T + "/" + n for n in (".hidden-state", "cache-blob.bin", "old-download.part")])
        self.at_least(temp, MB, "old temporary files")
        out.append(item("temp", "agg:temp", temp, "Temporary files older than 3 days", "safe"))

        # 11. Hidden per-user caches unchanged for 3+ days: the app's on its own, Apple's from 5,000,000.
        # org.example.Recent changed today.
        apps = self.member_sizes([C + "/com.example.Notebook"])
        self.at_least(apps, MB, "hidden app caches")
        out.append(item("caches", "agg:usercache", apps,
                        "Hidden app caches in macOS's per-user cache folder, unused for 3+ days", "safe"))
        system = self.member_sizes([C + "/com.apple.QuickLook.thumbnailcache"] +
                                   ([C + "/com.apple.metal"] if large else []))
        if large:
            self.at_least(system, 5 * MB, "hidden macOS caches")
            out.append(item("caches", "agg:usercache-sys", system,
                            "Hidden macOS caches unused for 3+ days. macOS rebuilds them when needed", "review"))
        else:
            self.below(system, 5 * MB, "hidden macOS caches")

        # 12. Sandboxed app caches (Full Disk Access is granted); Mail's sandbox is Apple's.
        boxes = self.member_sizes([L + "/Containers/com.example.Sketchpad/Data/Library/Caches"] +
                                  ([L + "/Containers/com.example.Notebook/Data/Library/Caches"] if large else []))
        for path, size in boxes.items():
            self.assertGreaterEqual(size, MB, path)
        if large:
            self.at_least(boxes, 5 * MB, "sandboxed caches")
            out.append(item("temp", "agg:boxes", boxes,
                            "Caches inside 2 sandboxed apps (apps that are open are skipped)", "safe"))
        else:
            self.below(boxes, 5 * MB, "sandboxed caches")
        return out

    def test_the_junk_scan_offers_exactly_the_expected_items(self):
        s = self.session()
        before = time.time()
        items = self.junk(s, 1)
        after = time.time()
        self.close(s)

        expected = self.expected(before)
        if self.expected(after) != expected:  # a month boundary of the old backup fell during the scan
            expected = self.expected(after)
        rows = lambda found: [(i["group"], i["id"], i["note"], i["risk"], i["admin"], i["permanent"])
                              for i in found]
        self.assertEqual(rows(items), rows(expected))
        for got, want in zip(items, expected):
            self.assertEqual(set(got), {"group", "id", "paths", "mb", "note", "risk", "admin", "permanent"})
            self.assertEqual(sorted(got["paths"]), sorted(want["paths"]), got["id"])
            self.assertEqual(len(got["paths"]), len(set(got["paths"])), got["id"])
            self.assertEqual(got["mb"], megabytes(sum(want["paths"].values())), (got["id"], want["paths"]))


class JunkScanOfTheLargeFixtureHome(JunkScanOfTheFixtureHome):
    """With --large, the shared caches, DerivedData, Apple's hidden caches and the sandboxed caches pass
    their 5,000,000-byte thresholds and join the list in their places."""

    LARGE = True


# ---- clean, put back, the Trash log, protected folders ----

class CleanAndPutBack(WorldCase):
    SMALL_CACHES = [L + "/Caches/com.example.Notebook", L + "/Caches/com.example.Sketchpad",
                    L + "/Caches/org.example.Orphan"]
    OLD_TEMP = [T + "/.hidden-state", T + "/cache-blob.bin", T + "/old-download.part"]

    def offered(self, items):
        return {p for i in items for p in i["paths"]}

    def logged(self, batch):
        """Source → place in the Trash, from the Trash log's rows of one batch (not its intent rows)."""
        with open(self.w.path(DATA + "/trash.log"), encoding="utf-8") as f:
            rows = [line.split("\t") for line in f.read().splitlines()]
        return {r[2]: r[3] for r in rows if r[0] == batch and len(r) == 5}

    def test_a_clean_then_put_back_returns_every_byte(self):
        # Three cache folders, a mail folder, a device backup with its recorded Info.plist, and from the
        # user's temporary area three old files (one hidden) and a hidden per-user cache, which has the
        # same name as one of the caches.
        paths = self.SMALL_CACHES + [MAIL, OLD_BACKUP] + self.OLD_TEMP + [C + "/com.example.Notebook"]
        before = {p: fingerprint(self.w.path(p)) for p in paths}

        s = self.session()
        self.assertLessEqual(set(paths), self.offered(self.junk(s, 1)))
        token = self.token(s, 2, "changes")
        moved = self.ok(s.ask(3, "trash", {"paths": paths, "batch": "world01", "token": token}))
        self.assertEqual(sorted(moved["moved"]), sorted(paths))
        self.assertEqual(moved["failed"], [])
        # Each item lies whole in the Trash where its row in the log says; two of them share a name.
        logged = self.logged("world01")
        self.assertEqual(sorted(logged), sorted(paths))
        self.assertEqual(len(set(logged.values())), len(paths))
        for p in paths:
            self.assertFalse(os.path.lexists(self.w.path(p)), p)
            self.assertEqual(os.path.dirname(logged[p]), H + "/.Trash", p)
            self.assertEqual(fingerprint(self.w.path(logged[p])), before[p], p)
        self.assertTrue(self.ok(s.ask(4, "finish")))

        last = self.ok(s.ask(5, "lastClean"))
        self.assertEqual((last["batch"], last["count"], last["waiting"]), ("world01", len(paths), len(paths)))

        putback = self.token(s, 6, "putback")
        answer = self.ok(s.ask(7, "putBack", {"batch": "world01", "token": putback}))
        self.assertEqual(answer, {"restored": len(paths), "gone": 0, "taken": 0, "manual": 0, "failed": 0})
        self.assertEqual({p: fingerprint(self.w.path(p)) for p in paths}, before)

        again = self.ok(s.ask(8, "putBack", {"batch": "world01", "token": putback}))
        self.assertEqual(again, {"restored": 0, "note": "Already put back"})
        self.assertEqual({p: fingerprint(self.w.path(p)) for p in paths}, before)
        self.assertNotEqual(self.ok(s.ask(9, "lastClean")).get("batch"), "world01")
        self.close(s)

    def test_forged_trash_log_rows_are_ignored(self):
        logs = L + "/Logs/Notebook"
        paths = [NEW_BACKUP, logs]
        s = self.session()
        self.assertLessEqual(set(paths), self.offered(self.junk(s, 1)))
        token = self.token(s, 2, "changes")
        self.assertEqual(sorted(self.ok(s.ask(3, "trash", {"paths": paths, "batch": "world02", "token": token}))
                                ["moved"]), sorted(paths))
        self.close(s)
        trashed = self.logged("world02")[logs]
        self.addCleanup(self.put_back_by_hand, trashed, logs)

        log = self.w.path(DATA + "/trash.log")
        with open(log, encoding="utf-8") as f:
            rows = f.read().splitlines()
        # The rows of where each item went (each follows the intent row written before its move).
        ours = [r for r in rows if r.startswith("world02\t") and len(r.split("\t")) == 5]
        self.assertEqual(len(ours), 2, rows)
        # One field of a real row edited: the logs folder would now go back somewhere else.
        elsewhere = H + "/Documents/elsewhere"
        edited = [r.replace("\t" + logs + "\t", "\t" + elsewhere + "\t") if ("\t" + logs + "\t") in r else r
                  for r in rows]
        self.assertNotEqual(edited, rows)
        # A row of a batch that was never cleaned, carrying the seal of a real row, would take a file out
        # of the Trash and put it into Documents.
        seal = ours[0].split("\t")[4]
        planted = H + "/Documents/planted.txt"
        forged = "\t".join(["forged01", str(int(time.time())), planted, H + "/.Trash/old-notes.txt", seal])
        unsealed = "\t".join(["forged02", str(int(time.time())), planted, H + "/.Trash/old-notes.txt"])
        with open(log, "w", encoding="utf-8") as f:
            f.write("\n".join(edited + [forged, unsealed]) + "\n")

        s = self.session()
        last = self.ok(s.ask(1, "lastClean"))
        self.assertEqual((last["batch"], last["count"], last["waiting"]), ("world02", 1, 1))
        putback = self.token(s, 2, "putback")
        for request_id, batch in ((3, "forged01"), (4, "forged02")):
            answer = self.ok(s.ask(request_id, "putBack", {"batch": batch, "token": putback}))
            self.assertEqual(answer, {"restored": 0, "note": "Nothing to put back"}, batch)
        self.assertFalse(os.path.lexists(self.w.path(planted)))
        self.assertTrue(os.path.isfile(self.w.path(H + "/.Trash/old-notes.txt")))

        answer = self.ok(s.ask(5, "putBack", {"batch": "world02", "token": putback}))
        self.assertEqual(answer, {"restored": 1, "gone": 0, "taken": 0, "manual": 0, "failed": 0})
        self.assertTrue(os.path.isdir(self.w.path(NEW_BACKUP)))
        self.assertFalse(os.path.lexists(self.w.path(elsewhere)))
        self.assertFalse(os.path.lexists(self.w.path(logs)))
        self.assertTrue(os.path.isdir(self.w.path(trashed)))
        self.close(s)

    def put_back_by_hand(self, trashed, path):
        """What a forged row kept in the Trash goes back, so the next test finds the home as built."""
        if os.path.lexists(self.w.path(trashed)) and not os.path.lexists(self.w.path(path)):
            os.rename(self.w.path(trashed), self.w.path(path))

    def test_top_folders_are_protected_once_a_tree_scan_offers_them(self):
        tops = [H, "/Applications", "/Library", "/Users/Shared"]
        s = self.session()
        # A junk scan never offers them, so the registry turns them away before anything else looks.
        self.junk(s, 1)
        token = self.token(s, 2, "changes")
        answer = self.ok(s.ask(3, "trash", {"paths": tops, "batch": "world03", "token": token}))
        self.assertEqual(answer["moved"], [])
        self.assertEqual(answer["failed"], [{"path": p, "error": NOT_SCANNED} for p in tops])

        # The tree section offers its roots as rows; then the guard refuses them as protected.
        value = self.ok(s.ask(4, "scan", {"sections": ["tree", "junk"]}))
        self.assertEqual(value["sent"], ["tree", "junk"])
        tree = [e["payload"]["data"] for e in s.events if e["event"] == "section"
                and e["payload"]["name"] == "tree"][-1]
        self.assertEqual(tree["roots"], tops)
        self.assertLessEqual(set(tops), {row[0] for row in tree["rows"] if row[2] == 1})
        answer = self.ok(s.ask(5, "trash", {"paths": tops, "batch": "world03", "token": token}))
        self.assertEqual(answer["moved"], [])
        self.assertEqual(answer["failed"], [{"path": p, "error": PROTECTED} for p in tops])
        for p in tops:
            self.assertTrue(os.path.isdir(self.w.path(p)), p)
        # Nothing of the refused call was logged, so there is nothing to put back.
        putback = self.token(s, 6, "putback")
        self.assertEqual(self.ok(s.ask(7, "putBack", {"batch": "world03", "token": putback})),
                         {"restored": 0, "note": "Nothing to put back"})
        self.close(s)


# ---- a drive as the scan target ----

class ScanningADrive(WorldCase):
    def setUp(self):
        # Every test starts with the drive plugged in as it was built.
        if "Archive" in self.w.drive_names() and not os.path.isdir(self.w.path(World.DRIVE)):
            self.w.mount_drive("Archive")

    def test_the_drive_catalogue_offers_its_trash_and_old_installers(self):
        d = World.DRIVE
        trash = f"{d}/.Trashes/{World.UID}"
        s = self.session()
        target = self.drive_id(s, 1)
        value = self.ok(s.ask(2, "scan", {"sections": ["junk"], "target": target}))
        self.close(s)
        self.assertEqual(value["where"], {"id": target, "name": "Archive", "kind": "drive", "readOnly": False})

        # The drive is not formatted for Windows, so its "._" and .DS_Store files are left alone; the
        # installers older than 30 days are offered one by one, the new one and the one inside the
        # search index (a system folder the walk never enters) are not.
        expected = [
            ("trash", trash, "1 item you deleted from Archive. Emptying it frees the space on Archive", "review",
             False, True, [trash + "/old-video.mov"]),
            ("drive", f"{d}/Installers/OldTool-2.0.dmg", "Installer on Archive · Archive/Installers", "review",
             False, False, [f"{d}/Installers/OldTool-2.0.dmg"]),
            ("drive", f"{d}/Installers/Setup-1.1.pkg", "Installer on Archive · Archive/Installers", "review",
             False, False, [f"{d}/Installers/Setup-1.1.pkg"]),
        ]
        self.assertEqual([(i["group"], i["id"], i["note"], i["risk"], i["admin"], i["permanent"])
                          for i in value["junk"]], [e[:6] for e in expected])
        for got, want in zip(value["junk"], expected):
            self.assertEqual(got["paths"], [want[1]])
            self.assertEqual(got["mb"], megabytes(sum(self.size(p) for p in want[6])), got["id"])

    def remove(self, world_path):
        if os.path.lexists(self.w.path(world_path)):
            os.remove(self.w.path(world_path))

    def test_unplugging_the_drive_between_sections_stops_the_scan(self):
        go = "/tmp/larkspin-scan-go"
        self.addCleanup(self.remove, go)
        s = self.session("--pause-before-section", "junk:" + go)
        target = self.drive_id(s, 1)
        request = {"sections": ["tree", "junk"], "target": target}
        is_section = lambda name: lambda e: e["event"] == "section" and e["payload"]["name"] == name

        # Held before the junk section with the drive in place, the scan goes on once let go.
        s.send({"id": 2, "cmd": "scan", "args": request})
        tree = s.wait_event(is_section("tree"))["payload"]["data"]
        self.assertEqual(tree["roots"], [World.DRIVE])
        self.assertNotIn(2, s.replies)
        open(self.w.path(go), "w").close()
        self.assertEqual(self.ok(s.reply(2))["sent"], ["tree", "junk"])
        os.remove(self.w.path(go))

        # Held again, and the drive unplugged meanwhile: the scan stops with the drive-disappeared message.
        s.send({"id": 3, "cmd": "scan", "args": request})
        s.wait_event(is_section("tree"))
        self.w.unmount_drive("Archive")
        open(self.w.path(go), "w").close()
        answer = s.reply(3)
        self.assertEqual((answer["ok"], answer["value"]), (False, DISAPPEARED))
        self.assertEqual([e["payload"]["name"] for e in s.events if e["event"] == "section"],
                         ["tree", "junk", "tree"])
        self.close(s)


if __name__ == "__main__":
    unittest.main()
