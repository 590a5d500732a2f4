"""The alert application for real: Xvfb, Debian's zenity and a keystroke from xdotool. Once run
directly (the answer marker appears), once through the daemon's REBOOT (the user's Yes reaches the
appliance and the recorder restarts). The screenshot of the prompt lands in VEQ_SCREENSHOT_DIR
when that is set (docs/ keeps one)."""

import base64
import os
import select
import shutil
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agent import AgentRoot, build_dir  # noqa: E402
from test_commands import Commands  # noqa: E402

pytestmark = pytest.mark.skipif(
    any(shutil.which(t) is None for t in ("Xvfb", "zenity", "xdotool")),
    reason="Xvfb, zenity or xdotool is not installed")

APP = "YUserAlert.app/Contents/MacOS/YUserAlert"


def enc(text):
    return "!ENC!" + base64.b64encode(text.encode()).decode() + "!ENC!"


@pytest.fixture
def display():
    """A fresh Xvfb on a display number it picks itself (leftovers of killed servers are
    reused), stopped with SIGTERM so that it removes its lock and socket. Xvfb writes the number
    again at each reset (the last client gone) and dies if nobody reads: the pipe stays open."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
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
            proc.kill()
            proc.wait()
            os.close(read_end)
            pytest.fail("Xvfb did not start (display %r)" % name)
        time.sleep(0.1)
    yield name
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    os.close(read_end)


def answer_prompt(display, title, key="Return"):
    """Waits for the window named `title`, keeps a screenshot, focuses it and presses `key`."""
    env = dict(os.environ, DISPLAY=display)
    found = subprocess.run(["timeout", "30", "xdotool", "search", "--sync", "--name", title],
                           env=env, capture_output=True, text=True)
    assert found.returncode == 0, "no window named %r" % title
    window = found.stdout.split()[0]
    shots = os.environ.get("VEQ_SCREENSHOT_DIR")
    if shots:
        subprocess.run(["import", "-window", "root",
                        os.path.join(shots, "useralert-restart-prompt.png")], env=env, check=True)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=20)
    subprocess.run(["xdotool", "key", key], env=env, check=True, timeout=20)


def test_prompt_answered_with_a_keystroke(display):
    root = AgentRoot()
    try:
        root.make_dirs()
        args = [os.path.join(build_dir(), "bin", "YUserAlert"), "-suffix=a.b",
                "-title=" + enc("@(title_patchingreboot)"),
                "-message=" + enc('"Updates are installed. Save your work, then restart." '),
                "-timeout=60", "-yesno", "-default=no"]
        proc = subprocess.Popen(args, env=dict(os.environ, DISPLAY=display, VEQ_ROOT=root.path))
        # Default No: Tab moves to Yes, Return presses it.
        answer_prompt(display, "Restart required", key="Tab")
        subprocess.run(["xdotool", "key", "Return"], env=dict(os.environ, DISPLAY=display),
                       check=True, timeout=20)
        assert proc.wait(timeout=30) == 0
        # The suffix carries letters and digits only, as the agent's marker manager stores it.
        assert sorted(os.listdir(root.user_dir)) == ["YUSERALERT_YES.aXb"]
    finally:
        root.cleanup()


def test_no_display_means_no_answer():
    root = AgentRoot()
    try:
        root.make_dirs()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["VEQ_ROOT"] = root.path
        r = subprocess.run([os.path.join(build_dir(), "bin", "YUserAlert"), "-suffix=x", "-ok"],
                           env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 3 and "no display" in r.stderr
        assert os.listdir(root.user_dir) == []
    finally:
        root.cleanup()


def test_reboot_prompt_through_the_daemon(tmp_path, display):
    cmd = Commands(tmp_path, env={"DISPLAY": display})
    try:
        (cmd.standin / "users").write_text("#!/bin/sh\necho alice\n")
        app = os.path.join(cmd.root.bin_dir, APP)
        os.makedirs(os.path.dirname(app))
        shutil.copy(os.path.join(build_dir(), "bin", "YUserAlert"), app)
        mid = cmd.client.send_payload(
            0, 'REBOOT\nr9\nreboot=1,"Patches are in. Restart now?",0,"120",1,"300"')
        answer_prompt(display, "Restart required")
        done = cmd.client.wait_for("msgdone", lambda m: m.done_id == mid, timeout=60)
        assert done.status == 0
        assert cmd.restarts() == "restart\n"
        log = cmd.root.log_text()
        assert "ProcessRebootFlags: Rebooting now, user picked Yes." in log
        assert not [f for f in os.listdir(cmd.root.user_dir) if f.startswith("YUSERALERT_")]
    finally:
        cmd.close()
