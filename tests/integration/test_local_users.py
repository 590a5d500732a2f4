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


def run_script(root, steps, script_id=7):
    """Runs one cached script through runybot, as the scheduler starts it; its run log."""
    cache = os.path.join(root.data_dir, "ybots_cache")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, "%d-1.xml" % script_id), "wb") as f:
        f.write(ybot_document("1", steps=steps))
    runner = os.path.join(build_dir(), "bin", "runybot")
    done = subprocess.run([runner, str(script_id), "1"], env=dict(os.environ, VEQ_ROOT=root.path),
                          cwd=root.path, capture_output=True, text=True, timeout=120)
    logs = os.path.join(root.user_dir, "ybotlogs")
    newest = max(os.listdir(logs), key=lambda n: os.path.getmtime(os.path.join(logs, n)))
    return done.returncode, root.read(os.path.join(logs, newest))


@pytest.fixture
def web(tmp_path):
    """A plain HTTP server (Python's own) on a free port, serving tmp_path/www."""
    import functools
    import http.server
    import threading
    www = tmp_path / "www"
    www.mkdir()
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(www))
    handler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield www, "http://127.0.0.1:%d/" % server.server_address[1]
    server.shutdown()
    server.server_close()


# A script downloaded a tool into a folder nobody had made in advance (below a sticky folder) and
# ran it two steps later: nobody swapped the file in between and root ran theirs.
def test_a_download_into_a_folder_of_another_user_is_refused(web):
    www, url = web
    (www / "tool.sh").write_text("echo root tool > \"$1\"\n")
    root = installed_root()
    try:
        shared = os.path.join(root.path, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        drop = os.path.join(shared, "drop")
        proof = os.path.join(root.path, "ran")
        swapper = as_nobody("""
            import os, time
            os.mkdir(%(drop)r)
            os.chmod(%(drop)r, 0o755)
            theirs = os.path.join(%(drop)r, ".theirs")
            end = time.monotonic() + 30
            while time.monotonic() < end:
                st = os.lstat(os.path.join(%(drop)r, "tool.sh")) if os.path.lexists(
                    os.path.join(%(drop)r, "tool.sh")) else None
                if st and st.st_uid == 0:
                    with open(theirs, "w") as f:
                        f.write("echo nobody tool > \\"$1\\"\\n")
                    os.replace(theirs, os.path.join(%(drop)r, "tool.sh"))
                time.sleep(0.01)
        """ % {"drop": drop}, background=True)
        try:
            wait_until(lambda: os.path.isdir(drop), what="nobody's folder")
            steps = [("download", {"url": url + "tool.sh", "file": drop + "/tool.sh"}, None),
                     ("run", {}, "sleep 2"),
                     ("run", {}, "sh %s/tool.sh %s" % (drop, proof))]
            status, log = run_script(root, steps)
        finally:
            swapper.kill()
            swapper.wait()
        assert status == 1, log
        assert not os.path.exists(proof), "root ran a file of nobody's folder"
        assert "status 1: destination refused: %s belongs to uid %d" % (drop, NOBODY) in log
        assert "runybot: download to %s/tool.sh refused: %s belongs to uid %d" % (
            drop, drop, NOBODY) in root.read(os.path.join(root.user_dir, "runybot.log"))

        # The sticky folder itself is refused too; the agent's own folders are fine.
        status, log = run_script(root, [("download", {"url": url + "tool.sh",
                                                      "file": shared + "/tool.sh"}, None)], 8)
        assert status == 1 and "%s is writable by others (mode 1777)" % shared in log, log
        status, log = run_script(root, [("download", {"url": url + "tool.sh",
                                                      "file": "tools/tool.sh"}, None),
                                        ("run", {}, "sh tools/tool.sh %s" % proof)], 9)
        assert status == 0, log
        assert open(proof).read() == "root tool\n"
    finally:
        root.cleanup()


def snapshot(top):
    """Every name below `top` with its kind, owner, mode and content."""
    seen = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            content = open(path, "rb").read() if os.path.isfile(path) and \
                not os.path.islink(path) else None
            seen[path] = (st.st_mode, st.st_uid, st.st_gid, content)
    return seen


# With user/ybotlogs a link of nobody's, --repair reported the link and then "repaired" the
# folder it pointed to: a set-uid program 4755 -> 0644, a program 0755 -> 0644, another user's
# file deleted.
def test_check_permissions_never_follows_a_link(tmp_path):
    root = installed_root()
    try:
        outside = str(tmp_path / "outside")
        os.mkdir(outside)
        for name, mode, owner in (("setuid", 0o4755, 0), ("program", 0o755, 0),
                                  ("theirs", 0o644, NOBODY)):
            path = os.path.join(outside, name)
            with open(path, "w") as f:
                f.write(name)
            os.chown(path, owner, owner)
            os.chmod(path, mode)
        os.symlink("/etc", os.path.join(outside, "etc"))
        planted = as_nobody("import os; os.symlink(%r, %r)"
                            % (outside, os.path.join(root.user_dir, "ybotlogs")))
        assert planted.returncode == 0, planted.stderr
        # Root's own links elsewhere in the tree (as a careless copy might leave them).
        cache = os.path.join(root.data_dir, "ybots_cache")
        os.symlink(outside, cache)
        os.symlink(outside, os.path.join(root.bin_dir, "YUserAlert.app"))
        os.symlink(os.path.join(outside, "theirs"), os.path.join(root.user_dir, "YAgent1.log"))
        before = snapshot(outside)

        report = check_permissions(root, "--repair")
        assert snapshot(outside) == before, report.stdout
        lines = report.stdout.splitlines()
        for path, fate in ((os.path.join(root.user_dir, "ybotlogs"), "repaired"),
                           (cache, "repaired"),
                           (os.path.join(root.user_dir, "YAgent1.log"), "repaired"),
                           (os.path.join(root.bin_dir, "YUserAlert.app"),
                            "not repaired: needs an administrator; not entered")):
            assert any(l.startswith(path + ": is a link;") and l.endswith(fate)
                       for l in lines), (path, report.stdout)
        assert not any(l.startswith(outside) for l in lines), report.stdout
        for gone in (os.path.join(root.user_dir, "ybotlogs"), cache):
            assert not os.path.lexists(gone)
    finally:
        root.cleanup()


def check_permissions(root, *args):
    return subprocess.run([os.path.join(build_dir(), "bin", "VEQTools"), "check-permissions"]
                          + list(args), env=dict(os.environ, VEQ_ROOT=root.path),
                          capture_output=True, text=True, timeout=60)


def proc_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(l for l in f if l.startswith("Uid:")).split()[2])


# A program of nobody's, named VEQAgent and started before the agent with the agent's VEQ_ROOT,
# was what RESETAGENT's delayed-restart stopped and started again: as root, with nobody's own
# program, arguments and environment; the real agent was not restarted.
def test_resetagent_restarts_only_the_installed_agent(installed, monkeypatch):
    root = installed_root()
    for program in ("VEQAgent", "VEQTools"):
        installed_copy = os.path.join(root.bin_dir, program)
        subprocess.run(["cp", os.path.join(build_dir(), "bin", program), installed_copy],
                       check=True)
    theirs = os.path.join(root.path, "theirs")
    os.mkdir(theirs)
    os.chown(theirs, NOBODY, NOBODY)
    fake = os.path.join(theirs, "VEQAgent")
    subprocess.run(AS_NOBODY + ["cp", "/bin/sleep", fake], check=True)
    impostor = subprocess.Popen(AS_NOBODY + ["env", "VEQ_ROOT=" + root.path, fake, "600"])
    restarted = []
    try:
        monkeypatch.setattr(agent_module, "agent_binary",
                            lambda: os.path.join(root.bin_dir, "VEQAgent"))
        env = installed(root)
        statuses = env.send_all(["RESETAGENT\n127.0.0.1\n"])
        assert list(statuses.values()) == [0]
        line = wait_until(lambda: __import__("re").search(r"started again as pid (\d+)",
                                                          root.log_text()),
                          timeout=60, what="the restart")
        restarted.append(int(line.group(1)))
        assert env.agent.wait(timeout=30) == 0, "the agent itself was stopped"
        assert os.readlink("/proc/%d/exe" % restarted[0]) == os.path.join(root.bin_dir,
                                                                           "VEQAgent")
        assert proc_uid(restarted[0]) == 0
        with open("/proc/%d/cmdline" % restarted[0], "rb") as f:
            assert f.read().split(b"\0")[1:] == [b""], "the agent's own command line"
        assert impostor.poll() is None and proc_uid(impostor.pid) == NOBODY
        assert "VEQTools: pid %d runs %s as uid %d, not the installed agent" % (
            impostor.pid, fake, NOBODY) in root.log_text()
    finally:
        impostor.kill()
        impostor.wait()
        for pid in restarted:
            try:
                os.kill(pid, 9)
            except OSError:
                pass


# yuid.txt and the script cache were readable by every user. An older install is narrowed at
# the agent's start; check-permissions knows the new modes.
def test_the_identity_and_the_script_cache_are_private(installed):
    root = installed_root()
    cache = os.path.join(root.data_dir, "ybots_cache")
    os.makedirs(cache)
    os.chmod(cache, 0o755)
    document = os.path.join(cache, "7-1.xml")
    with open(document, "wb") as f:
        f.write(ybot_document("1"))
    os.chmod(document, 0o644)
    root.write(root.yuid, "0f1e2d3c-0000-4000-8000-00000000abcd\n")
    os.chmod(root.yuid, 0o644)
    report = check_permissions(root).stdout
    assert "%s: has mode 0644; expected a file of root:root, mode at most 0600" % root.yuid \
        in report
    assert "%s: has mode 0755; expected a folder of root:root, mode at most 0700" % cache \
        in report
    assert "%s: has mode 0644" % document in report
    env = installed(root)
    assert env.client.connect.machine_id == "0f1e2d3c-0000-4000-8000-00000000abcd"
    wait_until(lambda: (os.stat(cache).st_mode & 0o7777) == 0o700, what="a private cache")
    modes = {p: os.stat(p).st_mode & 0o7777 for p in (root.yuid, cache, document)}
    assert modes == {root.yuid: 0o600, cache: 0o700, document: 0o600}
    for path in (root.yuid, document):
        denied = as_nobody("open(%r).read()" % path)
        assert "PermissionError" in denied.stderr, path
    assert check_permissions(root).returncode == 0
