"""Runs larkspin-harness for the integration tests: each test gets a fresh home folder, and nothing reaches
the real home, keychain or desktop."""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("LARKSPIN_HARNESS", "")
TIMEOUT = 60


def environment(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    env["TMPDIR"] = os.path.join(home, "tmp")
    return env


class Session:
    """One harness process spoken to line by line."""

    def __init__(self, home, options=()):
        os.makedirs(os.path.join(home, "tmp"), exist_ok=True)
        self.proc = subprocess.Popen([BINARY, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=environment(home))
        self.buffer = b""
        self.events = []

    def send(self, message):
        line = message if isinstance(message, str) else json.dumps(message)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def raw_line(self, deadline=None):
        """The next output line as the bytes the harness wrote."""
        if deadline is None:
            deadline = time.monotonic() + TIMEOUT
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the harness did not answer in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("the harness ended its output early")
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def _line(self, deadline):
        return json.loads(self.raw_line(deadline))

    def reply(self, request_id):
        """Reads lines until the reply to request_id; events seen on the way are kept."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            message = self._line(deadline)
            if "event" in message:
                self.events.append(message)
            elif message.get("reply") == request_id:
                return message
            else:
                raise AssertionError(f"unexpected line before reply {request_id}: {message}")

    def ask(self, request_id, cmd, args=None):
        body = {"id": request_id, "cmd": cmd}
        if args is not None:
            body["args"] = args
        self.send(body)
        return self.reply(request_id)

    def close(self):
        """Ends the input; returns the exit status and any lines still written."""
        rest, err = self.proc.communicate(timeout=TIMEOUT)
        lines = (self.buffer + rest).decode().splitlines()
        self.stderr = err.decode()
        return self.proc.returncode, [json.loads(line) for line in lines if line]


def run(home, lines, options=()):
    """Feeds all lines at once and closes the input; returns the exit status and the output lines."""
    os.makedirs(os.path.join(home, "tmp"), exist_ok=True)
    text = "".join((l if isinstance(l, str) else json.dumps(l)) + "\n" for l in lines)
    proc = subprocess.run([BINARY, *options], input=text.encode(), capture_output=True, timeout=TIMEOUT,
                          env=environment(home))
    out = [json.loads(line) for line in proc.stdout.decode().splitlines() if line]
    return proc.returncode, out, proc.stdout.decode()


class HarnessCase(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.skipTest("LARKSPIN_HARNESS does not name the built harness")
        self.home = tempfile.mkdtemp(prefix="larkspin-harness-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.sessions = []
        self.addCleanup(self._end_sessions)

    def _end_sessions(self):
        for s in self.sessions:
            if s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()
            for f in (s.proc.stdin, s.proc.stdout, s.proc.stderr):
                if f and not f.closed:
                    f.close()

    def session(self, *options):
        s = Session(self.home, options)
        self.sessions.append(s)
        return s

    def run_lines(self, lines, *options):
        return run(self.home, lines, options)
