"""Bounds a script or the script service cannot escape, in the running daemon: a step that closes
its output is still held to its limit, a runner that hangs is ended at the run's bound, a stop
of the agent is not held by a service that drips its answer nor by a script that runs on, and a
catalogue larger than the cap is refused while it arrives."""

import os
import socket
import threading
import time

import pytest

from agent import wait_until
from linkenv import LinkEnv
from scriptenv import env, faketime_network, ybot_document  # noqa: F401

pytestmark = pytest.mark.usefixtures("faketime_network")

NEVER_SOON = {"minutes": "0", "hours": "0", "daysOfMonth": "1", "months": "1"}
# The catalogue's cap: 200 000 entries of at most 512 bytes.
CAP = 200000 * 512


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def test_a_step_that_closes_its_output_is_held_to_its_limit(env):
    """Limit 20 s, sleeping 3000 s (the clock runs tenfold): the step ends at its limit with
    status 124, its child killed with it, and the next step never runs."""
    env.install_real_runner()
    pid_file = os.path.join(env.root.path, "sleeper.pid")
    steps = [("run", {"timeout": "20"},
              "echo started; exec >/dev/null 2>&1; sleep 3000 & echo $! > %s; wait" % pid_file),
             ("run", {}, "echo second step")]
    env.svc.set_script(41, "1", ybot_document("1", schedule=NEVER_SOON, events=["NOW"],
                                              steps=steps))
    started = time.monotonic()
    agent = env.start_agent()
    agent.wait_for_log(r"ybot\[41 : 1\] - Removed NOW event", timeout=40)
    # The first pass comes after 3 s; the step's limit is 2 s of real time, its sleep 300 s.
    assert time.monotonic() - started < 25
    text = env.run_log(41, "1")
    assert "started\n" in text
    assert "status 124 (time limit reached)" in text
    assert "second step" not in text and text.rstrip().endswith("status 1")
    assert not alive(int(open(pid_file).read()))
    assert agent.stop() == 0


def test_a_runner_that_hangs_is_ended_at_the_bound_of_its_run(env):
    """A document without steps may take the runner's 60 s of slack; a runner that sleeps for
    3000 s is killed then, and the scheduler goes on to its next pass."""
    open(os.path.join(env.root.path, "sleep-42"), "w").write("3000")
    env.svc.set_script(42, "1", ybot_document("1", schedule=NEVER_SOON, events=["NOW"]))
    env.svc.set_script(9, "1")  # no document: logged at every pass
    agent = env.start_agent()
    agent.wait_for_log(r"RunYbot : ybot \[42\] may run for 60 seconds", timeout=30)
    agent.wait_for_log(r"RunYbot : ybot \[42\] did not end within 60 seconds, killed", timeout=30)
    passes = sum("Failed to get ybot [9-1]" in m for m in env.messages())
    agent.wait_for_log(r"Failed to get ybot \[9-1\]", count=passes + 1, timeout=20)
    assert env.run_lines().count("start 42 1 -noLogUpload") == 1
    assert "end 42 1 -noLogUpload" not in env.run_lines()
    assert agent.stop() == 0


def test_a_stop_ends_a_running_script_after_its_grace(env):
    """A step that would run for hours does not hold a stop past the service's stop time-out:
    the stop waits its grace (20 s, tenfold clock: 2 s), then ends the runner."""
    env.install_real_runner()
    pid_file = os.path.join(env.root.path, "sleeper.pid")
    steps = [("run", {"timeout": "86400"}, "sleep 30000 & echo $! > %s; wait" % pid_file)]
    env.svc.set_script(43, "1", ybot_document("1", schedule=NEVER_SOON, events=["NOW"],
                                              steps=steps))
    agent = env.start_agent()
    agent.wait_for_log(r"Running : runybot 43", timeout=30)
    wait_until(lambda: os.path.exists(pid_file) and open(pid_file).read().strip(), 20,
               "the step's pid file")
    started = time.monotonic()
    try:
        assert agent.stop(timeout=60) == 0
        assert time.monotonic() - started < 30
        log = env.root.log_text()
        assert "The running script did not end within 20 seconds of the stop: ending it" in log
        assert "RunYbot : ybot [43] ended by the agent's stop" in log
    finally:
        # Under the service manager the rest of the step goes with the service's processes.
        os.kill(int(open(pid_file).read()), 9)


class SlowService:
    """Answers every request with `length` announced (None: no length) and then `body_bytes` of
    the body at `per_second` bytes a second (0: as fast as the peer reads). Counts what it got
    through and whether the peer hung up."""

    def __init__(self, length, body_bytes, per_second):
        self.length, self.body_bytes, self.per_second = length, body_bytes, per_second
        self.requests = 0
        self.sent = 0
        self.hung_up = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            conn.recv(65536)
            self.requests += 1
            head = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n"
            if self.length is not None:
                head += "Content-Length: %d\r\n" % self.length
            try:
                conn.sendall((head + "\r\n").encode())
                chunk = b"x" if self.per_second else b"<" * 65536
                while self.sent < self.body_bytes:
                    conn.sendall(chunk)
                    self.sent += len(chunk)
                    if self.per_second:
                        time.sleep(1.0 / self.per_second)
            except OSError:
                self.hung_up.set()

    def close(self):
        self.sock.close()


@pytest.fixture
def link(tmp_path):
    with LinkEnv(tmp_path) as e:
        yield e


@pytest.mark.plain_only
def test_a_stop_is_not_held_by_a_service_that_drips(link):
    """The catalogue drips a byte a second (never slow enough for the low-speed limit): the
    agent's stop cancels the fetch and the agent exits well within the unit's 60 s."""
    svc = SlowService(length=1000, body_bytes=1000, per_second=1)
    try:
        agent = link.start_agent(["-weburl", svc.url])
        deadline = time.monotonic() + 30
        while svc.sent < 3:
            assert time.monotonic() < deadline, link.root.log_text()[-3000:]
            time.sleep(0.1)
        started = time.monotonic()
        assert agent.stop(timeout=60) == 0
        assert time.monotonic() - started < 20
        assert "cancelled, url: %s" % svc.url in link.root.log_text()
    finally:
        svc.close()


@pytest.mark.parametrize("length", [CAP + 1, None], ids=["announced", "unannounced"])
def test_a_catalogue_larger_than_the_cap_is_refused_while_it_arrives(link, length):
    """Announced, it is refused before its body; without a length, as soon as the cap is passed:
    the service's 192 MiB never get through, and no list is written."""
    svc = SlowService(length=length, body_bytes=192 * 1024 * 1024, per_second=0)
    try:
        agent = link.start_agent(["-weburl", svc.url])
        agent.wait_for_log(r"refused: the answer is larger than %d bytes" % CAP, timeout=30)
        assert svc.hung_up.wait(10)
        assert svc.sent < CAP + 16 * 1024 * 1024
        assert not os.path.exists(os.path.join(link.root.data_dir, "ybots_cache", "ybots.xml"))
        assert agent.stop() == 0
    finally:
        svc.close()
