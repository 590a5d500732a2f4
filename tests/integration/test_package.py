"""The Debian packages of this machine's release and architecture, as scripts/build-packages.sh
built them (build/packages of the tree, or VEQ_PACKAGES_DIR): their contents, their maintainer
scripts in a scratch root, their units and the manual page.

The package is installed with `dpkg --root <scratch> --force-script-chrootless`: dpkg's own
database and every file live below the scratch root, and the maintainer scripts run on the host
with DPKG_ROOT set to it (the standard way to install into another root without chrooting, which
would need a whole system inside the root). The scripts honour DPKG_ROOT, so the real system is
never touched: the test checks that no unit was enabled and no service started outside the root.
"""

import glob
import os
import shutil
import subprocess
import tempfile

import pytest

from agent import build_dir

SOURCE = os.environ.get("VEQ_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The packages are built apart from the tree under test (scripts/build-packages.sh, into
# build/packages), so one run of these tests is enough: the plain tree's.
pytestmark = pytest.mark.plain_only

VERSION = "6.4.180"
PROGRAM_DIR = "./Library/Application Support/Marn/YELK/bin"
DATA_DIR = "Library/Application Support/Marn/YELK/data"

# Companion programs: (file in the build's bin/, path in the package). The packages are built
# from the whole tree, so each is there; `cmake --install` installs those the build made.
COMPANIONS = [("VEQTools", PROGRAM_DIR + "/VEQTools"),
              ("runybot", PROGRAM_DIR + "/runybot"),
              ("runybot", PROGRAM_DIR + "/runybot.exe -> runybot"),
              ("plugindiagnostics.so", PROGRAM_DIR + "/plugindiagnostics.so")]
# The alert is a desktop program: a package of its own, veqagent-alert.
ALERT = PROGRAM_DIR + "/YUserAlert.app/Contents/MacOS/YUserAlert"
ALERT_FILES = [ALERT, "./usr/share/doc/veqagent-alert/changelog.gz",
               "./usr/share/doc/veqagent-alert/copyright",
               "./usr/share/doc/veqagent-alert/useralert.md.gz",
               "./usr/share/lintian/overrides/veqagent-alert"]

FILES = [PROGRAM_DIR + "/VEQAgent",
         "./lib/systemd/system/veqagent.service",
         "./lib/systemd/system/veqagent-boot.service",
         "./lib/systemd/system/veqagent-retry.timer",
         "./usr/libexec/veqagent/VEQNotify",
         "./usr/share/pam-configs/veqagent",
         "./usr/share/man/man8/VEQAgent.8.gz",
         "./usr/share/doc/veqagent/changelog.gz",
         "./usr/share/doc/veqagent/copyright",
         "./usr/share/doc/veqagent/configuration.md.gz",
         "./usr/share/doc/veqagent/files.md.gz",
         "./usr/share/doc/veqagent/link.md.gz",
         "./usr/share/doc/veqagent/operations.md.gz",
         "./usr/share/lintian/overrides/veqagent"]


def expected_files(built_only=False):
    files = list(FILES)
    for name, path in COMPANIONS:
        if not built_only or os.path.exists(os.path.join(build_dir(), "bin", name)):
            files.append(path)
    return sorted(files)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


def host_release():
    with open("/etc/os-release") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)[
            "VERSION_CODENAME"]


@pytest.fixture(scope="module")
def packages():
    """{package name: path} of this machine's release and architecture."""
    out = os.environ.get("VEQ_PACKAGES_DIR", os.path.join(SOURCE, "build", "packages"))
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    folder = os.path.join(out, host_release(), arch)
    paths = glob.glob(os.path.join(folder, "*.deb"))
    if not paths:
        pytest.fail("no packages in %s: run scripts/build-packages.sh %s" % (folder, out))
    return {os.path.basename(p).split("_")[0]: p for p in paths}


@pytest.fixture(scope="module")
def deb(packages):
    return packages["veqagent"]


def make_root():
    """An empty root with an empty dpkg database of its own."""
    root = tempfile.mkdtemp(prefix="veqagent-root.")
    admin = os.path.join(root, "var/lib/dpkg")
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, sub))
    open(os.path.join(admin, "status"), "w").close()
    return root


@pytest.fixture
def scratch():
    root = make_root()
    yield root
    shutil.rmtree(root)


def dpkg(root, *args, env=None):
    full = dict(os.environ)
    full.pop("VEQAGENT_HOST", None)
    full.update(env or {})
    # The agent's libraries are on the host, not registered in the scratch database.
    result = run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                  "--force-unsafe-io"] + list(args), env=full)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout + result.stderr


def read(root, rel):
    with open(os.path.join(root, rel)) as f:
        return f.read()


def test_cmake_install_lays_out_only_the_program_directory(tmp_path):
    result = run(["cmake", "--install", build_dir(), "--prefix", str(tmp_path)])
    assert result.returncode == 0, result.stderr
    installed = []
    for d, _, files in os.walk(tmp_path):
        for f in files:
            path = os.path.join(d, f)
            entry = "./" + os.path.relpath(path, tmp_path)
            installed.append(entry + " -> " + os.readlink(path) if os.path.islink(path) else entry)
    alert = [ALERT] if os.path.exists(os.path.join(build_dir(), "bin", "YUserAlert")) else []
    assert sorted(installed) == sorted(
        [f for f in expected_files(built_only=True) if f.startswith(PROGRAM_DIR)] + alert)


def test_contents_are_exactly_the_expected_files(deb):
    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = sorted(line.split(None, 5)[5] for line in listing if not line.startswith("d"))
    assert files == expected_files()
    for line in listing:
        mode, owner = line.split()[:2]
        assert owner == "root/root", line
        if line.endswith(("/VEQAgent", "/VEQNotify")):
            assert mode == "-rwxr-xr-x", line


def test_control_fields(deb, tmp_path):
    control = run(["dpkg-deb", "-f", deb]).stdout
    assert "Package: veqagent" in control
    assert "Version: " + VERSION in control
    # A server installs no desktop libraries: the alert is only recommended.
    assert "Recommends: veqagent-alert\n" in control and "zenity" not in control
    assert_depends_cover_libraries(deb, control, tmp_path,
                                   [PROGRAM_DIR + "/VEQAgent", "usr/libexec/veqagent/VEQNotify"])


def test_the_alert_package(packages, tmp_path):
    if not os.path.exists(os.path.join(build_dir(), "bin", "YUserAlert")):
        pytest.skip("the alert is not built")
    alert = packages["veqagent-alert"]
    listing = run(["dpkg-deb", "-c", alert]).stdout.splitlines()
    assert sorted(l.split(None, 5)[5] for l in listing if not l.startswith("d")) == ALERT_FILES
    assert any(l.startswith("-rwxr-xr-x root/root") and l.endswith(ALERT) for l in listing)
    control = run(["dpkg-deb", "-f", alert]).stdout
    assert "Package: veqagent-alert\n" in control and "Version: " + VERSION in control
    assert "zenity" not in control
    depends = assert_depends_cover_libraries(alert, control, tmp_path, [ALERT])
    assert {"libgtk-3-0", "veqagent"} <= depends


def assert_depends_cover_libraries(deb, control, tmp_path, programs):
    """Every library a packaged program loads comes from a package named in Depends; returns the
    names in Depends."""
    depends = next(l for l in control.splitlines() if l.startswith("Depends:"))
    depended = {d.split()[0] for d in depends[len("Depends:"):].split(",")}
    run(["dpkg-deb", "-x", deb, str(tmp_path)])
    for program in (os.path.join(tmp_path, p) for p in programs):
        needed = [l.split("[")[1].rstrip("]") for l in
                  run(["readelf", "-d", program]).stdout.splitlines() if "(NEEDED)" in l]
        paths = dict(l.split(" => ") for l in
                     (l.strip() for l in run(["ldd", program]).stdout.splitlines()) if " => " in l)
        assert needed, program
        for soname in needed:
            if soname.startswith("ld-linux"):  # the dynamic loader, part of libc6
                continue
            library = paths[soname].split()[0]
            assert package_of(library) in depended, (program, library, depends)
    return depended


def package_of(path):
    """The installed package that ships a file; /lib and /usr/lib are one directory here, and
    dpkg knows each file under one of the two names."""
    other = path.replace("/usr/lib/", "/lib/", 1) if path.startswith("/usr/lib/") else \
        path.replace("/lib/", "/usr/lib/", 1)
    for candidate in (path, other):
        result = run(["dpkg", "-S", candidate])
        if result.returncode == 0:
            return result.stdout.split(":")[0]
    return None


def test_install_upgrade_remove_purge(deb, scratch):
    data = os.path.join(scratch, DATA_DIR)
    out = dpkg(scratch, "-i", deb, env={"VEQAGENT_HOST": "appliance.test"})
    assert "for the appliance appliance.test" in out
    assert "host=appliance.test\n" in read(scratch, DATA_DIR + "/veq.conf")
    assert os.path.exists(os.path.join(data, "veq_auto.conf"))
    assert os.access(os.path.join(scratch, PROGRAM_DIR, "VEQAgent"), os.X_OK)
    wants = os.path.join(scratch, "etc/systemd/system/multi-user.target.wants")
    assert sorted(os.listdir(wants)) == ["veqagent-boot.service", "veqagent.service"]
    # Nothing was enabled on the machine running the test.
    assert not os.path.lexists("/etc/systemd/system/multi-user.target.wants/veqagent.service")

    # What the agent keeps at run time, and a configuration edited by the administrator.
    kept = {"veq.conf": "host=edited.test\n", "veq_auto.conf": "rto=25\n",
            "yuid.txt": "0f8e2d3c-0000-4000-8000-000000000001",
            "ybots_cache/ybots.xml": "<ArrayOfYBotDesc/>", "user/YAgent.log": "line\n"}
    for rel, text in kept.items():
        os.makedirs(os.path.dirname(os.path.join(data, rel)), exist_ok=True)
        with open(os.path.join(data, rel), "w") as f:
            f.write(text)

    def assert_kept():
        for rel, text in kept.items():
            assert read(data, rel) == text, rel

    # An upgrade (here: the same version again) keeps every file, whatever host is given.
    dpkg(scratch, "-i", deb, env={"VEQAGENT_HOST": "other.test"})
    assert_kept()

    # Removal keeps the data; the units go with the package (their enabled state is remembered
    # for a reinstall).
    dpkg(scratch, "--remove", "veqagent")
    assert_kept()
    assert not os.path.exists(os.path.join(scratch, PROGRAM_DIR, "VEQAgent"))
    for unit in ("veqagent.service", "veqagent-boot.service"):
        assert not os.path.exists(os.path.join(scratch, "lib/systemd/system", unit))

    # Purge deletes the data and forgets the units.
    dpkg(scratch, "--purge", "veqagent")
    assert not os.path.exists(data)
    assert not os.path.exists(os.path.join(scratch, "Library"))
    leftovers = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(scratch, "etc"))
                 for f in files if "veqagent" in f]
    assert leftovers == []


def test_host_from_the_argument_file_and_the_default(deb, scratch):
    os.makedirs(os.path.join(scratch, "etc/default"))
    with open(os.path.join(scratch, "etc/default/veqagent"), "w") as f:
        f.write("# appliance for the first configuration\nVEQAGENT_HOST=$(touch /tmp/x) file.test\n"
                "VEQAGENT_HOST=file.test\n")
    dpkg(scratch, "-i", deb)
    assert "host=file.test\n" in read(scratch, DATA_DIR + "/veq.conf")

    other = make_root()
    try:
        out = dpkg(other, "-i", deb)
        assert "default appliance host" in out
        assert "host=yhub\n" in read(other, DATA_DIR + "/veq.conf")
    finally:
        shutil.rmtree(other)


def test_units_verify(deb, scratch):
    dpkg(scratch, "-i", deb, env={"VEQAGENT_HOST": "appliance.test"})
    units = os.path.join(scratch, "lib/systemd/system")
    # systemd-analyze --root looks up the units' commands and dependencies below the root: give
    # it the host's units and the two commands the units run from the host.
    shutil.copytree("/lib/systemd/system", units, symlinks=True, dirs_exist_ok=True,
                    ignore=lambda d, names: [n for n in names if n.startswith("veqagent")])
    for command in ("/usr/bin/systemd-cat", "/bin/echo"):
        os.makedirs(os.path.dirname(scratch + command), exist_ok=True)
        shutil.copy(command, scratch + command)
    # "man:" links are checked against the host's manual pages; test_manual_page renders ours.
    result = run(["systemd-analyze", "verify", "--man=no", "--root=" + scratch] +
                 [os.path.join(units, u) for u in
                  ("veqagent.service", "veqagent-boot.service", "veqagent-retry.timer")])
    assert result.returncode == 0, result.stderr
    assert result.stderr.strip() == "", result.stderr


def test_manual_page(deb, scratch):
    dpkg(scratch, "-i", deb, env={"VEQAGENT_HOST": "appliance.test"})
    page = os.path.join(scratch, "usr/share/man/man8/VEQAgent.8.gz")
    result = run(["man", "--warnings", "-l", page], env=dict(os.environ, MANWIDTH="80"))
    assert result.returncode == 0
    assert result.stderr == "", result.stderr
    for text in ("VEQAgent - endpoint agent", "CONFIGURATION", "maxDownloadSpeed",
                 "YAgent.log", "SIGTERM", "Exit statuses"):
        assert text in result.stdout, text


# The agent's fixed program directory lies outside the usual hierarchy; lintian says so, and
# that is all it may find.
ACCEPTED_LINTIAN_TAGS = {"non-standard-toplevel-dir", "file-in-unusual-dir"}


def test_lintian(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    result = run(["lintian", "--tag-display-limit", "0", deb])
    print(result.stdout)
    tags = {line.split()[2] for line in result.stdout.splitlines()
            if line[:2] in ("E:", "W:")}
    assert tags <= ACCEPTED_LINTIAN_TAGS, result.stdout
