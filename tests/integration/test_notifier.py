"""The boot and logon notifier (VEQNotify) against a stand-in pipe reader and against the agent.

The stand-in speaks the agent's side of the event pipes as an independent reader: it makes the
event pipe, reads what the notifier writes, makes the status pipe and answers "DONE" and a NUL
(or stays silent). Every open and read has a deadline, so a broken notifier fails the test in
seconds instead of hanging it.
"""

import errno
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from agent import Agent, build_dir

DEADLINE = 10


def notifier():
    return os.path.join(build_dir(), "bin", "VEQNotify")


def run_notifier(root, args, env=None):
    full = dict(os.environ, VEQ_ROOT=root.path)
    full.pop("PAM_TYPE", None)
    full.update(env or {})
    return subprocess.run([notifier()] + args, env=full, capture_output=True, text=True,
                          timeout=DEADLINE * 3)


def open_with_deadline(path, flags):
    """Opens a FIFO without blocking forever: retries a non-blocking open until the deadline."""
    end = time.monotonic() + DEADLINE
    while True:
        try:
            return os.open(path, flags | os.O_NONBLOCK)
        except OSError as e:
            if e.errno not in (errno.ENXIO, errno.ENOENT) or time.monotonic() > end:
                raise
            time.sleep(0.02)


class StandIn(threading.Thread):
    """The agent's end of the pipes for `events` events, in the agent's order: make the event
    pipe, read it once, answer on the status pipe (when `answer` is given) while the event pipe
    is still open, then close and delete the event pipe."""

    def __init__(self, root, pipe, answer=b"DONE\0", events=1):
        super().__init__(daemon=True)
        self.event_path = os.path.join(root.data_dir, pipe)
        self.status_path = self.event_path + "_status"
        self.answer = answer
        self.events = events
        self.received = []
        self.error = None
        self.answering = threading.Event()
        os.makedirs(root.data_dir, exist_ok=True)
        os.mkfifo(self.event_path)

    def release(self):
        """Lets a writer still waiting for a reader of the status pipe finish."""
        try:
            fd = os.open(self.status_path, os.O_RDONLY | os.O_NONBLOCK)
        except FileNotFoundError:
            return
        time.sleep(0.2)
        os.close(fd)

    def read_event(self, fd):
        data = b""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                return os.read(fd, 255)
        return data

    def run(self):
        try:
            for n in range(self.events):
                if n:
                    os.mkfifo(self.event_path)
                fd = os.open(self.event_path, os.O_RDONLY | os.O_NONBLOCK)
                self.received.append(self.read_event(fd))
                if self.answer is not None:
                    if not os.path.exists(self.status_path):
                        os.mkfifo(self.status_path)
                    # Blocks until a reader comes, as the agent does; release() ends the wait.
                    self.answering.set()
                    out = os.open(self.status_path, os.O_WRONLY)
                    self.answering.clear()
                    os.write(out, self.answer)
                    os.close(out)
                os.close(fd)
                os.unlink(self.event_path)
        except Exception as e:  # reported by the test
            self.error = e


@pytest.fixture
def stand_ins():
    """Stand-ins made by a test; any still waiting to answer are released at its end."""
    made = []

    def make(*args, **kw):
        made.append(StandIn(*args, **kw))
        return made[-1]

    yield make
    for stand_in in made:
        if stand_in.is_alive():
            stand_in.release()
            stand_in.join(DEADLINE)


@pytest.mark.parametrize("kind,pipe,word", [
    ("bootup", "_yagent_bootup_event", b"BOOTUP"),
    ("logon", "_yagent_logon_event", b"LOGON"),
])
def test_event_written_and_done_awaited(root, stand_ins, kind, pipe, word):
    stand_in = stand_ins(root, pipe)
    stand_in.start()
    result = run_notifier(root, [kind, "-t", "10"])
    stand_in.join(DEADLINE)
    assert stand_in.error is None
    assert stand_in.received == [word]
    assert result.returncode == 0, result.stderr
    assert "ran the %s scripts" % word.decode() in result.stdout


def test_no_agent_gives_up_after_time_out(root):
    result = run_notifier(root, ["bootup", "-t", "1"])
    assert result.returncode == 2
    assert "no agent is reading" in result.stderr
    assert "_yagent_bootup_event" in result.stderr
    # The notifier never creates the agent's pipes itself.
    assert not os.path.exists(os.path.join(root.data_dir, "_yagent_bootup_event"))


def test_agent_that_never_answers_is_given_up(root, stand_ins):
    stand_in = stand_ins(root, "_yagent_bootup_event", answer=None)
    stand_in.start()
    result = run_notifier(root, ["bootup", "-t", "2"])
    stand_in.join(DEADLINE)
    assert stand_in.received == [b"BOOTUP"]
    assert result.returncode == 2
    assert "did not answer DONE" in result.stderr


def test_notifiers_take_turns(root, stand_ins):
    """Two logons at once: each word reaches the agent as an event of its own."""
    stand_in = stand_ins(root, "_yagent_logon_event", events=2)
    stand_in.start()
    env = dict(os.environ, VEQ_ROOT=root.path)
    env.pop("PAM_TYPE", None)
    procs = [subprocess.Popen([notifier(), "logon", "-t", "10"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
    codes = [p.wait(timeout=DEADLINE * 3) for p in procs]
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    stand_in.join(DEADLINE)
    assert stand_in.error is None
    assert stand_in.received == [b"LOGON", b"LOGON"]
    assert codes == [0, 0]


def test_answer_to_an_abandoned_event_is_not_taken(root, stand_ins):
    """An earlier notifier gave up while the agent ran the scripts; the agent still waits to
    deliver that DONE. A new notifier must not take it for the answer to its own event."""
    stand_in = stand_ins(root, "_yagent_logon_event", events=2)
    stand_in.start()
    fd = open_with_deadline(stand_in.event_path, os.O_WRONLY)
    os.write(fd, b"LOGON")  # the abandoned event: nobody reads its answer
    os.close(fd)
    assert stand_in.answering.wait(DEADLINE)
    result = run_notifier(root, ["logon", "-t", "10"])
    stand_in.join(DEADLINE)
    assert stand_in.error is None
    assert stand_in.received == [b"LOGON", b"LOGON"]
    assert result.returncode == 0, result.stderr
    assert "discarded the answer to an earlier event" in result.stderr


def test_wrong_answer_is_an_error(root, stand_ins):
    stand_in = stand_ins(root, "_yagent_logon_event", answer=b"NOPE\0")
    stand_in.start()
    result = run_notifier(root, ["logon", "-t", "10"])
    stand_in.join(DEADLINE)
    assert result.returncode == 3
    assert "unexpected answer" in result.stderr


def test_link_in_place_of_the_pipe_is_refused(root):
    target = tempfile.mkdtemp(prefix="veqnotify-target.")
    try:
        os.mkfifo(os.path.join(target, "fifo"))
        os.symlink(os.path.join(target, "fifo"),
                   os.path.join(root.data_dir, "_yagent_bootup_event"))
        result = run_notifier(root, ["bootup", "-t", "1"])
        assert result.returncode == 3
        assert "cannot open" in result.stderr
    finally:
        shutil.rmtree(target)


def test_session_close_under_pam_does_nothing(root):
    result = run_notifier(root, ["logon", "-t", "1"], env={"PAM_TYPE": "close_session"})
    assert result.returncode == 0
    assert result.stderr == ""


@pytest.mark.parametrize("args", [[], ["reboot"], ["bootup", "-t"], ["bootup", "-t", "0"],
                                  ["bootup", "-t", "5x"], ["logon", "extra"]])
def test_usage(root, args):
    result = run_notifier(root, args)
    assert result.returncode == 1
    assert "Usage:" in result.stderr


BOOT_SCRIPT = """<?xml version="1.0"?>
<ybots><ybot><config version="1"><execute>
<schedule minutes="0" hours="0" daysOfMonth="1" months="1" daysOfWeek="*"/>
<event name="BOOTUP"/>
</execute></config></ybot></ybots>
"""

RUNNER = """#!/bin/sh
echo "$@" >> "{record}"
"""


def agent_serves_boot_pipe():
    try:
        with open(os.path.join(build_dir(), "bin", "VEQAgent"), "rb") as f:
            return b"_yagent_bootup_event" in f.read()
    except FileNotFoundError:
        return False


@pytest.mark.skipif(not agent_serves_boot_pipe(), reason="this build has no VEQAgent serving the boot pipe")
def test_boot_scripts_run_by_the_agent(root):
    cache = os.path.join(root.data_dir, "ybots_cache")
    root.write(os.path.join(cache, "ybots.xml"),
               '<?xml version="1.0" encoding="utf-8"?>\n<ArrayOfYBotDesc><YBotDesc><id>12</id>'
               '<version>1</version></YBotDesc></ArrayOfYBotDesc>\n')
    root.write(os.path.join(cache, "12-1.xml"), BOOT_SCRIPT)
    record = os.path.join(root.path, "runs.txt")
    runner = os.path.join(root.bin_dir, "runybot")
    root.write(runner, RUNNER.format(record=record))
    os.chmod(runner, 0o755)
    with Agent(root, ["-h", "127.0.0.1"], netns="new") as agent:
        agent.wait_for_log("Creating bootup event fifo")
        result = run_notifier(root, ["bootup", "-t", "20"])
        assert result.returncode == 0, result.stderr + root.log_text()
        runs = root.read(record, "")
        assert "12 1 -noLogUpload -event=BOOTUP" in runs, runs
        agent.stop()
    # With the agent gone nobody reads the pipe: the notifier gives up.
    result = run_notifier(root, ["bootup", "-t", "1"])
    assert result.returncode == 2
