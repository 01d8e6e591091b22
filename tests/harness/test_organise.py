"""Organise through the harness: an "org" scan of a temporary home proposes plans, an approved organise
moves the files, and undo with an approval of its own brings every byte back."""

import hashlib
import os
import unittest

from harness import HarnessCase

NOT_CONFIRMED = "Not confirmed. Nothing was changed."
NO_SETTING = "This system has no setting for where new screenshots are saved, so that step was skipped."


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def checksums(root):
    """Every file below root by its path relative to root, with the SHA-256 of its content."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


class OrganiseTest(HarnessCase):
    def user_files(self):
        """Checksums of the four folders organise works in; the program's own data folder is left out."""
        return {name: checksums(os.path.join(self.home, name))
                for name in ("Desktop", "Downloads", "Documents", "Pictures")}

    def fixtures(self):
        downloads = os.path.join(self.home, "Downloads")
        for name in ("report.pdf", "invoice.pdf", "photo.jpg", "diagram.png", "backup.zip"):
            write(os.path.join(downloads, name), f"content of {name}")
        write(os.path.join(downloads, "notes.txt"), "stays where it is")
        write(os.path.join(self.home, "Documents", "Taxes", "Taxes", "2019.pdf"), "tax year 2019")
        for i in (1, 2, 3):
            write(os.path.join(self.home, "Desktop", f"Screenshot {i}.png"), f"shot {i}")

    def plans(self, session, request_id):
        answer = session.ask(request_id, "scan", {"sections": ["org"]})
        self.assertTrue(answer["ok"], answer)
        self.assertIn("org", answer["value"])
        return {plan["id"]: plan for plan in answer["value"]["org"]}

    def token(self, session, request_id, kind):
        answer = session.ask(request_id, "confirm", {"kind": kind, "reason": "test"})
        self.assertTrue(answer["value"]["ok"], answer)
        return answer["value"]["token"]

    def test_organise_then_undo_returns_every_file(self):
        self.fixtures()
        before = self.user_files()
        s = self.session("--profile", "mac", "--auth", "approve")
        plans = self.plans(s, 1)
        self.assertEqual(sorted(plans), ["downloads", "nested", "shots"])
        downloads = plans["downloads"]
        self.assertEqual(downloads["title"], "Sort Downloads by type")
        self.assertEqual(downloads["fileCount"], 5)

        # Without a token the gate refuses and nothing moves.
        refused = s.ask(2, "organise", {"id": "downloads"})
        self.assertFalse(refused["ok"])
        self.assertEqual(self.user_files(), before)

        token = self.token(s, 3, "changes")
        moved = s.ask(4, "organise", {"id": "downloads", "token": token})
        self.assertTrue(moved["ok"], moved)
        self.assertEqual(sorted(moved["value"]["moved"]), sorted(op["src"] for op in downloads["ops"]))
        self.assertEqual(moved["value"]["failed"], [])
        self.assertTrue(os.path.isfile(os.path.join(self.home, "Documents", "PDFs", "report.pdf")))
        self.assertTrue(os.path.isfile(os.path.join(self.home, "Pictures", "From Downloads", "photo.jpg")))
        self.assertTrue(os.path.isfile(os.path.join(self.home, "Downloads", "Archives", "backup.zip")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "Downloads", "report.pdf")))
        after = self.user_files()
        self.assertNotEqual(after, before)
        self.assertEqual(sorted(sum((list(v.values()) for v in after.values()), [])),
                         sorted(sum((list(v.values()) for v in before.values()), [])),
                         "the same contents, only in other places")

        # The token of kind changes does not cover undo.
        wrong = s.ask(5, "undoOrganise", {"token": token})
        self.assertFalse(wrong["ok"])
        undo = self.token(s, 6, "undo")
        back = s.ask(7, "undoOrganise", {"token": undo})
        self.assertEqual(back["value"], {"restored": 5, "failed": []})
        self.assertEqual(self.user_files(), before)

        again = s.ask(8, "undoOrganise", {"token": undo})
        self.assertEqual(again["value"], {"restored": 0, "note": "Nothing to undo"})
        status, _ = s.close()
        self.assertEqual(status, 0)

    def test_an_unknown_plan_is_out_of_date(self):
        s = self.session("--profile", "mac", "--auth", "approve")
        self.plans(s, 1)
        token = self.token(s, 2, "changes")
        answer = s.ask(3, "organise", {"id": "shots", "token": token})
        self.assertEqual(answer, {"reply": 3, "ok": False, "value": "That suggestion is out of date. Scan again."})

    def test_linux_skips_the_screenshot_setting_and_undo_survives_a_restart(self):
        self.fixtures()
        before = self.user_files()
        s = self.session("--profile", "linux", "--auth", "approve")
        plans = self.plans(s, 1)
        token = self.token(s, 2, "changes")
        moved = s.ask(3, "organise", {"id": "shots", "token": token})
        self.assertEqual(len(moved["value"]["moved"]), 3)
        self.assertEqual(moved["value"]["note"], NO_SETTING)
        moved = s.ask(4, "organise", {"id": "nested", "token": token})
        self.assertEqual(moved["value"]["moved"], [op["src"] for op in plans["nested"]["ops"]])
        self.assertFalse(os.path.exists(os.path.join(self.home, "Documents", "Taxes", "Taxes")))
        s.close()

        # A new process reads the sealed log: the latest run first, then the one before.
        s = self.session("--profile", "linux", "--auth", "approve")
        undo = self.token(s, 1, "undo")
        self.assertEqual(s.ask(2, "undoOrganise", {"token": undo})["value"], {"restored": 1, "failed": []})
        self.assertEqual(s.ask(3, "undoOrganise", {"token": undo})["value"], {"restored": 3, "failed": []})
        self.assertEqual(self.user_files(), before)

    def test_undo_ignores_a_forged_log_row(self):
        self.fixtures()
        s = self.session("--profile", "mac", "--auth", "approve")
        self.plans(s, 1)
        token = self.token(s, 2, "changes")
        self.assertEqual(len(s.ask(3, "organise", {"id": "shots", "token": token})["value"]["moved"]), 3)
        s.close()
        private = os.path.join(self.home, "Documents", "private.txt")
        write(private, "not to be moved")
        log = os.path.join(self.home, "Library", "Application Support", "Larkspin", "moves.log")
        with open(log, "a") as f:
            f.write("\t".join(["feedface0001", "1", os.path.join(self.home, "Desktop", "stolen.txt"), private,
                               "0" * 64]) + "\n")
        before = checksums(os.path.join(self.home, "Documents"))

        s = self.session("--profile", "mac", "--auth", "approve")
        undo = self.token(s, 1, "undo")
        self.assertEqual(s.ask(2, "undoOrganise", {"token": undo})["value"], {"restored": 3, "failed": []})
        self.assertEqual(checksums(os.path.join(self.home, "Documents")), before)
        self.assertFalse(os.path.exists(os.path.join(self.home, "Desktop", "stolen.txt")))


if __name__ == "__main__":
    unittest.main()
