"""The Debian 12 root the system tests boot: built once with mmdebstrap, cached as a tar file keyed
by its package list, and extracted afresh for every machine so that runs never share state.

The root holds systemd, D-Bus and logind, every package the agent's package depends on (apt inside
the test's network namespace reaches no package source) and a small desktop: lightdm logging a test
user in automatically onto Xvfb, xdotool to answer dialogs, xwd for screenshots. The alert's own
package brings the desktop libraries it needs; nothing else of the desktop is added for it.
"""

import hashlib
import os
import re
import subprocess
import uuid

SUITE = "bookworm"
BASE = ["systemd", "systemd-sysv", "dbus", "libpam-systemd", "login", "passwd", "util-linux",
        "apt", "procps"]
DESKTOP = ["lightdm", "xvfb", "xauth", "xdotool", "x11-apps"]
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
    return names - own


def apt_sources():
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
                re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+" + SUITE + r"\s", text, re.M)
            if m and "security" not in m.group(1):
                return m.group(1)
    return "http://deb.debian.org/debian"


def root_tarball(debs):
    """The cached root for these packages, built when missing; returns its path."""
    packages = sorted(set(BASE + DESKTOP) | package_dependencies(debs))
    mirror = apt_sources()
    key = hashlib.sha256(("\n".join([SUITE, mirror] + packages)).encode()).hexdigest()[:16]
    path = os.path.join(CACHE, "root-%s-%s.tar" % (SUITE, key))
    if os.path.exists(path):
        return path
    os.makedirs(CACHE, exist_ok=True)
    partial = path + ".part"
    subprocess.run(["mmdebstrap", "--quiet", "--variant=important", "--format=tar",
                    "--aptopt=APT::Install-Recommends \"false\"",
                    "--include=" + ",".join(packages), SUITE, partial,
                    "deb %s %s main" % (mirror, SUITE)], check=True, timeout=1200)
    os.rename(partial, path)
    for old in os.listdir(CACHE):  # earlier package lists
        if old.startswith("root-") and os.path.join(CACHE, old) != path:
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
