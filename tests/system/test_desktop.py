"""The restart prompt on a real desktop: lightdm logs the test user in onto an X server, logind
knows the graphical session, and the agent shows YUserAlert (a GTK window of its own package,
veqagent-alert) there as that user. The screenshot of the prompt lands in VEQ_SCREENSHOT_DIR when
that is set (docs/ keeps one)."""

import os
import subprocess

from conftest import TEST_USER, install_agent, wait_connected
from machine import wait_until

ALERT = "YUserAlert"
PROMPT_TITLE = "Restart required"
NOTICE_TITLE = "Restart scheduled"


def graphical_session(m):
    """(id, display) of the test user's active x11 session once the login has completed (the
    display manager records it for `users` last), or None."""
    if TEST_USER not in m.run("users").stdout.split():
        return None
    for line in m.run("loginctl list-sessions --no-legend").stdout.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2] == TEST_USER:
            props = dict(p.split("=", 1) for p in m.run(
                "loginctl show-session %s -p Type -p Active -p Display" % fields[0])
                .stdout.split())
            if props.get("Type") == "x11" and props.get("Active") == "yes" and props["Display"]:
                return fields[0], props["Display"]
    return None


def alert_process(m):
    """(pid, user, environment) of the running alert application, or None."""
    pid = m.run("pgrep -x %s" % ALERT).stdout.split()
    if not pid:
        return None
    user = m.sh("ps -o user= -p %s" % pid[0]).strip()
    env = dict(e.split("=", 1) for e in m.sh("tr '\\0' '\\n' < /proc/%s/environ" % pid[0])
               .splitlines() if "=" in e)
    return int(pid[0]), user, env


def on_display(m, env, script):
    """Runs an X client inside as the test user on the alert's display."""
    return m.sh(script, user=TEST_USER,
                env={"DISPLAY": env["DISPLAY"], "XAUTHORITY": env["XAUTHORITY"]}, timeout=60)


def find_window(m, env, title):
    """The alert's own window (its class is the program's name) with that title, within 30 s."""
    return on_display(m, env, "for i in $(seq 300); do for w in $(xdotool search --onlyvisible "
                      "--class %s); do [ \"$(xdotool getwindowname $w)\" = '%s' ] && "
                      "{ echo $w; exit 0; }; done; sleep 0.1; done" % (ALERT, title)).strip()


def answer(m, env, key, screenshot=None):
    window = find_window(m, env, PROMPT_TITLE)
    on_display(m, env, "xdotool windowfocus --sync %s" % window)
    if screenshot:
        on_display(m, env, "xwd -id %s -silent > ~/prompt.xwd" % window)
        subprocess.run(["convert", "xwd:" + m.path("/home/%s/prompt.xwd" % TEST_USER),
                        screenshot], check=True)
    on_display(m, env, "xdotool key %s" % key)


def reboot_prompt(m, client, default, timeout=120, delay=5):
    """Sends REBOOT option 1 (check login on) and waits for the prompt; returns its message id
    and the alert's process facts."""
    mid = client.send_payload(0, 'REBOOT\nr%d\nreboot=1,"Updates are installed.",%d,"%d",1,"%d"'
                              % (default, default, timeout, delay))
    return mid, wait_until(lambda: alert_process(m), 60, "the alert application")


def done_status(client, mid, timeout=90):
    return client.wait_for("msgdone", lambda msg: msg.done_id == mid, timeout=timeout).status


def test_restart_prompt_on_the_users_desktop(new_machine, appliance, debs):
    m = new_machine(desktop=True)
    session, display = wait_until(lambda: graphical_session(m), 90, "the graphical session")
    install_agent(m)
    assert m.sh("dpkg-query -W -f='${Status}' veqagent-alert") == "install ok installed"
    assert m.run("command -v zenity").returncode != 0  # the prompt is the alert's own window
    client = wait_connected(appliance)

    # No: the restart is cancelled (92) and the system keeps running.
    mid, (pid, user, env) = reboot_prompt(m, client, default=1)
    assert user == TEST_USER
    assert env["DISPLAY"] == display and env.get("XAUTHORITY")
    m.notes.append("session %s on %s; the alert: %s" % (
        session, display, m.sh("ps -o user,pid,args -p %d" % pid).splitlines()[-1]))
    shots = os.environ.get("VEQ_SCREENSHOT_DIR")
    answer(m, env, "Return",
           screenshot=shots and os.path.join(shots, "useralert-desktop-prompt.png"))
    assert done_status(client, mid) == 92
    assert m.running()

    # Snooze (the default answer when the prompt times out): the notice for the delay, then
    # the restart.
    mid, (_, _, env) = reboot_prompt(m, client, default=2, timeout=3, delay=8)
    assert find_window(m, env, NOTICE_TITLE)
    assert done_status(client, mid, timeout=60) == 0
    m.wait_for_reboot()
    m.boot()
    wait_until(lambda: graphical_session(m), 90, "the graphical session after the restart")
    client = wait_connected(appliance)

    # Yes: the system restarts.
    mid, (_, user, env) = reboot_prompt(m, client, default=0)
    assert user == TEST_USER
    answer(m, env, "Return")
    assert done_status(client, mid) == 0
    m.wait_for_reboot()
    assert m.reboots == 2
