"""What a local user without root can do to the agent's alerts, event pipes and notifier locks,
tried as `nobody` (setpriv) against a daemon laid out as installed (root's folders, mode 0755; the
user folder 01777 once an alert has run). Also VEQTools check-permissions on such a layout.

The alert runs as a test user (`daemon`, uid 1): a stand-in loginctl reports an active graphical
session of that user, so the agent launches the alert as it would for a logged-in user. The
stand-in alert reports that it is on screen, waits for the test's go, then answers (or not) as
that user, so that `nobody` can forge markers while the prompt is up.
"""

import fcntl
import hashlib
import os
import stat
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agent import Agent, AgentRoot, build_dir, wait_until  # noqa: E402
from test_commands import commands  # noqa: E402,F401
from test_notifier import run_notifier  # noqa: E402

NOBODY = 65534
ALERT_USER = "daemon"
APP = "YUserAlert.app/Contents/MacOS/YUserAlert"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="acting as other users needs root")


def as_nobody(*argv, check=False):
    return subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                           "--clear-groups", "--"] + list(argv),
                          capture_output=True, text=True, timeout=30, check=check)


# Answers the restart prompt (the alert with -yesno) with $ANSWER once the test has created "go";
# every other alert (the restart notice) ends at once without an answer. The suffix comes in
# YUA_SUFFIX; the stand-in tells it to the test, as the alert's user could, with its pid.
STAND_IN_ALERT = """#!/bin/sh
case " $* " in *" -yesno "*) ;; *) exit 0 ;; esac
suffix=$YUA_SUFFIX
echo "$suffix $$" > "%(talk)s/suffix"
id -u > "%(talk)s/shown.tmp" && mv "%(talk)s/shown.tmp" "%(talk)s/shown"
n=0
while [ ! -e "%(talk)s/go" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
answer=$(cat "%(talk)s/answer")
[ -z "$answer" ] || : > "%(user)sYUSERALERT_$answer.$suffix"
"""

LOGINCTL = """#!/bin/sh
case "$1" in
list-sessions) echo " 7 1 %(user)s seat0 tty7" ;;
show-session) printf 'Id=7\\nName=%(user)s\\nType=x11\\nDisplay=:0\\nActive=yes\\nRemote=no\\nClass=user\\n' ;;
esac
""" % {"user": ALERT_USER}


class Prompt:
    """An agent whose restart prompt is answered by the stand-in alert as the test user."""

    def __init__(self, commands):
        self.cmd = commands
        root = self.cmd.root
        os.chmod(root.path, 0o755)  # the alert's user reaches its program and the user folder
        self.talk = os.path.join(root.path, "talk")
        os.mkdir(self.talk)
        os.chmod(self.talk, 0o777)
        for name, body in (("users", "#!/bin/sh\necho %s\n" % ALERT_USER), ("loginctl", LOGINCTL)):
            (self.cmd.standin / name).write_text(body)
            (self.cmd.standin / name).chmod(0o755)
        app = os.path.join(root.bin_dir, APP)
        root.write(app, STAND_IN_ALERT % {"talk": self.talk, "user": root.user_dir + "/"})
        os.chmod(app, 0o755)
        for d in ("YUserAlert.app", "YUserAlert.app/Contents", "YUserAlert.app/Contents/MacOS"):
            os.chmod(os.path.join(root.bin_dir, d), 0o755)

    def shown(self):
        """The suffix and the pid of the prompt on screen."""
        suffix, pid = open(os.path.join(self.talk, "suffix")).read().split()
        return suffix, int(pid)

    def marker(self, kind):
        return os.path.join(self.cmd.root.user_dir, "YUSERALERT_%s.%s" % (kind, self.shown()[0]))

    def ask(self, default_no, answer, forge):
        """Sends a restart request, lets `forge` run as the prompt is shown, has the alert user
        answer `answer` ("" for none) and returns the message-done status."""
        with open(os.path.join(self.talk, "answer"), "w") as f:
            f.write(answer)
        client = self.cmd.client
        mid = client.send_payload(0, 'REBOOT\nr1\nreboot=1,"Restart?",%d,"60",1,"1"'
                                  % (1 if default_no else 0))
        shown = os.path.join(self.talk, "shown")
        wait_until(lambda: os.path.exists(shown), 30, "the alert on screen")
        assert open(shown).read().strip() == str(subprocess.check_output(
            ["id", "-u", ALERT_USER], text=True).strip())
        forge()
        open(os.path.join(self.talk, "go"), "w").close()
        return client.wait_for("msgdone", lambda m: m.done_id == mid, timeout=60).status


@pytest.fixture
def prompt(commands):
    return Prompt(commands)


@pytest.mark.parametrize("forge,kind", [
    (lambda path: as_nobody("touch", path, check=True), "file"),
    (lambda path: as_nobody("mkdir", path, check=True), "folder"),
])
def test_a_forged_yes_is_ignored_and_the_default_no_taken(prompt, forge, kind):
    root = prompt.cmd.root
    forged = []
    status = prompt.ask(default_no=True, answer="",
                        forge=lambda: forged.append(prompt.marker("YES")) or forge(forged[0]))
    yes = forged[0]
    assert st_mode(root.user_dir) == 0o1777
    assert status == 92  # cancelled: the prompt's default
    assert not os.path.exists(os.path.join(prompt.cmd.tmp, "record")), "no restart"
    log = root.log_text()
    assert ("%s is a %s of uid %d, not an answer of the alert's user" % (yes, kind, NOBODY)) in log
    assert "ProcessRebootFlags: User canceled reboot." in log
    assert not os.path.lexists(yes)


def test_the_alerts_user_answers_while_a_forgery_is_ignored(prompt):
    """The user picks Snooze; nobody's Yes for the same prompt would have won had it counted."""
    status = prompt.ask(default_no=True, answer="SNOOZE",
                        forge=lambda: as_nobody("touch", prompt.marker("YES"), check=True))
    assert status == 0
    assert prompt.cmd.restarts() == "restart\n"
    log = prompt.cmd.root.log_text()
    assert "ProcessRebootFlags: Force reboot with delay of 1 seconds" in log
    assert "user picked Yes" not in log
    assert "not an answer of the alert's user" in log


def test_no_other_user_learns_the_prompts_marker_names(prompt):
    """The suffix was on the alert's command line, which every user can read, and derived from
    the alert's name: another user could take the answer's name first (a denial)."""
    seen = []

    def look():
        suffix, pid = prompt.shown()
        seen.append(as_nobody(sys.executable, "-c", textwrap.dedent("""
            import os, sys
            print(open("/proc/%d/cmdline", "rb").read().decode(errors="replace"))
            print(os.listdir(%r))
            try:
                open("/proc/%d/environ", "rb").read()
                print("environ read")
            except PermissionError:
                print("environ denied")
        """ % (pid, prompt.cmd.root.user_dir, pid))))
        seen.append(suffix)

    status = prompt.ask(default_no=True, answer="YES", forge=look)
    looked, suffix = seen
    assert looked.returncode == 0, looked.stderr
    assert "-yesno" in looked.stdout and "environ denied" in looked.stdout, looked.stdout
    assert suffix not in looked.stdout
    assert suffix != hashlib.md5(b"@(name_patchingreboot)").hexdigest()
    assert status == 0  # the user's Yes


def owner(path):
    try:
        return os.lstat(path).st_uid
    except FileNotFoundError:
        return None


def st_mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def installed(root):
    """The agent's root as installed: every user may pass through to its folders (the mode of
    each folder of the agent's then decides)."""
    os.chmod(root.path, 0o755)
    return root


def test_event_pipes_are_roots_own(installed):
    """Pipes an older agent left with loose modes, or another owner, are made anew; nobody can
    neither read an event nor take the answer, nor block a notifier with a lock on the folder."""
    root = installed
    data = root.data_dir
    os.mkfifo(os.path.join(data, "_yagent_logon_event_status"), 0o644)
    os.mkfifo(os.path.join(data, "_yagent_bootup_event"))
    os.chown(os.path.join(data, "_yagent_bootup_event"), NOBODY, NOBODY)
    os.chmod(os.path.join(data, "_yagent_bootup_event"), 0o666)
    with Agent(root, ["-h", "127.0.0.1"], netns="new") as agent:
        agent.wait_for_log("Creating bootup event fifo")
        agent.wait_for_log("Creating logon event fifo")
        for name in ("_yagent_bootup_event", "_yagent_logon_event"):
            path = os.path.join(data, name)
            # "Creating ... fifo" comes just before the pipe is made (or the old one replaced).
            wait_until(lambda: owner(path) == 0, what=name)
            st = os.lstat(path)
            assert stat.S_ISFIFO(st.st_mode) and st_mode(path) == 0o600
            got = as_nobody(sys.executable, "-c",
                            "import os; os.open(%r, os.O_RDONLY | os.O_NONBLOCK)" % path)
            assert "PermissionError" in got.stderr
        assert "_yagent_bootup_event is a FIFO of uid %d with mode 0666, not the agent's own " \
               "pipe: replaced" % NOBODY in root.log_text()

        # nobody holds a lock on the data folder, which anyone may open, all the while.
        holder = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--",
             "flock", data, "sleep", "30"])
        try:
            wait_until(lambda: subprocess.run(["flock", "-n", data, "true"]).returncode != 0,
                       what="nobody's lock on the data folder")
            result = run_notifier(root, ["logon", "-t", "10"])
        finally:
            holder.kill()
            holder.wait()
        assert result.returncode == 0, result.stderr + root.log_text()
        status = os.path.join(data, "_yagent_logon_event_status")
        assert st_mode(status) == 0o600 and os.lstat(status).st_uid == 0
        assert "_yagent_logon_event_status is a FIFO of uid 0 with mode 0644" in root.log_text()


def test_a_notifier_kept_from_the_lock_says_so(installed):
    root = installed
    lock = os.path.join(root.data_dir, "_yagent_logon_event.lock")
    fd = os.open(lock, os.O_RDONLY | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        result = run_notifier(root, ["logon", "-t", "1"])
    finally:
        os.close(fd)
    assert result.returncode == 2
    assert "another logon notifier kept %s for 1 seconds; gave up" % lock in result.stderr
    # The lock is root's alone: nobody cannot even open it.
    assert "PermissionError" in as_nobody(sys.executable, "-c", "open(%r)" % lock).stderr


def test_a_data_folder_others_can_write_is_refused_by_the_notifier(root):
    os.chmod(root.data_dir, 0o777)
    result = run_notifier(root, ["bootup", "-t", "1"])
    assert result.returncode == 3
    assert "other users can write it" in result.stderr
    assert not os.path.exists(os.path.join(root.data_dir, "_yagent_bootup_event.lock"))


def check_permissions(root, *args):
    return subprocess.run([os.path.join(build_dir(), "bin", "VEQTools"), "check-permissions"]
                          + list(args), env=dict(os.environ, VEQ_ROOT=root.path),
                          capture_output=True, text=True, timeout=30)


def test_check_permissions_reports_and_repairs(root):
    data, user = root.data_dir, root.user_dir

    def path(*parts):
        return os.path.join(*parts)

    def plant_file(p, mode, owner=0):
        root.write(p, "x")
        os.chmod(p, mode)
        os.chown(p, owner, owner)

    assert check_permissions(root).returncode == 0
    plant_file(path(data, "veq.conf"), 0o644)
    plant_file(path(root.bin_dir, "VEQAgent"), 0o755, NOBODY)
    plant_file(path(user, "YUSERALERT_MESG.abc"), 0o666, NOBODY)
    plant_file(path(user, "YUSERALERT_YES.abc"), 0o644, NOBODY)  # an answer: any user's file
    plant_file(path(data, "_yagent_logon_event.lock"), 0o600, NOBODY)
    os.mkdir(path(user, "YUSERALERT_CANCEL.abc"))
    os.mkfifo(path(data, "_yagent_bootup_event"), 0o644)
    os.symlink("/etc", path(data, "_yagent_bootup_event_status"))
    os.chmod(user, 0o777)
    expected = [
        (path(data, "veq.conf"), "has mode 0644; expected a file of root:root, mode at most 0600"),
        (path(root.bin_dir, "VEQAgent"), "belongs to 65534:65534"),
        (path(user, "YUSERALERT_MESG.abc"), "belongs to 65534:65534"),
        (path(user, "YUSERALERT_CANCEL.abc"), "is a folder"),
        (path(data, "_yagent_logon_event.lock"), "belongs to 65534:65534"),
        (path(data, "_yagent_bootup_event"), "has mode 0644; expected a FIFO of root:root, "
                                             "mode 0600"),
        (path(data, "_yagent_bootup_event_status"), "is a link"),
        (path(user[:-1] if user.endswith("/") else user), "has mode 0777"),
    ]
    report = check_permissions(root)
    assert report.returncode == 1
    lines = report.stdout.splitlines()
    for name, what in expected:
        assert any(l.startswith(name + ": " + what) for l in lines), (name, report.stdout)
    assert not any("YUSERALERT_YES.abc" in l for l in lines)
    assert lines[-1] == "check-permissions: %d deviations, 0 repaired" % len(expected)

    repaired = check_permissions(root, "--repair")
    assert repaired.returncode == 0, repaired.stdout
    assert repaired.stdout.count(" - repaired") == len(expected)
    assert st_mode(path(data, "veq.conf")) == 0o600
    assert os.lstat(path(root.bin_dir, "VEQAgent")).st_uid == 0
    assert st_mode(user) == 0o1777  # shared, so sticky
    assert st_mode(path(data, "_yagent_bootup_event")) == 0o600
    for gone in ("YUSERALERT_MESG.abc", "YUSERALERT_CANCEL.abc"):
        assert not os.path.lexists(path(user, gone))
    assert not os.path.lexists(path(data, "_yagent_bootup_event_status"))
    assert os.path.isdir("/etc")
    again = check_permissions(root)
    assert (again.returncode, again.stdout) == (0, "check-permissions: 0 deviations, 0 repaired\n")

    # A link in place of the user folder is removed, as the agent does at start (it makes the
    # folder anew), and never entered: the folder it names stays as it is.
    os.rename(path(user), path(root.path, "moved"))
    os.symlink(path(root.path, "moved"), user.rstrip("/"))
    plant_file(path(root.path, "moved", "YUSERALERT_MESG.abc"), 0o666, NOBODY)
    removed = check_permissions(root, "--repair")
    assert removed.returncode == 0, removed.stdout
    assert "is a link; expected a folder of root:root, mode 0755 or 01777 - repaired" \
        in removed.stdout
    assert not os.path.lexists(user.rstrip("/"))
    assert os.lstat(path(root.path, "moved", "YUSERALERT_MESG.abc")).st_uid == NOBODY

    # What only an administrator can judge is reported, never repaired: the exit status says so.
    os.rename(root.bin_dir, path(root.path, "bin"))
    os.symlink(path(root.path, "bin"), root.bin_dir)
    left = check_permissions(root, "--repair")
    assert left.returncode == 1
    assert "bin: is a link; expected a folder of root:root, mode 0755 - not repaired: needs an " \
        "administrator; not entered" in left.stdout


def test_check_permissions_usage(root):
    result = check_permissions(root, "--fix")
    assert result.returncode == 2 and "check-permissions [--repair]" in result.stderr
