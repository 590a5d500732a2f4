"""A local user (`nobody`) against the agent laid out as installed: the user data folder shared with
the alert application, the machine's link protections as they are here. Each attack step runs as
nobody; the agent refuses it, logs it, and answers every command correctly afterwards. A full and
a read-only user folder (a small tmpfs in the agent's own mount namespace) hold no result back.

The file runs in its own network namespace (isolated.sh), as every daemon test does.
"""

import os
import pwd
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent as agent_module  # noqa: E402
from agent import Agent, AgentRoot, build_dir, wait_until  # noqa: E402
from linkenv import A  # noqa: E402
from script_service import ybot_document  # noqa: E402

NOBODY = pwd.getpwnam("nobody").pw_uid
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
NOT_FOUND = 999  # EXITCODE's answer for an id that is not listed

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="lays out an installation as root")


def as_nobody(script, background=False):
    """Runs a Python script as nobody: its CompletedProcess, or its Popen in the background."""
    cmd = AS_NOBODY + [sys.executable, "-c", textwrap.dedent(script)]
    if background:
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


def installed_root(user_mode=0o1777):
    """A VEQ_ROOT with the modes of docs/files.md: every folder root's and 0755, the user data
    folder shared with the alert application."""
    root = AgentRoot()
    root.make_dirs()
    path = root.user_dir
    while path != root.path:
        path = os.path.dirname(path)
        os.chmod(path, 0o755)
    os.chmod(root.user_dir, user_mode)
    return root


class Installed:
    """The agent with plugin zero, connected to a test appliance."""

    def __init__(self, root):
        self.root = root
        self.app = A.Appliance(link_mode="plain", web_mode="plain").start()
        self.agent = Agent(root, ["-h", "127.0.0.1", "-vequrl", self.app.link_url("http"),
                                  "-p", str(self.app.link_port),
                                  "-webport", str(self.app.web_port),
                                  "-rto", "2", "-pl", "nosuchplugin"],
                           env={"VEQ_TEST_STOP_MS": "400"})
        self.client = self.app.wait_for_client(timeout=60)

    def send_all(self, texts, timeout=60):
        """Sends every payload at once; the message-done statuses by message id, in order."""
        ids = [self.client.send_payload(0, t) for t in texts]
        return {mid: self.client.wait_for("msgdone", lambda m, mid=mid: m.done_id == mid,
                                          timeout=timeout).status for mid in ids}

    def exit_code(self, mid):
        return list(self.send_all(["EXITCODE\n%d\n" % mid]).values())[0]

    def list_path(self):
        return os.path.join(self.root.user_dir, "EXIT_CODE_LIST")

    def close(self):
        self.agent.kill()
        self.app.stop()
        self.root.cleanup()


@pytest.fixture
def installed():
    envs = []

    def start(root):
        envs.append(Installed(root))
        return envs[-1]

    yield start
    for env in envs:
        env.close()


def root_file(path, mode=0o644):
    st = os.lstat(path)
    return os.path.isfile(path) and st.st_uid == 0 and (st.st_mode & 0o7777) == mode


def answers_correctly(env, count=5):
    """Commands still get their message-done, and EXITCODE answers what was sent."""
    statuses = env.send_all(["EXITCODE\n1\n"] * count)
    assert set(statuses.values()) == {NOT_FOUND}
    for mid in list(statuses)[-2:]:
        assert env.exit_code(mid) == NOT_FOUND


# A folder at the list's name stopped every message-done; a file planted while the list was
# renewed answered EXITCODE with what nobody wrote into it.
def test_the_exit_code_list_cannot_be_blocked_or_forged(installed):
    root = installed_root(user_mode=0o777)  # as an older agent left it: shared, not sticky
    planted = as_nobody("""
        import os
        os.makedirs("%s/EXIT_CODE_LIST/inside")
    """ % root.user_dir)
    assert planted.returncode == 0, planted.stdout + planted.stderr
    env = installed(root)
    env.agent.wait_for_log(r"User data folder .*/user was owned by uid 0, group 0, with mode 0777: "
                           r"repaired \(owner root, mode 1777\)")
    # The first message-done puts the folder away and makes the list anew.
    assert list(env.send_all(["STATUS\nnever\n"]).values()) == [0]
    env.agent.wait_for_log(r"EXIT_CODE_LIST was a folder of uid %d \(moved aside" % NOBODY)
    answers_correctly(env)

    # Nobody tries, all through the renewals past 10 KiB, to get a file of theirs at the name.
    racer = as_nobody("""
        import os, time
        path = "%s"
        won = 0
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            except OSError:
                try:
                    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
                except OSError:
                    continue
            os.write(fd, b"0 0\\n")
            won += 1
            os.close(fd)
        print("won", won)
    """ % env.list_path(), background=True)
    sent = {}
    while racer.poll() is None:
        sent.update(env.send_all(["EXITCODE\n1\n"] * 100))
    assert "won 0" in racer.stdout.read()
    assert len(sent) > 1100, "too few commands to renew the list"  # 10 KiB of "<id> 999\n"
    assert set(sent.values()) == {NOT_FOUND}
    assert root_file(env.list_path())
    assert env.exit_code(max(sent)) == NOT_FOUND
    answers_correctly(env)
    assert env.agent.running()


# Nobody won the log's re-creation after a rollover and the agent appended to their file;
# folders at YAgent1..4.log stopped every rename and the log grew without bound.
def test_the_log_rollover_cannot_be_stopped_or_taken_over(installed):
    root = installed_root()
    with open(root.log, "wb") as f:
        f.write(b"x" * (4 * 1024 * 1024) + b"\n")  # the agent's first line rolls it over
    os.chmod(root.log, 0o644)
    planted = as_nobody("""
        import os
        for n in range(1, 5):
            os.makedirs("%s/YAgent%%d.log/inside" %% n)
    """ % root.user_dir)
    assert planted.returncode == 0, planted.stdout + planted.stderr
    taker = as_nobody("""
        import os, time
        end = time.monotonic() + 15
        while time.monotonic() < end:
            try:
                fd = os.open("%s", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                os.write(fd, b"[2026-01-01.00:00:00][forged] all is well\\n")
                os.close(fd)
            except OSError:
                pass
    """ % root.log, background=True)
    env = installed(root)
    answers_correctly(env)
    taker.wait(timeout=30)
    answers_correctly(env)
    messages = root.log_messages()
    for n in range(2, 5):
        assert any(m.startswith("Old log file %s was a folder of uid %d (moved aside"
                                % (os.path.join(root.user_dir, "YAgent%d.log" % n), NOBODY))
                   for m in messages), n
    assert root_file(root.log)
    assert "forged" not in root.log_text()
    first = os.path.join(root.user_dir, "YAgent1.log")
    assert root_file(first) and os.path.getsize(first) == 4 * 1024 * 1024 + 1
    for n in range(2, 5):
        assert not os.path.lexists(os.path.join(root.user_dir, "YAgent%d.log" % n))
    assert env.agent.running()


def test_run_logs_are_never_made_through_a_link():
    """user/ybotlogs as nobody's link to a folder of theirs: the runner (started as the scheduler
    starts it) puts it away and keeps its run log in a folder of root's own."""
    root = installed_root()
    try:
        theirs = os.path.join(root.path, "theirs")
        os.mkdir(theirs)
        os.chown(theirs, NOBODY, NOBODY)
        planted = as_nobody("import os; os.symlink(%r, %r)"
                            % (theirs, os.path.join(root.user_dir, "ybotlogs")))
        assert planted.returncode == 0, planted.stderr
        cache = os.path.join(root.data_dir, "ybots_cache")
        os.makedirs(cache)
        with open(os.path.join(cache, "7-1.xml"), "wb") as f:
            f.write(ybot_document("1", steps=[("run", {}, "echo ran")]))
        runner = os.path.join(build_dir(), "bin", "runybot")
        done = subprocess.run([runner, "7", "1"], env=dict(os.environ, VEQ_ROOT=root.path),
                              cwd=root.path, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr
        assert os.listdir(theirs) == []
        logs = os.path.join(root.user_dir, "ybotlogs")
        st = os.lstat(logs)
        assert os.path.isdir(logs) and not os.path.islink(logs) and st.st_uid == 0
        (name,) = os.listdir(logs)
        assert "status 0" in root.read(os.path.join(logs, name))
        assert "ybotlogs was a link, not the agent's own: removed" in root.read(
            os.path.join(root.user_dir, "runybot.log"))
    finally:
        root.cleanup()


# What the agent's own mount namespace puts over the user folder before it starts.
FOLDERS = {
    "full": "mount -t tmpfs -o size=64k,mode=1777 tmpfs \"$USER_DIR\" && "
            "(dd if=/dev/zero of=\"$USER_DIR/fill\" bs=4k 2>/dev/null; true)",
    "read-only": "mount -t tmpfs -o ro,size=64k,mode=1777 tmpfs \"$USER_DIR\"",
}


@pytest.mark.parametrize("folder", sorted(FOLDERS))
def test_a_full_or_read_only_user_folder_holds_no_result_back(installed, folder, tmp_path,
                                                              monkeypatch):
    root = installed_root()
    wrapper = tmp_path / "in-own-mounts"
    wrapper.write_text("#!/bin/sh\nexec unshare -m --propagation private -- /bin/sh -c '%s && "
                       "exec \"$0\" \"$@\"' %s \"$@\"\n"
                       % (FOLDERS[folder], agent_module.agent_binary()))
    wrapper.chmod(0o755)
    monkeypatch.setenv("USER_DIR", root.user_dir)
    monkeypatch.setattr(agent_module, "agent_binary", lambda: str(wrapper))
    env = installed(root)
    statuses = env.send_all(["EXITCODE\n1\n"] * 100)
    assert len(statuses) == 100 and set(statuses.values()) == {NOT_FOUND}
    # The log cannot be written there either: the agent's console has the line, once.
    console = env.agent.stdout()
    assert console.count("EXIT_CODE_LIST cannot be written") == 1, console[-3000:]
    assert env.agent.running()
