"""The download's part file in a folder other users can write, as the unprivileged user `nobody`
leaves it (the machine's link protections as they are): a part file holding a command, a link,
a FIFO, root's own file left writable by others. None is adopted: each is refused with a log line
and removed, the download starts afresh, and the file in place is the served one, root's own.
Through the transfer code directly; a script's download step refuses such a folder outright."""

import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from scriptenv import FAKETIME_LIB, ScriptEnv, enter_private_netns, ybot_document
from transferenv import TransferRoot, start_http_server

NEVER_SOON = {"minutes": "0", "hours": "0", "daysOfMonth": "1", "months": "1"}
SERVED = b"echo served-tool\n"


def as_nobody(script):
    subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                    script], check=True)


@pytest.fixture(scope="module", autouse=True)
def private_network():
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    enter_private_netns()


@pytest.fixture
def shared():
    """A sticky folder everyone may write, as /tmp is (pytest's own folders are private)."""
    path = tempfile.mkdtemp(prefix="veq-shared-", dir="/tmp")
    os.chmod(path, 0o1777)
    yield path
    shutil.rmtree(path)


@pytest.fixture
def served(tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    (www / "tool.sh").write_bytes(SERVED)
    server = start_http_server(str(www))
    yield server
    server.stop()


def plant_command(part, proof):
    as_nobody("printf 'id -u > %s\\n' > %s" % (proof, part))


def plant_link(part, victim):
    as_nobody("ln -s %s %s" % (victim, part))


def plant_fifo(part, _):
    as_nobody("mkfifo -m 666 %s" % part)


def plant_writable(part, _):
    with open(part, "wb") as f:
        f.write(b"id -u\n")
    os.chmod(part, 0o666)


PLANTS = [(plant_command, "owned by another user"), (plant_link, "a link"),
          (plant_fifo, "not a regular file"), (plant_writable, "writable by others")]


def assert_root_file(path, content):
    st = os.lstat(path)
    assert stat.S_ISREG(st.st_mode) and st.st_uid == 0 and st.st_mode & 0o022 == 0
    assert open(path, "rb").read() == content


@pytest.mark.parametrize("plant,reason", PLANTS, ids=[r for _, r in PLANTS])
def test_a_planted_part_file_is_never_adopted(tmp_path, shared, served, plant, reason):
    root = TransferRoot(tmp_path)
    dest = os.path.join(shared, "tool.sh")
    victim = os.path.join(shared, "victim")
    with open(victim, "wb") as f:
        f.write(b"root's own file\n")
    plant(dest + ".part", victim)
    assert root.run("fetch", served.url + "/tool.sh", dest) == (1, 200)
    assert_root_file(dest, SERVED)
    assert not os.path.lexists(dest + ".part")
    assert open(victim, "rb").read() == b"root's own file\n"
    log = root.log_text()
    assert "DownloadFile: %s.part is %s, refused and removed" % (dest, reason) in log
    assert "Part size" not in log


@pytest.mark.skipif(not os.path.exists(FAKETIME_LIB), reason="libfaketime is not installed")
def test_a_script_download_into_a_shared_folder_is_refused(tmp_path, shared, served):
    """The attack as a script meets it: nobody plants the part file of a download step in a folder
    every user can write, holding a command, for the run step that follows to execute as root.
    Such a folder is no place for a file root runs: the step fails before anything is fetched,
    and nothing runs."""
    dest = os.path.join(shared, "tool.sh")
    proof = os.path.join(shared, "pwned")
    plant_command(dest + ".part", proof)
    with ScriptEnv(tmp_path / "scripts") as env:
        env.install_real_runner()
        steps = [("download", {"url": served.url + "/tool.sh", "file": dest}, ""),
                 ("run", {"timeout": "20"}, "sh %s" % dest)]
        env.svc.set_script(51, "1", ybot_document("1", schedule=NEVER_SOON, events=["NOW"],
                                                  steps=steps))
        agent = env.start_agent()
        agent.wait_for_log(r"ybot\[51 : 1\] - Removed NOW event", timeout=40)
        assert agent.stop() == 0
        text = env.run_log(51, "1")
        runner_log = env.root.read(os.path.join(env.root.user_dir, "runybot.log"), "")
    assert "status 1: destination refused: %s is writable by others (mode 1777)" % shared in text
    assert "step 2" not in text and text.rstrip().endswith("status 1")
    assert not os.path.exists(proof) and not os.path.exists(dest)
    assert "runybot: download to %s refused" % dest in runner_log