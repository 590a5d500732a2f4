"""The package on a booted system: install, the service's life under systemd, upgrade and purge."""

import time

from conftest import APPLIANCE_HOST, command, install_agent, wait_connected
from appliance import Appliance
from machine import wait_until
from script_service import ybot_document

BIN = "/Library/Application Support/Marn/YELK/bin"
DATA = "/Library/Application Support/Marn/YELK/data"
USER_DIR = DATA + "/user"

# (path, type, owner, group, mode) as docs/files.md gives them.
INSTALLED = [
    (BIN, "d", "root", "root", 0o755),
    (BIN + "/VEQAgent", "f", "root", "root", 0o755),
    (BIN + "/VEQTools", "f", "root", "root", 0o755),
    (BIN + "/runybot", "f", "root", "root", 0o755),
    (BIN + "/YUserAlert.app/Contents/MacOS/YUserAlert", "f", "root", "root", 0o755),
    (BIN + "/plugindiagnostics.so", "f", "root", "root", 0o644),
    ("/usr/libexec/veqagent/VEQNotify", "f", "root", "root", 0o755),
    ("/lib/systemd/system/veqagent.service", "f", "root", "root", 0o644),
    ("/lib/systemd/system/veqagent-boot.service", "f", "root", "root", 0o644),
    ("/usr/share/pam-configs/veqagent", "f", "root", "root", 0o644),
    (DATA, "d", "root", "root", 0o755),
    (DATA + "/veq.conf", "f", "root", "root", 0o600),
    (DATA + "/yuid.txt", "f", "root", "root", 0o600),
    (USER_DIR, "d", "root", "root", 0o755),
    (USER_DIR + "/YAgent.log", "f", "root", "root", 0o644),
]
NEW_HOST = "127.0.0.3"
KEPT_ON_UPGRADE = ["veq.conf", "veq_auto.conf", "yuid.txt", "ybots_cache/ybots.xml",
                   "YLocalExecutionState.dat"]


def file_facts(m, path):
    out = m.sh("stat -c '%%F|%%U|%%G|%%a' '%s'" % path).strip().split("|")
    kind = {"directory": "d", "regular file": "f", "regular empty file": "f"}.get(out[0], out[0])
    return kind, out[1], out[2], int(out[3], 8)


def agent_pid(m):
    return m.service_pid("veqagent")


def test_install_starts_the_agent_which_connects(new_machine, appliance, debs):
    m = new_machine()
    output = install_agent(m)
    m.notes.append(output)
    assert "wrote %s/veq.conf for the appliance %s" % (DATA, APPLIANCE_HOST) in output
    assert m.sh("systemctl is-active veqagent").strip() == "active"
    assert m.sh("systemctl is-enabled veqagent veqagent-boot").split() == ["enabled"] * 2
    # The package starts the agent; the boot scripts run at the next boot, not at installation.
    assert "Starting veqagent-boot" not in m.journal("veqagent-boot")
    client = wait_connected(appliance)
    assert client.connect.machine_id == m.sh("cat '%s/yuid.txt'" % DATA).strip()
    # The shipped plugin makes plugin 0 reachable: built-in commands are answered.
    assert client.connect.plugin_ids != "0"
    assert command(client, "CACHESTATUS\nx\n") in (0, 1)
    wrong = []
    for path, *want in INSTALLED:
        got = file_facts(m, path)
        if list(got) != want:
            wrong.append("%s: %s, not %s" % (path, got, tuple(want)))
    assert not wrong, "\n".join(wrong)


def test_service_restarts_after_a_kill_and_stops_in_time(new_machine, appliance, debs):
    m = new_machine()
    install_agent(m)
    client = wait_connected(appliance)
    first = agent_pid(m)
    # Only the main process: the container's cgroup hierarchy refuses systemd's kill of the
    # whole group (EIO), which would fail the command whenever the agent has a child running.
    m.sh("systemctl kill -s KILL --kill-whom=main veqagent")
    killed = time.monotonic()
    client = wait_connected(appliance, timeout=40)
    # RestartSec is 10 s; the connect follows the start at once.
    assert time.monotonic() - killed < 25
    assert agent_pid(m) not in (0, first)
    assert "Main process exited, code=killed, status=9/KILL" in m.journal("veqagent")

    # Every command the agent took before a stop gets its answer.
    ids = [client.send_payload(0, "EXITCODE\n%d\n" % n) for n in range(20)]
    client.wait_for("ack", lambda msg: msg.acked_id == ids[-1], timeout=10)
    started = time.monotonic()
    m.sh("systemctl stop veqagent", timeout=90)
    took = time.monotonic() - started
    assert took < 60, "the stop took %.0fs, past the unit's time-out" % took
    client.wait_closed(timeout=10)
    done = {msg.done_id for msg in client.of_type("msgdone")}
    assert set(ids) <= done, "message-dones lost at the stop: %s" % sorted(set(ids) - done)
    assert m.run("systemctl is-active veqagent").stdout.strip() == "inactive"
    assert "code=killed" not in m.journal("veqagent").split("Stopping")[-1]


def test_resetagent_restarts_the_service_onto_the_new_host(new_machine, appliance, debs,
                                                           tmp_path):
    m = new_machine()
    install_agent(m)
    client = wait_connected(appliance)
    before = agent_pid(m)
    (tmp_path / "tls-new").mkdir()
    with Appliance(host=NEW_HOST, link_port=52230, web_port=443,
                   tls_dir=str(tmp_path / "tls-new")) as new_appliance:
        mid = client.send_payload(0, "RESETAGENT\n%s\n" % NEW_HOST)
        dones = [client.wait_for("msgdone", lambda msg: msg.done_id == mid, timeout=30)
                 for _ in range(2)]
        assert [d.status for d in dones] == [0, 0]
        # The restart comes from VEQTools delayed-restart, through systemd, onto the new host.
        moved = wait_connected(new_appliance)
        assert moved.connect.machine_id == client.connect.machine_id
    assert agent_pid(m) not in (0, before)
    assert "host=%s" % NEW_HOST in m.sh("cat '%s/veq.conf'" % DATA)
    journal = m.journal("veqagent")
    assert journal.count("Started veqagent.service") == 2
    log = m.sh("cat '%s/YAgent.log'" % USER_DIR)
    assert "VEQTools delayed-restart: restarting the service veqagent.service" in log


def test_upgrade_keeps_the_data_and_purge_removes_everything(new_machine, appliance, debs):
    m = new_machine()
    install_agent(m, debs["previous"])
    assert m.sh("dpkg-query -W -f='${Version}' veqagent") == debs["previous"]
    client = wait_connected(appliance)
    # Something learned (auto configuration), a cached script and its execution state.
    appliance.script_service.set_script(
        5, "1", ybot_document("1", schedule={"minutes": "0", "hours": "3"},
                              steps=[("run", {"timeout": "30"}, "true")]))
    m.sh("systemctl restart veqagent")
    client = wait_connected(appliance)
    wait_until(lambda: m.run("test -s '%s/YLocalExecutionState.dat'" % DATA).returncode == 0,
               90, "the script's execution state")
    sums = m.sh("cd '%s' && md5sum %s" % (DATA, " ".join(KEPT_ON_UPGRADE)))

    upgrade = m.sh("DEBIAN_FRONTEND=noninteractive apt-get upgrade -y 2>&1", timeout=600)
    assert "2 upgraded" in upgrade, upgrade
    assert m.sh("dpkg-query -W -f='${Version} ' veqagent veqagent-alert").split() == \
        [debs["current"]] * 2
    assert m.sh("cd '%s' && md5sum %s" % (DATA, " ".join(KEPT_ON_UPGRADE))) == sums
    wait_connected(appliance)
    assert m.sh("systemctl is-active veqagent").strip() == "active"

    m.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y veqagent", timeout=120)
    assert m.run("test -e /Library").returncode != 0
    programs = {"VEQAgent", "VEQTools", "runybot", "VEQNotify", "YUserAlert"}
    assert programs.isdisjoint(m.sh("ps -e -o comm=").split())
    units = m.run("systemctl list-unit-files 'veqagent*' --no-legend").stdout
    assert units.strip() == ""
    assert "veqagent" not in m.sh("cat /etc/pam.d/common-session")
