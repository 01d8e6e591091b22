"""The app inventory in the Mac-shaped world, through the harness as ann with the world's usage records
(build_world.py's usage(), read by the fake metadata index): the apps of /Applications and
~/Applications with their last use, the macOS installer, the downloaded installers, and the apps and
redundant installers on a drive.

The expected items are worked out here from what build_world.py puts where, from the usage records
and from the section's rules (the 14-day grace for apps never opened, the six-month limit, months of
2,626,560 seconds); sizes are measured from the world's files as the engine measures them."""

import plistlib
import time
import unittest

from test_scan_clean import WorldCase, megabytes
from world import World

H = World.HOME
DAY = 86400
MONTH_SECONDS = 2_626_560


def month_text(t):
    return time.strftime("%b %Y", time.localtime(t))


def date_text(t):
    tm = time.localtime(t)
    return f"{tm.tm_mday} {time.strftime('%b %Y', tm)}"


class AppInventory(WorldCase):
    def bundle_id(self, app):
        with open(self.w.path(app + "/Contents/Info.plist"), "rb") as f:
            return plistlib.load(f)["CFBundleIdentifier"]

    def app(self, path, **fields):
        """One expected app item: its id, paths, name, bundle identifier and size, plus fields."""
        name = path.rsplit("/", 1)[1][:-len(".app")]
        return {"id": path, "paths": [path], "name": name, "bid": self.bundle_id(path),
                "mb": megabytes(self.size(path)), "cat": "app", **fields}

    def installer(self, path, meta, tag):
        return {"id": path, "paths": [path], "name": path.rsplit("/", 1)[1], "mb": megabytes(self.size(path)),
                "cat": "inst", "meta": meta, "tag": tag}

    def expected(self, now):
        """The section's items for the world's apps, usage records and downloads at the moment `now`."""
        stale = now - 400 * DAY
        return [
            # Never opened, added 30 days ago: past the 14-day grace.
            self.app("/Applications/DevSignedApp.app", meta="Installed " + date_text(now - 30 * DAY),
                     tag="Never opened", lastUsed="never"),
            # Last opened 400 days ago: past the six months of the default setting.
            self.app("/Applications/GarageBand.app", meta="Last opened " + month_text(stale),
                     tag=f"{int(400 * DAY // MONTH_SECONDS)} months", lastUsed="old"),
            # Apple's installer in /Applications is listed as an installer, and not as an app.
            dict(self.app("/Applications/Install macOS Sonoma.app"), cat="inst",
                 meta="/Applications · only needed to reinstall macOS", tag="Not needed"),
            self.app("/Applications/Notebook.app", meta="Last opened " + month_text(now - 3 * DAY)),
            # Never opened, but added only 10 days ago.
            self.app("/Applications/SparkleTestCodeSignApp.app"),
            self.app(H + "/Applications/Sketchpad.app", meta="Last opened " + month_text(now - 20 * DAY)),
            # Installers in Downloads older than 30 days; Notebook is installed, OldTool is not, and
            # Fresh-3.0.dmg is new.
            self.installer(H + "/Downloads/Notebook-2.4.1.dmg", "~/Downloads · downloaded 45 days ago", "Installed"),
            self.installer(H + "/Downloads/OldTool-1.0.pkg", "~/Downloads · downloaded 6 months ago", "Old"),
        ]

    def test_the_apps_of_the_world_with_their_use_and_the_installers_no_longer_needed(self):
        s = self.session()
        before = time.time()
        value = self.ok(s.ask(1, "scan", {"sections": ["apps"]}))
        after = time.time()
        self.close(s)
        apps = value["apps"]

        # Safari (com.apple.Safari) is never listed. Three of the five apps carry a last-used date,
        # so usage is reliable; the world's fake tools find nothing through mdfind, so no leftovers of
        # removed apps are offered.
        self.assertEqual(apps["usageReliable"], True)
        self.assertEqual(apps["count"], 1)
        expected = self.expected(before)
        if self.expected(after) != expected:  # a day or month turned during the scan
            expected = self.expected(after)
        self.assertEqual(apps["items"], expected)

    def test_a_drive_lists_its_apps_and_the_installers_of_apps_on_this_mac(self):
        d = World.DRIVE
        s = self.session()
        target = self.drive_id(s, 1)
        value = self.ok(s.ask(2, "scan", {"sections": ["apps"], "target": target}))
        self.close(s)

        def on_drive(path, cat, meta, tag, name):
            return {"id": path, "paths": [path], "cat": cat, "name": name, "mb": megabytes(self.size(path)),
                    "meta": meta, "tag": tag, "icon": ""}

        # OldTool-2.0.dmg and Setup-1.1.pkg belong to no installed app; Sketchpad-1.0.3.dmg does. The
        # harness's workspace draws no icons.
        self.assertEqual(value["apps"], {
            "items": [
                on_drive(d + "/Old Apps/Sketchpad.app", "drive", "On Archive · last opened Jan 2023", "On Archive",
                         "Sketchpad"),
                on_drive(d + "/Tinker.app", "drive", "On Archive · no record of it being opened", "On Archive",
                         "Tinker"),
                on_drive(d + "/Installers/Sketchpad-1.0.3.dmg", "inst",
                         "On Archive · Sketchpad is already installed on this Mac", "Installed",
                         "Sketchpad-1.0.3.dmg"),
            ],
            "count": 2,
            "usageReliable": False,
        })


if __name__ == "__main__":
    unittest.main()
