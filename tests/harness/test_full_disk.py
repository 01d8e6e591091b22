"""A clean and a settings save on a real full file system: a 48 MB tmpfs mounted over the test's home
folder inside a private mount namespace (as root with `unshare -m`, otherwise in a user namespace with
`unshare -rm`). Each test runs itself again inside such a namespace; where none can be made it is skipped
and says why. Nothing is moved that the trash log does not show, every path that stays says why, the
earlier files stay as they were, and once space is freed everything comes back."""

import errno
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

from harness import HarnessCase
from test_clean import fingerprint, write

INSIDE = "LARKSPIN_FULL_DISK_INSIDE"
SIZE = "48m"
CACHES = 12
SETTINGS = {"theme": "light", "adminMemory": "ask", "auditFolder": "~/Documents/Larkspin Audits"}


def unshare_command():
    """The command that runs a program in a private mount namespace here, or the reason there is none."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None, "unshare is not installed"
    command = [unshare, "-m"] if os.geteuid() == 0 else [unshare, "-r", "-m"]
    command += ["--propagation", "private"]
    probe = subprocess.run(command + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return None, f"no private mount namespace can be made here ({probe.stderr.strip() or probe.returncode})"
    return command, None


def fill(folder):
    """Writes one file until the file system is full; answers its path."""
    path = os.path.join(folder, "filler")
    block = os.urandom(1 << 20)
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 20, 4096, 1):
            while True:
                try:
                    f.write(block[:size])
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    return path


def log_ends_with_line_break(path):
    with open(path, "rb") as f:
        data = f.read()
    return data == b"" or data.endswith(b"\n")


class FullDisk(HarnessCase):
    def setUp(self):
        super().setUp()
        if os.environ.get(INSIDE) != "1":
            return
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SIZE},mode=0700", "larkspin-full",
                                  self.home], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"tmpfs could not be mounted: {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", self.home])
        os.makedirs(os.path.join(self.home, "tmp"))

    def inside(self):
        """True inside the namespace; outside, runs this test there and answers False."""
        if os.environ.get(INSIDE) == "1":
            return True
        command, reason = unshare_command()
        if not command:
            self.skipTest(reason)
        name = f"{type(self).__module__}.{type(self).__name__}.{self._testMethodName}"
        env = dict(os.environ, **{INSIDE: "1"})
        child = subprocess.run(command + [sys.executable, "-m", "unittest", "-v", name], capture_output=True,
                               text=True, env=env, cwd=os.path.dirname(os.path.abspath(__file__)), timeout=600)
        sys.stderr.write(child.stderr)
        if child.returncode == 0 and "skipped" in child.stderr.splitlines()[-1]:
            self.skipTest("skipped inside the namespace: " + child.stderr)
        self.assertEqual(child.returncode, 0, child.stderr)
        return False

    def places(self, profile):
        if profile == "mac":
            return {"caches": os.path.join(self.home, "Library", "Caches"),
                    "trash": os.path.join(self.home, ".Trash"),
                    "data": os.path.join(self.home, "Library", "Application Support", "Larkspin")}
        share = os.path.join(self.home, ".local", "share")
        return {"caches": os.path.join(self.home, ".cache"), "trash": os.path.join(share, "Trash", "files"),
                "data": os.path.join(share, "larkspin")}

    def token(self, session, request_id, kind):
        answer = session.ask(request_id, "confirm", {"kind": kind, "reason": "test"})
        self.assertTrue(answer["value"]["ok"], answer)
        return answer["value"]["token"]

    def caches(self, session, request_id):
        answer = session.ask(request_id, "scan", {"sections": ["junk"]})
        self.assertTrue(answer["ok"], answer)
        return sorted(p for item in answer["value"]["junk"] if item["group"] == "caches" for p in item["paths"])

    def full_disk_clean(self, profile, room):
        """A first clean of one cache and a sealed settings file while there is space; then the trash log
        is given `room` bytes before its last page is full, the disk is filled, and the other caches are
        cleaned and the settings saved. Answers the reply of that clean and what was there before."""
        places = self.places(profile)
        for i in range(CACHES):
            write(os.path.join(places["caches"], f"com.example.App{i:02d}", "cache.db"), 1_100_000, f"app{i}")
        before = {name: fingerprint(os.path.join(places["caches"], name)) for name in os.listdir(places["caches"])}

        s = self.session("--profile", profile, "--auth", "approve")
        self.assertEqual(s.ask(1, "saveSettings", {"settings": SETTINGS})["value"], {})
        offered = self.caches(s, 2)
        self.assertEqual(len(offered), CACHES)
        first, rest = offered[0], offered[1:]
        answer = s.ask(4, "trash", {"paths": [first], "batch": "early01", "token": self.token(s, 3, "changes")})
        self.assertEqual(answer["value"]["moved"], [first])
        self.assertEqual(s.close()[0], 0)

        log = os.path.join(places["data"], "trash.log")
        settings = os.path.join(places["data"], "settings.json")
        with open(settings, "rb") as f:
            sealed = f.read()
        # A line that is no row, so that the log's last page has exactly `room` bytes left.
        used = os.path.getsize(log) % 4096
        pad = (4096 - room - used - 1) % 4096
        with open(log, "ab") as f:
            f.write(b"#" * pad + b"\n")
        filler = fill(self.home)

        s = self.session("--profile", profile, "--auth", "approve")
        self.assertEqual(self.caches(s, 1), rest)
        reply = s.ask(3, "trash", {"paths": rest, "batch": "full01", "token": self.token(s, 2, "changes")})
        self.assertTrue(reply["ok"], reply)
        saved = s.ask(4, "saveSettings", {"settings": dict(SETTINGS, theme="dark")})
        self.assertEqual(saved, {"reply": 4, "ok": False, "value": "Couldn't save settings"})
        self.assertEqual(s.close()[0], 0)
        with open(settings, "rb") as f:
            self.assertEqual(f.read(), sealed)
        self.assertTrue(log_ends_with_line_break(log))
        return places, before, first, rest, reply["value"], filler

    def check_and_put_back(self, profile, places, before, first, rest, result, filler):
        moved, failed = result["moved"], {f["path"]: f["error"] for f in result["failed"]}
        print(f"\nfull disk, {profile}: {len(moved)} moved, {len(failed)} stayed"
              + (f", first reason: {result['failed'][0]['error']}" if failed else ""), file=sys.stderr)
        self.assertEqual(sorted(moved + list(failed)), rest)
        for path, error in failed.items():
            self.assertTrue(error.endswith("."), error)
            self.assertEqual(fingerprint(path), before[os.path.basename(path)], path)

        # Space freed; what moved in either clean comes back, and the caches left are cleaned now.
        os.unlink(filler)
        s = self.session("--profile", profile, "--auth", "approve")
        left = self.caches(s, 1)
        self.assertEqual(left, sorted(failed))
        if left:
            answer = s.ask(3, "trash", {"paths": left, "batch": "after01", "token": self.token(s, 2, "changes")})
            self.assertEqual((sorted(answer["value"]["moved"]), answer["value"]["failed"]), (left, []))
        putback = self.token(s, 4, "putback")
        restored = 0
        for request_id in range(5, 15, 2):
            last = s.ask(request_id, "lastClean")["value"]
            if not last:
                break
            answer = s.ask(request_id + 1, "putBack", {"batch": last["batch"], "token": putback})["value"]
            self.assertEqual(answer["failed"] + answer["gone"] + answer["taken"], 0, answer)
            restored += answer["restored"]
        self.assertEqual(restored, CACHES)
        self.assertEqual(s.close()[0], 0)
        after = {name: fingerprint(os.path.join(places["caches"], name)) for name in os.listdir(places["caches"])}
        self.assertEqual(after, before)

    def test_a_row_cut_short_by_a_full_disk_moves_the_item_back_and_stops_the_clean(self):
        if not self.inside():
            return
        for profile in ("mac", "linux"):
            with self.subTest(profile=profile):
                if profile == "linux":
                    self.tearDown_home()
                # Room for the intent row of the first item, not for the row of where it went.
                places, before, first, rest, result, filler = self.full_disk_clean(profile, 220)
                failed = {f["path"]: f["error"] for f in result["failed"]}
                self.assertEqual(result["moved"], [])
                if profile == "mac":
                    # The move itself needs no space: it happened, its row did not fit, so it came back.
                    self.assertIn("so it moved the item back to where it was and stopped the clean", failed[rest[0]])
                else:
                    # The freedesktop Trash's own record of the item needs space first: the move fails.
                    self.assertIn("No space left on device", failed[rest[0]])
                self.assertIn("Free some space on that disk", failed[rest[-1]])
                self.check_and_put_back(profile, places, before, first, rest, result, filler)

    def test_a_clean_on_a_full_disk_leaves_nothing_moved_unrecorded(self):
        if not self.inside():
            return
        for profile in ("mac", "linux"):
            for room in (0, 600, 1500):
                with self.subTest(profile=profile, room=room):
                    self.tearDown_home()
                    places, before, first, rest, result, filler = self.full_disk_clean(profile, room)
                    self.check_and_put_back(profile, places, before, first, rest, result, filler)

    def tearDown_home(self):
        """Empties the home folder between cases of one test (the tmpfs stays mounted)."""
        for name in os.listdir(self.home):
            path = os.path.join(self.home, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        os.makedirs(os.path.join(self.home, "tmp"))


if __name__ == "__main__":
    unittest.main()
