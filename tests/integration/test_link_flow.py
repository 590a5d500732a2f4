"""The link's flow: message-dones leave within moments of their payload's acknowledgement, messages
only the agent sends are read past when the appliance sends them, a stop under load answers or
names every acknowledged payload, and an appliance that drops packets never holds signals for
longer than one connect time-out."""

import os
import re
import signal
import subprocess
import time

import pytest

from agent import AgentRoot, agent_binary
from linkenv import LinkEnv, Y

DROPPED = re.compile(r"Message-done (\d+) \(status \d+\) dropped")


def test_agent_only_messages_are_read_past(tmp_path):
    """An acknowledgement, a connect and a message-done from the appliance, each with its body,
    then a payload: the payload is acknowledged and answered, and the link stays up."""
    with LinkEnv(tmp_path, "http") as e:
        agent = e.start_agent(["-rto", "30"])
        c = e.app.wait_for_client(timeout=30)
        c.send_raw(Y.pack_ack(77, msg_id=3) + Y.pack_connect("x" * 36, "0,5", "ver=1", msg_id=4) +
                   Y.pack_msgdone(78, 5, msg_id=5) + Y.pack_payload(6, 0, b"status\n"))
        assert c.wait_for("ack", lambda m: m.acked_id == 6, timeout=10)
        done = c.wait_for("msgdone", lambda m: m.done_id == 6, timeout=10)
        assert done.status == 668
        mid = c.send_payload(0, "again\n", msg_id=7)
        assert c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=10)
        assert not c.closed and c.parse_error is None
        assert sum("Unhandled message: " in m for m in e.messages()) == 3
        assert agent.stop() == 0


@pytest.mark.plain_only  # a latency bound: the sanitizers' slowness says nothing about it
def test_message_dones_follow_their_acknowledgements(tmp_path):
    """200 payloads in one burst: every message-done arrives within 2 s of its acknowledgement
    (it used to wait for the next re-arm of the link, up to the read time-out), and each payload
    is acknowledged exactly once, in order, ahead of its message-done."""
    with LinkEnv(tmp_path, "http") as e:
        agent = e.start_agent(["-rto", "30"])
        c = e.app.wait_for_client(timeout=30)
        ids = list(range(1000, 1200))
        c.send_raw(b"".join(Y.pack_payload(i, 0, b"status\n") for i in ids))
        acks = {m.acked_id: m.time for m in
                (c.wait_for("ack", lambda m, i=i: m.acked_id == i, timeout=20) for i in ids)}
        dones = {m.done_id: m.time for m in
                 (c.wait_for("msgdone", lambda m, i=i: m.done_id == i, timeout=20) for i in ids)}
        late = {i: dones[i] - acks[i] for i in ids if dones[i] - acks[i] > 2.0}
        assert not late, late
        # One acknowledgement each, in the payloads' order, each ahead of its message-done.
        stream = [m for m in list(c.messages) if m.type_name in ("ack", "msgdone")]
        acked = [m.acked_id for m in stream if m.type_name == "ack"]
        assert acked == ids
        ack_at = {m.acked_id: m.offset for m in stream if m.type_name == "ack"}
        done_at = {}
        for m in stream:
            if m.type_name == "msgdone":
                done_at.setdefault(m.done_id, m.offset)
        assert all(ack_at[i] < done_at[i] for i in ids)
        assert agent.stop() == 0


def test_a_stop_under_load_answers_or_names_every_acknowledged_payload(tmp_path):
    """100 payloads, then SIGTERM as soon as the first is acknowledged: each acknowledged payload's
    message-done reaches the appliance or its id is logged as dropped; nothing leaks (the check
    bites under the ASan build)."""
    with LinkEnv(tmp_path, "http") as e:
        agent = e.start_agent(["-rto", "30"], env={"VEQ_TEST_STOP_MS": "1000"})
        c = e.app.wait_for_client(timeout=30)
        ids = list(range(2000, 2100))
        c.send_raw(b"".join(Y.pack_payload(i, 0, b"status\n") for i in ids))
        c.wait_for("ack", timeout=10)
        assert agent.stop(timeout=20) == 0
        c.wait_closed(timeout=10)
        acked = {m.acked_id for m in c.of_type("ack")}
        done = {m.done_id for m in c.of_type("msgdone")}
        dropped = {int(m.group(1)) for m in map(DROPPED.search, e.messages()) if m}
        assert acked, "no payload was acknowledged"
        assert not acked - done - dropped, sorted(acked - done - dropped)
        assert "LeakSanitizer" not in agent.stdout()


STALLED_APPLIANCE = r"""
import socket, sys, time
# Nothing here ever accepts: once the one-place accept queue is full, the kernel drops every
# further SYN, as a firewall that drops packets would.
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 52230))
listener.listen(0)
filler = socket.create_connection(("127.0.0.1", 52230))
open(sys.argv[1], "w").close()
time.sleep(120)
"""


@pytest.mark.plain_only
def test_signals_are_handled_while_the_appliance_drops_packets(tmp_path):
    """In a private network namespace whose appliance address drops every SYN: SIGUSR2 is
    logged within cto + 2 s, and SIGTERM ends the agent within 15 s."""
    root = AgentRoot()
    root.make_dirs()
    ready = str(tmp_path / "listening")
    script = str(tmp_path / "stalled.py")
    with open(script, "w") as f:
        f.write(STALLED_APPLIANCE)
    cto = 2
    root.write(root.auto_conf, "vequrl=http://127.0.0.1:52230\n")
    shell = ('ip link set lo up && /usr/bin/python3 "$0" "$1" & '
             'for i in $(seq 100); do [ -e "$1" ] && break; sleep 0.05; done; '
             'shift; exec "$@"')
    cmd = ["unshare", "-n", "--", "/bin/sh", "-c", shell, script, ready, agent_binary(),
           "-h", "127.0.0.1", "-cto", str(cto)]
    env = dict(os.environ, VEQ_ROOT=root.path)
    with open(root.stdout_path, "ab") as out:
        proc = subprocess.Popen(cmd, env=env, cwd=root.path, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for_message(root, proc, "Creating connection...", 15)
        time.sleep(0.5)  # inside a connect that can only time out
        os.kill(proc.pid, signal.SIGUSR2)
        wait_for_message(root, proc, "Turning Debug On", cto + 2)
        os.kill(proc.pid, signal.SIGTERM)
        assert proc.wait(timeout=15) == 0
        assert "Recieved SIGNAL: 15 - shutting down" in root.log_messages()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        root.cleanup()


def wait_for_message(root, proc, text, timeout):
    deadline = time.monotonic() + timeout
    while not any(text in m for m in root.log_messages()):
        assert proc.poll() is None, "agent ended early; log:\n" + root.log_text()
        assert time.monotonic() < deadline, "no %r within %ss; log:\n%s" % (
            text, timeout, root.log_text())
        time.sleep(0.05)
