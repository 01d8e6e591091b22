"""A flood of input through the harness: many lines, some of them ten megabytes long, some nested far deeper
than the engine reads, most of them valid requests. Nothing may crash, every valid request is answered
exactly once, and the harness's memory stays bounded because it does not read far ahead of what it has
taken in.

The default run sends 10,000 lines (sixteen of them ten megabytes long). The full flood, 200,000 lines with
forty ten-megabyte lines, runs with LARKSPIN_FLOOD=full:

    LARKSPIN_FLOOD=full LARKSPIN_HARNESS=build/debug/bin/larkspin-harness \\
        python3 -m unittest discover -s tests/harness -p test_flood.py -v
"""

import json
import os
import subprocess
import threading
import time

from harness import HarnessCase, environment

MALFORMED = "Larkspin couldn\u2019t read this request: it is too large or nested too deeply. Nothing was changed."
TEN_MB = 10 * 1000 * 1000
# Made once, so that writing a long line costs the writer no more than copying it.
X_TEN_MB = b"x" * TEN_MB
Y_TEN_MB = b"y" * TEN_MB
# The harness's largest resident size may grow by at most this much over an idle run of the same build:
# what it holds by design is 4 MiB of unread lines, one line of at most 8 MiB being read, and at most
# 16 MiB of requests taken in and not yet answered, each of which its parsed form and reply multiply a
# few times. Reading everything ahead, as it once did, took 260 MB for a burst of forty ten-megabyte
# lines, and 100 MB over idle for the sixteen of the default run.
GROWTH_LIMIT_MB = 64


def deep(depth, opener="["):
    """Arrays (or objects) nested depth deep."""
    if opener == "{":
        return '{"a":' * depth + "0" + "}" * depth
    return "[" * depth + "]" * depth


class Flood:
    """The lines of a flood, made as they are written, and what each valid one must be answered with."""

    def __init__(self, lines, big_lines):
        self.lines = lines
        # The long lines come in one burst halfway through, the way they would pile up in memory if the
        # harness read on while it was still taking in the first of them.
        self.burst = range(lines // 2, lines // 2 + big_lines)
        self.expected = {}  # id → ("ok" | a failure message)
        self.silent = 0

    def __iter__(self):
        next_id = 1
        for n in range(self.lines):
            kind = n % 20
            if n in self.burst:
                # Ten megabytes: most of them start like a request and are answered as unreadable, every
                # fourth has no readable start and gets no answer.
                if n % 4:
                    self.expected[next_id] = MALFORMED
                    yield b'{"id":%d,"cmd":"hello","args":{"text":"' % next_id + X_TEN_MB + b'"}}'
                    next_id += 1
                else:
                    self.silent += 1
                    yield Y_TEN_MB
                continue
            if kind == 0:
                # Nested 20,000 deep inside a request: answered as unreadable.
                self.expected[next_id] = MALFORMED
                yield '{"id":%d,"cmd":"storage","args":{"v":%s}}' % (next_id, deep(20000))
                next_id += 1
            elif kind == 1:
                # Nested deep with no request around it, objects and arrays: no answer.
                self.silent += 1
                yield deep(30000, "{" if n % 40 == 1 else "[")
            elif kind == 2:
                self.silent += 1
                yield "not json at all " + str(n)
            elif kind == 3:
                self.silent += 1
                yield json.dumps({"id": next_id, "cmd": "x" * 40})
            elif kind == 4:
                self.expected[next_id] = "Unknown command"
                yield json.dumps({"id": next_id, "cmd": "noSuchCommand"})
                next_id += 1
            elif kind == 5:
                self.expected[next_id] = "Not confirmed. Nothing was changed."
                yield json.dumps({"id": next_id, "cmd": "trash", "args": {"paths": ["/etc/passwd"]}})
                next_id += 1
            elif kind == 6 and n % 1000 == 6:
                # Now and then a request on a work queue with a reply of some size.
                self.expected[next_id] = "ok"
                yield json.dumps({"id": next_id, "cmd": "hello"})
                next_id += 1
            elif kind == 7 and n % 500 == 7:
                # A valid request of a megabyte, nested exactly as deep as the engine reads.
                self.expected[next_id] = "ok"
                yield '{"id":%d,"cmd":"storage","args":{"v":%s,"pad":"%s"}}' % (next_id, deep(510), "z" * 1_000_000)
                next_id += 1
            else:
                self.expected[next_id] = "ok"
                yield json.dumps({"id": next_id, "cmd": "storage" if n % 2 else "cancel"})
                next_id += 1


def high_water_mb(pid):
    """The largest resident size of the process so far (VmHWM), in MB; None once it has gone. Read from
    /proc rather than from the ended child's resource usage, which on Linux also counts the forking
    Python process before it became the harness."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def run_flood(options, env, lines):
    """Runs the harness on the lines (written while it runs, its output read as it comes) and returns its
    exit status, its output lines and its largest resident size in MB, watched every 20 ms."""
    proc = subprocess.Popen([os.environ["LARKSPIN_HARNESS"], *options], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = []

    def write():
        try:
            for line in lines:
                proc.stdin.write(line if isinstance(line, bytes) else line.encode())
                proc.stdin.write(b"\n")
        except BrokenPipeError:
            pass
        finally:
            proc.stdin.close()

    def read():
        for raw in proc.stdout:
            out.append(raw)

    threads = [threading.Thread(target=write, daemon=True), threading.Thread(target=read, daemon=True)]
    for t in threads:
        t.start()
    peak = 0.0
    while proc.poll() is None:
        # The harness may end between the two looks; its last reading stands then.
        peak = max(peak, high_water_mb(proc.pid) or 0.0)
        time.sleep(0.02)
    for t in threads:
        t.join()
    proc.stdout.close()
    return proc.returncode, out, peak


class FloodTest(HarnessCase):
    def environment(self):
        env = environment(self.home)
        os.makedirs(env["TMPDIR"], exist_ok=True)
        # In a sanitizer build, freed memory is held back for a while to catch late use; a small hold keeps
        # the resident size about what the harness itself keeps.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16"]))
        return env

    def test_a_flood_is_answered_once_per_valid_request_in_bounded_memory(self):
        full = os.environ.get("LARKSPIN_FLOOD") == "full"
        flood = Flood(lines=200_000 if full else 10_000, big_lines=40 if full else 16)
        env = self.environment()

        def idle():
            yield json.dumps({"id": 1, "cmd": "hello"})
            time.sleep(0.5)  # long enough to be watched once it has settled

        status, _, idle_mb = run_flood((), env, idle())
        self.assertEqual(status, 0)

        started = time.monotonic()
        status, out, flood_mb = run_flood((), env, flood)
        seconds = time.monotonic() - started
        print(f"\nflood: {flood.lines} lines, {len(flood.expected)} valid requests, {flood.silent} silent; "
              f"{seconds:.1f} s; harness max RSS {flood_mb:.1f} MB (idle run {idle_mb:.1f} MB)")
        self.assertEqual(status, 0)

        answers = {}
        for raw in out:
            message = json.loads(raw)
            if "event" in message:
                continue
            rid = message["reply"]
            self.assertNotIn(rid, answers, f"request {rid} was answered twice")
            answers[rid] = message
        self.assertEqual(set(answers), set(flood.expected), "answered ids differ from the valid requests")
        for rid, want in flood.expected.items():
            got = answers[rid]
            if want == "ok":
                self.assertTrue(got["ok"], got)
            else:
                self.assertEqual((got["ok"], got["value"]), (False, want), rid)
        self.assertLess(flood_mb - idle_mb, GROWTH_LIMIT_MB,
                        f"the harness grew from {idle_mb:.1f} MB to {flood_mb:.1f} MB")

    def test_lines_just_within_and_just_over_the_request_limit(self):
        limit = 8 << 20
        frame = '{"id":%d,"cmd":"storage","args":{"pad":"%s"}}'
        within = frame % (1, "a" * (limit - len(frame % (1, ""))))
        over = frame % (2, "a" * (limit + 1 - len(frame % (2, ""))))
        self.assertEqual((len(within), len(over)), (limit, limit + 1))
        status, out, _ = self.run_lines([within, over, {"id": 3, "cmd": "cancel"}])
        self.assertEqual(status, 0)
        replies = {m["reply"]: m for m in out}
        self.assertTrue(replies[1]["ok"], replies[1])
        self.assertEqual(replies[2], {"reply": 2, "ok": False, "value": MALFORMED})
        self.assertTrue(replies[3]["ok"])


if __name__ == "__main__":
    import unittest
    unittest.main()
