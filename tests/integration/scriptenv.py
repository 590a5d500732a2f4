"""Set-up of the script tests: a test appliance with the script service, an agent under a fast,
fixed clock (libfaketime), a recording runybot stand-in, and readers for the cache, the
execution state file and the recorded runs.

    with ScriptEnv(tmp_path, start="2026-03-02 10:04:55") as env:
        env.svc.set_script(5, "1", ybot_document("1", schedule={"minutes": "*/5"}))
        agent = env.start_agent()
        env.wait_runs(lambda runs: "5 1 -noLogUpload" in runs)

The whole test process moves into a network namespace of its own at import, so the agent's
fixed listener port 52230 is private to it.
"""

import calendar
import ctypes
import os
import struct
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linkenv import SOURCE, LinkEnv  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "tests", "appliance"))
from script_service import ScriptService, ybot_document  # noqa: E402,F401

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
CLONE_NEWNET = 0x40000000
SPEED = 10  # fake seconds per real second

STAND_IN = """#!/bin/sh
# Records each run ("start ARGS" and "end ARGS"); sleeps when $VEQ_ROOT/sleep-<id> says so.
echo "start $*" >> "$VEQ_ROOT/runs.txt"
if [ -f "$VEQ_ROOT/sleep-$1" ]; then sleep "$(cat "$VEQ_ROOT/sleep-$1")"; fi
echo "end $*" >> "$VEQ_ROOT/runs.txt"
exit 0
"""


def enter_private_netns():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def require_script_tools():
    """Skips without libfaketime; fails when the ybot_tools fixtures were not built."""
    if not os.path.exists(FAKETIME_LIB):
        pytest.skip("libfaketime is not installed (scripts/install-deps.sh)")
    if not os.access(fixture_tool("ybotnotify"), os.X_OK):
        pytest.fail("the ybot_tools fixtures are not built")


@pytest.fixture(scope="module")
def faketime_network():
    """For a test module: skips without libfaketime, then enters a network namespace of its own."""
    require_script_tools()
    enter_private_netns()


@pytest.fixture
def env(tmp_path):
    """A ScriptEnv for one test."""
    with ScriptEnv(tmp_path) as e:
        yield e


def epoch(text):
    """Seconds since the epoch of a UTC time "YYYY-MM-DD HH:MM:SS"."""
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def build_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("VEQ_BUILD_DIR", os.path.join(here, "..", "..", "build"))


def fixture_tool(name):
    return os.path.join(build_dir(), "fixtures", "ybot_tools", name)


class ScriptEnv(LinkEnv):
    def __init__(self, tls_dir, start="2026-03-02 10:04:55", speed=SPEED, **kw):
        super().__init__(tls_dir, scheme="http", **kw)
        self.svc = ScriptService()
        self.app.script_service = self.svc
        self.start_time = start
        self.speed = speed
        self.cache = os.path.join(self.root.data_dir, "ybots_cache")
        self.runs_path = os.path.join(self.root.path, "runs.txt")
        self.state_path = os.path.join(self.root.data_dir, "YLocalExecutionState.dat")

    def __enter__(self):
        super().__enter__()
        self.install_runner(STAND_IN)
        return self

    def install_runner(self, text=None, path=None):
        target = os.path.join(self.root.bin_dir, "runybot")
        if os.path.lexists(target):
            os.unlink(target)
        if path:
            os.symlink(path, target)
            return
        with open(target, "w") as f:
            f.write(text)
        os.chmod(target, 0o755)

    def install_real_runner(self):
        runner = os.path.join(os.path.dirname(fixture_tool("x")), "..", "..", "bin", "runybot")
        self.install_runner(path=os.path.realpath(runner))

    def run_log(self, script_id, version):
        """The text of the real runner's only log of this script."""
        logs = os.path.join(self.root.user_dir, "ybotlogs")
        names = [n for n in os.listdir(logs) if n.startswith("%d-%s-" % (script_id, version))]
        assert len(names) == 1, names
        return open(os.path.join(logs, names[0])).read()

    def clock_env(self):
        asan = os.environ.get("ASAN_OPTIONS", "")
        return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": "@%s x%d" % (self.start_time, self.speed),
                "TZ": "UTC", "NO_FAKE_STAT": "1",
                "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}

    def start_agent(self, extra=(), vequrl=True, env=None):
        full = self.clock_env()
        full.update(env or {})
        web = ["-weburl", "http://127.0.0.1:%d" % self.app.web_port]
        return super().start_agent(web + list(extra), vequrl=vequrl, env=full)

    # -- what the agent left ------------------------------------------------------------

    def runs(self):
        """Recorded runner argument texts, from the "start" lines."""
        text = self.root.read(self.runs_path, "")
        return [line[6:] for line in text.splitlines() if line.startswith("start ")]

    def run_lines(self):
        return self.root.read(self.runs_path, "").splitlines()

    def wait_runs(self, predicate, timeout=40):
        deadline = time.monotonic() + timeout
        while not predicate(self.runs()):
            if time.monotonic() > deadline:
                raise TimeoutError("runs not as expected within %ss: %r\nlog:\n%s" % (
                    timeout, self.run_lines(), self.root.log_text()[-6000:]))
            time.sleep(0.05)
        return self.runs()

    def wait_file(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise TimeoutError("%s did not appear within %ss" % (path, timeout))
            time.sleep(0.05)

    def state(self):
        """{id: (version, reserved, next)} of the execution state file."""
        data = open(self.state_path, "rb").read() if os.path.exists(self.state_path) else b""
        out = {}
        for i in range(len(data) // 88):
            rid, version, _pad, reserved, nxt = struct.unpack_from("<i64siqq", data, i * 88)
            out[rid] = (version.split(b"\0", 1)[0].decode(), reserved, nxt)
        return out

    def doc(self, script_id, version):
        return os.path.join(self.cache, "%d-%s.xml" % (script_id, version))

    def notify(self, event_pipe, text, newline=False, timeout=15):
        """Writes an event with the C notifier; returns (exit status, status bytes as hex)."""
        data = self.root.data_dir + "/"
        args = [fixture_tool("ybotnotify"), data + event_pipe, data + event_pipe + "_status", text,
                "--timeout", str(timeout)]
        if newline:
            args.append("--newline")
        p = subprocess.run(args, capture_output=True, text=True, timeout=timeout + 30)
        return p.returncode, p.stdout.strip()
