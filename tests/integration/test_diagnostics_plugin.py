"""The diagnostics plugin shipped with the agent, in the running daemon against the test appliance.

Installed in the program directory, it makes the default plugin list (every "plugin*.so" there)
load, so plugin zero's commands are answered instead of 668. Each diagnostics request (plugin id
20) gets an answer payload of key=value lines and then its message-done; an unknown request gets
status 1 and no answer. The scheduler and cache answers come from files placed in the data
directory; the agent runs without a web endpoint, so its script updater leaves them alone.
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("VEQ_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "appliance"))
from agent import AgentRoot, agent_binary, build_dir  # noqa: E402
from appliance import Appliance  # noqa: E402

PLUGIN = "plugindiagnostics"
PLUGIN_ID = 20
QUICK = {"VEQ_TEST_STOP_MS": "400", "VEQ_TEST_FIRST_RETRY_SECONDS": "1"}


class Run:
    """An agent started in its program directory, as the service starts it, and its appliance."""

    def __init__(self, root, binary):
        self.root = root
        self.app = Appliance(link_mode="plain", web_mode="plain").start()
        # No -pl: the plugin list is the scan of the program directory.
        cmd = [binary, "-h", "127.0.0.1", "-p", str(self.app.link_port),
               "-vequrl", self.app.link_url("http"), "-rto", "1", "-d"]
        self.out = open(root.stdout_path, "ab")
        self.proc = subprocess.Popen(cmd, cwd=root.bin_dir,
                                     env=dict(os.environ, VEQ_ROOT=root.path, **QUICK),
                                     stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.app.stop()


@pytest.fixture
def run():
    """Starts the built agent with the built plugin copied into its program directory."""
    plugin = os.path.join(build_dir(), "bin", PLUGIN + ".so")
    if not os.path.exists(plugin):
        pytest.fail("the diagnostics plugin is not built: %s" % plugin)
    root = AgentRoot()
    root.make_dirs()
    shutil.copy(plugin, root.bin_dir)
    started = []

    def start(binary=None):
        started.append(Run(root, binary or agent_binary()))
        return started[-1]

    yield root, start
    for r in started:
        r.close()
    root.cleanup()


def ask(c, request):
    """Sends a request; returns (message-done status, answer as a dict or None)."""
    mid = c.send_payload(PLUGIN_ID, request)
    done = c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=20)
    prefix = b"msgid=%d\n" % mid
    answers = [m for m in c.of_type("payload")
               if m.plugin_id == PLUGIN_ID and m.data.startswith(prefix)]
    if not answers:
        return done.status, None
    assert len(answers) == 1
    # The answer is packed before its message-done.
    assert answers[0].offset < done.offset
    lines = answers[0].data.decode().splitlines()
    return done.status, dict(line.split("=", 1) for line in lines)


def test_installed_agent_serves_plugin_zero_and_diagnostics(run):
    root, start = run
    # The installation itself, into the agent's root, as the package installs it below "/".
    result = subprocess.run(["cmake", "--install", build_dir(), "--prefix", "/"],
                            env=dict(os.environ, DESTDIR=root.path), capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert os.path.isfile(os.path.join(root.bin_dir, PLUGIN + ".so"))

    agent = start(os.path.join(root.bin_dir, "VEQAgent"))
    c = agent.app.wait_for_client(timeout=60)
    assert c.connect.plugin_ids == "0,%d" % PLUGIN_ID
    assert "Plugin loaded: %s with id: %d" % (PLUGIN, PLUGIN_ID) in root.log_text()

    # Plugin zero's own commands: no ybots.xml yet, the installed runner is there.
    for command, status in ((b"STATUS\nr1\n", 0), (b"CACHESTATUS\n\n", 1)):
        mid = c.send_payload(0, command)
        assert c.wait_for("msgdone", lambda m, mid=mid: m.done_id == mid).status == status

    status, answer = ask(c, b"VERSION\n")
    assert status == 0
    assert answer == {"msgid": answer["msgid"], "request": "VERSION", "version": "6.4.180",
                      "machine_id": c.connect.machine_id, "protocol": "1"}
    assert ask(c, b"CACHE")[1]["cache_runner"] == "found"
    assert agent.stop() == 0


def state_record(script_id, next_run, version="1"):
    """One 88-byte record of YLocalExecutionState.dat."""
    return struct.pack("<i64s4xqq", script_id, version.encode(), 0, next_run)


LIST = ('<?xml version="1.0" encoding="utf-8"?><ArrayOfYBotDesc>'
        '<YBotDesc><id>2</id><version>1</version></YBotDesc>'
        '<YBotDesc><id>3</id><version>5</version></YBotDesc>'
        '<YBotDesc><id>4</id><version>../x</version></YBotDesc>'
        '</ArrayOfYBotDesc>')


def test_requests_and_their_answers(run):
    root, start = run
    before = int(time.time())
    agent = start()
    c = agent.app.wait_for_client(timeout=60)
    assert c.connect.plugin_ids == "0,%d" % PLUGIN_ID
    connected = int(time.time())

    status, answer = ask(c, b"UPTIME\n")
    assert status == 0 and answer["request"] == "UPTIME"
    uptime = int(answer["agent_uptime"])
    assert 0 <= uptime <= int(time.time()) - before + 2
    assert abs(int(answer["agent_started"]) + uptime - int(time.time())) <= 2
    assert int(answer["system_uptime"]) >= uptime

    status, answer = ask(c, b"link\r\n")
    assert status == 0 and answer["request"] == "LINK"
    assert answer["link"] == "connected"
    assert before - 1 <= int(answer["link_since"]) <= connected + 1
    assert (answer["link_connects"], answer["link_redirects"]) == ("1", "0")

    # ALL is every section in one answer; the first line of the payload is the request.
    status, answer = ask(c, b"  all \nextra line ignored\n")
    assert status == 0
    for key in ("version", "agent_uptime", "link", "scheduler_state", "cache_list"):
        assert key in answer, key

    # Unknown or empty requests: status 1, no answer payload.
    for request in (b"BOGUS\n", b"", b"\n", b"VERSIONS", b"VER\x00SION"):
        assert ask(c, request) == (1, None), request
    assert "diagnostics: unknown request 'BOGUS'" in root.log_text()
    assert agent.stop() == 0


def test_scheduler_and_cache_from_the_data_files(run):
    root, start = run
    agent = start()
    c = agent.app.wait_for_client(timeout=60)
    cache = os.path.join(root.data_dir, "ybots_cache")
    os.makedirs(cache, exist_ok=True)
    state = os.path.join(root.data_dir, "YLocalExecutionState.dat")
    listing = os.path.join(cache, "ybots.xml")

    def put(path, content):
        if os.path.lexists(path):
            os.remove(path)
        if isinstance(content, str):
            content = content.encode()
        if content is not None:
            with open(path, "wb") as f:
                f.write(content)

    now = int(time.time())
    # Three records and 12 stray bytes; script 8 missed its run an hour ago, script 9 has none.
    put(state, state_record(7, now + 600) + state_record(8, now - 3600) + state_record(9, 0)
        + b"\x01" * 12)
    # Script 2's document is cached, script 3's is not, script 4's version names no file.
    put(listing, LIST)
    put(os.path.join(cache, "2-1.xml"), "<ybots/>")
    status, answer = ask(c, b"SCHEDULER")
    assert status == 0
    assert {k: v for k, v in answer.items() if k.startswith("scheduler_")} == {
        "scheduler_state": "ok", "scheduler_records": "3",
        "scheduler_next_run": str(now - 3600), "scheduler_next_script": "8",
        "scheduler_overdue": "1"}
    status, answer = ask(c, b"CACHE")
    assert status == 0
    assert {k: v for k, v in answer.items() if k.startswith("cache_")} == {
        "cache_list": "ok", "cache_scripts": "3", "cache_documents_missing": "2",
        "cache_runner": "missing"}

    # The files in the states the agent itself cannot use.
    fifo = b"fifo"
    cases = [
        # (state content, list content, state answer, list answer)
        (b"x" * 50, "not xml <", "empty", "invalid"),
        (b"", "<Other><YBotDesc><id>1</id></YBotDesc></Other>", "empty", "invalid"),
        (None, None, "missing", "missing"),
        (fifo, b" " * (4 * 1024 * 1024 + 1), "unreadable", "too_large"),
    ]
    for state_content, list_content, state_answer, list_answer in cases:
        if state_content is fifo:
            # A FIFO nobody writes to must not hold the worker up.
            put(state, None)
            os.mkfifo(state)
        else:
            put(state, state_content)
        put(listing, list_content)
        status, answer = ask(c, b"ALL")
        assert status == 0
        assert (answer["scheduler_state"], answer["cache_list"]) == (state_answer, list_answer)
        assert (answer["scheduler_records"], answer["scheduler_next_run"]) == ("0", "none")
        assert (answer["cache_scripts"], answer["cache_documents_missing"]) == ("0", "0")

    # A link planted at the list is not followed.
    put(listing, None)
    target = os.path.join(root.path, "elsewhere.xml")
    put(target, LIST)
    os.symlink(target, listing)
    assert ask(c, b"CACHE")[1]["cache_list"] == "unreadable"
    assert agent.stop() == 0


def test_link_counts_follow_reconnects_and_redirects(run):
    root, start = run
    agent = start()
    app = agent.app
    c = app.wait_for_client(timeout=60)
    c.send_disconnect(1)
    c = app.wait_for_client(timeout=30)
    c.send_redirect("127.0.0.1", 0)
    c = app.wait_for_client(timeout=30)
    reconnected = c.connect.time
    status, answer = ask(c, b"LINK")
    assert status == 0
    assert (answer["link"], answer["link_connects"], answer["link_redirects"]) == (
        "connected", "3", "1")
    assert int(answer["link_for"]) <= time.monotonic() - reconnected + 1
    assert agent.stop() == 0
