"""A real restart of the system on the appliance's request, and what the agent knows after it."""

from conftest import DATA, agent_log, assign_scripts, command, install_agent, wait_connected
from machine import wait_until
from script_service import ybot_document

BOOT_SCRIPT = ybot_document("1", events=["BOOTUP"],
                            steps=[("run", {"timeout": "30"}, "echo booted >> /root/bootup-runs")])


def markers(m):
    return [f for f in m.sh("cd '%s' && ls" % DATA).split() if f.startswith("YREBOOT_PENDING")]


def test_reboot_when_nobody_is_logged_in_restarts_the_system(new_machine, appliance, debs):
    m = new_machine()
    install_agent(m)
    wait_connected(appliance)
    client = assign_scripts(m, appliance, {7: BOOT_SCRIPT})

    # Option 0 only records the request; a service restart is no reboot, so it stays pending.
    assert command(client, 'REBOOT\nr0\nreboot=0,"",0,"60",1,"0"') == 0
    m.sh("systemctl restart veqagent")
    client = wait_connected(appliance)
    assert command(client, "STATUS\nr0\n") == 92

    # Option 1 with check login on and nobody logged in: the real "/sbin/shutdown -r now".
    assert m.sh("users").strip() == ""
    assert command(client, 'REBOOT\nr1\nreboot=1,"Patches are in",0,"60",1,"0"') == 0
    m.wait_for_reboot()
    m.boot()
    client = wait_connected(appliance)
    wait_until(lambda: m.run("test -s /root/bootup-runs").returncode == 0, 120,
               "the BOOTUP script to run")
    wait_until(lambda: "Finished veqagent-boot.service" in m.journal("veqagent-boot"), 150,
               "the boot notifier to finish")
    assert m.sh("cat /root/bootup-runs") == "booted\n"
    assert "VEQNotify: the agent ran the BOOTUP scripts" in m.journal("veqagent-boot")
    # After a real boot no restart is pending any more, and STATUS clears the markers.
    assert command(client, "STATUS\nr1\n") == 0
    assert command(client, "STATUS\nr0\n") == 0
    assert markers(m) == []
    log = agent_log(m)
    assert "Reboot required but no user logged in. Forcing reboot." in log

    # With check login off the prompt is due, but no desktop is there to show it: the restart
    # goes ahead, reported with status 1.
    assert command(client, 'REBOOT\nr2\nreboot=1,"",0,"60",0,"0"') == 1
    m.wait_for_reboot()
    m.boot()
    client = wait_connected(appliance)
    assert command(client, "STATUS\nr2\n") == 0
    assert m.reboots == 2
