"""The restart prompt on a Wayland desktop: the test user's session is of type wayland, its
compositor (weston, headless) listens on a socket of its own name, and the agent shows YUserAlert
there as that user, found from the session. The prompt is answered through the accessibility bus
as a screen reader would; its screenshot lands in VEQ_SCREENSHOT_DIR when that is set."""

import os
import shutil

from conftest import TEST_USER, WAYLAND_SOCKET, install_agent, wait_connected
from machine import wait_until
from test_desktop import alert_process, done_status, reboot_prompt

# Runs inside as the test user: waits for the named button of the alert whose process id is given
# on the accessibility bus, prints the window's title and its icons' names and sizes and, when
# told to, presses the button.
PRESS = r"""
import sys, time, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
pid, wanted, press = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "press"

def walk(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child
            yield from walk(child)

deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        app.clear_cache()
        nodes = list(walk(app))
        frames = [n.get_name() for n in nodes if n.get_role() == Atspi.Role.FRAME]
        for n in nodes:
            showing = n.get_state_set().contains(Atspi.StateType.SHOWING)
            if n.get_role() == Atspi.Role.PUSH_BUTTON and n.get_name() == wanted and showing:
                print("|".join(frames))
                print("|".join("%s %dx%d" % (i.get_name(), e.width, e.height) for i in nodes
                               if i.get_role() == Atspi.Role.ICON
                               for e in [i.get_extents(Atspi.CoordType.WINDOW)]))
                sys.stdout.flush()
                if press:
                    n.do_action(0)
                sys.exit(0)
    time.sleep(0.2)
sys.exit("no button %r of process %d on the accessibility bus" % (wanted, pid))
"""


def wayland_session(m):
    """(id, scope) of the test user's active wayland session, or None."""
    for line in m.run("loginctl list-sessions --no-legend").stdout.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2] == TEST_USER:
            props = dict(p.split("=", 1) for p in m.run(
                "loginctl show-session %s -p Type -p Active -p Scope" % fields[0]).stdout.split())
            if props.get("Type") == "wayland" and props.get("Active") == "yes":
                return fields[0], props.get("Scope")
    return None


def user_env(m):
    uid = m.sh("id -u %s" % TEST_USER).strip()
    return {"XDG_RUNTIME_DIR": "/run/user/" + uid, "WAYLAND_DISPLAY": WAYLAND_SOCKET,
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/run/user/%s/bus" % uid}


def screenshot(m, target):
    """weston-screenshooter's picture of the whole output, copied to `target`."""
    m.sh("cd ~ && rm -f wayland-screenshot-*.png && weston-screenshooter", user=TEST_USER,
         env=user_env(m))
    shot = m.sh("ls ~/wayland-screenshot-*.png", user=TEST_USER).split()[0]
    shutil.copy(m.path(shot), target)


def accessible(m, pid, button, action):
    with open(m.path("/usr/local/lib/veq-press.py"), "w") as f:
        f.write(PRESS)
    return m.sh("/usr/bin/python3 /usr/local/lib/veq-press.py %d %s %s" % (pid, button, action),
                user=TEST_USER, env=user_env(m), timeout=90)


def test_restart_prompt_on_a_wayland_session(new_machine, appliance, debs):
    m = new_machine(desktop="wayland")
    session, scope = wait_until(lambda: wayland_session(m), 90, "the wayland session")
    socket = "/run/user/%s/%s" % (m.sh("id -u %s" % TEST_USER).strip(), WAYLAND_SOCKET)
    wait_until(lambda: m.run("test -S %s" % socket).returncode == 0, 60, "weston's socket")
    assert TEST_USER in m.sh("users").split()
    install_agent(m)
    assert m.sh("dpkg-query -W -f='${Status}' veqagent-alert") == "install ok installed"
    client = wait_connected(appliance)

    # No: the restart is cancelled (92); the prompt was the user's, on the session's socket.
    mid, (pid, user, env) = reboot_prompt(m, client, default=1)
    assert user == TEST_USER
    assert env.get("WAYLAND_DISPLAY") == WAYLAND_SOCKET and "DISPLAY" not in env
    assert env.get("XDG_RUNTIME_DIR") == os.path.dirname(socket)
    m.notes.append("session %s (%s, wayland); the alert: %s; its environment: %s" % (
        session, scope, m.sh("ps -o user,pid,args -p %d" % pid).splitlines()[-1],
        " ".join("%s=%s" % kv for kv in sorted(env.items()))))
    title, icons = accessible(m, pid, "No", "find").splitlines()
    assert "Restart required" in title
    # At the dialog size: Debian 13's icon theme has it as SVG only, which a desktop without
    # GTK's SVG loader would draw as GTK's own 16-pixel picture.
    assert icons == "Question 48x48"
    shots = os.environ.get("VEQ_SCREENSHOT_DIR")
    if shots:
        screenshot(m, os.path.join(shots, "useralert-wayland-prompt.png"))
    accessible(m, pid, "No", "press")
    assert done_status(client, mid) == 92
    assert m.running()
    wait_until(lambda: alert_process(m) is None, 30, "the alert to close")
