"""Links planted in the agent's folders and secrets in debug logs, through the running daemon.

Each test runs in a private network namespace (loopback only) that the test process joins for
its duration, so the fixed port 52230 and the test appliance's ports are its own.
"""

import contextlib
import ctypes
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent import Agent, UUID  # noqa: E402
from linkenv import LinkEnv  # noqa: E402
from scriptenv import FAKETIME_LIB, ScriptEnv, ybot_document  # noqa: E402

CLONE_NEWNET = 0x40000000
OUTSIDE = b"root:$6$planted$hash:19000:0:99999:7:::\n"


@contextlib.contextmanager
def private_network():
    """Moves the calling thread (and what it starts) into a new network namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if libc.unshare(CLONE_NEWNET) != 0:
            pytest.skip("no private network namespace: %s" % os.strerror(ctypes.get_errno()))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
        yield
    finally:
        libc.setns(home, CLONE_NEWNET)
        os.close(home)


def plant(root, name):
    """A link at `name` (relative to the data directory) to a file outside the agent's folders."""
    outside = os.path.join(root.path, "outside")
    with open(outside, "wb") as f:
        f.write(OUTSIDE)
    path = os.path.join(root.data_dir, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(outside, path)
    return outside, path


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# name of the link (below the data directory), the refusal the agent logs
LINK_CASES = [
    ("yuid.txt.tmp", r"yuid\.txt\.tmp is a link, refused and removed"),
    ("yuid.txt", r"yuid\.txt is a link, refused"),
    ("user/YAgent.log", r"The log file was a link: refused and removed"),
    ("veq.conf.tmp", r"veq\.conf\.tmp is a link, refused and removed"),
    ("veq_auto.conf.tmp", r"veq_auto\.conf\.tmp is a link, refused and removed"),
]


@pytest.mark.parametrize("name,refusal", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_links_in_the_agents_folders_are_refused(root, name, refusal):
    outside, link = plant(root, name)
    with private_network(), Agent(root, ["-h", "127.0.0.1"]) as agent:
        agent.wait_for_log(refusal)
        machine = agent.wait_for_log(r"\] Machine ID: ")
        assert agent.running()
        assert agent.stop() == 0
    assert read_bytes(outside) == OUTSIDE
    # The agent's own file now stands where the link was; the identity is a fresh one.
    assert not os.path.islink(link)
    yuid = root.read(root.yuid)
    assert UUID.match(yuid), yuid
    assert machine.endswith("Machine ID: " + yuid)
    assert "$6$planted" not in root.log_text()


# Each secret, and the tails that a mask stopping early would show.
def test_a_link_at_the_exit_code_list_is_refused(tmp_path):
    with private_network(), LinkEnv(tmp_path, "http") as env:
        outside, link = plant(env.root, "user/EXIT_CODE_LIST")
        agent = env.start_agent()
        client = env.app.wait_for_client()
        mid = client.send_payload(0, "status\n")
        client.wait_for("ack", lambda m: m.acked_id == mid, timeout=10)
        agent.wait_for_log(r"EXIT_CODE_LIST was a link, not the agent's own: removed")
        assert agent.running()
        assert not os.path.islink(link)
        assert read_bytes(outside) == OUTSIDE


def test_a_leftover_link_at_the_state_files_temporary_name_is_removed(tmp_path):
    if not os.path.exists(FAKETIME_LIB):
        pytest.skip("libfaketime is not installed (scripts/install-deps.sh)")
    with private_network(), ScriptEnv(tmp_path) as env:
        # A crashed run's temporary file, here a link, older than the agent's start.
        outside, link = plant(env.root, "YLocalExecutionState.dat.AbC123")
        os.utime(link, (1000, 1000), follow_symlinks=False)
        env.svc.set_script(5, "1", ybot_document("1", schedule={"minutes": "*/5"}))
        agent = env.start_agent()
        agent.wait_for_log(r"Removed .*YLocalExecutionState\.dat\.AbC123, left by an earlier run",
                           timeout=40)
        agent.wait_for_log(r"ybot\[5 : 1\] - Setting Next to", timeout=40)
        assert agent.running()
        assert not os.path.lexists(link)
        assert env.state()[5][0] == "1"
        assert read_bytes(outside) == OUTSIDE


SECRETS = ["p@ss:w,rd", "ss:w,rd", "Pass=Word", "=Word", "U2VjcmV0VmFsdWU", "VmFsdWU"]
PAYLOADS = [
    "DOWNLOAD\nsmb://CORP;admin:p@ss:w,rd@127.0.0.1/share/dir@x/setup.pkg",
    "DOWNLOAD\nsmb://admin:Pass=Word@127.0.0.1/share/f.pkg to /tmp/f.pkg",
    "DOWNLOAD\nsmb://admin:!ENC!U2VjcmV0VmFsdWU=@127.0.0.1/share/f.pkg",
    "RUNAS\nuser Password=Pass=Word key !ENC!U2VjcmV0VmFsdWU=",
]


def test_secrets_never_reach_the_debug_log(tmp_path):
    """Debug with every category, and the link traffic dumped in hex (HEX_DMP)."""
    with private_network(), LinkEnv(tmp_path, "http") as env:
        env.root.write(env.root.conf, "host=127.0.0.1\ndebug=all\n")
        env.start_agent(env={"HEX_DMP": "1"})
        client = env.app.wait_for_client()
        for text in PAYLOADS:
            mid = client.send_payload(0, text)
            client.wait_for("ack", lambda m, mid=mid: m.acked_id == mid, timeout=10)
        agent = env.agents[0]
        # With the payload category on, each payload is logged whole as it arrives.
        agent.wait_for_log(r"Payload: pluginId: .*payloadLen", count=len(PAYLOADS))
        log = env.root.log_text()
        assert "admin:xxxxxx@127.0.0.1/share/dir@x/setup.pkg" in log
        assert "Password=xxxxxx key !ENC!xxxxxx" in log
        assert "Smurf_read_" in log
        # The dumps' rows: no secret in the hex column nor in the character one, read across rows.
        rows = [line for line in log.splitlines() if line.startswith("[Smurf_")]
        hex_column = "".join(line[46:94] for line in rows)
        char_column = "".join(line[97:113] for line in rows)
        for secret in SECRETS:
            assert secret not in log and secret not in char_column, secret
            assert " ".join("%02x" % b for b in secret.encode()) not in hex_column, secret
        assert agent.running()
