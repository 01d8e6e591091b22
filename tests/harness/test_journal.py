"""The trash log under a real kill -9: a clean of a few thousand files is killed at a random moment,
several times over, and put back in a new run brings back every byte. The log's intent rows are what
make that hold: each move is announced, on the disk, before it happens."""

import os
import random
import signal
import sys
import time

from harness import HarnessCase
from test_clean import fingerprint

# Rounds of clean-and-kill per test run; a longer campaign sets LARKSPIN_KILL_ROUNDS.
ROUNDS = int(os.environ.get("LARKSPIN_KILL_ROUNDS", "6"))
FILES = 3000


def log_rows(path):
    """The trash log as lists of fields, lines that are not rows (half a line, a blank) left out."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.split("\t") for line in f.read().split("\n") if line.count("\t") >= 4]


class KillMidClean(HarnessCase):
    def setUp(self):
        super().setUp()
        self.logs = os.path.join(self.home, "Library", "Logs")
        self.trash = os.path.join(self.home, ".Trash")
        self.data = os.path.join(self.home, "Library", "Application Support", "Larkspin")
        os.makedirs(self.logs)
        # Small logs of many apps (4,000 bytes each): the junk scan offers them together as one item of
        # many paths.
        for i in range(FILES):
            with open(os.path.join(self.logs, f"app{i:04d}.log"), "wb") as f:
                f.write((f"log {i} ".ljust(16, ".") * 250).encode())

    def offered_logs(self, session):
        answer = session.ask(1, "scan", {"sections": ["junk"]})
        self.assertTrue(answer["ok"], answer)
        return sorted(p for item in answer["value"]["junk"] if item["group"] == "logs" for p in item["paths"]
                      if p.startswith(self.logs + "/"))

    def token(self, session, request_id, kind):
        answer = session.ask(request_id, "confirm", {"kind": kind, "reason": "test"})
        self.assertTrue(answer["value"]["ok"], answer)
        return answer["value"]["token"]

    def clean_and_kill(self, rng, round_number):
        """Starts a clean of every offered log and kills the harness once a random number of them has
        reached the Trash. Answers how many were offered and how many had moved at the kill."""
        s = self.session("--auth", "approve")
        paths = self.offered_logs(s)
        self.assertGreater(len(paths), 1)
        token = self.token(s, 2, "changes")
        already = len(os.listdir(self.trash)) if os.path.isdir(self.trash) else 0
        # Each kill leaves enough behind (at least 300 logs of 4 KB) for the next scan to offer the logs.
        target = already + rng.randint(1, (FILES - 300) // ROUNDS)
        s.send({"id": 3, "cmd": "trash", "args": {"paths": paths, "batch": f"kill{round_number:04d}", "token": token}})
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if os.path.isdir(self.trash) and len(os.listdir(self.trash)) >= target:
                break
            if s.proc.poll() is not None:
                self.fail("the harness ended before it was killed")
            time.sleep(0.0005)
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        self.assertEqual(s.proc.returncode, -signal.SIGKILL)
        return len(paths), len(os.listdir(self.trash)) - already

    def test_put_back_after_kills_mid_clean_returns_every_byte(self):
        before = fingerprint(self.logs)
        seed = int(os.environ.get("LARKSPIN_KILL_SEED", time.time_ns() % 1_000_000))
        rng = random.Random(seed)
        moved_at_kill = []
        for n in range(ROUNDS):
            offered, moved = self.clean_and_kill(rng, n)
            moved_at_kill.append(moved)
        self.assertNotEqual(fingerprint(self.logs), before)

        # What the log shows: items whose move was announced but whose place in the Trash was never
        # written, though they had left (the kill fell between the move and its row).
        rows = log_rows(os.path.join(self.data, "trash.log"))
        announced = {(r[0], r[2]) for r in rows if len(r) == 6 and r[4] == "moving"}
        placed = {(r[0], r[2]) for r in rows if len(r) == 5}
        unconfirmed = [src for batch, src in announced - placed if not os.path.lexists(src)]

        # A new run puts back every clean, newest first, until none is left.
        s = self.session("--auth", "approve")
        token = self.token(s, 1, "putback")
        totals = {"restored": 0, "gone": 0, "taken": 0, "manual": 0, "failed": 0}
        request_id = 2
        for _ in range(ROUNDS + 1):
            last = s.ask(request_id, "lastClean")["value"]
            if not last:
                break
            answer = s.ask(request_id + 1, "putBack", {"batch": last["batch"], "token": token})["value"]
            self.assertNotIn("note", answer, (seed, last))
            for key in totals:
                totals[key] += answer[key]
            request_id += 2
        self.assertEqual(s.ask(request_id, "lastClean")["value"], {})
        self.assertEqual(s.close()[0], 0)

        self.assertEqual((totals["gone"], totals["taken"], totals["manual"], totals["failed"]), (0, 0, 0, 0),
                         (seed, totals))
        self.assertEqual(totals["restored"], sum(moved_at_kill), (seed, moved_at_kill))
        self.assertEqual(fingerprint(self.logs), before, seed)
        self.assertEqual(os.listdir(self.trash), [], seed)
        print(f"\nkill -9 mid-clean: seed {seed}, {ROUNDS} kills, {FILES} files, moved at each kill "
              f"{moved_at_kill}, {len(unconfirmed)} found through intent rows alone, "
              f"{totals['restored']} put back", file=sys.stderr)
