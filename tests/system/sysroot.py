"""The Debian roots the system tests boot (one per release and architecture): built once with
mmdebstrap, cached as a tar file keyed by its package list, and extracted afresh for every machine
so that runs never share state.

A root holds systemd, D-Bus and logind, every package the agent's packages depend on (apt inside
the test's network namespace reaches only the agent's own repository) and, on amd64, a small
desktop: lightdm logging a test user in automatically onto Xvfb, xdotool to answer dialogs, xwd
for screenshots, and a headless Wayland compositor (weston) with the accessibility bus for the
Wayland session. The alert's own package brings the desktop libraries it needs. An arm64 root is
made under user-mode emulation (qemu-user-static through binfmt_misc) and holds no desktop.
"""

import hashlib
import os
import re
import subprocess
import uuid

RELEASES = ("bookworm", "trixie")
BASE = ["systemd", "systemd-sysv", "dbus", "libpam-systemd", "login", "passwd", "util-linux",
        "apt", "procps"]
# librsvg2-common: GTK's SVG loader, which every desktop has (GTK recommends it; the root is
# made without recommended packages). Debian 13's icon theme has its dialog icons as SVG only:
# without the loader GTK draws its own 16-pixel ones.
DESKTOP = ["lightdm", "xvfb", "xauth", "xdotool", "x11-apps", "librsvg2-common",
           "weston", "dbus-user-session", "at-spi2-core", "python3-gi", "gir1.2-atspi-2.0"]
CACHE = os.environ.get("VEQ_SYSTEM_CACHE",
                       os.path.join(os.path.expanduser("~"), ".cache", "veqagent-system"))


def package_dependencies(debs):
    """The names of the packages the given .deb files depend on or recommend (versions and
    alternatives beyond the first dropped), without the given packages themselves: they are
    installed from their files, never from the archive."""
    names, own = set(), set()
    for deb in debs:
        own.add(subprocess.run(["dpkg-deb", "-f", deb, "Package"], capture_output=True,
                               text=True, check=True).stdout.strip())
        for field in ("Depends", "Recommends"):
            text = subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True,
                                  text=True, check=True).stdout
            for item in text.split(","):
                first = item.split("|")[0].strip()
                name = re.split(r"[\s(]", first, maxsplit=1)[0]
                if name:
                    names.add(name)
    # The agent's own packages (the alert, recommended, too) come from its repository.
    return {n for n in names - own if not n.startswith("veqagent")}


def apt_sources(suite="bookworm"):
    """The package source this machine's apt uses (deb822 or one-line form), as mmdebstrap takes
    it: the first Debian archive URI."""
    for d in ("/etc/apt/sources.list.d", "/etc/apt"):
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            if not (name.endswith(".sources") or name.endswith(".list")):
                continue
            with open(os.path.join(d, name)) as f:
                text = f.read()
            m = re.search(r"^URIs:\s*(\S+)", text, re.M) or \
                re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+" + suite + r"\s", text, re.M)
            if m and "security" not in m.group(1):
                return m.group(1)
    return "http://deb.debian.org/debian"


def enable_emulation(arch):
    """Makes binaries of `arch` run here (qemu-user-static through binfmt_misc); raises when this
    machine cannot."""
    if arch == native_arch():
        return
    handlers = "/proc/sys/fs/binfmt_misc"
    if not os.path.exists(os.path.join(handlers, "status")):
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", handlers], check=True)
    qemu = {"arm64": "qemu-aarch64"}[arch]
    if not os.path.exists(os.path.join(handlers, qemu)):
        subprocess.run(["update-binfmts", "--enable", qemu], check=True)
    if subprocess.run(["arch-test", arch], capture_output=True).returncode != 0:
        raise RuntimeError("%s binaries do not run here (binfmt_misc %s)" % (arch, qemu))


def native_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def root_tarball(debs, suite="bookworm", arch=None, desktop=True):
    """The cached root of `suite` for `arch` (this machine's when None) holding these packages'
    dependencies, built when missing; returns its path."""
    arch = arch or native_arch()
    enable_emulation(arch)
    packages = sorted(set(BASE + (DESKTOP if desktop else [])) | package_dependencies(debs))
    mirror = apt_sources(suite)
    key = hashlib.sha256(("\n".join([suite, arch, mirror] + packages)).encode()).hexdigest()[:16]
    prefix = "root-%s-%s-" % (suite, arch)
    path = os.path.join(CACHE, prefix + key + ".tar")
    if os.path.exists(path):
        return path
    os.makedirs(CACHE, exist_ok=True)
    partial = path + ".part"
    subprocess.run(["mmdebstrap", "--quiet", "--variant=important", "--format=tar",
                    "--architectures=" + arch,
                    "--aptopt=APT::Install-Recommends \"false\"",
                    "--include=" + ",".join(packages), suite, partial,
                    "deb %s %s main" % (mirror, suite)], check=True, timeout=1800)
    os.rename(partial, path)
    for old in os.listdir(CACHE):  # earlier package lists of this release and architecture
        if old.startswith(prefix) and os.path.join(CACHE, old) != path:
            os.unlink(os.path.join(CACHE, old))
    return path


def extract(tarball, target):
    os.makedirs(target)
    subprocess.run(["tar", "-C", target, "--numeric-owner", "-xpf", tarball], check=True)
    # Each copy is a machine of its own: a name and a fresh machine id.
    with open(os.path.join(target, "etc/hostname"), "w") as f:
        f.write("veqsys\n")
    with open(os.path.join(target, "etc/machine-id"), "w") as f:
        f.write(uuid.uuid4().hex + "\n")
    return target
