"""The Mac-shaped test world for integration tests.

    with World() as w:
        run = w.harness([{"id": 1, "cmd": "hello"}])
        assert run.value(1)["home"] == "/Users/ann"

A World builds a fresh world in a temporary folder (build_world.py), then keeps one private mount
namespace open for its whole life (enter.sh --hold). Every command it runs joins that namespace, so
drives stay mounted between harness runs, and a drive can be unplugged while the harness is scanning
it. Commands run as the world's user (uid 501) unless asked to run as root. docs/harness.md describes
the world and this API.
"""

import hashlib
import json
import os
import posixpath
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import build_world  # noqa: E402

ENTER = os.path.join(HERE, "enter.sh")
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
TIMEOUT = 120

# Folders that belong to the world; everything else inside (/usr, /etc, /dev…) is borrowed read-only.
WORLD_TOPS = ("Users", "Applications", "Library", "System", "private", "Volumes")
MAC_LINKS = (("/var", "/private/var"), ("/tmp", "/private/tmp"))


class WorldUnavailable(Exception):
    """This machine cannot make the namespace (no root and no user namespaces)."""


def find_harness():
    """The larkspin-harness to run: $LARKSPIN_HARNESS, else the newest one under build/*/bin."""
    named = os.environ.get("LARKSPIN_HARNESS")
    if named:
        return named if os.access(named, os.X_OK) else None
    build = os.path.join(SOURCE_DIR, "build")
    found = []
    if os.path.isdir(build):
        for d in os.listdir(build):
            p = os.path.join(build, d, "bin", "larkspin-harness")
            if os.access(p, os.X_OK):
                found.append((os.path.getmtime(p), p))
    return max(found)[1] if found else None


def unavailable_reason():
    """None when a world can be made here; otherwise why not."""
    for tool in ("unshare", "nsenter", "setpriv", "pivot_root", "findmnt"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            return f"{tool} is not installed"
    if os.geteuid() != 0:
        probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
        if probe.returncode != 0:
            return "not root, and user namespaces are not allowed: " + probe.stderr.decode().strip()
    return None


def _lines_of(data):
    return [json.loads(line) for line in data.decode().splitlines() if line.strip()]


class HarnessRun:
    """The result of one harness process fed a fixed list of requests."""

    def __init__(self, status, lines, stderr):
        self.status = status
        self.lines = lines
        self.stderr = stderr
        self.replies = {m["reply"]: m for m in lines if "reply" in m}
        self.events = [m for m in lines if "event" in m]

    def value(self, request_id):
        """The value of a successful reply; fails loudly with the harness's words otherwise."""
        reply = self.replies.get(request_id)
        if reply is None:
            raise AssertionError(f"no reply to {request_id}; stderr: {self.stderr}")
        if not reply["ok"]:
            raise AssertionError(f"request {request_id} failed: {reply['value']}")
        return reply["value"]

    def events_named(self, name):
        return [e["payload"] for e in self.events if e["event"] == name]


class HarnessSession:
    """One harness process inside the world, spoken to line by line (for steps between requests)."""

    def __init__(self, proc):
        self.proc = proc
        self.buffer = b""
        self.events = []  # every event read so far, in order
        self.replies = {}
        self._seen = 0  # events already handed out by wait_event

    def send(self, message):
        line = message if isinstance(message, str) else json.dumps(message)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def _read(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the harness did not answer in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("the harness ended its output early: " + self._stderr())
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        message = json.loads(line)
        if "event" in message:
            self.events.append(message)
        elif "reply" in message:
            self.replies[message["reply"]] = message
        return message

    def _stderr(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stderr.read().decode(errors="replace")

    def reply(self, request_id, timeout=TIMEOUT):
        """Waits for the reply to request_id; events on the way are kept in .events."""
        deadline = time.monotonic() + timeout
        while request_id not in self.replies:
            self._read(deadline)
        return self.replies[request_id]

    def ask(self, request_id, cmd, args=None, timeout=TIMEOUT):
        body = {"id": request_id, "cmd": cmd}
        if args is not None:
            body["args"] = args
        self.send(body)
        return self.reply(request_id, timeout)

    def wait_event(self, match, timeout=TIMEOUT):
        """The next event not yet handed out for which match(event) is true; match may be an event name."""
        test = (lambda e: e["event"] == match) if isinstance(match, str) else match
        deadline = time.monotonic() + timeout
        while True:
            while self._seen < len(self.events):
                event = self.events[self._seen]
                self._seen += 1
                if test(event):
                    return event
            self._read(deadline)

    def close(self, timeout=TIMEOUT):
        """Ends the input and waits; returns (exit status, lines written after the last one read)."""
        rest, err = self.proc.communicate(timeout=timeout)
        self.stderr = err.decode(errors="replace")
        lines = _lines_of(self.buffer + rest)
        self.buffer = b""
        for m in lines:
            if "event" in m:
                self.events.append(m)
            elif "reply" in m:
                self.replies[m["reply"]] = m
        return self.proc.returncode, lines

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f and not f.closed:
                f.close()


class ToolGate:
    """Holds one fake tool call until released: a fixed point in the engine's work for a test to act."""

    def __init__(self, base):
        self.base = base

    def wait_reached(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.base + ".reached"):
            if time.monotonic() > deadline:
                raise AssertionError("the engine did not run the held tool in time")
            time.sleep(0.02)

    def release(self):
        open(self.base + ".open", "w").close()


class World:
    USER = build_world.USER
    UID = build_world.UID
    GID = build_world.GID
    HOME = build_world.HOME
    TMPDIR = build_world.ENV["WORLD_TMPDIR"]  # as a Mac sets it: through the /var link, with a slash
    TEMP_AREA = build_world.TEMP_AREA  # the resolved per-user area; T and C are inside
    TEMP_DIR = TEMP_AREA + "/T"
    CACHE_DIR = TEMP_AREA + "/C"
    DRIVE = "/Volumes/Archive"  # a plain writable drive: the scan target
    TIME_MACHINE = "/Volumes/Backup"  # named by tmutil destinationinfo -X
    DISK_IMAGE = "/Volumes/Notebook Installer"  # named by hdiutil info -plist
    READ_ONLY_DRIVE = "/Volumes/Camera"
    KEYCHAIN = HOME + "/Library/Keychains/larkspin-harness-keychain.json"
    METADATA = build_world.METADATA  # the usage records of the fake metadata index

    def __init__(self, large=False, full_disk_access=True, harness=None, binds=()):
        """large and full_disk_access shape the fixture home (build_world.py). harness is the
        larkspin-harness to run (default: find_harness()); its build folder is shown read-only inside
        at the same path, as is every path in binds."""
        self.large = large
        self.full_disk_access = full_disk_access
        self.harness_path = harness or find_harness()
        self.binds = list(binds)
        self.top = None
        self.holder = None
        self.sessions = []

    # ---- life ----

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        reason = unavailable_reason()
        if reason:
            raise WorldUnavailable(reason)
        self.top = tempfile.mkdtemp(prefix="larkspin-world-")
        try:
            build_world.build(self.top, self.large, self.full_disk_access)
            command = [ENTER, "--hold"]
            binds = list(self.binds)
            if self.harness_path:
                binds.append(os.path.dirname(os.path.dirname(os.path.realpath(self.harness_path))))
            for b in binds:
                command += ["--bind", b]
            command.append(self.top)
            self.holder = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
            ready, _, _ = select.select([self.holder.stdout], [], [], 60)
            line = self.holder.stdout.readline() if ready else b""
            if line.strip() != b"ready":
                self.holder.kill()
                err = self.holder.communicate()[1].decode(errors="replace")
                raise RuntimeError(f"the world's namespace did not start: {err}")
        except BaseException:
            self.close()
            raise

    def close(self):
        for s in self.sessions:
            s.kill()
        self.sessions = []
        if self.holder is not None:
            if self.holder.poll() is None:
                self.holder.stdin.close()
                try:
                    self.holder.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.holder.kill()
                    self.holder.wait()
            for f in (self.holder.stdin, self.holder.stdout, self.holder.stderr):
                if f and not f.closed:
                    f.close()
            self.holder = None
        if self.top:
            _remove_tree(self.top)
            self.top = None

    @property
    def pid(self):
        """The process that holds the namespace."""
        return self.holder.pid

    @property
    def root(self):
        """This machine's path of the world's root folder."""
        return os.path.join(self.top, "root")

    # ---- paths ----

    def path(self, world_path):
        """This machine's path for a path inside the world, to prepare or inspect files directly.
        Paths on a mounted drive go through the namespace (/proc/PID/root), so they work only while
        the world is open; the rest also works after a run."""
        p = posixpath.normpath(world_path)
        if not p.startswith("/"):
            raise ValueError(f"not an absolute path: {world_path}")
        for link, real in MAC_LINKS:
            if p == link or p.startswith(link + "/"):
                p = real + p[len(link):]
        parts = p.split("/")
        if len(parts) < 2 or parts[1] not in WORLD_TOPS:
            raise ValueError(f"{world_path} is borrowed from this machine, not part of the world")
        if parts[1] == "Volumes" and len(parts) > 2 and parts[2] in self.drive_names():
            return f"/proc/{self.pid}/root{p}"
        return self.root + p

    def drive_names(self):
        return [row[0] for row in self._drive_rows()]

    def _drive_rows(self):
        with open(os.path.join(self.top, "drives", "drives.tsv")) as f:
            return [line.rstrip("\n").split("\t") for line in f if line.strip()]

    # ---- running things inside ----

    def command(self, cmd, root=False, env=None, cwd=None):
        """The command line that runs cmd inside the world (for callers that need their own Popen)."""
        line = [ENTER, "--join", str(self.pid)]
        if root:
            line.append("--root")
        for k, v in (env or {}).items():
            line += ["--env", f"{k}={v}"]
        if cwd:
            line += ["--cwd", cwd]
        return line + ["--", *cmd]

    def run(self, cmd, input=None, root=False, env=None, cwd=None, timeout=TIMEOUT, text=True):
        """Runs cmd inside as the world's user (or root) and returns the CompletedProcess."""
        return subprocess.run(self.command(cmd, root, env, cwd), input=input, capture_output=True,
                              timeout=timeout, text=text)

    def _harness_command(self, options, env, root=False):
        if not self.harness_path:
            raise RuntimeError("no larkspin-harness: set LARKSPIN_HARNESS or build one under build/")
        options = list(options)
        if "--profile" not in options:
            options = ["--profile", "mac", *options]
        if "--keychain" not in options:
            options += ["--keychain", self.KEYCHAIN]
        # A Mac has its file index; the linux profile has none.
        if "--metadata" not in options and options[options.index("--profile") + 1] == "mac":
            options += ["--metadata", self.METADATA]
        passed = {k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
        passed.update(env or {})
        return self.command([os.path.realpath(self.harness_path), *options], root=root, env=passed)

    def harness(self, requests, options=(), env=None, timeout=TIMEOUT, root=False):
        """Runs the harness inside with --profile mac, feeds it the requests (dicts or raw lines), ends
        its input and returns a HarnessRun with every reply and event. root: as root (home /var/root),
        as the privileged steps of a test need it."""
        text = "".join((r if isinstance(r, str) else json.dumps(r)) + "\n" for r in requests)
        proc = subprocess.run(self._harness_command(options, env, root), input=text.encode(), capture_output=True,
                              timeout=timeout)
        return HarnessRun(proc.returncode, _lines_of(proc.stdout), proc.stderr.decode(errors="replace"))

    def session(self, options=(), env=None, root=False):
        """Starts the harness inside (as root when asked) and returns a HarnessSession to talk to it step
        by step."""
        proc = subprocess.Popen(self._harness_command(options, env, root), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        s = HarnessSession(proc)
        self.sessions.append(s)
        return s

    # ---- drives ----

    def unmount_drive(self, name="Archive"):
        """Unplugs a drive: detaches its file system at once (files held open stay readable, as after a
        forced unmount) and removes its folder under /Volumes, as macOS does."""
        self._plug("out", name)

    def mount_drive(self, name="Archive"):
        """Plugs a drive back in with the contents it had when the world was built."""
        if name not in self.drive_names():
            raise ValueError(f"no drive named {name}")
        self._plug("in", name)

    def _plug(self, action, name):
        r = self.run(["sh", build_world.TOOLS_SHARE + "/plug-drive.sh", action, name], root=True)
        if r.returncode != 0:
            raise RuntimeError(f"could not plug {name} {action}: {r.stderr}")

    # ---- fake tools ----

    def _reply_base(self, tool, args):
        key = "\t".join([posixpath.basename(tool), *args])
        return os.path.join(self.top, "state", "replies", hashlib.sha256(key.encode()).hexdigest()[:32])

    def set_reply(self, tool, args, stdout="", stderr="", status=0, fixture=None):
        """Makes a fake tool answer exactly these arguments with this output and exit status (or with a
        recorded fixture, a path under tests/world/fixtures), instead of its table row."""
        base = self._reply_base(tool, args)
        if fixture:
            with open(os.path.join(HERE, "fixtures", fixture)) as f:
                stdout = f.read()
        with open(base + ".out", "w") as f:
            f.write(stdout)
        with open(base + ".err", "w") as f:
            f.write(stderr)
        with open(base + ".status", "w") as f:
            f.write(str(status))

    def hold_tool(self, tool, args):
        """Makes the next runs of a fake tool with exactly these arguments wait until the returned gate
        is released; gate.wait_reached() returns once the engine has started it."""
        base = self._reply_base(tool, args)
        open(base + ".hold", "w").close()
        return ToolGate(base)

    def tool_calls(self, tool=None):
        """Every fake tool call so far, oldest first, as [path it was called by, arg, …]."""
        with open(os.path.join(self.top, "state", "calls.log")) as f:
            calls = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        if tool:
            calls = [c for c in calls if posixpath.basename(c[0]) == posixpath.basename(tool)]
        return calls

    # ---- files ----

    def write(self, world_path, size, days_old=None):
        """Writes a file of `size` real bytes at a world path, owned by the world's user; for the
        thresholds too big to keep in every world (50,000,000 bytes and up). Returns this machine's path."""
        host = self.path(world_path)
        parent = os.path.dirname(host)
        new_dirs = []
        while not os.path.exists(parent):
            new_dirs.append(parent)
            parent = os.path.dirname(parent)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            left = size
            while left:
                chunk = min(left, 1 << 20)
                f.write(os.urandom(chunk))
                left -= chunk
        if os.geteuid() == 0:
            for p in [host, *new_dirs]:
                os.chown(p, self.UID, self.GID)
        if days_old is not None:
            self.age(world_path, days_old)
        return host

    def age(self, world_path, days):
        """Sets the modification time of a world path and everything under it to `days` days ago."""
        host = self.path(world_path)
        t = time.time() - days * 86400
        if os.path.isdir(host) and not os.path.islink(host):
            for top, dirs, files in os.walk(host, topdown=False):
                for n in files + dirs:
                    os.utime(os.path.join(top, n), (t, t), follow_symlinks=False)
        os.utime(host, (t, t), follow_symlinks=False)


def _remove_tree(top):
    """Removes a world folder, including folders its build made unreadable (drive Trash, Safari)."""
    def unlock(func, path, _):
        parent = os.path.dirname(path)
        for p in (parent, path):
            try:
                os.chmod(p, 0o700)
            except OSError:
                pass
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, onerror=unlock)
        elif os.path.lexists(path):
            os.unlink(path)

    shutil.rmtree(top, onerror=unlock)
