"""The Mac-shaped test world itself: its folders, its user, its fake tools, its drives, that it leaves
this machine as it found it, and that the harness runs inside it."""

import hashlib
import subprocess
import os
import plistlib
import unittest

from world import HERE, World, unavailable_reason

REASON = unavailable_reason()
AS_ROOT = os.geteuid() == 0


def mount_points(mountinfo_text):
    """Mount points of a mountinfo listing, with the kernel's octal escapes (\\040 for a space) undone."""
    points = []
    for line in mountinfo_text.splitlines():
        field = line.split(" ")[4]
        points.append(field.encode().decode("unicode_escape"))
    return points


def fixture(name):
    with open(os.path.join(HERE, "fixtures", name), "rb") as f:
        return f.read()


@unittest.skipIf(REASON, REASON)
class InsideTheWorld(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = World()
        cls.w.start()

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def run_ok(self, cmd, **kw):
        r = self.w.run(cmd, **kw)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_fixture_home_apps_and_system_folders_are_in_place(self):
        caches = self.run_ok(["ls", "/Users/ann/Library/Caches"]).split()
        self.assertEqual(caches, ["CloudKit", "com.apple.Safari", "com.example.Notebook", "com.example.Sketchpad",
                                  "com.larkspin.app", "org.example.Orphan"])
        # Info.plist files keep their real formats: GarageBand's is binary, the generated ones XML.
        head = self.run_ok(["head", "-c", "8", "/Applications/GarageBand.app/Contents/Info.plist"])
        self.assertEqual(head, "bplist00")
        notebook = plistlib.loads(self.run_ok(["cat", "/Applications/Notebook.app/Contents/Info.plist"]).encode())
        self.assertEqual((notebook["CFBundleIdentifier"], notebook["CFBundleName"]), ("com.example.Notebook", "Notebook"))
        # Files hold real bytes: allocated size is at least the length.
        blocks, size = self.run_ok(["stat", "-c", "%b %s", "/Users/ann/Library/Caches/com.example.Sketchpad/Cache.db"]).split()
        self.assertGreaterEqual(int(blocks) * 512, int(size))
        self.assertEqual(int(size), 1048576)

    @unittest.skipUnless(AS_ROOT, "without root the world's user is this machine's user")
    def test_runs_as_the_unprivileged_user_with_mac_ownership(self):
        out = self.run_ok(["sh", "-c", 'id -u; id -g; id -Gn; echo "$HOME"; echo "$TMPDIR"; realpath "$TMPDIR"; pwd'])
        self.assertEqual(out.splitlines(), ["501", "20", "staff admin", "/Users/ann", World.TMPDIR, World.TEMP_DIR,
                                            "/Users/ann"])
        owners = self.run_ok(["stat", "-c", "%u:%g %a %n", "/Users/ann", "/Users/ann/Library", World.TEMP_DIR,
                              "/Library/Caches", "/private/var/log", "/Applications"]).splitlines()
        self.assertEqual(owners, ["501:20 755 /Users/ann", "501:20 700 /Users/ann/Library",
                                  f"501:20 700 {World.TEMP_DIR}", "0:0 755 /Library/Caches",
                                  "0:0 755 /private/var/log", "0:80 775 /Applications"])
        # The system folders refuse the user; the home takes the user's files.
        r = self.w.run(["touch", "/Library/Caches/not-yours"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Permission denied", r.stderr)
        self.run_ok(["touch", "/Users/ann/Documents/made-inside"])
        self.assertEqual(os.stat(self.w.path("/Users/ann/Documents/made-inside")).st_uid, World.UID)

    def test_fake_tools_replay_recorded_outputs(self):
        out = self.run_ok(["/usr/bin/tmutil", "destinationinfo", "-X"])
        self.assertEqual(out.encode(), fixture("tmutil/destinationinfo-X-local-RECONSTRUCTED.plist"))
        destinations = plistlib.loads(out.encode())["Destinations"]
        self.assertEqual([d["MountPoint"] for d in destinations], [World.TIME_MACHINE])
        images = plistlib.loads(self.run_ok(["/usr/bin/hdiutil", "info", "-plist"]).encode())["images"]
        mounted = [e["mount-point"] for i in images for e in i["system-entities"] if "mount-point" in e]
        self.assertEqual(mounted, [World.DISK_IMAGE])
        # /bin/launchctl is found at its Mac path; arguments with no recording fail plainly.
        r = self.w.run(["/bin/launchctl", "print-disabled", "system"])
        self.assertEqual(r.returncode, 64)
        self.assertIn("no recorded output", r.stderr)
        # A test can swap one call's answer.
        self.assertEqual(self.run_ok(["/usr/sbin/spctl", "--status"]), "assessments enabled\n")
        self.w.set_reply("/usr/sbin/spctl", ["--status"], fixture="spctl/status-assessments-disabled.txt")
        self.assertEqual(self.run_ok(["/usr/sbin/spctl", "--status"]), "assessments disabled\n")
        calls = self.w.tool_calls()
        self.assertIn(["/usr/bin/tmutil", "destinationinfo", "-X"], calls)
        self.assertIn(["/bin/launchctl", "print-disabled", "system"], calls)

    def test_a_held_tool_call_waits_for_the_test(self):
        gate = self.w.hold_tool("/usr/bin/csrutil", ["status"])
        proc = subprocess.Popen(self.w.command(["/usr/bin/csrutil", "status"]), stdout=subprocess.PIPE, text=True)
        try:
            gate.wait_reached(timeout=30)
            self.assertIsNone(proc.poll())
            gate.release()
            out, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(out, "System Integrity Protection status: enabled.\n")

    def test_drives_are_file_systems_of_their_own(self):
        points = mount_points(self.run_ok(["cat", "/proc/self/mountinfo"]))
        for drive in (World.DRIVE, World.TIME_MACHINE, World.DISK_IMAGE, World.READ_ONLY_DRIVE):
            self.assertIn(drive, points)
        devices = self.run_ok(["stat", "-c", "%d", "/Users/ann", World.DRIVE]).split()
        self.assertNotEqual(devices[0], devices[1])
        r = self.w.run(["touch", World.READ_ONLY_DRIVE + "/x"])
        self.assertIn("Read-only file system", r.stderr)

    def test_harness_answers_hello_from_the_fixture_home(self):
        if not self.w.harness_path:
            self.skipTest("no larkspin-harness built (set LARKSPIN_HARNESS)")
        run = self.w.harness([{"id": 1, "cmd": "hello"}])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.value(1)["home"], "/Users/ann")


@unittest.skipIf(REASON, REASON)
class LeavingTheWorld(unittest.TestCase):
    WATCHED = ["/Users", "/Applications", "/Library", "/System", "/Volumes", "/private", "/usr/bin/tmutil",
               "/usr/bin/hdiutil", "/usr/sbin/spctl", "/bin/launchctl", "/usr/bin/csrutil"]

    @staticmethod
    def digest(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def machine_state(self):
        with open("/proc/self/mountinfo") as f:
            mounts = sorted(mount_points(f.read()))
        return ({p: os.path.lexists(p) for p in self.WATCHED}, self.digest("/etc/passwd"), self.digest("/etc/group"),
                mounts)

    def test_unplugging_and_nothing_left_behind(self):
        before = self.machine_state()
        probe = f"larkspin-world-probe-{os.getpid()}"
        with World() as w:
            top = w.top
            r = w.run(["sh", "-c", f"echo inside > /tmp/{probe}"])
            self.assertEqual(r.returncode, 0, r.stderr)
            # /tmp inside is the world's /private/tmp, not this machine's.
            self.assertFalse(os.path.exists("/tmp/" + probe))
            self.assertTrue(os.path.isfile(w.path("/tmp/" + probe)))

            # Unplugging takes the drive out of the mount table and /Volumes; plugging it back restores it.
            self.assertTrue(os.path.isfile(w.path(World.DRIVE + "/Installers/OldTool-2.0.dmg")))
            w.unmount_drive("Archive")
            r = w.run(["sh", "-c", f'cat /proc/self/mountinfo; test -e "{World.DRIVE}" && echo still-there'])
            self.assertNotIn(World.DRIVE, mount_points(r.stdout.replace("still-there\n", "")))
            self.assertNotIn("still-there", r.stdout)
            w.mount_drive("Archive")
            r = w.run(["stat", "-c", "%U %s", World.DRIVE + "/Installers/OldTool-2.0.dmg"])
            self.assertEqual(r.stdout.split(), ["ann" if AS_ROOT else "root", "196608"])
        self.assertFalse(os.path.exists(top))
        self.assertEqual(self.machine_state(), before)


if __name__ == "__main__":
    unittest.main()
