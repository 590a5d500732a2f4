"""Fixtures of the system tests: the agent's packages, the cached Debian root, a private network
namespace, the test appliance on the agent's default address and booted machines.

The root is built (or taken from the cache) before the test process enters its own network
namespace, since no package source is reachable from inside one. Every machine is a fresh copy
of the root, always shut down at the end of its test.
"""

import ctypes
import os
import re
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VEQ_SOURCE_DIR", os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "appliance"))

import sysroot  # noqa: E402
from appliance import Appliance  # noqa: E402
from machine import Machine, wait_until  # noqa: E402
from script_service import ScriptService  # noqa: E402

APPLIANCE_HOST = "127.0.0.2"  # the agent's own listener takes 127.0.0.1:52230 inside
CLONE_NEWNET = 0x40000000
TEST_USER = "alice"


def build_dir():
    return os.environ.get("VEQ_BUILD_DIR", os.path.join(SOURCE, "build"))


def agent_version():
    with open(os.path.join(SOURCE, "src/agent/ycommon/base/version.h")) as f:
        return re.search(r'#define VEQ_AGENT_VERSION "([^"]+)"', f.read()).group(1)


@pytest.fixture(scope="session")
def debs(tmp_path_factory):
    """{"current": path, "previous": path}: the tree's agent package, and the same tree packaged
    with a lower version for the upgrade test; the alert's package of each is "<name>-alert"
    (install_agent installs it with the agent's)."""
    out = str(tmp_path_factory.mktemp("debs"))
    version = agent_version()
    made = {}
    for name, v in (("current", version), ("previous", version + "~prev1")):
        lines = subprocess.run(
            ["bash", os.path.join(SOURCE, "packaging/build-deb.sh"), build_dir(), out, v],
            capture_output=True, text=True, check=True).stdout.split()
        made[name] = lines[-1]
        made.update({name + "-alert": deb for deb in lines[:-1] if "/veqagent-alert_" in deb})
    return made


@pytest.fixture(scope="session")
def root_tarball(debs):
    path = sysroot.root_tarball(list(debs.values()))
    # From here on the test process and all it starts have only their own loopback.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return path


@pytest.fixture
def appliance(tmp_path):
    """The test appliance on the agent's default link and web ports, with the script service."""
    app = Appliance(host=APPLIANCE_HOST, link_port=52230, web_port=443,
                    tls_dir=str(tmp_path / "tls"))
    (tmp_path / "tls").mkdir()
    app.script_service = ScriptService()
    app.start()
    yield app
    app.stop()


@pytest.fixture
def new_machine(root_tarball, tmp_path, request, appliance):
    """A factory of booted machines: new_machine(desktop=False). Each is shut down after the
    test; its console logs stay in the test's temp folder."""
    made = []

    def make(desktop=False):
        root = sysroot.extract(root_tarball, str(tmp_path / ("root%d" % len(made))))
        prepare(root, desktop)
        m = Machine(root, str(tmp_path))
        made.append(m)
        m.boot()
        return m

    yield make
    failed = getattr(request.node, "rep_call", None) is not None and request.node.rep_call.failed
    for m in made:
        try:
            write_report(request.node.name, failed, m, appliance)
            if failed:
                report_failure(m)
        finally:
            m.shutdown()
            shutil.rmtree(m.root, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.rep_call = report


def write_report(test, failed, m, app):
    """Keeps what a run of the test showed in <build>/system-logs/<test>.txt: the appliance's
    view of each connection, the units' journal over every boot and the boot counts."""
    lines = ["# %s: %s; %d boots, %d reboots" % (test, "failed" if failed else "passed",
                                                 m.boots, m.reboots)] + m.notes
    for conn in app.connections:
        if conn.connect is None:
            continue
        lines.append("connection %d (%s): machine %s, plugins %s, %s" % (
            conn.index, "tls" if conn.tls else "plain", conn.connect.machine_id,
            conn.connect.plugin_ids, conn.close_reason or "open"))
        lines += ["  message-done %d status %d" % (d.done_id, d.status)
                  for d in conn.of_type("msgdone")]
    if m.running():
        lines.append(m.run("journalctl -u veqagent -u veqagent-boot --no-pager -o short-precise"
                           ).stdout.rstrip())
    folder = os.path.join(build_dir(), "system-logs")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, test + ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def report_failure(m):
    """Prints what the system knew when a test failed (pytest shows it with the failure)."""
    if not m.running():
        return
    for what in ("systemctl status veqagent veqagent-boot --no-pager",
                 "journalctl -b --no-pager -n 80",
                 "tail -n 60 '/Library/Application Support/Marn/YELK/data/user/YAgent.log'"):
        print("#", what)
        print(m.run(what).stdout)


def prepare(root, desktop):
    """Sets up a copy of the root before its first boot: a test user and, for a desktop, lightdm
    logging that user in automatically onto Xvfb."""
    subprocess.run(["useradd", "--root", root, "-m", "-s", "/bin/bash", TEST_USER], check=True)
    subprocess.run(["chroot", root, "sh", "-c", "echo %s:alice-pw | chpasswd" % TEST_USER],
                   check=True)
    if desktop:
        setup_desktop(root)
    else:  # a server: the display manager that comes with the root stays off
        subprocess.run(["systemctl", "--root", root, "disable", "lightdm"], check=True,
                       capture_output=True)


XSERVER = """#!/bin/sh
# lightdm starts a console X server; Xvfb does not know the console options, so they are dropped.
args=""
while [ $# -gt 0 ]; do
  case "$1" in
    vt*|-novtswitch) ;;
    -seat) shift ;;
    *) args="$args $1" ;;
  esac
  shift
done
exec Xvfb -screen 0 1024x768x24 $args
"""


def setup_desktop(root):
    def write(path, text, mode=0o644):
        full = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, mode)

    write("/usr/local/bin/xvfb-for-lightdm", XSERVER, 0o755)
    write("/etc/lightdm/lightdm.conf",
          "[Seat:*]\nxserver-command=/usr/local/bin/xvfb-for-lightdm\n"
          "autologin-user=%s\nautologin-user-timeout=0\nautologin-session=test\n"
          "user-session=test\n" % TEST_USER)
    write("/usr/share/xsessions/test.desktop",
          "[Desktop Entry]\nName=test\nExec=sleep infinity\nType=Application\n")
    # The container's seat has no virtual terminals; logind refuses a session on a VT number.
    write("/etc/security/veq-novt.env", "XDG_VTNR OVERRIDE=0\n")
    pam = os.path.join(root, "etc/pam.d/lightdm-autologin")
    with open(pam) as f:
        text = f.read()
    text = text.replace("@include common-session",
                        "session required pam_env.so readenv=0 "
                        "conffile=/etc/security/veq-novt.env\n@include common-session", 1)
    with open(pam, "w") as f:
        f.write(text)
    subprocess.run(["systemctl", "--root", root, "enable", "lightdm"], check=True,
                   capture_output=True)
    subprocess.run(["systemctl", "--root", root, "set-default", "graphical.target"], check=True,
                   capture_output=True)


def install_agent(m, deb, host=APPLIANCE_HOST):
    """Installs the agent's package inside with apt, naming the appliance, together with the
    alert's package built beside it (apt reaches no archive inside, so the recommended package
    is given as a file too); returns apt's output."""
    alert = os.path.join(os.path.dirname(deb),
                         os.path.basename(deb).replace("veqagent_", "veqagent-alert_", 1))
    targets = []
    for path in [deb] + ([alert] if os.path.exists(alert) else []):
        targets.append("/root/" + os.path.basename(path))
        shutil.copy(path, m.path(targets[-1]))
    return m.sh("VEQAGENT_HOST=%s DEBIAN_FRONTEND=noninteractive apt-get install -y %s 2>&1"
                % (host, " ".join(targets)), timeout=300)


def command(client, text, timeout=30):
    """Sends a payload to plugin 0 and returns the status of its message-done."""
    mid = client.send_payload(0, text)
    return client.wait_for("msgdone", lambda m: m.done_id == mid, timeout=timeout).status


def wait_connected(appliance, timeout=60):
    """The next new connection of the agent that sent its connect message."""
    return appliance.wait_for_client(timeout=timeout)


DATA = "/Library/Application Support/Marn/YELK/data"
USER_DIR = DATA + "/user"


def assign_scripts(m, appliance, scripts):
    """Assigns {id: document} through the script service and restarts the agent, whose first
    catalogue fetch caches them; returns the new connection."""
    for script_id, document in scripts.items():
        appliance.script_service.set_script(script_id, "1", document)
    m.sh("systemctl restart veqagent")
    client = wait_connected(appliance)
    for script_id in scripts:
        wait_until(lambda: m.run("test -s '%s/ybots_cache/%d-1.xml'" % (DATA, script_id))
                   .returncode == 0, 90, "script %d in the cache" % script_id)
    return client


def agent_log(m):
    return m.run("cat '%s/YAgent.log'" % USER_DIR).stdout
