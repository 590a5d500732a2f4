"""The arm64 package on a booted arm64 Debian (systemd under user-mode emulation): installed from
the repository, the agent connects, answers a built-in command and the diagnostics plugin, and
runs a scheduled script.

Under emulation here systemd cannot start the agent's service (the unit fails with "Result:
resources" before the agent runs), so the test starts the installed agent itself, inside the
booted system, from its program directory as the unit would; a note in the report says which."""

from conftest import DATA, command, install_agent, wait_connected
from machine import wait_until
from script_service import ybot_document

BIN = "/Library/Application Support/Marn/YELK/bin"
DIAGNOSTICS = 20  # the diagnostics plugin's id
EVERY_MINUTE = ybot_document("1", schedule={"minutes": "*"},
                             steps=[("run", {"timeout": "60"}, "uname -m >> /root/scheduled-runs")])


def test_arm64_package_installs_connects_and_runs_a_scheduled_script(new_machine, appliance,
                                                                       debs):
    m = new_machine()
    assert m.sh("uname -m").strip() == "aarch64"
    # Assigned before the agent starts: its first catalogue fetch caches the script.
    appliance.script_service.set_script(9, "1", EVERY_MINUTE)
    output = install_agent(m, server=True)
    m.notes.append(output)
    assert "Setting up veqagent (%s)" % debs["current"] in output
    assert m.sh("dpkg --print-architecture").strip() == "arm64"
    state = wait_until(lambda: m.run("systemctl show -p ActiveState -p Result veqagent")
                       .stdout.split() if m.run("systemctl is-active veqagent").stdout.strip()
                       in ("active", "failed") else None, 300, "the agent's service to settle")
    m.notes.append("the service: %s" % " ".join(state))
    if "ActiveState=active" not in state:
        m.sh("systemctl stop veqagent veqagent-retry.timer; cd '%s' && "
             "setsid ./VEQAgent </dev/null >/dev/null 2>&1 &" % BIN)
        m.notes.append("the service did not start under emulation; the agent was started "
                       "from its program directory")

    client = wait_connected(appliance, timeout=180)
    m.notes.append("connect: machine %s, plugins %s, agent information %s" % (
        client.connect.machine_id, client.connect.plugin_ids, client.connect.agent_info))
    assert client.connect.agent_fields["arch"] == "arm64"
    assert client.connect.plugin_ids == "0,%d" % DIAGNOSTICS
    assert command(client, "STATUS\nr0\n", timeout=60) == 0

    mid = client.send_payload(DIAGNOSTICS, b"VERSION\n")
    done = client.wait_for("msgdone", lambda msg: msg.done_id == mid, timeout=60)
    answer = [msg.data for msg in client.of_type("payload")
              if msg.plugin_id == DIAGNOSTICS and msg.data.startswith(b"msgid=%d\n" % mid)]
    assert done.status == 0 and len(answer) == 1
    assert b"version=6.4.180\n" in answer[0]

    wait_until(lambda: m.run("test -s /root/scheduled-runs").returncode == 0, 240,
               "the scheduled script to run")
    assert m.sh("head -n 1 /root/scheduled-runs") == "aarch64\n"
    assert "ybots_cache" in m.sh("ls '%s'" % DATA)
