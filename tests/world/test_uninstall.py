"""The uninstaller in the Mac-shaped world, through the harness as ann: the leftovers of the fixture app
Notebook.app in the home's and the system's Library folders (a root-owned launch daemon and shared
cache among them, listed as needing an administrator), the registry gate in front of appLeftovers, a
leftover cleaned to the Trash, the uninstaller note of an app kept in a folder of its own, and the app
list of the apps command.

The world's build gives Notebook.app a per-app cache and a log folder; each test adds the rest of its
leftovers itself (property lists written as a Mac writes them), so other tests' worlds are unchanged.
Notebook.app is grown past the tree's 5,000,000-byte row threshold, so that a tree scan shows it and
records its path, as the app scan will."""

import math
import os
import plistlib
import stat
import unittest

from world import World, unavailable_reason

REASON = unavailable_reason()
AS_ROOT = os.geteuid() == 0

H = World.HOME
L = H + "/Library"
NOTEBOOK = "/Applications/Notebook.app"
NOT_AN_APP = "Not an app Larkspin found. Scan again."
GROW = 5_001_216  # whole blocks, just past the tree's row threshold

# The uninstaller's places in their order, with their labels and whether they need an administrator.
PLACES = [(L + "/" + folder, label, False) for folder, label in [
    ("Application Support", "App data"), ("Caches", "Cache"), ("Preferences", "Settings"),
    ("Preferences/ByHost", "Settings"), ("Containers", "App data"), ("Group Containers", "Shared app data"),
    ("Saved Application State", "Window positions"), ("Logs", "Logs"), ("HTTPStorages", "Web data"),
    ("WebKit", "Web data"), ("Cookies", "Cookies"), ("Application Scripts", "Scripts"),
    ("LaunchAgents", "Background item")]] + [
    ("/Library/LaunchAgents", "Background item, all users", True),
    ("/Library/LaunchDaemons", "Background item, all users", True),
    ("/Library/Caches", "Cache, all users", True), ("/Library/Logs", "Logs, all users", True)]


def megabytes(size):
    return math.floor(size / 100_000 + 0.5) / 10


def allocated(host_path):
    """Allocated bytes of an item and everything below it, links counting 0, as the engine measures."""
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


@unittest.skipIf(REASON, REASON)
class Uninstaller(unittest.TestCase):
    def setUp(self):
        self.w = World()
        self.w.start()
        self.addCleanup(self.w.close)

    # ---- preparing the world ----

    def put(self, world_path, data, owner_uid=None):
        """Writes a file (bytes) at a world path, creating its folders; owned by ann unless owner_uid is
        given (as root: ownership needs root)."""
        host = self.w.path(world_path)
        made = []
        parent = os.path.dirname(host)
        while not os.path.exists(parent):
            made.append(parent)
            parent = os.path.dirname(parent)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.write(data)
        if AS_ROOT:
            uid = World.UID if owner_uid is None else owner_uid
            gid = World.GID if owner_uid is None else 0
            for p in [host, *made]:
                os.chown(p, uid, gid)
        return host

    def app(self, world_path, bundle_id, name):
        self.put(world_path + "/Contents/Info.plist", plistlib.dumps({
            "CFBundleIdentifier": bundle_id, "CFBundleName": name, "CFBundlePackageType": "APPL",
            "CFBundleExecutable": name, "CFBundleShortVersionString": "1.0"}))
        self.w.write(world_path + "/Contents/Resources/Assets.car", GROW)

    def notebook_leftovers(self):
        """Adds what Notebook.app leaves besides the cache and logs the world already has."""
        self.put(L + "/Preferences/com.example.Notebook.plist",
                 plistlib.dumps({"NSWindow Frame Main": "0 0 800 600", "SUEnableAutomaticChecks": True}))
        self.put(L + "/Saved Application State/com.example.Notebook.savedState/windows.plist", b"x" * 65536)
        self.put(L + "/Application Support/Notebook/Library.notebookdb", b"n" * 262144)
        # A login agent with a name of its own that runs a program inside the bundle.
        self.put(L + "/LaunchAgents/com.example.notebook-sync.plist", plistlib.dumps({
            "Label": "com.example.notebook-sync", "RunAtLoad": True,
            "ProgramArguments": [NOTEBOOK + "/Contents/MacOS/NotebookSync", "--background"]}))
        # Root's, in the system's folders: moved only by a privileged step.
        self.put("/Library/LaunchDaemons/com.example.Notebook.helper.plist", plistlib.dumps({
            "Label": "com.example.Notebook.helper",
            "Program": "/Library/PrivilegedHelperTools/com.example.Notebook.helper"}), owner_uid=0)
        self.put("/Library/Caches/com.example.Notebook/fonts.cache", b"f" * 131072, owner_uid=0)
        # A link there is never handed to a privileged step, so it is not offered.
        os.symlink("/private/tmp", self.w.path("/Library/Caches/com.example.Notebook.shared"))
        # Neither is what another installed app's identifier claims, nor another app's own files.
        self.put(L + "/Caches/com.example.Sketchpad.plist", b"s" * 4096)

    def expected_leftovers(self):
        """Notebook's leftovers worked out from the world's files: a name tied to the identifier
        (exact) or to the app's name (not exact), in place order and name order, then exact first and
        larger first, stably."""
        exact_names = {"com.example.notebook", "com.example.notebook.plist", "com.example.notebook.savedstate",
                       "com.example.notebook.helper.plist"}
        by_name = {"notebook"}
        jobs = {"com.example.notebook-sync.plist"}
        items = []
        for folder, label, admin in PLACES:
            host = self.w.path(folder)
            if not os.path.isdir(host):
                continue
            for name in sorted(os.listdir(host)):
                folded = name.lower()
                if folded in exact_names or folded in jobs:
                    exact = True
                elif folded in by_name:
                    exact = False
                else:
                    continue
                path = folder + "/" + name
                items.append({"path": path, "mb": megabytes(allocated(self.w.path(path))), "where": label,
                              "exact": exact, "admin": admin})
        items.sort(key=lambda i: (not i["exact"], -i["mb"]))
        return items

    def token(self, session, request_id):
        answer = session.ask(request_id, "confirm", {"kind": "changes", "reason": "remove Notebook"})
        self.assertTrue(answer["value"]["ok"], answer)
        return answer["value"]["token"]

    # ---- tests ----

    def test_leftovers_of_an_app_a_scan_found(self):
        self.w.write(NOTEBOOK + "/Contents/Resources/Assets.car", GROW)
        self.notebook_leftovers()
        expected = self.expected_leftovers()
        paths = [i["path"] for i in expected]
        # The fixture covers every kind of match and both kinds of place.
        self.assertEqual(paths, [
            L + "/Caches/com.example.Notebook",
            L + "/Saved Application State/com.example.Notebook.savedState",
            "/Library/Caches/com.example.Notebook",
            L + "/Preferences/com.example.Notebook.plist",
            L + "/LaunchAgents/com.example.notebook-sync.plist",
            "/Library/LaunchDaemons/com.example.Notebook.helper.plist",
            L + "/Logs/Notebook",
            L + "/Application Support/Notebook",
        ])

        s = self.w.session()
        refused = s.ask(1, "appLeftovers", {"id": NOTEBOOK})
        self.assertEqual((refused["ok"], refused["value"]), (False, NOT_AN_APP))
        scan = s.ask(2, "scan", {"sections": ["tree"]})
        self.assertTrue(scan["ok"], scan)
        self.assertIn(NOTEBOOK, [row[0] for row in scan["value"]["tree"]["rows"]])

        answer = s.ask(3, "appLeftovers", {"id": NOTEBOOK})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"], {"items": expected})

        # What was listed may now be cleaned; the app itself was not touched.
        chosen = [L + "/Preferences/com.example.Notebook.plist",
                  L + "/Saved Application State/com.example.Notebook.savedState"]
        token = self.token(s, 4)
        moved = s.ask(5, "trash", {"paths": chosen, "batch": "notebook", "token": token})
        self.assertTrue(moved["ok"], moved)
        self.assertEqual(moved["value"]["moved"], chosen)
        self.assertEqual(moved["value"]["failed"], [])
        for p in chosen:
            self.assertFalse(os.path.lexists(self.w.path(p)), p)
        self.assertTrue(os.path.isdir(self.w.path(NOTEBOOK)))
        self.assertEqual(s.close()[0], 0)

    def test_an_app_in_a_folder_of_its_own_names_its_uninstaller(self):
        self.app("/Applications/Inkwell/Inkwell.app", "com.example.Inkwell", "Inkwell")
        os.makedirs(self.w.path("/Applications/Inkwell/Uninstall Inkwell.app/Contents"))
        s = self.w.session()
        scan = s.ask(1, "scan", {"sections": ["tree"]})
        rows = [row[0] for row in scan["value"]["tree"]["rows"]]
        self.assertIn("/Applications/Inkwell", rows)
        self.assertIn("/Applications/Inkwell/Inkwell.app", rows)

        # A folder the scan showed is still not an app.
        refused = s.ask(2, "appLeftovers", {"id": "/Applications/Inkwell"})
        self.assertEqual((refused["ok"], refused["value"]), (False, NOT_AN_APP))
        answer = s.ask(3, "appLeftovers", {"id": "/Applications/Inkwell/Inkwell.app"})
        self.assertEqual(answer["value"], {
            "items": [],
            "note": "This app comes with its own uninstaller (Uninstall Inkwell.app, in the same folder). "
                    "Using that removes everything the app installed."})
        self.assertEqual(s.close()[0], 0)

    def test_apps_lists_every_app_once_by_name(self):
        run = self.w.harness([{"id": 1, "cmd": "apps"}])
        apps = run.value(1)
        # /Applications and ~/Applications, one folder level down except Utilities and hidden folders.
        names = []
        for root in ("/Applications", H + "/Applications"):
            for entry in sorted(os.listdir(self.w.path(root))):
                if entry.endswith(".app"):
                    names.append(entry.replace(".app", ""))
                elif not entry.startswith(".") and entry != "Utilities" and os.path.isdir(
                        self.w.path(root + "/" + entry)):
                    names += [e.replace(".app", "") for e in sorted(os.listdir(self.w.path(root + "/" + entry)))
                              if e.endswith(".app")]
        distinct = list(dict.fromkeys(names))
        self.assertEqual([a["name"] for a in apps], sorted(distinct, key=lambda n: (n.lower(), n)))
        for known in ("DevSignedApp", "GarageBand", "Notebook", "Safari", "Sketchpad", "SparkleTestCodeSignApp"):
            self.assertIn(known, distinct)
        # The harness's workspace draws no icons.
        self.assertEqual({a["icon"] for a in apps}, {""})


if __name__ == "__main__":
    unittest.main()
