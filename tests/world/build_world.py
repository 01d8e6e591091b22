#!/usr/bin/env python3
"""Builds the Mac-shaped test world in a folder.

    build_world.py [--large] [--no-full-disk-access] OUT

OUT/root is the world's root: /Users/ann, /Applications, /Library, /System, /private (var, tmp) and
/Volumes, plus mount points for the pieces of this machine the world borrows (usr, etc, dev, proc, sys).
OUT/drives holds what each drive under /Volumes contains, OUT/tools the fake macOS tools and their
recorded outputs, OUT/etc the passwd and group files the world sees, OUT/state the tools' call log and
the replies tests set. Nothing outside OUT is touched; enter.sh runs commands inside the result.

--large               grows the places whose thresholds are 5,000,000 bytes (shared caches, Xcode build
                      products, hidden macOS caches, sandboxed app caches) just past them.
--no-full-disk-access makes ~/Library/Safari unreadable, as macOS does for a program without it.

Sizes are multiples of 4096, so that a file's allocated size equals its length on the usual file
systems; files hold real bytes, never holes, because the engine measures allocated blocks. Ages are
whole days before the moment of the build. docs/harness.md lists what is where.

It runs as one process with no helpers, so the world is ready in well under a second on a busy machine.
"""

import argparse
import json
import os
import shutil
import stat
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
DAY = 86400


def read_env(path=os.path.join(HERE, "world.env")):
    """The shared KEY=VALUE description of the world's user and folders."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                values[key] = value
    return values


ENV = read_env()
USER = ENV["WORLD_USER"]
UID = int(ENV["WORLD_UID"])
GID = int(ENV["WORLD_GID"])
ADMIN_GID = int(ENV["WORLD_ADMIN_GID"])
HOME = ENV["WORLD_HOME"]
TEMP_AREA = ENV["WORLD_TEMP_AREA"]
TOOLS_SHARE = ENV["WORLD_TOOLS_SHARE"]
# The usage records the harness's fake metadata index reads (--metadata): the world's stand-in for the
# Mac's file index, which knows when each app was last opened.
METADATA = "/private/var/db/usage-index.json"

# name, device shown as the mount's source, rw or ro, tmpfs size
DRIVES = [
    ("Archive", "/dev/disk4s1", "rw", "64m"),
    ("Backup", "/dev/disk3s2", "rw", "16m"),
    ("Notebook Installer", "/dev/disk5s2", "ro", "16m"),
    ("Camera", "/dev/disk6s1", "ro", "16m"),
]

APP_PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>{exe}</string>
	<key>CFBundleIdentifier</key>
	<string>{id}</string>
	<key>CFBundleInfoDictionaryVersion</key>
	<string>6.0</string>
	<key>CFBundleName</key>
	<string>{name}</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
	<key>CFBundleShortVersionString</key>
	<string>{version}</string>
	<key>CFBundleVersion</key>
	<string>{build}</string>
	<key>LSMinimumSystemVersion</key>
	<string>12.0</string>
</dict>
</plist>
"""


class Builder:
    def __init__(self, out, large, full_disk_access):
        self.out = out
        self.root = os.path.join(out, "root")
        self.large = large
        self.fda = full_disk_access
        self.now = time.time()
        self.ages = []  # (days, path): applied last, so creating a child cannot undo them
        self.owners = []  # (path, uid, gid, recursive)
        self.modes = []  # (path, mode)

    def at(self, path):
        """The builder's path of a world path ("/Users/ann/..." → OUT/root/Users/ann/...)."""
        return self.root + path

    def dir(self, path, mode=None):
        os.makedirs(path, exist_ok=True)
        if mode is not None:
            self.modes.append((path, mode))
        return path

    def blob(self, path, size):
        """A file of `size` real bytes."""
        self.dir(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def text(self, path, content):
        self.dir(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(content)
        return path

    def copy(self, fixture, path):
        self.dir(os.path.dirname(path))
        shutil.copyfile(os.path.join(FIXTURES, fixture), path)
        return path

    def age(self, days, *paths):
        self.ages.extend((days, p) for p in paths)

    def own(self, path, uid, gid, recursive=True):
        self.owners.append((path, uid, gid, recursive))

    def app(self, bundle, exe, fixture=None, bundle_id=None, name=None, version=None):
        """An .app bundle: Contents/Info.plist (recorded, or a simple generated one), PkgInfo, and a
        small stand-in for the executable."""
        contents = os.path.join(bundle, "Contents")
        self.dir(os.path.join(contents, "Resources"))
        plist = os.path.join(contents, "Info.plist")
        if fixture:
            self.copy(fixture, plist)
        else:
            self.text(plist, APP_PLIST.format(exe=exe, id=bundle_id, name=name, version=version,
                                              build=version.replace(".", "")))
        self.text(os.path.join(contents, "PkgInfo"), "APPL????")
        os.chmod(self.blob(os.path.join(contents, "MacOS", exe), 16384), 0o755)

    # ---- the layout ----

    def build(self):
        self.skeleton()
        self.applications()
        self.home()
        self.temp_area()
        self.system_folders()
        self.usage()
        self.drives()
        self.tools()
        self.accounts()
        self.finish()

    def skeleton(self):
        R = self.root
        os.makedirs(R)
        for d in ("/Users/Shared", "/Applications", "/Library", "/System/Library", "/Volumes",
                  "/private/var", "/private/tmp", "/usr", "/etc", "/dev", "/proc", "/sys"):
            self.dir(self.at(d))
        os.symlink("private/var", self.at("/var"))
        os.symlink("private/tmp", self.at("/tmp"))
        os.symlink("../etc", self.at("/private/etc"))
        # bin, sbin and lib* follow this machine: links into usr where it has them, mount points otherwise.
        for d in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            if os.path.islink("/" + d):
                os.symlink(os.readlink("/" + d), self.at("/" + d))
            elif os.path.isdir("/" + d):
                self.dir(self.at("/" + d))
        self.own(self.at("/Users"), 0, ADMIN_GID, recursive=False)
        self.modes += [(self.at("/Users/Shared"), 0o1777), (self.at("/private/tmp"), 0o1777)]

    def applications(self):
        A = self.at("/Applications")
        self.app(f"{A}/Safari.app", "Safari", fixture="infoplist/Safari.app-Info.plist")
        self.app(f"{A}/GarageBand.app", "GarageBand", fixture="infoplist/GarageBand.app-Info.binary.plist")
        self.app(f"{A}/DevSignedApp.app", "SignedApp", fixture="infoplist/DevSignedApp.app-Info-xcode14.plist")
        sparkle = f"{A}/SparkleTestCodeSignApp.app"
        self.app(sparkle, "Sparkle Test App",
                 fixture="infoplist/SparkleTestCodeSignApp.app-Info-with-SUFeedURL.plist")
        self.app(f"{sparkle}/Contents/Frameworks/Sparkle.framework/Versions/A/Resources/Autoupdate.app",
                 "Autoupdate", fixture="infoplist/Sparkle-Autoupdate.app-Info.plist")
        self.app(f"{A}/Notebook.app", "Notebook", bundle_id="com.example.Notebook", name="Notebook",
                 version="2.4.1")
        self.app(f"{A}/Install macOS Sonoma.app", "InstallAssistant_springboard",
                 bundle_id="com.apple.InstallAssistant.macOSSonoma", name="Install macOS Sonoma", version="19.1.0")
        # Apps dragged in by the user belong to the user; Apple's own to root.
        for b in ("DevSignedApp.app", "SparkleTestCodeSignApp.app", "Notebook.app"):
            self.own(f"{A}/{b}", UID, ADMIN_GID)
        self.own(A, 0, ADMIN_GID, recursive=False)
        self.modes.append((A, 0o775))

    def home(self):
        H = self.at(HOME)
        L = H + "/Library"
        self.dir(L, 0o700)
        for d in ("Movies", "Music", "Pictures", "Public", "Library/Preferences", "Library/LaunchAgents"):
            self.dir(f"{H}/{d}")
        self.dir(f"{L}/Keychains", 0o700)
        self.app(f"{H}/Applications/Sketchpad.app", "Sketchpad", bundle_id="com.example.Sketchpad",
                 name="Sketchpad", version="1.0.3")
        self.app(f"{L}/Google/GoogleSoftwareUpdate/GoogleSoftwareUpdate.bundle/Contents/Helpers/"
                 "GoogleSoftwareUpdateAgent.app", "GoogleSoftwareUpdateAgent",
                 fixture="infoplist/GoogleSoftwareUpdateAgent.app-Info.plist")
        self.copy("launchd/com.google.keystone.agent.plist", f"{L}/LaunchAgents/com.google.keystone.agent.plist")

        # Per-app caches.
        self.blob(f"{L}/Caches/com.example.Notebook/Cache.db", 786432)
        self.blob(f"{L}/Caches/com.example.Notebook/fsCachedData/7F3A9C", 393216)
        self.blob(f"{L}/Caches/com.example.Sketchpad/Cache.db", 1048576)
        self.blob(f"{L}/Caches/org.example.Orphan/blobs/0001", 1048576)  # no app has this identifier
        self.blob(f"{L}/Caches/com.apple.Safari/Cache.db", 393216)  # under 1,000,000: in no item
        self.blob(f"{L}/Caches/CloudKit/records.db", 1048576)  # a name the catalogue never offers
        self.blob(f"{L}/Caches/com.larkspin.app/state.bin", 1048576)  # the program's own cache

        # Logs.
        self.blob(f"{L}/Logs/DiagnosticReports/Notebook_2024-05-01-101010_ann-mac.crash", 589824)
        self.blob(f"{L}/Logs/Notebook/notebook.log", 524288)

        # Developer folders.
        derived = f"{L}/Developer/Xcode/DerivedData/Notebook-fjwqkdpxbzrtqu"
        self.blob(f"{derived}/Build/Intermediates.noindex/Notebook.o", 1048576)
        if self.large:
            self.blob(f"{derived}/Index.noindex/DataStore/v5/units.bin", 4194304)
        self.blob(f"{H}/.npm/_cacache/index-v5/aa/bb", 65536)

        # Device backups: one with a recorded Info.plist, one without.
        backups = f"{L}/Application Support/MobileSync/Backup"
        old = f"{backups}/3d0d7e5fb2ce288813306e4d4636395e047a3d28"
        self.copy("mobilesync/ios4-backup-Info.plist", f"{old}/Info.plist")
        self.blob(f"{old}/ab/ab12f04c9d1e33a1b0c4e6a0d5b3c2f1e9a8d7c6", 262144)
        recent = f"{backups}/00008030-001A2B3C4D5E802E"
        self.blob(f"{recent}/0f/0f1e2d3c4b5a69788796a5b4c3d2e1f000112233", 131072)
        self.age(2, recent)

        # The Trash.
        self.dir(f"{H}/.Trash", 0o700)
        self.blob(f"{H}/.Trash/old-notes.txt", 589824)
        self.blob(f"{H}/.Trash/Screenshot 2024-03-02 at 10.15.00.png", 524288)

        # Mail attachments and sandboxed apps.
        mail = f"{L}/Containers/com.apple.mail/Data/Library/Mail Downloads"
        self.blob(f"{mail}/6A1F0C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B/invoice.pdf", 655360)
        self.blob(f"{mail}/9B8C7D6E-5F4A-4B3C-9D2E-1F0A9B8C7D6E/photo.jpg", 458752)
        self.blob(f"{L}/Containers/com.example.Sketchpad/Data/Library/Caches/com.example.Sketchpad/Cache.db",
                  1048576)
        if self.large:
            self.blob(f"{L}/Containers/com.example.Notebook/Data/Library/Caches/com.example.Notebook/Cache.db",
                      4194304)

        # The folders the Full Disk Access probe tries to list.
        self.blob(f"{L}/Safari/History.db", 8192)
        self.blob(f"{L}/Safari/Bookmarks.plist", 4096)
        self.dir(f"{L}/Mail/V10")
        if not self.fda:
            self.modes.append((f"{L}/Safari", 0o000))

        # Everyday folders.
        dl = f"{H}/Downloads"
        self.blob(f"{dl}/Notebook-2.4.1.dmg", 196608)
        self.blob(f"{dl}/OldTool-1.0.pkg", 131072)
        self.blob(f"{dl}/Fresh-3.0.dmg", 65536)
        self.blob(f"{dl}/report.pdf", 65536)
        self.age(45, f"{dl}/Notebook-2.4.1.dmg")
        self.age(200, f"{dl}/OldTool-1.0.pkg")
        self.text(f"{H}/Documents/notes.txt", "Call the plumber on Tuesday.\n")
        self.blob(f"{H}/Documents/Budget 2024.numbers", 32768)
        self.blob(f"{H}/Desktop/Screenshot 2024-06-01 at 09.00.00.png", 65536)
        self.own(H, UID, GID)

    def temp_area(self):
        area = self.at(TEMP_AREA)
        T, C = area + "/T", area + "/C"
        for d in (T, C, area + "/0"):
            self.dir(d, 0o700)
        self.blob(f"{T}/old-download.part", 393216)
        self.blob(f"{T}/.hidden-state", 262144)
        self.blob(f"{T}/cache-blob.bin", 458752)
        self.blob(f"{T}/TemporaryItems/(A Document Being Saved By Notebook)/draft", 262144)
        self.blob(f"{T}/com.larkspin.scratch/part", 131072)
        self.blob(f"{T}/two-days.tmp", 65536)
        self.blob(f"{T}/recent.tmp", 131072)
        self.age(30, f"{T}/old-download.part", f"{T}/.hidden-state", f"{T}/cache-blob.bin", f"{T}/TemporaryItems",
                 f"{T}/com.larkspin.scratch")
        self.age(2, f"{T}/two-days.tmp")
        self.blob(f"{C}/com.example.Notebook/com.apple.metal/shaders.data", 786432)
        self.blob(f"{C}/com.example.Notebook/com.apple.metal/index", 262144)
        self.blob(f"{C}/com.apple.QuickLook.thumbnailcache/thumbnails.data", 1048576)
        self.blob(f"{C}/org.example.Recent/cache", 262144)
        self.age(30, f"{C}/com.example.Notebook", f"{C}/com.apple.QuickLook.thumbnailcache")
        if self.large:
            self.blob(f"{C}/com.apple.metal/16777235_322/functions.data", 4194304)
            self.age(30, f"{C}/com.apple.metal")
        self.own(area, UID, GID)

    def system_folders(self):
        lib = self.at("/Library")
        self.blob(f"{lib}/Caches/com.apple.iconservices.store/store.index", 1048576)
        if self.large:
            self.blob(f"{lib}/Caches/com.apple.amsengagementd.classicdatavault/vault.db", 4194304)
        self.blob(f"{lib}/Logs/DiagnosticReports/JetsamEvent-2024-05-02-080000.ips", 65536)
        for d in ("LaunchAgents", "LaunchDaemons", "Application Support", "Preferences"):
            self.dir(f"{lib}/{d}")
        # What the security settings check reads: the update preferences of a real Mac (none of the
        # automatic-update keys set, so they read as on) and malware definitions three days old.
        self.copy("softwareupdate-plist/com.apple.SoftwareUpdate.plaso-10.9.plist",
                  f"{lib}/Preferences/com.apple.SoftwareUpdate.plist")
        xprotect = self.copy("xprotect/XProtect.bundle-Info-RECONSTRUCTED.plist",
                             f"{lib}/Apple/System/Library/CoreServices/XProtect.bundle/Contents/Info.plist")
        self.age(3, xprotect)
        log = self.at("/private/var/log")
        self.blob(f"{log}/system.log", 131072)
        self.blob(f"{log}/system.log.0.gz", 393216)
        self.blob(f"{log}/system.log.1.gz", 458752)
        self.blob(f"{log}/install.log.1", 262144)
        self.blob(f"{log}/wifi.log.0.bz2", 65536)
        self.age(8, f"{log}/system.log.0.gz")
        self.age(30, f"{log}/system.log.1.gz", f"{log}/install.log.1")
        self.age(2, f"{log}/wifi.log.0.bz2")
        self.dir(self.at("/private/var/db"))
        self.dir(self.at("/private/var/root"), 0o700)
        os.symlink("../../run", self.at("/private/var/run"))

    def usage(self):
        """When each app was last opened and added, as the Mac's file index would say. Relative dates
        count back from the harness's start, so the records keep their age however old the world is."""
        ago = lambda days: {"daysAgo": days}
        records = {
            "/Applications/Notebook.app": {"lastUsed": ago(3), "useCount": 41, "dateAdded": "2023-01-15"},
            "/Applications/GarageBand.app": {"lastUsed": ago(400), "useCount": 2, "dateAdded": ago(900)},
            "/Applications/DevSignedApp.app": {"dateAdded": ago(30)},
            "/Applications/SparkleTestCodeSignApp.app": {"dateAdded": ago(10)},
            f"{HOME}/Applications/Sketchpad.app": {"lastUsed": ago(20), "useCount": 7},
            "/Volumes/Archive/Old Apps/Sketchpad.app": {"lastUsed": "2023-01-15T12:00:00Z", "useCount": 3},
        }
        self.text(self.at(METADATA), json.dumps(records, indent=1, sort_keys=True) + "\n")

    def drives(self):
        D = self.dir(os.path.join(self.out, "drives"))
        with open(f"{D}/drives.tsv", "w") as f:
            for row in DRIVES:
                f.write("\t".join(row) + "\n")
        for name, *_ in DRIVES:
            self.dir(self.at(f"/Volumes/{name}"))
        X = self.dir(f"{D}/Archive")
        self.blob(f"{X}/Photos/IMG_0001.jpg", 262144)
        self.blob(f"{X}/Photos/IMG_0002.jpg", 131072)
        self.blob(f"{X}/Installers/OldTool-2.0.dmg", 196608)
        self.blob(f"{X}/Installers/Setup-1.1.pkg", 131072)
        self.blob(f"{X}/Installers/Fresh-3.0.dmg", 65536)
        self.blob(f"{X}/Installers/Sketchpad-1.0.3.dmg", 131072)
        self.app(f"{X}/Old Apps/Sketchpad.app", "Sketchpad", bundle_id="com.example.Sketchpad", name="Sketchpad",
                 version="0.9")
        self.app(f"{X}/Tinker.app", "Tinker", bundle_id="org.example.Tinker", name="Tinker", version="1.2")
        self.dir(f"{X}/.Trashes", 0o1333)
        self.dir(f"{X}/.Trashes/{UID}", 0o700)
        self.blob(f"{X}/.Trashes/{UID}/old-video.mov", 131072)
        self.dir(f"{X}/.Spotlight-V100", 0o700)
        self.blob(f"{X}/.Spotlight-V100/Store-V2/Stale-1.0.dmg", 65536)
        self.dir(f"{X}/.fseventsd")
        self.blob(f"{X}/Photos/._IMG_0001.jpg", 4096)
        self.blob(f"{X}/.DS_Store", 8192)
        self.age(400, f"{X}/Installers/OldTool-2.0.dmg", f"{X}/.Spotlight-V100/Store-V2/Stale-1.0.dmg")
        self.age(90, f"{X}/Installers/Setup-1.1.pkg")
        self.own(X, UID, GID)
        self.own(f"{X}/.Trashes", 0, 0, recursive=False)
        self.own(f"{X}/.Spotlight-V100", 0, 0)

        B = f"{D}/Backup"
        self.blob(f"{B}/Backups.backupdb/ann-mac/2024-01-05-101010/Macintosh HD/Users/ann/Documents/notes.txt", 4096)
        self.text(f"{B}/.com.apple.TMCheckpoint", "")
        image = f"{D}/Notebook Installer"
        self.app(f"{image}/Notebook.app", "Notebook", bundle_id="com.example.Notebook", name="Notebook",
                 version="2.4.1")
        os.symlink("/Applications", f"{image}/Applications")
        self.blob(f"{D}/Camera/DCIM/100CANON/IMG_1234.JPG", 65536)
        for d in (B, image, f"{D}/Camera"):
            self.own(d, UID, GID)

    def tools(self):
        tools = os.path.join(self.out, "tools")
        share = tools + TOOLS_SHARE
        shutil.copytree(FIXTURES, share + "/fixtures")
        shutil.copyfile(os.path.join(HERE, "tools.tsv"), share + "/tools.tsv")
        self.dir(share + "/state")  # mount points for the state and the drives' contents
        self.dir(share + "/drives")
        for name in ("plug-drive.sh", "world.env"):
            shutil.copyfile(os.path.join(HERE, name), f"{share}/{name}")
        with open(os.path.join(HERE, "tools.tsv")) as f:
            paths = {line.split("\t", 1)[0] for line in f if line.strip() and not line.startswith("#")}
        for path in sorted(paths):
            target = tools + path
            self.dir(os.path.dirname(target))
            shutil.copyfile(os.path.join(HERE, "fake-tool.sh"), target)
            os.chmod(target, 0o755)
        # Real tools at their Mac places, where the Mac has them somewhere this machine does not: the
        # privileged steps of quarantine run /usr/sbin/chown.
        self.dir(tools + "/usr/sbin")
        os.symlink(shutil.which("chown") or "/bin/chown", tools + "/usr/sbin/chown")
        state = self.dir(os.path.join(self.out, "state"))
        self.dir(state + "/replies")
        open(state + "/calls.log", "w").close()
        self.own(state, UID, GID)

    def accounts(self):
        """passwd and group as the world sees them: this machine's, plus ann, staff and admin."""
        etc = self.dir(os.path.join(self.out, "etc"))
        with open("/etc/passwd") as f:
            users = [l for l in f if l.strip() and l.split(":")[0] != USER
                     and (len(l.split(":")) < 3 or l.split(":")[2] != str(UID))]
        users.append(f"{USER}:*:{UID}:{GID}:Ann Example:{HOME}:/bin/sh\n")
        with open("/etc/group") as f:
            groups = [l for l in f if l.strip() and l.split(":")[0] not in ("staff", "admin")
                      and (len(l.split(":")) < 3 or l.split(":")[2] not in (str(GID), str(ADMIN_GID)))]
        # A Mac's root group is called wheel; its chown is /usr/sbin/chown (tools()).
        groups += [f"staff:x:{GID}:\n", f"admin:x:{ADMIN_GID}:{USER}\n", "wheel:x:0:root\n"]
        for name, lines in (("passwd", users), ("group", groups)):
            with open(f"{etc}/{name}", "w") as f:
                f.writelines(lines)
            os.chmod(f"{etc}/{name}", 0o644)

    def finish(self):
        # Ownership only as root; without root every file stays this machine's user's, who stands for
        # root inside a user namespace.
        if os.geteuid() == 0:
            for path, uid, gid, recursive in self.owners:
                os.lchown(path, uid, gid)
                if recursive and os.path.isdir(path) and not os.path.islink(path):
                    for top, dirs, files in os.walk(path):
                        for n in dirs + files:
                            os.lchown(os.path.join(top, n), uid, gid)
        for path, mode in self.modes:
            os.chmod(path, mode)
        for days, path in self.ages:
            t = self.now - days * DAY
            if os.path.isdir(path) and not os.path.islink(path):
                for top, dirs, files in os.walk(path, topdown=False):
                    for n in files + dirs:
                        os.utime(os.path.join(top, n), (t, t), follow_symlinks=False)
            os.utime(path, (t, t), follow_symlinks=False)


def build(out, large=False, full_disk_access=True):
    """Builds a world in `out` (created if missing; its root folder must not exist yet)."""
    os.makedirs(out, exist_ok=True)
    out = os.path.abspath(out)
    if os.path.exists(os.path.join(out, "root")):
        raise FileExistsError(os.path.join(out, "root"))
    old = os.umask(0o022)
    try:
        Builder(out, large, full_disk_access).build()
    finally:
        os.umask(old)
    return out


def main(argv):
    p = argparse.ArgumentParser(description="Build the Mac-shaped test world.")
    p.add_argument("--large", action="store_true", help="grow the 5,000,000-byte places past their thresholds")
    p.add_argument("--no-full-disk-access", action="store_true", help="make ~/Library/Safari unreadable")
    p.add_argument("out")
    a = p.parse_args(argv)
    build(a.out, a.large, not a.no_full_disk_access)


if __name__ == "__main__":
    main(sys.argv[1:])
