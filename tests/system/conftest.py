"""Fixtures of the system tests: the agent's packages and their apt repository (made by
scripts/build-packages.sh), the cached Debian root, a private network namespace, the repository
served there over HTTP, the test appliance on the agent's default address and booted machines.

VEQ_SYSTEM_RELEASE (bookworm, trixie) and VEQ_SYSTEM_ARCH (amd64, arm64) pick the system under
test; VEQ_PACKAGES_DIR the output of build-packages.sh (build/packages of the tree). The root is
built (or taken from the cache) before the test process enters its own network namespace, since
no package source is reachable from inside one. Every machine is a fresh copy of the root, with
the agent's repository as its only package source, always shut down at the end of its test.
"""

import ctypes
import glob
import os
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
REPO_URL = "http://127.0.0.4:8080/"  # the agent's apt repository, served in the namespace
KEYRING = "/etc/apt/keyrings/veqagent-archive-keyring.gpg"
RELEASE = os.environ.get("VEQ_SYSTEM_RELEASE", "bookworm")
ARCH = os.environ.get("VEQ_SYSTEM_ARCH", "amd64")
CLONE_NEWNET = 0x40000000
TEST_USER = "alice"


def build_dir():
    return os.environ.get("VEQ_BUILD_DIR", os.path.join(SOURCE, "build"))


def packages_dir():
    return os.environ.get("VEQ_PACKAGES_DIR", os.path.join(SOURCE, "build", "packages"))


def deb_version(path):
    return subprocess.run(["dpkg-deb", "-f", path, "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()


@pytest.fixture(scope="session")
def debs():
    """{"current": version, "previous": version (amd64 only), "files": [.deb paths]} of the
    release and architecture under test, as build-packages.sh left them beside the repository."""
    out = packages_dir()
    files = sorted(glob.glob(os.path.join(out, RELEASE, ARCH, "*.deb")))
    agent = [f for f in files if os.path.basename(f).startswith("veqagent_")]
    if not agent or not os.path.exists(os.path.join(out, "repo", "veqagent-archive-keyring.gpg")):
        pytest.fail("no %s %s packages and repository in %s: run scripts/build-packages.sh %s"
                    % (RELEASE, ARCH, out, out))
    made = {"current": deb_version(agent[0]), "files": files}
    previous = glob.glob(os.path.join(out, "previous", RELEASE, ARCH, "veqagent_*.deb"))
    if previous:
        made["previous"] = deb_version(previous[0])
    return made


@pytest.fixture(scope="session")
def root_tarball(debs):
    # The emulated system is a server: no desktop, and no alert (nor its libraries) to install.
    desktop = ARCH == sysroot.native_arch()
    files = [f for f in debs["files"] if desktop or "/veqagent-alert_" not in f]
    path = sysroot.root_tarball(files, RELEASE, ARCH, desktop=desktop)
    # From here on the test process and all it starts have only their own loopback.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return path


@pytest.fixture(scope="session")
def repository(root_tarball):
    """The agent's apt repository served over HTTP inside the test's namespace."""
    repo = os.path.join(packages_dir(), "repo")
    server = subprocess.Popen(
        ["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.4", "--directory", repo,
         "8080"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null", REPO_URL +
                                       "veqagent-archive-keyring.gpg"]).returncode == 0,
               30, "the repository's web server")
    yield repo
    server.terminate()
    server.wait()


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
def new_machine(root_tarball, repository, tmp_path, request, appliance):
    """A factory of booted machines: new_machine(desktop=False). Each is shut down after the
    test; its console logs stay in the test's temp folder."""
    made = []

    def make(desktop=False):
        root = sysroot.extract(root_tarball, str(tmp_path / ("root%d" % len(made))))
        prepare(root, desktop, repository)
        m = Machine(root, str(tmp_path))
        made.append(m)
        m.boot(timeout=90 if ARCH == sysroot.native_arch() else 600,
               degraded_ok=ARCH != sysroot.native_arch())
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
    """Keeps what a run of the test showed in <build>/system-logs/<release>-<arch>/<test>.txt: the
    appliance's view of each connection, the units' journal over every boot and the boot
    counts."""
    lines = ["# %s: %s; %d boots, %d reboots" % (test, "failed" if failed else "passed",
                                                 m.boots, m.reboots)] + m.notes
    for conn in app.connections:
        if conn.connect is None:
            continue
        lines.append("connection %d (%s): machine %s, plugins %s, %s; agent information %s" % (
            conn.index, "tls" if conn.tls else "plain", conn.connect.machine_id,
            conn.connect.plugin_ids, conn.close_reason or "open", conn.connect.agent_info))
        lines += ["  message-done %d status %d" % (d.done_id, d.status)
                  for d in conn.of_type("msgdone")]
    if m.running():
        lines.append(m.run("journalctl -u veqagent -u veqagent-boot --no-pager -o short-precise"
                           ).stdout.rstrip())
    folder = os.path.join(build_dir(), "system-logs", "%s-%s" % (RELEASE, ARCH))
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


def prepare(root, desktop, repository):
    """Sets up a copy of the root before its first boot: the agent's repository as apt's only
    source (with apt's usual settings: recommended packages are installed), a test user and, for
    a desktop (True), lightdm logging that user in automatically onto Xvfb, or for "wayland" a
    Wayland session of that user."""
    add_repository(root, repository)
    subprocess.run(["useradd", "--root", root, "-m", "-s", "/bin/bash", TEST_USER], check=True)
    subprocess.run(["chroot", root, "sh", "-c", "echo %s:alice-pw | chpasswd" % TEST_USER],
                   check=True)
    if desktop == "wayland":
        setup_wayland(root)
    elif desktop:
        setup_desktop(root)
    elif os.path.exists(os.path.join(root, "lib/systemd/system/lightdm.service")):
        # a server: the display manager that comes with the root stays off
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


def write(root, path, text, mode=0o644):
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)
    os.chmod(full, mode)


def setup_desktop(root):
    write(root, "/usr/local/bin/xvfb-for-lightdm", XSERVER, 0o755)
    # lightdm 1.32 waits for logind to call the seat graphical, which it does for a seat
    # with a display device; the container's seat has none, so the check is turned off.
    write(root, "/etc/lightdm/lightdm.conf",
          "[LightDM]\nlogind-check-graphical=false\n\n"
          "[Seat:*]\nxserver-command=/usr/local/bin/xvfb-for-lightdm\n"
          "autologin-user=%s\nautologin-user-timeout=0\nautologin-session=test\n"
          "user-session=test\n" % TEST_USER)
    write(root, "/usr/share/xsessions/test.desktop",
          "[Desktop Entry]\nName=test\nExec=sleep infinity\nType=Application\n")
    # The container's seat has no virtual terminals; logind refuses a session on a VT number.
    write(root, "/etc/security/veq-novt.env", "XDG_VTNR OVERRIDE=0\n")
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


def add_repository(root, repository):
    """The repository as an administrator adds it: its key in /etc/apt/keyrings, named by
    signed-by in a source of its own; the archive sources of the root's making go."""
    for pattern in ("etc/apt/sources.list", "etc/apt/sources.list.d/*",
                    "etc/apt/apt.conf.d/99mmdebstrap"):
        for path in glob.glob(os.path.join(root, pattern)):
            os.unlink(path)
    keyrings = os.path.join(root, KEYRING.lstrip("/")).rsplit("/", 1)[0]
    os.makedirs(keyrings, exist_ok=True)
    shutil.copy(os.path.join(repository, "veqagent-archive-keyring.gpg"), keyrings)
    with open(os.path.join(root, "etc/apt/sources.list.d/veqagent.sources"), "w") as f:
        f.write("Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n"
                % (REPO_URL, RELEASE, KEYRING))


WAYLAND_SOCKET = "wayland-5"  # not the usual wayland-0: the agent must find it from the session

# The test user's Wayland session, opened through PAM like a display manager's: logind records
# a session of type wayland (and utmp a login), and weston's headless back end runs in it on a
# socket of its own name. --debug lets weston-screenshooter take a picture.
WAYLAND_UNIT = """[Unit]
Description=Wayland session of the test user
After=systemd-user-sessions.service

[Service]
User=%(user)s
PAMName=veq-wayland
UtmpIdentifier=wl5
UtmpMode=user
ExecStart=/usr/local/bin/veq-weston
Restart=no

[Install]
WantedBy=graphical.target
"""
WESTON = """#!/bin/sh
# weston's headless back end draws with pixman when told so (the option changed in weston 12).
renderer=--use-pixman
if weston --help 2>&1 | grep -q -- --renderer; then renderer=--renderer=pixman; fi
exec weston --backend=headless-backend.so $renderer --width=1024 --height=768 --debug \
  --socket=%s --idle-time=0 --log=/tmp/weston.log
""" % WAYLAND_SOCKET
WAYLAND_PAM = """auth required pam_permit.so
@include common-account
session required pam_env.so readenv=0 conffile=/etc/security/veq-wayland.env
@include common-session
"""


def setup_wayland(root):
    write(root, "/etc/systemd/system/veq-wayland.service", WAYLAND_UNIT % {"user": TEST_USER})
    write(root, "/usr/local/bin/veq-weston", WESTON, 0o755)
    write(root, "/etc/pam.d/veq-wayland", WAYLAND_PAM)
    # On the seat, as a display manager's session is (logind then lists it as a login, which is
    # what `users` reports on Debian 13); the container's seat has no virtual terminals.
    write(root, "/etc/security/veq-wayland.env",
          "XDG_SESSION_TYPE OVERRIDE=wayland\nXDG_SESSION_CLASS OVERRIDE=user\n"
          "XDG_SESSION_DESKTOP OVERRIDE=weston\nXDG_SEAT OVERRIDE=seat0\nXDG_VTNR OVERRIDE=0\n")
    subprocess.run(["systemctl", "--root", root, "disable", "lightdm"], check=True,
                   capture_output=True)
    subprocess.run(["systemctl", "--root", root, "enable", "veq-wayland"], check=True,
                   capture_output=True)
    subprocess.run(["systemctl", "--root", root, "set-default", "graphical.target"], check=True,
                   capture_output=True)


def install_agent(m, version=None, host=APPLIANCE_HOST, server=False, settings=""):
    """`apt-get install veqagent` (of `version` when given, with the alert of that version)
    from the repository, naming the appliance; a server leaves out the recommended alert.
    `settings` are more of the installer's variables ("VEQAGENT_PIN='...'"). Returns apt's
    output."""
    targets = "veqagent" if version is None else "veqagent=%s veqagent-alert=%s" % (version,
                                                                                   version)
    if server:
        targets = "--no-install-recommends " + targets
    return m.sh("apt-get update 2>&1 && VEQAGENT_HOST=%s %s DEBIAN_FRONTEND=noninteractive "
                "apt-get install -y %s 2>&1" % (host, settings, targets), timeout=600)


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
