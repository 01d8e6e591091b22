"""End-to-end tests of the real desktop window under a virtual display.

Each test starts the real program with a fresh home folder, a private keyring and the test-only
self-test flag; the page is driven from inside by one of the scripts here (selftest, clean, targets,
tidy), each run with prelude.js in front of it.
"""
import http.server
import json
import os
import shlex
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("LARKSPIN_BIN", "")
SHOTS = os.environ.get("LARKSPIN_SHOTS", "")


class Watched(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Watched.hits.append(self.path)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"reached")

    def log_message(self, *args):
        pass


def sha256(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


SKETCHPAD_PLIST = b"""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.sketchpad</string>
<key>CFBundleName</key><string>Sketchpad</string>
</dict></plist>
"""


def tidy_home(home):
    """One identical pair (the copy in Downloads is the one proposed to go), one same-size pair that
    differs only in the middle, five files in Downloads of the three kinds the organiser sorts, and an
    app bundle in the user's app folder with two files named after its identifier, a folder that only
    carries its name, and its installer downloaded three months ago."""
    same = os.urandom(1_500_000)
    end = os.urandom(65_536)
    middle = bytearray(os.urandom(2_000_000 - 2 * 65_536))
    take1 = end + bytes(middle) + end
    middle[len(middle) // 2] ^= 0xFF
    take2 = end + bytes(middle) + end
    files = {
        "dup_keep": write(os.path.join(home, "Documents/Reports/annual.bin"), same),
        "dup_copy": write(os.path.join(home, "Downloads/annual copy.bin"), same),
        "take1": write(os.path.join(home, "Documents/Mixes/take1.wav"), take1),
        "take2": write(os.path.join(home, "Documents/Mixes/take2.wav"), take2),
    }
    app = os.path.join(home, ".local/share/applications/Sketchpad.app")
    files["app_plist"] = write(os.path.join(app, "Contents/Info.plist"), SKETCHPAD_PLIST)
    files["app_binary"] = write(os.path.join(app, "Contents/MacOS/Sketchpad"), os.urandom(2_000_000))
    files["app_prefs"] = write(os.path.join(home, "Library/Preferences/com.example.sketchpad.plist"), b"prefs")
    files["app_cache"] = write(os.path.join(home, "Library/Caches/com.example.sketchpad/cache.db"), os.urandom(300_000))
    files["app_support"] = write(os.path.join(home, "Library/Application Support/Sketchpad/state.json"), b"{}")
    files["installer"] = write(os.path.join(home, "Downloads/Sketchpad-1.0.dmg"), os.urandom(500_000))
    old = time.time() - 90 * 86_400
    os.utime(files["installer"], (old, old))
    downloads = ["invoice.pdf", "manual.pdf", "ticket.pdf", "photo.png", "fonts.zip"]
    for name in downloads:
        files[name] = write(os.path.join(home, "Downloads", name), os.urandom(4096))
    return files, [os.path.join(home, "Downloads", name) for name in downloads]


def window_size(home, width, height):
    """The window opens at the size saved in the data folder, as after a person resized it."""
    data = os.path.join(home, ".local/share/larkspin")
    os.makedirs(data, mode=0o700, exist_ok=True)
    with open(os.path.join(data, "window.json"), "w") as f:
        json.dump({"x": 0, "y": 0, "width": width, "height": height}, f)


def page_script(home, name, **replace):
    """The self-test script `name`.js with the shared prelude in front and each __KEY__ replaced, written
    into the test's home folder."""
    with open(os.path.join(HERE, "prelude.js")) as f:
        text = f.read()
    with open(os.path.join(HERE, name + ".js")) as f:
        text += f.read()
    for key, value in replace.items():
        text = text.replace(f"__{key}__", value)
    script = os.path.join(home, name + ".js")
    with open(script, "w") as out:
        out.write(text)
    return script


def tidy_script(home, act, suffix):
    return page_script(home, "tidy", ACT="true" if act else "false", SUFFIX=suffix)


def run_window(home, *args, timeout=240):
    cmd = [os.path.join(HERE, "run_window.sh"), home, BIN, *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def descendants_named(root_pid, name):
    """The processes below root_pid whose command name starts with name (the kernel keeps 15 characters)."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid …"; comm may hold blanks and parentheses, so split at the last ")".
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
        names[int(entry)] = comm
    found = []
    for pid, comm in names.items():
        if not name.startswith(comm[:15]) and not comm.startswith(name):
            continue
        up = pid
        while up > 1 and up != root_pid:
            up = parents.get(up, 1)
        if up == root_pid:
            found.append(pid)
    return found


def namespaces(pid):
    """The mount and process namespaces of a process, or None once it has gone."""
    try:
        return tuple(os.readlink(f"/proc/{pid}/ns/{kind}") for kind in ("mnt", "pid", "net"))
    except OSError:
        return None


def watch_web_processes(cmd, timeout=240):
    """Runs the window and, while it runs, notes the namespaces of every web-content process it starts."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = {}
    output = {}
    readers = [threading.Thread(target=lambda k=k, s=s: output.__setitem__(k, s.read()), daemon=True)
               for k, s in (("stdout", proc.stdout), ("stderr", proc.stderr))]
    for t in readers:
        t.start()
    end = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < end:
        for pid in descendants_named(proc.pid, "WebKitWebProcess"):
            ns = namespaces(pid)
            if ns:
                seen[pid] = ns
        time.sleep(0.1)
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    for t in readers:
        t.join()
    proc.stdout.close()
    proc.stderr.close()
    return subprocess.CompletedProcess(cmd, proc.returncode, output.get("stdout", ""), output.get("stderr", "")), seen


@unittest.skipUnless(BIN and os.path.exists(BIN), "the desktop program was not built")
class WindowTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="larkspin-e2e-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_page_works_offline_with_approvals_and_themes(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Watched)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        Watched.hits = []
        try:
            script = page_script(self.home, "selftest", LOOPBACK_URL=f"http://127.0.0.1:{server.server_port}")
            shots = SHOTS or os.path.join(self.home, "shots")
            os.makedirs(shots, exist_ok=True)
            result = run_window(self.home, "--self-test", script, "--shots", shots, "--test-auth", "approve")
        finally:
            server.shutdown()
            server.server_close()
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertRegex(result.stdout, r"\b[1-9][0-9]* passed, 0 failed", out)
        self.assertEqual(Watched.hits, [], "the page reached a loopback server")
        for name in ("overview", "history", "settings", "settings-screen", "settings-dark"):
            self.assertTrue(os.path.getsize(os.path.join(shots, name + ".png")) > 1000, name)
        # The approved change was sealed into the settings file.
        data_dir = os.path.join(self.home, ".local/share/larkspin")
        with open(os.path.join(data_dir, "settings.json")) as f:
            envelope = json.load(f)
        self.assertEqual(len(envelope["mac"]), 64)
        self.assertEqual(json.loads(envelope["json"]).get("adminMemory"), "5min")

    def test_scan_clean_and_put_back(self):
        # Two small app caches in the freedesktop cache folder make one "small caches" junk item.
        cache = os.path.join(self.home, ".cache")
        files = {}
        for app in ("org.example.Reader", "org.example.Paint"):
            folder = os.path.join(cache, app)
            os.makedirs(folder)
            path = os.path.join(folder, "blob.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(1_500_000))
            files[path] = sha256(path)
        # Something deleted earlier, which the Trash item of the junk scan offers to empty.
        write(os.path.join(self.home, ".local/share/Trash/files/old-notes.bin"), os.urandom(1_200_000))
        write(os.path.join(self.home, ".local/share/Trash/info/old-notes.bin.trashinfo"),
              b"[Trash Info]\nPath=/tmp/old-notes.bin\nDeletionDate=2026-01-02T03:04:05\n")
        shots = SHOTS or os.path.join(self.home, "shots")
        os.makedirs(shots, exist_ok=True)
        result = run_window(self.home, "--self-test", page_script(self.home, "clean"), "--shots", shots,
                            "--test-auth", "approve")
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertRegex(result.stdout, r"\b[1-9][0-9]* passed, 0 failed", out)
        # Everything cleaned is back, byte for byte.
        for path, digest in files.items():
            self.assertEqual(sha256(path), digest, path)
        # The Trash was emptied at the end: nothing in it, and no record left of what was there.
        for part in ("files", "info"):
            folder = os.path.join(self.home, ".local/share/Trash", part)
            self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [], part)

    def test_scan_a_picked_folder(self):
        # Inside the folder: a 6 MB subfolder and an identical pair; outside it, a third copy of the pair.
        pair = os.urandom(1_200_000)
        projects = os.path.join(self.home, "Projects")
        write(os.path.join(projects, "site/video.bin"), os.urandom(6_000_000))
        write(os.path.join(projects, "a.bin"), pair)
        write(os.path.join(projects, "notes/a again.bin"), pair)
        write(os.path.join(self.home, "Documents/a elsewhere.bin"), pair)
        shots = SHOTS or os.path.join(self.home, "shots")
        os.makedirs(shots, exist_ok=True)
        result = run_window(self.home, "--self-test", page_script(self.home, "targets"), "--shots", shots,
                            "--test-pick", "/etc", "--test-pick", projects)
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertRegex(result.stdout, r"\b[1-9][0-9]* passed, 0 failed", out)

    def test_duplicates_and_organise_at_the_smallest_window(self):
        files, downloads = tidy_home(self.home)
        digests = {key: sha256(path) for key, path in files.items()}
        window_size(self.home, 960, 640)
        shots = SHOTS or os.path.join(self.home, "shots")
        os.makedirs(shots, exist_ok=True)
        result = run_window(self.home, "--self-test", tidy_script(self.home, True, "-960"), "--shots", shots,
                            "--test-auth", "approve")
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertRegex(result.stdout, r"\b[1-9][0-9]* passed, 0 failed", out)
        for name in ("apps", "apps-uninstall", "duplicates", "organise"):
            for theme in ("", "-dark"):
                self.assertGreater(os.path.getsize(os.path.join(shots, f"{name}{theme}-960.png")), 1000, name + theme)

        # The page chose to keep the copy in Downloads, so the one in Documents is the one in the Trash,
        # unchanged; the files that only looked alike were never touched. The app went with the two
        # files named after its identifier; the folder that only carries its name stayed. The installer
        # was ticked and went too.
        trash = os.path.join(self.home, ".local/share/Trash/files")
        self.assertEqual(sorted(os.listdir(trash)), ["Sketchpad-1.0.dmg", "Sketchpad.app", "annual.bin",
                                                     "com.example.sketchpad", "com.example.sketchpad.plist"])
        self.assertEqual(sha256(os.path.join(trash, "Sketchpad-1.0.dmg")), digests["installer"])
        self.assertEqual(sha256(os.path.join(trash, "annual.bin")), digests["dup_keep"])
        self.assertEqual(sha256(os.path.join(trash, "Sketchpad.app/Contents/MacOS/Sketchpad")), digests["app_binary"])
        for key in ("dup_keep", "app_plist", "app_prefs", "app_cache", "installer"):
            self.assertFalse(os.path.exists(files[key]), key)
        for key in ("dup_copy", "take1", "take2", "app_support", *[os.path.basename(p) for p in downloads]):
            self.assertEqual(sha256(files[key]), digests[key], key)

        # The move log holds one run of the five Downloads files and the marker of its undo.
        with open(os.path.join(self.home, ".local/share/larkspin/moves.log")) as f:
            rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        moves = [r for r in rows if r[2] != "undo"]
        self.assertEqual(sorted(r[2] for r in moves), sorted(downloads))
        self.assertEqual(len({r[0] for r in moves}), 1)
        self.assertEqual([r[0] for r in rows if r[2] == "undo"], [moves[0][0] + "-undone"])
        for r in moves:
            self.assertNotEqual(os.path.dirname(r[3]), os.path.join(self.home, "Downloads"), r)

    def test_apps_duplicates_and_organise_at_full_size(self):
        tidy_home(self.home)
        window_size(self.home, 1440, 900)
        shots = SHOTS or os.path.join(self.home, "shots")
        os.makedirs(shots, exist_ok=True)
        result = run_window(self.home, "--self-test", tidy_script(self.home, False, ""), "--shots", shots)
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertRegex(result.stdout, r"\b[1-9][0-9]* passed, 0 failed", out)
        for name in ("apps", "apps-uninstall", "duplicates", "organise"):
            for theme in ("", "-dark"):
                self.assertGreater(os.path.getsize(os.path.join(shots, f"{name}{theme}.png")), 1000, name + theme)

    def protect_run(self, suffix):
        """A user service that starts a program from a hidden folder of the home folder; the window scans,
        quarantines it and restores it. Returns the run and the two files with their digests."""
        program = write(os.path.join(self.home, ".cache/.sync-helper/agent"), b"#!/bin/sh\nexit 0\n" + os.urandom(4096))
        os.chmod(program, 0o755)
        unit = write(os.path.join(self.home, ".config/systemd/user/sync.service"),
                     f"[Unit]\nDescription=Sync\n[Service]\nExecStart={program} --quiet\n".encode())
        digests = {program: sha256(program), unit: sha256(unit)}
        shots = SHOTS or os.path.join(self.home, "shots")
        os.makedirs(shots, exist_ok=True)
        proc = subprocess.Popen([os.path.join(HERE, "run_window.sh"), self.home, BIN, "--self-test",
                                 page_script(self.home, "protect", SUFFIX=suffix), "--shots", shots,
                                 "--test-auth", "approve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # While the page waits after quarantining, both files must be in the box and gone from their places.
        seen_moved = False
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if "QUARANTINED" in line:
                box_root = os.path.join(self.home, ".local/share/larkspin/Quarantine")
                boxes = os.listdir(box_root) if os.path.isdir(box_root) else []
                seen_moved = (not os.path.exists(program) and not os.path.exists(unit) and len(boxes) == 1
                              and sorted(os.listdir(os.path.join(box_root, boxes[0]))) ==
                              ["0-sync.service", "1-agent", "manifest.json"])
        err = proc.stderr.read()
        proc.wait(timeout=240)
        proc.stdout.close()
        proc.stderr.close()
        out = "".join(lines) + err
        self.assertEqual(proc.returncode, 0, out)
        self.assertRegex(out, r"\b[1-9][0-9]* passed, 0 failed", out)
        self.assertTrue(seen_moved, "the files were not in one box while quarantined\n" + out)
        # Restored byte for byte, and each step left an audit file.
        for path, digest in digests.items():
            self.assertEqual(sha256(path), digest, path)
        audits = os.listdir(os.path.join(self.home, "Documents/Larkspin Audits"))
        self.assertEqual(len([a for a in audits if "Quarantine" in a]), 1, audits)
        self.assertEqual(len([a for a in audits if "Restore" in a]), 1, audits)
        for name in ("protect-start", "protect-scanned", "protect-quarantined", "protect-restored"):
            for theme in ("", "-dark"):
                self.assertGreater(os.path.getsize(os.path.join(shots, f"{name}{theme}{suffix}.png")), 1000,
                                   name + theme)

    def test_protect_scan_quarantine_and_restore_at_the_smallest_window(self):
        window_size(self.home, 960, 640)
        self.protect_run("-960")

    def test_protect_scan_quarantine_and_restore_at_full_size(self):
        self.protect_run("")

    @unittest.skipUnless(os.access("/usr/bin/bwrap", os.X_OK), "bubblewrap is not installed")
    def test_web_content_runs_sandboxed_and_the_page_works(self):
        trial = subprocess.run(["/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-pid", "--unshare-ipc",
                                "--unshare-uts", "--unshare-net", "--die-with-parent", "--", "/bin/true"],
                               capture_output=True, text=True)
        if trial.returncode != 0:
            self.skipTest("bubblewrap cannot make its namespaces on this machine: " + trial.stderr.strip())
        script = page_script(self.home, "sandbox")
        result, seen = watch_web_processes([os.path.join(HERE, "run_window.sh"), self.home, BIN,
                                            "--self-test", script])
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertRegex(result.stdout, r"\b[1-9][0-9]* passed, 0 failed", out)
        self.assertIn("the web content runs in WebKit's sandbox", result.stderr)
        # The web-content process lives in namespaces of its own: another file system view, process
        # table and network than the test (and the program) that started it.
        self.assertTrue(seen, "no web-content process was seen")
        ours = namespaces(os.getpid())
        for pid, ns in seen.items():
            for kind, mine, its in zip(("mount", "process", "network"), ours, ns):
                self.assertNotEqual(mine, its, f"web process {pid} shares our {kind} namespace")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a private mount namespace")
    def test_without_usable_bubblewrap_the_page_runs_unsandboxed_and_says_why(self):
        # bwrap replaced, in a mount namespace of this test's own, by one that fails as it does where
        # user namespaces are turned off.
        fake = os.path.join(self.home, "bwrap")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n")
        os.chmod(fake, 0o755)
        script = page_script(self.home, "sandbox")
        inner = (f"mount --bind {shlex.quote(fake)} /usr/bin/bwrap && exec "
                 + " ".join(shlex.quote(a) for a in [os.path.join(HERE, "run_window.sh"), self.home, BIN,
                                                     "--self-test", script]))
        result, seen = watch_web_processes(["unshare", "-m", "--propagation", "private", "sh", "-c", inner])
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertRegex(result.stdout, r"\b[1-9][0-9]* passed, 0 failed", out)
        self.assertIn("the web content runs without WebKit's sandbox: bubblewrap cannot make its namespaces here",
                      result.stderr)
        self.assertTrue(seen, "no web-content process was seen")
        ours = namespaces(os.getpid())
        for pid, ns in seen.items():
            self.assertEqual(ns[1:], ours[1:], f"web process {pid} was sandboxed after all")

    def test_changed_page_file_stops_the_program(self):
        page = os.path.join(os.path.dirname(os.path.dirname(BIN)), "share/larkspin/page")
        copy = os.path.join(self.home, "page")
        shutil.copytree(page, copy)
        with open(os.path.join(copy, "app.css"), "a") as f:
            f.write(" ")
        script = os.path.join(self.home, "never.js")
        with open(script, "w") as f:
            f.write("window.webkit.messageHandlers.selftest.postMessage({done: true, passed: 1, failed: 0});")
        result = run_window(self.home, "--resources", copy, "--self-test", script, timeout=120)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("app.css inside the app doesn't match the copy Larkspin was built with, so something "
                      "changed it. Rebuild Larkspin from source before using it.", result.stderr)
        self.assertNotIn("passed", result.stdout)


if __name__ == "__main__":
    unittest.main()
