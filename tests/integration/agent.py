"""Runs the built VEQAgent in a private VEQ_ROOT and watches what it writes.

    root = AgentRoot()                       # temp VEQ_ROOT; root.conf, root.log, root.yuid ...
    with Agent(root, ["-h", "127.0.0.1"]) as agent:
        agent.wait_for_log("Machine ID: ")
        status = agent.stop()                # SIGTERM, waits, returns the exit status
    result = run_agent(root, ["--help"])     # one-shot run: CompletedProcess

Console output goes to a file in the root (root.stdout_path), never to a pipe that nobody
drains. With netns="new" the agent gets a private network namespace with only loopback (the
fixed port 52230 is then its own); netns=<Agent> joins that agent's namespace.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

LOG_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d)\]\[(.{32})\] (.*)$")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def build_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("VEQ_BUILD_DIR", os.path.join(here, "..", "..", "build"))


def agent_binary():
    return os.path.join(build_dir(), "bin", "VEQAgent")


def wait_until(predicate, timeout=15, what="condition", interval=0.05):
    """Polls until predicate() gives a true value and returns it; TimeoutError after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(interval)


class AgentRoot:
    """A temporary VEQ_ROOT and the agent's paths below it."""

    def __init__(self, path=None):
        self.path = path or tempfile.mkdtemp(prefix="veqagent.")
        self.support = os.path.join(self.path, "Library/Application Support/Marn/YELK")
        self.bin_dir = os.path.join(self.support, "bin")
        self.data_dir = os.path.join(self.support, "data")
        self.user_dir = os.path.join(self.data_dir, "user")
        self.conf = os.path.join(self.data_dir, "veq.conf")
        self.auto_conf = os.path.join(self.data_dir, "veq_auto.conf")
        self.yuid = os.path.join(self.data_dir, "yuid.txt")
        self.log = os.path.join(self.user_dir, "YAgent.log")
        self.stdout_path = os.path.join(self.path, "stdout.txt")

    def make_dirs(self):
        os.makedirs(self.user_dir, exist_ok=True)
        os.makedirs(self.bin_dir, exist_ok=True)

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, path, default=None):
        try:
            with open(path, "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def log_text(self):
        return self.read(self.log, "")

    def log_lines(self):
        return self.log_text().splitlines()

    def log_messages(self):
        """The message part of every well-formed log line, in order."""
        out = []
        for line in self.log_lines():
            m = LOG_LINE.match(line)
            if m:
                out.append(m.group(3))
        return out

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def _command(args, netns):
    cmd = [agent_binary()] + list(args)
    if netns == "new":
        return ["unshare", "-n", "--", "/bin/sh", "-c",
                'ip link set lo up && exec "$0" "$@"'] + cmd
    if isinstance(netns, Agent):
        return ["nsenter", "-t", str(netns.pid), "-n", "--"] + cmd
    return cmd


def _environment(root, env):
    full = dict(os.environ)
    full["VEQ_ROOT"] = root.path
    full.update(env or {})
    return full


def run_agent(root, args, env=None, timeout=30, netns=None):
    """Runs the agent to its end; returns a CompletedProcess with text stdout and stderr."""
    return subprocess.run(_command(args, netns), env=_environment(root, env), cwd=root.path,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


class Agent:
    """One agent process, started at construction and killed at exit if still running."""

    def __init__(self, root, args=(), env=None, netns=None, sigint_ignored=False):
        self.root = root
        root.make_dirs()
        self._stdout = open(root.stdout_path, "ab")
        preexec = None
        if sigint_ignored:
            def preexec():
                signal.signal(signal.SIGINT, signal.SIG_IGN)
        self.proc = subprocess.Popen(_command(args, netns), env=_environment(root, env),
                                     cwd=root.path, stdin=subprocess.DEVNULL,
                                     stdout=self._stdout, stderr=subprocess.STDOUT,
                                     preexec_fn=preexec)
        # unshare and nsenter exec the agent in place: the pid is the agent's.
        self.pid = self.proc.pid

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False

    def running(self):
        return self.proc.poll() is None

    def wait_for_log(self, pattern, timeout=15, count=1):
        """Waits until `count` log lines match the regex `pattern`; returns the last match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.root.log_lines() if regex.search(line)]
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() > deadline:
                raise TimeoutError("no %d log line(s) matching %r within %ss; log:\n%s"
                                   % (count, pattern, timeout, self.root.log_text()))
            if not self.running() and not found:
                # One last look: the line may have been written just before the end.
                if not [l for l in self.root.log_lines() if regex.search(l)]:
                    raise RuntimeError("agent exited (%s) before logging %r; log:\n%s"
                                       % (self.proc.returncode, pattern, self.root.log_text()))
            time.sleep(0.05)

    def send_signal(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends `sig` and waits for the end; returns the exit status (negative: killed)."""
        self.send_signal(sig)
        return self.wait(timeout)

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stdout(self):
        self._stdout.flush()
        return self.root.read(self.root.stdout_path, "")

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait()
        self._stdout.close()
