"""Plugin zero's commands in the running daemon, driven through the test appliance: every command
of the table with the message-done status the appliance receives, a batch delete of a zip made
with Info-ZIP zip and served by nginx, a delete on the real Samba share of the transfer tests, and
RESETAGENT moving the agent, through the real VEQTools, onto a second appliance."""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent as agent_module  # noqa: E402
from agent import Agent, AgentRoot, build_dir, wait_until  # noqa: E402
from linkenv import A  # noqa: E402
from transferenv import SOURCE_DIR, start_nginx  # noqa: E402
from test_smb import PASSWORD, samba  # noqa: E402,F401


class Commands:
    """An agent with a plugin list (as an installation has it) connected to a test appliance."""

    def __init__(self, tmp_path, env=None, app=None, conf=None, auto_conf=None, root=None):
        self.tmp = tmp_path
        self.root = root or AgentRoot()
        self.root.make_dirs()
        if conf is not None:
            self.root.write(self.root.conf, conf)
        if auto_conf is not None:
            self.root.write(self.root.auto_conf, auto_conf)
        shutil.copy(os.path.join(build_dir(), "bin", "VEQTools"), self.root.bin_dir)
        self.record = str(tmp_path / "record")
        self.standin = tmp_path / "standin"
        self.standin.mkdir()
        users = self.standin / "users"
        users.write_text("#!/bin/sh\ntrue\n")  # nobody is logged in
        users.chmod(0o755)
        self.app = app or A.Appliance(link_mode="plain", web_mode="plain").start()
        self.env = dict(env or {})
        self.env["VEQ_REBOOT_COMMAND"] = "echo restart >> %s" % self.record
        self.env["PATH"] = "%s:%s:%s" % (self.standin, self.env.get("PATH", ""),
                                          os.environ.get("PATH", ""))
        base = ["-p", str(self.app.link_port), "-webport", str(self.app.web_port),
                "-rto", "2", "-pl", "nosuchplugin", "-d"]
        if conf is None:
            base = ["-h", "127.0.0.1", "-vequrl", self.app.link_url("http")] + base
        self.agent = Agent(self.root, base, env=self.env)
        self.client = self.app.wait_for_client(timeout=60)

    def send(self, text, dones=1, timeout=30):
        c = self.client
        mid = c.send_payload(0, text)
        c.wait_for("ack", lambda m: m.acked_id == mid, timeout=10)
        got = [c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=timeout)
               for _ in range(dones)]
        return [m.status for m in got] if dones > 1 else got[0].status

    def restarts(self):
        # The recorder's shell creates the file before it writes the line: wait for whole lines.
        def whole():
            try:
                text = open(self.record).read()
            except FileNotFoundError:
                return None
            return text if text.endswith("\n") else None
        return wait_until(whole, what="the restart recorder")

    def close(self):
        self.agent.kill()
        self.app.stop()
        self.root.cleanup()


@pytest.fixture
def commands(tmp_path):
    env = Commands(tmp_path)
    yield env
    env.close()


def test_command_table(commands):
    root, data = commands.root, commands.root.data_dir
    os.makedirs(os.path.join(data, "sub", "deeper"))
    with open(os.path.join(data, "sub", "deeper", "f.txt"), "w") as f:
        f.write("x")
    busy = commands.tmp / "busy"
    (busy / "inside").mkdir(parents=True)
    with open(os.path.join(root.user_dir, "EXIT_CODE_LIST"), "a") as f:
        f.write("5 7\n5 8\n4294967295 4294967295\n")
    cases = [
        ("delete\nsub/deeper/f.txt\n", 0),          # relative: under the data directory
        ("DELETE\n/nonexistent/file\n", 0),
        ("delete\nhttp://127.0.0.1/file\n", 1),
        ("delete\nftp://127.0.0.1/file\n", 1),       # a URL, as http: no path to delete
        ("delete\n%s\n" % busy, 99),                  # still there after the removal
        ("EXITCODE\n5\n", 7),                         # the earlier of two lines
        ("exitcode\n4294967295\n", 4294967295),
        ("EXITCODE\n6\n", 999),
        ("CACHESTATUS\n\n", 3),
        ("STATUS\nnever\n", 0),
        ("STATUS\n../../x\n", 1),
        ("whatever\nid\n", 1),
    ]
    for text, status in cases:
        assert commands.send(text) == status, text
    assert not os.path.exists(os.path.join(data, "sub"))
    assert os.path.isdir(busy)

    # A payload without its second newline gets no message-done: the next one answers first.
    c = commands.client
    c.send_payload(0, "STATUS\nid")
    assert commands.send("cachestatus\n\n") == 3
    assert len(c.of_type("msgdone")) == len(cases) + 1

    # REBOOT with nobody logged in restarts at once; STATUS then reports it pending.
    assert commands.send("REBOOT\nr1\nreboot=1,\"Save your work\",0,\"30\",1,\"60\"") == 0
    # The restart follows the message-done.
    assert commands.restarts() == "restart\n"
    assert commands.send("STATUS\nr1\n") == 92
    assert os.path.exists(os.path.join(data, "YREBOOT_PENDING-r1"))
    assert commands.send("REBOOT\nr2\nreboot=0,\"m\"") == 0
    assert commands.send("STATUS\nr2\n") == 92  # queued behind the reboot item
    assert open(commands.record).read() == "restart\n"

    # RESETAGENT: two message-dones; a host that is no host name launches nothing.
    conf_before = root.read(root.conf, "")
    assert commands.send("RESETAGENT\nbad;host$(touch /tmp/x)\n", dones=2) == [0, 0]
    assert root.read(root.conf, "") == conf_before
    log = root.log_text()
    for line in ("Successfully sent message done back to server msgID",
                 "Plugin zero detects RESETAGENT: new host=bad;host",
                 "is not a host name, the agent stays with its appliance",
                 "Plugin zero detect CACHESTATUS: ybots.xml=NOT FOUND runybot.exe=NOT FOUND",
                 "identifier '../../x' refused",
                 "Deleting: '%s/sub/deeper/f.txt'" % data.rstrip("/"),
                 "Failed to delete: 'http://127.0.0.1/file'",
                 "FileDelete: Failed to delete file %s" % busy):
        assert line in log, line
    assert "resetting veq.conf" not in log


def test_reboot_alert_that_cannot_be_shown_and_a_reboot_string_that_does_not_parse(tmp_path):
    # A user is logged in, but there is no graphical session and the agent has no display: the
    # real alert application exits with 3 and the restart goes ahead with status 1.
    cmd = Commands(tmp_path, env={"DISPLAY": "", "WAYLAND_DISPLAY": ""})
    try:
        for name, body in (("users", "echo alice"), ("loginctl", "true")):
            (cmd.standin / name).write_text("#!/bin/sh\n%s\n" % body)
            (cmd.standin / name).chmod(0o755)
        app = os.path.join(cmd.root.bin_dir, "YUserAlert.app/Contents/MacOS/YUserAlert")
        os.makedirs(os.path.dirname(app))
        shutil.copy(os.path.join(build_dir(), "bin", "YUserAlert"), app)
        assert cmd.send('REBOOT\nr1\nreboot=1,"Save your work",0,"30",0,"60"') == 1
        assert cmd.restarts() == "restart\n"
        assert cmd.send('REBOOT\nr2\nreboot=2,"",0,"0",0,"120"') == 1
        wait_until(lambda: cmd.restarts() == "restart\nrestart\n", what="the second restart")
        log = cmd.root.log_text()
        assert "YUAController::CreateAlert the alert could not be shown (exit status 3)" in log
        assert "ProcessRebootFlags: User canceled reboot." not in log

        # A reboot string that does not parse: no message-done, no marker, and STATUS answers
        # as for an id it never saw.
        c = cmd.client
        bad = c.send_payload(0, "REBOOT\nr3\nreboot=1,\"m\",0")
        assert cmd.send("STATUS\nr3\n") == 0
        assert not [m for m in c.of_type("msgdone") if m.done_id == bad]
        assert not os.path.exists(os.path.join(cmd.root.data_dir, "YREBOOT_PENDING-r3"))
        assert os.path.exists(os.path.join(cmd.root.data_dir, "YREBOOT_PENDING-r1"))
        assert "Failed to parse rebbot string" in cmd.root.log_text()
        assert open(cmd.record).read() == "restart\nrestart\n"
    finally:
        cmd.close()


def test_delete_batch_from_nginx(commands, tmp_path):
    victims = tmp_path / "victims"
    victims.mkdir()
    present = [victims / "a.txt", victims / "b c.txt"]
    for p in present:
        p.write_text("x")
    keep = victims / "keep.txt"
    keep.write_text("keep")
    work = tmp_path / "nginx"
    work.mkdir()
    nginx = start_nginx(str(work))
    try:
        def batch(name, lines):
            src = tmp_path / name
            src.mkdir()
            (src / "manifest.txt").write_text("".join(l + "\n" for l in lines))
            subprocess.run(["zip", "-q", "-r", os.path.join(nginx.www, name + ".zip"), "."],
                           cwd=str(src), check=True)
            return nginx.url + "/" + name + ".zip"

        before = set(glob.glob("/tmp/REPLTEMP*"))
        url = batch("mixed", ["%s\tfirst" % present[0], str(present[1]),
                              str(victims / "missing.txt"), ""])
        assert commands.send("DELETEBATCH\n%s\n" % url) == 999
        assert not any(p.exists() for p in present) and keep.exists()
        assert ("DeleteBatch: Done. Deleted 2 files (but an additional 1 files gave an error on "
                "delete)") in commands.root.log_text()

        url = batch("clean", [str(keep)])
        assert commands.send("deletebatch\n%s\n" % url) == 0
        assert not keep.exists()
        assert commands.send("DELETEBATCH\n%s/nothing.zip\n" % nginx.url) == 999
        log = commands.root.log_text()
        assert "DeleteBatch: Done. Deleted 1 files" in log
        assert "DeleteBatch: copying manifest zip" in log and "FAILED to delete: '" in log
        assert set(glob.glob("/tmp/REPLTEMP*")) == before, "work directories are removed"
    finally:
        nginx.stop()


def test_delete_on_a_real_share(tmp_path, samba):  # noqa: F811
    env = {"VEQ_TEST_SMB_PORT": str(samba.port), "VEQ_TEST_SMB_SHARES": str(samba.shares),
           "VEQ_TEST_SMB_RECORD": str(tmp_path / "smbrecord"),
           "PATH": os.path.join(SOURCE_DIR, "tests", "fixtures", "smb")}
    cmd = Commands(tmp_path, env=env)
    try:
        share = samba.shares / "dist"
        (share / "old" / "app").mkdir(parents=True)
        (share / "old" / "app" / "setup.pkg").write_text("x")
        base = "smb://WORKGROUP;root:%s@127.0.0.1/dist" % PASSWORD
        assert cmd.send("delete\n%s/old/app/setup.pkg\n" % base) == 0
        assert not (share / "old").exists(), "emptied folders in the share are removed"
        assert share.is_dir(), "the share itself stays"
        assert cmd.send("delete\n%s/not/there\n" % base) == 0
        assert cmd.send("delete\nsmb://root:wrong@127.0.0.1/dist/x\n") == 1
        log = cmd.root.log_text()
        assert "FileDelete: Failed to mount smb share" in log
        assert PASSWORD not in log
        assert not [p for p in open("/proc/mounts").read().split() if p.startswith("/tmp/mntPt")]
    finally:
        cmd.close()


def test_resetagent_moves_the_agent_to_a_second_appliance(tmp_path, monkeypatch):
    # Both appliances on one port at two addresses. The agent knows its host from veq.conf only
    # (a host on the command line would win over the new one), and its ports from veq_auto.conf:
    # it is started again with its own command line, which has none. Only the installed program
    # is restarted, so it runs from the program folder.
    second = A.Appliance(host="127.0.0.2", link_mode="plain", web_mode="plain").start()
    first = A.Appliance(link_port=second.link_port, web_port=second.web_port, link_mode="plain",
                        web_mode="plain").start()
    root = AgentRoot()
    root.make_dirs()
    shutil.copy(os.path.join(build_dir(), "bin", "VEQAgent"), root.bin_dir)
    monkeypatch.setattr(agent_module, "agent_binary",
                        lambda: os.path.join(root.bin_dir, "VEQAgent"))
    cmd = Commands(tmp_path, app=first, conf="host=127.0.0.1\n", root=root,
                   auto_conf="veqport=%d\nwebport=%d\n" % (second.link_port, second.web_port))
    restarted = []
    try:
        assert cmd.send("RESETAGENT\n127.0.0.2\n", dones=2) == [0, 0]
        c2 = second.wait_for_client(timeout=90)
        assert c2.connect.machine_id == cmd.client.connect.machine_id
        assert "host=127.0.0.2\n" in cmd.root.read(cmd.root.conf)
        line = wait_until(lambda: re.search(r"started again as pid (\d+)", cmd.root.log_text()),
                          what="restart line")
        restarted.append(int(line.group(1)))
        assert cmd.agent.wait(timeout=30) == 0, "the first agent stopped cleanly"
        log = cmd.root.log_text()
        for text in ("Plugin zero detects RESETAGENT: new host=127.0.0.2",
                     "/VEQTools resetconf -n 'host=127.0.0.2'",
                     "/VEQTools delayed-restart",
                     "VEQTools resetconf: host=127.0.0.2 written"):
            assert text in log, text
    finally:
        for pid in restarted:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        cmd.close()
        second.stop()


def test_veqtools_resetconf_and_service_start(tmp_path):
    root = AgentRoot()
    try:
        root.make_dirs()
        root.write(root.conf, "host=old.example\ndebug=true\n")
        root.write(root.auto_conf, "vequrl=https://old.example:52230\nveqport=52230\n")
        tool = os.path.join(build_dir(), "bin", "VEQTools")
        env = dict(os.environ, VEQ_ROOT=root.path)

        def run(*args):
            return subprocess.run([tool] + list(args), env=env, capture_output=True, text=True,
                                  timeout=30).returncode

        for bad in ("new.example\ndebugflags=255", "a b", "x;reboot", "", "-n"):
            assert run("resetconf", "-n", "host=" + bad) == 1, bad
        assert root.read(root.conf) == "host=old.example\ndebug=true\n"
        assert run("resetconf", "-n", "host=new.example") == 0
        conf = root.read(root.conf)
        assert "host=new.example\n" in conf and "debug=true\n" in conf
        assert "old.example" not in root.read(root.auto_conf)
        assert run("resetconf", "host=x") == 2 and run("bogus") == 2

        # service-start: records the start time; a marker from before the last boot goes.
        marker = os.path.join(root.data_dir, "YREBOOT_PENDING-r1")
        root.write(marker, "")
        root.write(os.path.join(root.data_dir, "VEQ_SERVICE_STARTED"), "1000\n")
        before = int(time.time())
        assert run("service-start") == 0
        started = int(root.read(os.path.join(root.data_dir, "VEQ_SERVICE_STARTED")))
        assert before <= started <= int(time.time())
        assert not os.path.exists(marker)
        # Started again without a boot in between: the marker stays.
        root.write(marker, "")
        assert run("service-start") == 0
        assert os.path.exists(marker)
        assert "VEQTools service-start: service start recorded, reboot still pending" in \
            root.log_text()
    finally:
        root.cleanup()
