"""The alert application for real on an X server (Xvfb), seen from the agent's side: the answer
and FINISH markers it leaves, and how it follows the control markers while it is up. Keys come
from xdotool; what changed is seen in a screenshot of the window and in its accessibility tree
(AT-SPI, on a session bus of the module's own). Once through the daemon's REBOOT: the user's Yes
reaches the appliance and the recorder restarts. VEQ_SCREENSHOT_DIR, when set, receives the
pictures docs/useralert.md shows."""

import base64
import hashlib
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agent import build_dir  # noqa: E402
from test_commands import Commands  # noqa: E402

try:
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError):
    Atspi = None

pytestmark = pytest.mark.skipif(
    any(shutil.which(t) is None for t in ("Xvfb", "xdotool", "import", "dbus-daemon"))
    or Atspi is None,
    reason="Xvfb, xdotool, imagemagick, dbus-daemon or the AT-SPI bindings are not installed")

APP = "YUserAlert.app/Contents/MacOS/YUserAlert"
# The alert looks at its markers four times a second; a marker is taken within this.
REACTION = 1.0


def alert_binary():
    return os.path.join(build_dir(), "bin", "YUserAlert")


def open_path_to(folder, root):
    """Folders from `root` down to `folder` become 0755, as installed; the ones above `root`
    (the test's temporary folders) only gain search and read for everyone, so that /tmp keeps
    its sticky, world-writable mode."""
    path = folder
    while path != "/":
        if path == root or path.startswith(root + os.sep):
            os.chmod(path, 0o755)
        else:
            os.chmod(path, os.stat(path).st_mode & 0o7777 | 0o055)
        path = os.path.dirname(path)


def enc(text):
    return "!ENC!" + base64.b64encode(text.encode()).decode() + "!ENC!"


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def session_bus():
    """A D-Bus session bus for the module: GTK publishes its accessibility tree over it."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = proc.stdout.readline().strip()
    saved = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    yield address
    if saved is None:
        del os.environ["DBUS_SESSION_BUS_ADDRESS"]
    else:
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = saved
    stop(proc)


@pytest.fixture(scope="module")
def display(session_bus):
    """One Xvfb for the module on a display number it picks itself, stopped with SIGTERM so that
    it removes its lock and socket. Xvfb writes the number again at each reset (the last client
    gone) and dies if nobody reads: the pipe stays open."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    ready, _, _ = select.select([read_end], [], [], 20)
    number = (os.read(read_end, 32).decode().split() or [""])[0] if ready else ""
    name = ":" + number
    deadline = time.monotonic() + 20
    while not number.isdigit() or subprocess.run(
            ["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=name),
            capture_output=True).returncode != 0:
        if not number.isdigit() or time.monotonic() > deadline or proc.poll() is not None:
            stop(proc)
            os.close(read_end)
            pytest.fail("Xvfb did not start (display %r)" % name)
        time.sleep(0.1)
    yield name
    stop(proc)
    os.close(read_end)


@pytest.fixture
def alerts(root, display):
    """Starts alerts as alerts(args..., suffix="a", env={}); any still up at the end is
    stopped."""
    started = []

    def start(*args, suffix="a", env=None, find=True, user=None):
        a = Alert(root, display, list(args), suffix, env or {}, user)
        started.append(a)
        if find:
            a.find_window()
        return a

    yield start
    for a in started:
        if a.proc.poll() is None:
            stop(a.proc)


def x(display, *argv, **kw):
    return subprocess.run(list(argv), env=dict(os.environ, DISPLAY=display), check=True,
                          capture_output=True, timeout=30, **kw).stdout


class Alert:
    """One run of the alert program and the agent's view of it: its marker files."""

    def __init__(self, root, display, args, suffix, env, user):
        self.root, self.display, self.suffix = root, display, suffix
        self.proc = subprocess.Popen([alert_binary(), "-suffix=" + suffix] + args,
                                     env=dict(os.environ, DISPLAY=display, VEQ_ROOT=root.path,
                                              **env),
                                     stderr=subprocess.PIPE, text=True, user=user,
                                     group=user and pwd.getpwnam(user).pw_gid,
                                     extra_groups=user and [])
        self.window = None

    def find_window(self):
        self.window = x(self.display, "timeout", "20", "xdotool", "search", "--sync",
                        "--onlyvisible", "--pid", str(self.proc.pid), text=True).split()[0]

    def path(self, marker):
        return os.path.join(self.root.user_dir, "YUSERALERT_%s.%s" % (marker, self.suffix))

    def write(self, marker, text="", wait=True):
        """Writes a control marker as the agent does (appending, as root) and waits until the
        alert has taken it."""
        before = self.settled_shot() if wait == "picture" else None
        with open(self.path(marker), "a") as f:
            f.write(text + "\n" if text else "")
        if not wait:
            return
        if wait == "picture":  # a marker the alert cannot remove: it shows in the window
            start = time.monotonic()
            while self.shot() == before:
                assert time.monotonic() - start < REACTION + 0.5, "%s was not taken" % marker
                time.sleep(0.05)
            return
        start = time.monotonic()
        while os.path.exists(self.path(marker)):
            assert time.monotonic() - start < REACTION + 0.5, "%s was not taken" % marker
            time.sleep(0.05)
        time.sleep(0.2)  # the window redraws

    def markers(self):
        """The alert's markers present, by kind: ["FINISH", "YES"]."""
        end = "." + self.suffix
        return sorted(f[len("YUSERALERT_"):-len(end)] for f in os.listdir(self.root.user_dir)
                      if f.startswith("YUSERALERT_") and f.endswith(end))

    def keys(self, *keys):
        x(self.display, "xdotool", "windowfocus", "--sync", self.window)
        x(self.display, "xdotool", "key", *keys)

    def shot(self, keep=None):
        png = x(self.display, "import", "-window", self.window, "png:-")
        folder = os.environ.get("VEQ_SCREENSHOT_DIR")
        if keep and folder:
            with open(os.path.join(folder, keep), "wb") as f:
                f.write(png)
        return png

    def settled_shot(self):
        """A screenshot once the window has stopped changing (its first drawing is done)."""
        last, deadline = self.shot(), time.monotonic() + 5
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.shot()
            if now == last:
                break
            last = now
        return last

    def geometry(self):
        out = x(self.display, "xdotool", "getwindowgeometry", self.window, text=True)
        w, h = out.split("Geometry:")[1].split()[0].split("x")
        return int(w), int(h)

    def settled_geometry(self, timeout=5):
        """The window's size once it has stopped changing (a busy machine lays out late)."""
        seen = [self.geometry()]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and (len(seen) < 3 or len(set(seen[-3:])) > 1):
            time.sleep(0.1)
            seen.append(self.geometry())
        return seen[-1]

    def tree(self):
        """(role, name, showing) of every accessible below the alert's application."""
        # The alert registers just after it shows. On a busy machine the registry can take long,
        # and the desktop may still list an alert of an earlier test that is going away (asking
        # it fails, or waits for the bus's time-out): such an entry is passed over.
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                try:
                    app = desktop.get_child_at_index(i)
                    if app is not None and app.get_process_id() == self.proc.pid:
                        app.clear_cache()
                        return list(walk(app))
                except GLib.Error:
                    continue
            time.sleep(0.1)
        pytest.fail("the alert's accessibility tree did not appear")

    def names(self, role):
        return [name for r, name, showing in self.tree() if r == role and showing]

    def finish(self, timeout=10):
        assert self.proc.wait(timeout=timeout) == 0, self.proc.stderr.read()
        return self.markers()


def walk(node):
    """(role, name, showing) of every accessible below `node`. The role is its enumeration's
    nick ("push-button"): role names change between AT-SPI versions ("button" from 2.56 on)."""
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        showing = child.get_state_set().contains(Atspi.StateType.SHOWING)
        yield child.get_role().value_nick, child.get_name(), showing
        yield from walk(child)


@pytest.mark.parametrize("args,keys,answer", [
    (["-yesno", "-default=yes"], ["Return"], ["FINISH", "YES"]),
    (["-yesno", "-default=no"], ["Return"], ["FINISH"]),
    (["-yesno", "-default=no"], ["Tab", "Return"], ["FINISH", "YES"]),
    (["-yesno", "-default=no"], ["alt+y"], ["FINISH", "YES"]),
    (["-yesno", "-default=yes"], ["Escape"], ["FINISH"]),
    (["-ok", "-snooze", "-default=snooze"], ["Return"], ["FINISH", "SNOOZE"]),
    (["-ok", "-snooze"], ["alt+s"], ["FINISH", "SNOOZE"]),
    (["-ok", "-fade"], ["Return"], ["CONTINUE", "FINISH"]),  # Xvfb composites nothing
    (["-ok", "-cancel"], ["Escape"], ["CANCEL", "FINISH"]),
    (["-yesno", "-cancel", "-default=yes"], ["Escape"], ["CANCEL", "FINISH"]),
], ids=["yes", "default-no", "tab-to-yes", "mnemonic-yes", "escape-is-no", "snooze",
        "mnemonic-snooze", "ok-continues-fade-shows-plainly", "escape-is-cancel",
        "escape-prefers-cancel"])
def test_answers_from_the_keyboard(alerts, args, keys, answer):
    a = alerts("-title=" + enc("Question"), "-message=" + enc("Go on?"), *args)
    a.keys(*keys)
    assert a.finish() == answer


def test_buttons_and_texts_have_accessible_names(alerts):
    a = alerts("-title=" + enc("@(title_patchingreboot)"),
               "-message=" + enc('"Updates are installed." '), "-multimessage=" + enc("Details"),
               "-multisnoozemessage=" + enc("Snooze waits an hour."), "-yesno", "-cancel",
               "-default=no")
    tree = a.tree()
    assert ("frame", "Restart required", True) in tree
    assert a.names("push-button") == ["Cancel", "No", "Yes"]
    assert a.names("label") == ["Restart required", "Updates are installed.", "Details",
                                "Snooze waits an hour."]
    assert a.names("icon") == ["Question"]
    a.keys("Escape")
    assert a.finish() == ["CANCEL", "FINISH"]


def test_the_countdown_is_shown_and_its_end_takes_the_default(alerts):
    defaults = {"yes": ["FINISH", "YES"], "no": ["FINISH"], "snooze": ["FINISH", "SNOOZE"],
                "continue": ["CONTINUE", "FINISH"], "cancel": ["CANCEL", "FINISH"],
                None: ["FINISH"]}
    started = time.monotonic()
    running = {d: alerts("-yesno", "-timeout=3", *(["-default=" + d] if d else []),
                         suffix=d or "none", find=False) for d in defaults}
    shown = running["yes"]
    shown.find_window()
    assert [n[:-2] for n in shown.names("label") if n.startswith("Without")] == [
        "Without an answer, \u201cYes\u201d is chosen in 0:0"]
    for d, answer in defaults.items():
        assert running[d].finish(timeout=20) == answer, d
    assert time.monotonic() - started > 3  # not before its time


def test_message_append_and_progress_markers(alerts):
    a = alerts("-title=" + enc("Installing updates"), "-message=" + enc("Downloading."), "-ok")
    first = a.shot()
    a.write("MESG", "Installing 3 updates.")
    assert "Installing 3 updates." in a.names("label") and "Downloading." not in a.names("label")
    replaced = a.shot()
    assert replaced != first
    a.write("APND", wait=False)  # taken with the message that follows it
    a.write("MESG", "@(message_patchingreboot2)")
    assert not os.path.exists(a.path("APND"))
    assert "Installing 3 updates.\nPlease save your work: this computer will restart shortly." \
        in a.names("label")
    appended = a.shot()
    assert appended != replaced
    a.write("PROGON")
    assert a.names("progress-bar") == ["Progress"]
    assert a.shot(keep="useralert-progress.png") != appended
    a.write("PROGOFF")
    assert a.names("progress-bar") == []
    assert a.shot() == appended
    a.keys("Return")
    assert a.finish() == ["CONTINUE", "FINISH"]


def test_no_buttons_until_the_agent_shows_ok(alerts):
    a = alerts("-title=" + enc("Working"), "-message=" + enc("Please wait."), "-nobuttons")
    assert a.names("push-button") == []
    a.keys("Return")
    a.keys("Escape")
    time.sleep(REACTION)
    assert a.proc.poll() is None and a.markers() == []
    before = a.shot()
    a.write("SHOWOK")
    assert a.names("push-button") == ["OK"]
    assert a.shot() != before
    a.keys("Return")
    assert a.finish() == ["CONTINUE", "FINISH"]


def test_settimeout_restarts_the_countdown(alerts):
    a = alerts("-title=" + enc("Soon"), "-yesno", "-timeout=2", "-default=yes")
    a.write("SETTIMEOUT", "90")
    assert "Without an answer, \u201cYes\u201d is chosen in 1:30." in a.names("label")
    time.sleep(2)
    assert a.proc.poll() is None
    a.write("SETTIMEOUT", "1")
    assert a.finish(timeout=5) == ["FINISH", "YES"]


@pytest.mark.parametrize("end", ["exit", "settimeout-0", "sigterm"])
def test_the_agent_ends_the_alert_without_an_answer(alerts, end):
    # The snooze notice as the agent shows it, ended before its countdown runs out.
    a = alerts("-name=" + enc("@(name_patchingreboot2)"),
               "-title=" + enc("@(title_patchingreboot2)"),
               "-message=" + enc('"@(message_patchingreboot2) 5"'), "-timeout=300", "-ok")
    assert "Please save your work: this computer will restart in 5 minutes." in \
        a.names("label")
    if end == "exit":
        a.shot(keep="useralert-snooze-notice.png")
        a.write("EXIT")
    elif end == "settimeout-0":
        a.write("SETTIMEOUT", "0")
    else:
        a.proc.send_signal(signal.SIGTERM)
    # No default answer: the end of the countdown answers nothing either.
    assert a.finish() == ["FINISH"]


def test_control_markers_not_written_by_root_are_ignored(alerts):
    a = alerts("-title=" + enc("Steady"), "-message=" + enc("Unchanged"), "-ok", "-debug")
    nobody = pwd.getpwnam("nobody")
    for marker, text in (("MESG", "Forged"), ("EXIT", "")):
        with open(a.path(marker), "w") as f:
            f.write(text)
        os.chown(a.path(marker), nobody.pw_uid, nobody.pw_gid)
    time.sleep(REACTION + 0.5)
    assert a.proc.poll() is None
    assert "Unchanged" in a.names("label")
    os.unlink(a.path("EXIT"))
    a.write("EXIT")
    assert a.finish() == ["FINISH", "MESG"]  # the forged message is left where it was
    assert "not a file of root's" in a.proc.stderr.read()


def test_as_the_desktop_user_it_follows_root_markers_it_cannot_remove(root, alerts):
    # As installed: the alert runs as the user, the agent's markers are root's in a sticky
    # folder, and each one is followed once, then again only when the agent changes it.
    open_path_to(root.user_dir, root.path)
    os.chmod(root.user_dir, 0o1777)
    env = {"DBUS_SESSION_BUS_ADDRESS": "disabled:"}  # the module's bus is root's
    a = alerts("-title=" + enc("User"), "-message=" + enc("Start"), "-nobuttons",
               user="nobody", env=env)
    a.write("MESG", "One", wait="picture")
    one_line = a.settled_geometry()
    a.write("MESG", "Two", wait="picture")  # appended to the kept file: only the new line shows
    assert a.settled_geometry() == one_line
    a.write("SHOWOK", wait="picture")
    a.keys("Return")
    assert a.finish() == ["CONTINUE", "FINISH", "MESG", "SHOWOK"]
    nobody = pwd.getpwnam("nobody").pw_uid
    assert [os.stat(a.path(m)).st_uid for m in ("CONTINUE", "FINISH")] == [nobody, nobody]


def test_scales_with_the_desktop(alerts):
    args = ("-title=" + enc("Scale"), "-message=" + enc("Same text"), "-ok")
    w1, h1 = alerts(*args, suffix="one").settled_geometry()
    w2, h2 = alerts(*args, suffix="two", env={"GDK_SCALE": "2"}).settled_geometry()
    assert (w2, h2) == (2 * w1, 2 * h1)


@pytest.mark.parametrize("env,args,status,said", [
    ({"DISPLAY": ""}, ["-suffix=n", "-ok"], 3, "no display"),
    ({"DISPLAY": ":9999"}, ["-suffix=n", "-ok"], 3, "no display"),
    ({"DISPLAY": ":9999"}, ["-suffix=n", "-bogus"], 2, "unknown option -bogus"),
    ({"DISPLAY": ":9999"}, ["-ok"], 2, "no -suffix"),
])
def test_exits_at_once_when_it_cannot_show_the_alert(root, env, args, status, said):
    e = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    e.update(env, VEQ_ROOT=root.path)
    started = time.monotonic()
    r = subprocess.run([alert_binary()] + args, env=e, capture_output=True, text=True,
                       timeout=30)
    assert (r.returncode, time.monotonic() - started < 3) == (status, True)
    assert said in r.stderr
    # A shown-nothing alert has no answer; FINISH says it is over once it knew its suffix.
    assert os.listdir(root.user_dir) == (["YUSERALERT_FINISH.n"] if status == 3 else [])


def ask_restart(cmd, display):
    """Sends a REBOOT whose prompt defaults to Yes; returns its message id, the prompt's window
    and the display's environment."""
    mid = cmd.client.send_payload(
        0, 'REBOOT\nr9\nreboot=1,"Patches are in. Restart now?",0,"120",1,"300"')
    env = dict(os.environ, DISPLAY=display)
    window = subprocess.run(["timeout", "30", "xdotool", "search", "--sync", "--onlyvisible",
                             "--name", "Restart required"], env=env, capture_output=True,
                            text=True).stdout.split()
    assert window, "no restart prompt"
    return mid, window[0], env


def test_reboot_prompt_through_the_daemon(tmp_path, display):
    cmd = Commands(tmp_path, env={"DISPLAY": display})
    try:
        (cmd.standin / "users").write_text("#!/bin/sh\necho alice\n")
        app = os.path.join(cmd.root.bin_dir, APP)
        os.makedirs(os.path.dirname(app))
        shutil.copy(alert_binary(), app)
        mid, window, env = ask_restart(cmd, display)
        shots = os.environ.get("VEQ_SCREENSHOT_DIR")
        if shots:
            subprocess.run(["import", "-window", window,
                            os.path.join(shots, "useralert-restart-prompt.png")], env=env,
                           check=True, timeout=20)
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Return"], env=env,
                       check=True, timeout=20)
        done = cmd.client.wait_for("msgdone", lambda m: m.done_id == mid, timeout=60)
        assert done.status == 0
        assert cmd.restarts() == "restart\n"
        log = cmd.root.log_text()
        assert "ProcessRebootFlags: Rebooting now, user picked Yes." in log
        # The agent consumed the answer; FINISH stays until the next alert clears it. Its suffix
        # is a fresh random one, never the one derived from the alert's name.
        (left,) = [f for f in os.listdir(cmd.root.user_dir) if f.startswith("YUSERALERT_")]
        assert re.fullmatch(r"YUSERALERT_FINISH\.[0-9a-f]{32}", left), left
        assert not left.endswith(hashlib.md5(b"@(name_patchingreboot)").hexdigest())
    finally:
        cmd.close()


def test_the_users_answer_wins_over_another_users_forgery(tmp_path, display):
    """As installed: the prompt runs as the desktop's user (a stand-in loginctl names `daemon`),
    `nobody` plants a Yes for the same prompt while it is up, the user presses Escape. Only the
    user's No counts: the forged Yes, and the prompt's default Yes, would both have restarted."""
    cmd = Commands(tmp_path, env={"DISPLAY": display})
    try:
        # The alert's user reaches its program and the user folder.
        open_path_to(cmd.root.path, cmd.root.path)
        for name, body in (
                ("users", "#!/bin/sh\necho daemon\n"),
                ("loginctl", "#!/bin/sh\ncase \"$1\" in\n"
                 "list-sessions) echo \" 7 1 daemon seat0 tty7\" ;;\n"
                 "show-session) printf 'Id=7\\nName=daemon\\nType=x11\\nDisplay=%s\\n"
                 "Active=yes\\nRemote=no\\nClass=user\\n' ;;\nesac\n" % display)):
            (cmd.standin / name).write_text(body)
            (cmd.standin / name).chmod(0o755)
        app = os.path.join(cmd.root.bin_dir, APP)
        os.makedirs(os.path.dirname(app))
        shutil.copy(alert_binary(), app)
        for d in ("YUserAlert.app", "YUserAlert.app/Contents", "YUserAlert.app/Contents/MacOS"):
            os.chmod(os.path.join(cmd.root.bin_dir, d), 0o755)
        mid, window, env = ask_restart(cmd, display)
        alert = subprocess.run(["pgrep", "-u", "daemon", "-f", "YUserAlert"], capture_output=True)
        assert alert.returncode == 0, "the alert runs as the desktop's user"
        # The suffix is in the alert's environment, which only its user (and root) can read.
        environ = open("/proc/%s/environ" % alert.stdout.split()[0].decode(), "rb").read()
        suffix = dict(e.split(b"=", 1) for e in environ.split(b"\0") if b"=" in e)[
            b"YUA_SUFFIX"].decode()
        forged = os.path.join(cmd.root.user_dir, "YUSERALERT_YES." + suffix)
        nobody = pwd.getpwnam("nobody")
        subprocess.run(["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                        "--clear-groups", "touch", forged], check=True, timeout=20)
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Escape"], env=env,
                       check=True, timeout=20)
        done = cmd.client.wait_for("msgdone", lambda m: m.done_id == mid, timeout=60)
        assert done.status == 92
        assert not os.path.exists(cmd.record), "no restart"
        log = cmd.root.log_text()
        assert "not an answer of the alert's user" in log
        assert "ProcessRebootFlags: User canceled reboot." in log
        assert not os.path.lexists(forged)
    finally:
        cmd.close()
