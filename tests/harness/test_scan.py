"""Scans through the harness: the disk-usage tree of a temporary home, section events, targets, cancel,
and the storage history that scans and the start-up snapshot feed."""

import json
import os
import unittest

from harness import HarnessCase

UNAVAILABLE = ("That drive or folder isn't available any more. It may have been disconnected. Choose it "
               "again from the menu.")


def allocate(path, size):
    """A file with size bytes reserved on disk; answers its allocated size."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        os.posix_fallocate(f.fileno(), 0, size)
    return os.lstat(path).st_blocks * 512


def du_bytes(path):
    """Allocated bytes of everything below and including path, links left out, as du counts them."""
    total = os.lstat(path).st_blocks * 512
    for folder, dirs, files in os.walk(path):
        for name in dirs + files:
            st = os.lstat(os.path.join(folder, name))
            if not os.path.islink(os.path.join(folder, name)):
                total += st.st_blocks * 512
    return total


def wait_event(session, predicate):
    """Reads events until one matches; a reply on the way is an error."""
    while True:
        message = json.loads(session.raw_line())
        if "event" not in message:
            raise AssertionError(f"a reply came before the awaited event: {message}")
        session.events.append(message)
        if predicate(message):
            return message


def mb(size):
    return round(size / 100_000) / 10


class ScanTest(HarnessCase):
    def test_tree_of_the_home_reports_rows_and_registers_them(self):
        film = os.path.join(self.home, "Stuff", "film.mkv")
        film_bytes = allocate(film, 60_000_000)
        notes = os.path.join(self.home, "Stuff", "notes.txt")
        allocate(notes, 4096)
        s = self.session()
        reply = s.ask(1, "scan", {"sections": ["tree"]})
        self.assertTrue(reply["ok"], reply)
        value = reply["value"]
        tree = value["tree"]
        self.assertEqual(tree["roots"], [self.home])  # this machine has no /Applications, /Library
        self.assertEqual(tree["home"], self.home)
        self.assertIn([film, mb(film_bytes), 0], tree["rows"])
        self.assertIn([os.path.join(self.home, "Stuff"), mb(du_bytes(os.path.join(self.home, "Stuff"))), 1],
                      tree["rows"])
        self.assertEqual(tree["rows"][-1][0], self.home)
        self.assertEqual(value["sent"], [])
        self.assertEqual(set(value), {"tree", "volume", "fullDiskAccess", "sent"})
        self.assertFalse([e for e in s.events if e["event"] == "section"])
        # What the tree reported may be acted on; what it did not report may not.
        self.assertEqual(s.ask(2, "reveal", {"path": film})["value"], True)
        refused = s.ask(3, "reveal", {"path": notes})
        self.assertEqual((refused["ok"], refused["value"]), (False, "Not something Larkspin found"))

    def test_several_sections_arrive_as_events_in_their_order(self):
        allocate(os.path.join(self.home, "Stuff", "film.mkv"), 60_000_000)
        s = self.session()
        reply = s.ask(1, "scan", {"sections": ["junk", "nonsense", "tree"]})
        self.assertTrue(reply["ok"], reply)
        value = reply["value"]
        self.assertEqual(value["sent"], ["tree", "junk"])
        self.assertEqual(set(value), {"volume", "fullDiskAccess", "sent"})
        sections = [e["payload"] for e in s.events if e["event"] == "section"]
        self.assertEqual([p["name"] for p in sections], ["tree", "junk"])
        self.assertEqual(sections[0]["data"]["roots"], [self.home])
        self.assertIsInstance(sections[1]["data"], list)
        fractions = [e["payload"]["fraction"] for e in s.events if e["event"] == "progress"]
        self.assertTrue(fractions)
        self.assertTrue(all(0 <= f <= 1 for f in fractions), fractions)

    def test_a_picked_folder_is_scanned_for_its_tree_only(self):
        folder = os.path.join(self.home, "Projects")
        big = os.path.join(folder, "build", "big.bin")
        allocate(big, 60_000_000)
        s = self.session("--pick-folder", folder)
        picked = s.ask(1, "pickFolder")
        self.assertTrue(picked["ok"], picked)
        target = picked["value"]["id"]
        reply = s.ask(2, "scan", {"sections": ["junk", "tree"], "target": target})
        self.assertTrue(reply["ok"], reply)
        value = reply["value"]
        # junk is not scanned in a folder, so only one section ran and no section events were sent.
        self.assertEqual(value["sent"], [])
        self.assertNotIn("junk", value)
        self.assertEqual(value["where"], {"id": target, "name": "Projects", "kind": "folder", "readOnly": False})
        self.assertEqual(value["tree"]["roots"], [folder])
        self.assertEqual(value["tree"]["target"]["path"], folder)
        self.assertIn([big, mb(os.lstat(big).st_blocks * 512), 0], value["tree"]["rows"])
        self.assertEqual(value["tree"]["scanned"], mb(du_bytes(folder)))

    def test_unknown_targets_are_refused_and_mac_means_the_home(self):
        s = self.session()
        for request_id, target in ((1, "f0123456789abcdef"), (2, "d0123456789abcdef"), (3, "nonsense")):
            reply = s.ask(request_id, "scan", {"sections": ["tree"], "target": target})
            self.assertEqual((reply["ok"], reply["value"]), (False, UNAVAILABLE), target)
        reply = s.ask(4, "scan", {"sections": ["tree"], "target": "mac"})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"]["tree"]["roots"], [self.home])
        self.assertNotIn("where", reply["value"])

    def test_cancel_answers_at_once_and_stops_the_running_scan(self):
        go = os.path.join(self.home, "go")
        s = self.session("--pause-before-section", "junk:" + go)
        s.send({"id": 1, "cmd": "scan", "args": {"sections": ["tree", "junk"]}})
        # The tree section has finished and been sent; the scan waits before junk.
        wait_event(s, lambda e: e["event"] == "section" and e["payload"]["name"] == "tree")
        cancel = s.ask(2, "cancel")
        self.assertEqual((cancel["ok"], cancel["value"]), (True, True))
        open(go, "w").close()
        reply = s.reply(1)
        self.assertEqual((reply["ok"], reply["value"]), (False, "cancelled"))
        # A cancel that arrives while nothing runs does not stop the next scan.
        self.assertTrue(s.ask(3, "cancel")["value"])
        self.assertTrue(s.ask(4, "scan", {"sections": ["tree"]})["ok"])

    def test_hello_and_tree_scans_feed_the_storage_history(self):
        allocate(os.path.join(self.home, "Stuff", "film.mkv"), 60_000_000)
        allocate(os.path.join(self.home, "Music", "album.flac"), 6_000_000)
        s = self.session()
        hello = s.ask(1, "hello")["value"]
        volume = hello["volume"]
        self.assertEqual(set(volume), {"total", "free", "used", "purgeable", "name"})
        self.assertEqual(volume["name"], "Macintosh HD")
        self.assertIsInstance(hello["fullDiskAccess"], bool)
        self.assertEqual(len(hello["storage"]), 1)
        entry = hello["storage"][0]
        self.assertEqual(set(entry), {"t", "free", "used", "total"})
        self.assertEqual(entry["total"], volume["total"])

        self.assertTrue(s.ask(2, "scan", {"sections": ["tree"]})["ok"])
        history = s.ask(3, "storage")["value"]
        # Within 12 hours the reading replaces the last one, and a whole-home tree adds its folders.
        self.assertEqual(len(history), 1)
        self.assertEqual(history[0]["t"], entry["t"])
        self.assertEqual(history[0]["folders"], {"~/Stuff": 60.0, "~/Music": 6.0})


if __name__ == "__main__":
    unittest.main()
