"""The daemon as a whole: command line, configuration files, log, signals, listener, --daemon.

Every agent that runs its event loop gets a private network namespace, so the fixed listener
port 52230 is its own whatever else runs on the machine.
"""

import ctypes
import os
import re
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent import LOG_LINE, UUID, Agent, AgentRoot, agent_binary, run_agent, wait_until  # noqa: E402

USAGE = ("Usage: %s -h <hostname> [-p <port>] [-d]\n\n"
         "    -h|-host   : hostname of server\n"
         "    -p|-port   : port of server\n\n"
         "    -d|-debug  : include debug output in logs\n"
         "    -w|-write  : write a default veq.conf file\n\n"
         "  Example:\n"
         "    %s -h yhub\n"
         "YELK Agent VEQ client version 6.4.180 \n\n")

# What ConfigSave leaves in veq_auto.conf for default settings, in byte order of the names.
DEFAULT_AUTO = ("crto=30\n"
                "cto=10\n"
                "maxDownloadSpeed=0\n"
                "rto=20\n"
                "servercompress=true\n"
                "veqport=52230\n"
                "webport=443\n"
                "wto=20\n")

BIND_IN_USE = ("Error binding to socket on port 52230 (VEQAgent may already be running): "
               "(98) ")


@pytest.fixture
def root():
    r = AgentRoot()
    yield r
    r.cleanup()


@pytest.fixture(autouse=True)
def built():
    if not os.access(agent_binary(), os.X_OK):
        pytest.fail("VEQAgent is not built: %s" % agent_binary())


def tagged(tag):
    return "][%s] " % ("VEQAgent:" + tag).ljust(32)[:32]


def port_bound(agent, port=52230):
    out = subprocess.run(["nsenter", "-t", str(agent.pid), "-n", "--", "ss", "-Hltn",
                          "sport = :%d" % port], capture_output=True, text=True).stdout
    return ":%d" % port in out


def connect_in_netns(agent, port=52230):
    """Connects to the agent's port from inside its namespace; True when accepted."""
    code = ("import socket,sys\n"
            "s=socket.socket()\n"
            "s.settimeout(5)\n"
            "sys.exit(0 if s.connect_ex(('127.0.0.1',%d))==0 else 1)\n" % port)
    return subprocess.run(["nsenter", "-t", str(agent.pid), "-n", "--", "/usr/bin/python3",
                           "-c", code]).returncode == 0


def timed_stop(agent, sig=signal.SIGTERM):
    start = time.monotonic()
    status = agent.stop(sig, timeout=30)
    return status, time.monotonic() - start


# ---------------------------------------------------------------------------- command line


@pytest.mark.parametrize("args", [
    ["--help"],
    ["-h"],               # a name without its value
    ["-help"],
    ["-?"],
    ["-h", "myhub", "-p"],
    ["-d", "--helpme"],   # only the first characters count
])
def test_usage_text_and_status(root, args):
    result = run_agent(root, args)
    assert result.returncode == 0, result.stderr
    binary = agent_binary()
    usage = USAGE % (binary, binary)
    assert result.stdout.endswith(usage) or result.stdout.endswith(usage + "\n"), result.stdout
    assert result.stdout.count("Usage: ") == 1
    # The agent did not start.
    assert not os.path.exists(root.yuid)
    assert "Machine ID" not in root.log_text()


def test_write_on_empty_root(root):
    # "-w" is no spelling of "-write": it is an unknown option that swallows the next argument.
    result = run_agent(root, ["-w", "-write", "-h", "myhub", "-write"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Usage:" not in result.stdout
    assert root.read(root.conf) == "host=myhub\n"
    assert root.read(root.auto_conf) == DEFAULT_AUTO
    assert any(re.search(r"Wrote file .*veq\.conf$", m) for m in root.log_messages()), \
        root.log_text()
    # Written without starting the agent.
    assert not os.path.exists(root.yuid)
    assert "Machine ID" not in root.log_text()


def test_write_trims_legacy_conf(root):
    root.write(root.conf, "# installed by hand\n"
                          "host=legacyhub\n"
                          "rto=45\n"
                          "lasthost=oldhub\n"
                          "noreboot=true\n"
                          "nodeploy=false\n"
                          "verifyssl=no\n")
    result = run_agent(root, ["-write"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert root.read(root.conf) == "host=legacyhub\nverifyssl=no\n"
    auto = root.read(root.auto_conf)
    expected = dict(line.split("=", 1) for line in DEFAULT_AUTO.splitlines())
    expected.update({"rto": "45", "lasthost": "oldhub", "noreboot": "true"})
    assert auto == "".join("%s=%s\n" % (k, expected[k]) for k in sorted(expected))


# --------------------------------------------------------------------------- running agent


def test_start_log_and_stop_on_sigterm(root):
    args = ["-d", "-rto", "33", "-cto", "5"]
    with Agent(root, args, netns="new") as agent:
        line = agent.wait_for_log(r"\] Machine ID: ")
        yuid = root.read(root.yuid).strip()
        assert UUID.match(yuid), yuid
        assert line.endswith("Machine ID: " + yuid)
        assert tagged("TalvorAgentProcess") in line
        agent.wait_for_log(r"\] Creating connection\.\.\.$")
        status, elapsed = timed_stop(agent)

    assert status == 0
    # The stop runs a 3-second timer and then lets the loop run one more second.
    assert 3.0 <= elapsed <= 12.0, elapsed

    lines = root.log_lines()
    bad = [l for l in lines if l and not LOG_LINE.match(l)]
    assert not bad, bad
    messages = root.log_messages()
    order = ["starting agent processing",
             "Unable to find Machine ID: creating one",
             "YELK Agent version 6.4.180 Jun 17 2015",
             "Machine ID: " + yuid,
             "Creating Agent Listener...",
             "Creating scheduler...",
             "Creating connection...",
             "Recieved SIGNAL: 15 - shutting down",
             "Shutting down agent daemon",
             "Shutting down agent callback fired",
             "Event dispatch returned"]
    positions = [messages.index(m) for m in order]
    assert positions == sorted(positions), positions
    assert "Config: rto:            33" in messages
    # Only "-c" and "-config" name the configuration file: "-cto" is an option of its own.
    assert "Config: cto:            5" in messages
    assert any(l.endswith("Config: host:           yhub") for l in lines)

    # A second start keeps the identifier.
    with Agent(root, [], netns="new") as again:
        again.wait_for_log(r"\] Machine ID: ", count=2)
        assert again.stop(timeout=30) == 0
    assert root.read(root.yuid).strip() == yuid
    assert root.log_messages().count("Unable to find Machine ID: creating one") == 1


def test_sigusr2_toggles_debug(root):
    with Agent(root, [], netns="new") as agent:
        agent.wait_for_log(r"\] Creating connection\.\.\.$")
        # Debug is off: no debug line so far.
        assert "starting agent processing" not in root.log_messages()

        agent.send_signal(signal.SIGUSR2)
        line = agent.wait_for_log(r"\] Turning Debug On$")
        assert tagged("DebugSignalHandler") in line
        agent.send_signal(signal.SIGUSR2)
        agent.wait_for_log(r"\] Turning Debug Off$")
        status, _ = timed_stop(agent)
    assert status == 0

    messages = root.log_messages()
    after = messages[messages.index("Turning Debug Off"):]
    assert "Shutting down agent daemon" in after
    # Debug lines of the stop are no longer written.
    assert "Shutting down agent callback fired" not in after
    assert "Event dispatch returned" not in after


def test_sigusr2_on_writes_debug_lines_of_the_stop(root):
    with Agent(root, [], netns="new") as agent:
        agent.wait_for_log(r"\] Creating connection\.\.\.$")
        agent.send_signal(signal.SIGUSR2)
        agent.wait_for_log(r"\] Turning Debug On$")
        assert agent.stop(timeout=30) == 0
    messages = root.log_messages()
    assert "Shutting down agent callback fired" in messages
    assert "Event dispatch returned" in messages


def test_sigint_stops_unless_started_ignored(root):
    with Agent(root, [], netns="new") as agent:
        agent.wait_for_log(r"\] Creating connection\.\.\.$")
        status, elapsed = timed_stop(agent, signal.SIGINT)
    assert status == 0
    assert 3.0 <= elapsed <= 12.0, elapsed

    # Started with SIGINT ignored (as from the background of a shell): it stays ignored.
    with Agent(root, [], netns="new", sigint_ignored=True) as agent:
        agent.wait_for_log(r"\] Creating connection\.\.\.$", count=2)
        agent.send_signal(signal.SIGINT)
        time.sleep(1.5)
        assert agent.running()
        assert agent.stop(timeout=30) == 0
    assert root.log_messages().count("Shutting down agent daemon") == 2


def test_second_instance_and_listener(root):
    other = AgentRoot()
    try:
        with Agent(root, [], netns="new") as first:
            first.wait_for_log(r"\] Creating connection\.\.\.$")
            wait_until(lambda: port_bound(first), what="listener bound")

            with Agent(other, [], netns=first) as second:
                line = second.wait_for_log(re.escape(BIND_IN_USE))
                assert tagged("NetListener") in line
                second.wait_for_log(r"\] Creating connection\.\.\.$")
                time.sleep(0.5)
                assert second.running()
                assert second.stop(timeout=30) == 0
            assert BIND_IN_USE not in root.log_text()

            # One connection is accepted and closed; then the port is free.
            assert connect_in_netns(first)
            first.wait_for_log(r"\] Received connection from server\.\.\.$")
            first.wait_for_log(r"\] Closing Net Listener \.\.\.$")
            wait_until(lambda: not port_bound(first), what="listener closed")
            assert first.running()
            assert first.stop(timeout=30) == 0
    finally:
        other.cleanup()


def test_yrash_ends_parsing(root):
    with Agent(root, ["-yrash", "-d", "-h", "ignored"], netns="new") as agent:
        agent.wait_for_log(r"\] Yrashing ourselves now!$")
        agent.wait_for_log(r"\] Creating connection\.\.\.$")
        assert "K = 0" in agent.stdout()
        assert agent.stop(timeout=30) == 0
    messages = root.log_messages()
    assert "Config: yrash:          true" in messages
    assert "Config: host:           yhub" in messages
    assert "starting agent processing" not in messages


PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture
def subreaper():
    """Makes this process the parent of orphaned descendants, so the detached agent can be
    waited for and its exit status read."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        pytest.skip("cannot become a child subreaper")
    yield
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def test_daemon_detaches(root, subreaper):
    root.make_dirs()
    result = run_agent(root, ["--daemon", "-d"], netns="new")
    assert result.returncode == 0, result.stdout + result.stderr

    deadline = time.monotonic() + 15
    pid = None
    while pid is None and time.monotonic() < deadline:
        m = re.search(r"Daemonized, pid: (\d+)", root.log_text())
        if m:
            pid = int(m.group(1))
        time.sleep(0.05)
    assert pid, root.log_text()
    try:
        wait_until(lambda: "Creating connection..." in root.log_text(), what="agent started")
        # Its own session, standard output gone to /dev/null.
        assert os.getsid(pid) == pid
        assert os.readlink("/proc/%d/fd/1" % pid) == "/dev/null"
        assert "Machine ID" not in result.stdout
        # "-d" after "--daemon" is not parsed.
        assert "starting agent processing" not in root.log_messages()

        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        pid = None
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    finally:
        if pid:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    assert "Shutting down agent daemon" in root.log_messages()
