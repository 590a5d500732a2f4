"""The boot and logon notifier (VEQNotify) against a stand-in pipe reader and against the agent.

The stand-in speaks the agent's side of the event pipes as an independent reader: it makes the
event pipe, reads what the notifier writes, makes the status pipe and answers "DONE" and a NUL
(or stays silent). Every open and read has a deadline, so a broken notifier fails the test in
seconds instead of hanging it.
"""

import errno
import fcntl
import os
import select
import shutil
import stat
import subprocess
import tempfile
import threading
import time

import pytest

from agent import Agent, build_dir, wait_until

DEADLINE = 10


def notifier():
    return os.path.join(build_dir(), "bin", "VEQNotify")


def notifier_env(root, env=None):
    full = dict(os.environ, VEQ_ROOT=root.path)
    full.pop("PAM_TYPE", None)
    full.update(env or {})
    return full


def run_notifier(root, args, env=None):
    return subprocess.run([notifier()] + args, env=notifier_env(root, env), capture_output=True,
                          text=True, timeout=DEADLINE * 3)


def start_notifier(root, args, **kw):
    """A notifier running in the background."""
    return subprocess.Popen([notifier()] + args, env=notifier_env(root), **kw)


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
        os.mkfifo(self.event_path, 0o600)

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
                    os.mkfifo(self.event_path, 0o600)
                fd = os.open(self.event_path, os.O_RDONLY | os.O_NONBLOCK)
                self.received.append(self.read_event(fd))
                if self.answer is not None:
                    if not os.path.exists(self.status_path):
                        os.mkfifo(self.status_path, 0o600)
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
    procs = [start_notifier(root, ["logon", "-t", "10"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE) for _ in range(2)]
    codes = [p.wait(timeout=DEADLINE * 3) for p in procs]
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    stand_in.join(DEADLINE)
    assert stand_in.error is None
    assert stand_in.received == [b"LOGON", b"LOGON"]
    assert codes == [0, 0]


def test_a_logon_does_not_wait_for_a_bootup(root, stand_ins):
    """A boot notifier still waiting for its answer holds no turn of the logon notifiers."""
    boot = stand_ins(root, "_yagent_bootup_event", answer=None)
    logon = stand_ins(root, "_yagent_logon_event")
    boot.start()
    logon.start()
    waiting = start_notifier(root, ["bootup", "-t", "4"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: boot.received, DEADLINE, "the boot event")
        result = run_notifier(root, ["logon", "-t", "2"])
        boot_still_waiting = waiting.poll() is None
    finally:
        boot_code = waiting.wait(DEADLINE)
    assert result.returncode == 0, result.stderr
    assert logon.received == [b"LOGON"]
    assert boot_still_waiting
    assert boot_code == 2


def test_a_held_data_directory_blocks_no_notifier(root, stand_ins):
    """Anyone can open the data directory and lock it: the notifier's lock is elsewhere, in a
    file that only its own user can open."""
    stand_in = stand_ins(root, "_yagent_logon_event")
    stand_in.start()
    held = os.open(root.data_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        result = run_notifier(root, ["logon", "-t", "3"])
    finally:
        os.close(held)
    assert result.returncode == 0, result.stderr
    st = os.lstat(os.path.join(root.data_dir, "_yagent_logon_event.lock"))
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    assert st.st_uid == os.geteuid()


def plant_link(path):
    os.symlink(os.path.join(os.path.dirname(path), "elsewhere"), path)


def plant_foreign_file(path):
    open(path, "w").close()
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o600)


def plant_shared_file(path):
    open(path, "w").close()
    os.chmod(path, 0o644)


@pytest.mark.parametrize("plant,message", [
    (plant_link, "cannot open lock file"),
    (plant_foreign_file, "not a private file of this user"),
    (plant_shared_file, "not a private file of this user"),
    (os.mkfifo, "not a private file of this user"),
])
def test_planted_lock_file_is_refused(root, plant, message):
    lock = os.path.join(root.data_dir, "_yagent_bootup_event.lock")
    plant(lock)
    result = run_notifier(root, ["bootup", "-t", "2"])
    assert result.returncode == 3, result.stderr
    assert message in result.stderr
    assert not os.path.exists(os.path.join(root.data_dir, "elsewhere"))


@pytest.mark.parametrize("mode,owner", [(0o644, 0), (0o600, 65534)])
def test_a_pipe_others_can_open_is_refused(root, mode, owner):
    """Its owner, or anyone who may open it, would learn of the logon or answer for the agent."""
    path = os.path.join(root.data_dir, "_yagent_logon_event")
    os.mkfifo(path, mode)
    os.chown(path, owner, owner)
    result = run_notifier(root, ["logon", "-t", "2"])
    assert result.returncode == 3, result.stderr
    assert "refusing %s: not the agent's own pipe" % path in result.stderr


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


def script_document(*events):
    lines = "".join('<event name="%s"/>\n' % e for e in events)
    return ('<?xml version="1.0"?>\n<ybots><ybot><config version="1"><execute>\n'
            '<schedule minutes="0" hours="0" daysOfMonth="1" months="1" daysOfWeek="*"/>\n'
            + lines + '</execute></config></ybot></ybots>\n')


# Records "start ARGS" and "end ARGS" of each run; a script with a file "hold-<id>" in the root
# runs until that file is gone (at most 60 s).
RUNNER = """#!/bin/sh
echo "start $*" >> "$VEQ_ROOT/runs.txt"
n=0
while [ -e "$VEQ_ROOT/hold-$1" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
echo "end $*" >> "$VEQ_ROOT/runs.txt"
"""


def install_scripts(root, scripts):
    """Puts {id: [events]} into the agent's script cache (version 1) and the recording runner in
    its program directory."""
    cache = os.path.join(root.data_dir, "ybots_cache")
    entries = "".join("<YBotDesc><id>%d</id><version>1</version></YBotDesc>" % i for i in scripts)
    root.write(os.path.join(cache, "ybots.xml"),
               '<?xml version="1.0" encoding="utf-8"?>\n<ArrayOfYBotDesc>%s</ArrayOfYBotDesc>\n'
               % entries)
    for script_id, events in scripts.items():
        root.write(os.path.join(cache, "%d-1.xml" % script_id), script_document(*events))
    runner = os.path.join(root.bin_dir, "runybot")
    root.write(runner, RUNNER)
    os.chmod(runner, 0o755)


def run_lines(root):
    return root.read(os.path.join(root.path, "runs.txt"), "").splitlines()


def agent_serves_boot_pipe():
    try:
        with open(os.path.join(build_dir(), "bin", "VEQAgent"), "rb") as f:
            return b"_yagent_bootup_event" in f.read()
    except FileNotFoundError:
        return False


needs_agent = pytest.mark.skipif(not agent_serves_boot_pipe(),
                                 reason="this build has no VEQAgent serving the boot pipe")


@needs_agent
def test_boot_scripts_run_by_the_agent(root):
    install_scripts(root, {12: ["BOOTUP"]})
    with Agent(root, ["-h", "127.0.0.1"], netns="new") as agent:
        agent.wait_for_log("Creating bootup event fifo")
        result = run_notifier(root, ["bootup", "-t", "20"])
        assert result.returncode == 0, result.stderr + root.log_text()
        assert "start 12 1 -noLogUpload -event=BOOTUP" in run_lines(root)
        agent.stop()
    # With the agent gone nobody reads the pipe: the notifier gives up.
    result = run_notifier(root, ["bootup", "-t", "1"])
    assert result.returncode == 2


@needs_agent
def test_a_logon_is_served_during_a_long_boot_pass(root):
    """A boot script that keeps running holds up neither the logon pass nor its notifier."""
    install_scripts(root, {12: ["BOOTUP"], 13: ["LOGON"]})
    hold = os.path.join(root.path, "hold-12")
    root.write(hold, "")
    with Agent(root, ["-h", "127.0.0.1"], netns="new") as agent:
        agent.wait_for_log("Creating bootup event fifo")
        agent.wait_for_log("Creating logon event fifo")
        boot = start_notifier(root, ["bootup", "-t", "60"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        try:
            wait_until(lambda: "start 12 1 -noLogUpload -event=BOOTUP" in run_lines(root),
                       DEADLINE, "the boot script's start")
            logon = run_notifier(root, ["logon", "-t", "10"])
            lines = run_lines(root)
            boot_still_waiting = boot.poll() is None
        finally:
            os.unlink(hold)
            _, boot_err = boot.communicate(timeout=DEADLINE * 3)
        assert logon.returncode == 0, logon.stderr + root.log_text()
        assert "end 13 1 -noLogUpload -event=LOGON" in lines
        assert "end 12 1 -noLogUpload -event=BOOTUP" not in lines
        assert boot_still_waiting
        assert boot.returncode == 0, boot_err + root.log_text()
        assert "end 12 1 -noLogUpload -event=BOOTUP" in run_lines(root)
        assert agent.stop() == 0
