"""A login through PAM reaches the agent as LOGON, and never waits long for a stopped agent."""

import time

from conftest import DATA, TEST_USER, agent_log, assign_scripts, install_agent, wait_connected
from script_service import ybot_document

LOGON_SCRIPT = ybot_document("1", events=["LOGON"],
                             steps=[("run", {"timeout": "30"}, "echo logon >> /root/logon-runs")])
LOGON_TIMEOUT = 30  # the PAM hook's `VEQNotify logon -t 30`


def login(m):
    """A login session through the whole PAM session stack; returns (output, seconds)."""
    started = time.monotonic()
    out = m.sh("su -l %s -c 'echo in as $(id -un)'" % TEST_USER, timeout=LOGON_TIMEOUT + 30)
    return out, time.monotonic() - started


def test_login_runs_the_logon_scripts(new_machine, appliance, debs):
    m = new_machine()
    install_agent(m)
    wait_connected(appliance)
    assign_scripts(m, appliance, {8: LOGON_SCRIPT})
    assert "pam_exec.so quiet /usr/libexec/veqagent/VEQNotify logon" in \
        m.sh("cat /etc/pam.d/common-session")

    out, _ = login(m)
    assert out == "in as %s\n" % TEST_USER
    # The session opens only after the agent answered: the script has run by then.
    assert m.sh("cat /root/logon-runs") == "logon\n"
    lock = "%s/_yagent_logon_event.lock" % DATA
    assert m.sh("stat -c '%%U %%a %%F' '%s'" % lock) == "root 600 regular empty file\n"
    log = agent_log(m)
    assert "LogonEventThread: Got Logon event." in log
    assert "-event=LOGON" in log

    m.sh("systemctl stop veqagent")
    out, took = login(m)
    assert out == "in as %s\n" % TEST_USER
    assert took < LOGON_TIMEOUT + 10, "the login took %.0fs with the agent stopped" % took
    assert m.sh("cat /root/logon-runs") == "logon\n"
