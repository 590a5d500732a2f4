"""SMB transfers against a real Samba server. The kernel here has no CIFS, so a stand-in
`mount`/`umount` (tests/fixtures/smb) is first on PATH: it checks the credentials file the agent
wrote against smbd with smbclient and bind-mounts the share's directory."""

import os
import shutil
import subprocess

import pytest

from transferenv import (SOURCE_DIR, Server, TransferRoot, free_port, random_file, same_file,
                         start_nginx)

PASSWORD = "p@ss:w,rd"

pytestmark = pytest.mark.skipif(
    shutil.which("smbd") is None or shutil.which("smbclient") is None,
    reason="samba or smbclient is not installed")


@pytest.fixture
def samba(tmp_path):
    d = tmp_path / "samba"
    for sub in ("private", "lock", "state", "cache", "pid", "ncalrpc", "logs", "shares/dist"):
        (d / sub).mkdir(parents=True)
    port = free_port()
    conf = d / "smb.conf"
    conf.write_text("""[global]
  smb ports = %(p)d
  interfaces = 127.0.0.1
  bind interfaces only = yes
  private dir = %(d)s/private
  lock directory = %(d)s/lock
  state directory = %(d)s/state
  cache directory = %(d)s/cache
  pid directory = %(d)s/pid
  ncalrpc dir = %(d)s/ncalrpc
  log file = %(d)s/logs/log.%%m
  passdb backend = tdbsam:%(d)s/private/passdb.tdb
  workgroup = WORKGROUP
  server role = standalone server
  map to guest = never
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
[dist]
  path = %(d)s/shares/dist
  read only = no
""" % {"p": port, "d": d})
    subprocess.run(["smbpasswd", "-c", str(conf), "-s", "-a", "root"],
                   input="%s\n%s\n" % (PASSWORD, PASSWORD), text=True, check=True,
                   capture_output=True)
    server = Server(["smbd", "-F", "--no-process-group", "--debug-stdout", "-d", "1", "-s",
                     str(conf)], port, stdout=str(d / "smbd.out"), new_session=True)
    server.shares = d / "shares"
    yield server
    server.stop()
    # A test that failed half-way may have left a bind mount of the share behind.
    with open("/proc/mounts") as f:
        for line in f:
            point = line.split()[1]
            if point.startswith("/tmp/mntPt"):
                subprocess.run(["umount", point], capture_output=True)


def smb_root(tmp_path, samba, conf=""):
    root = TransferRoot(tmp_path, conf=conf)
    root.record = str(tmp_path / "record")
    root.env.update(VEQ_TEST_SMB_PORT=str(samba.port), VEQ_TEST_SMB_SHARES=str(samba.shares),
                    VEQ_TEST_SMB_RECORD=root.record,
                    PATH=os.path.join(SOURCE_DIR, "tests", "fixtures", "smb") + ":" +
                    os.environ.get("PATH", ""))
    return root


def test_download_and_upload_through_a_real_share(tmp_path, samba):
    root = smb_root(tmp_path, samba)
    (samba.shares / "dist" / "app").mkdir()
    src = random_file(str(samba.shares / "dist" / "app" / "setup.pkg"), 1024 * 1024 + 3)
    dest = str(tmp_path / "local" / "setup.pkg")
    url = "smb://WORKGROUP;root:%s@127.0.0.1/dist/app/setup.pkg" % PASSWORD
    assert root.run("fetch", url, dest) == (1, 200)
    assert same_file(src, dest)

    up = random_file(str(tmp_path / "report.bin"), 200000)
    assert root.run("copy", up, "smb://root:%s@127.0.0.1/dist/new/dir/r.bin" % PASSWORD) == (1, 200)
    assert same_file(up, str(samba.shares / "dist" / "new" / "dir" / "r.bin"))

    record = open(root.record).read()
    args = [l for l in record.splitlines() if l.startswith("arg:")]
    assert "arg://127.0.0.1/dist" in args
    assert any(a.startswith("arg:credentials=") and
               "uid=0,gid=0,file_mode=0600,dir_mode=0700" in a for a in args)
    assert "credmode:600" in record and "creduser:root domain:WORKGROUP" in record
    # The password reached neither an argument nor the log; the credentials files are gone.
    assert PASSWORD not in "\n".join(args)
    assert PASSWORD not in root.log_text() and "w,rd" not in root.log_text()
    for a in args:
        if a.startswith("arg:credentials="):
            assert not os.path.exists(a[len("arg:credentials="):].split(",")[0])
    assert "EXEC mount -t cifs -o credentials=" in root.log_text()
    assert not [p for p in open("/proc/mounts").read().split() if p.startswith("/tmp/mntPt")]


def test_wrong_password_gives_1026(tmp_path, samba):
    root = smb_root(tmp_path, samba)
    (samba.shares / "dist" / "f").write_text("x")
    assert root.run("fetch", "smb://root:wrong@127.0.0.1/dist/f", str(tmp_path / "f")) == (0, 1026)
    log = root.log_text()
    assert "Mount command failed - " in log and "LOGON_FAILURE" in log
    assert "DownloadSMBFile: Failed to mount smb share" in log
    assert not os.path.exists(str(tmp_path / "f"))


def test_http_to_share_and_nothing_outside_the_share(tmp_path, samba):
    work = tmp_path / "nginx"
    work.mkdir()
    nginx = start_nginx(str(work))
    try:
        root = smb_root(tmp_path, samba)
        src = random_file(os.path.join(nginx.www, "pkg"), 300000)
        share_url = "smb://root:%s@127.0.0.1/dist/from-web/pkg" % PASSWORD
        assert root.run("copy", nginx.url + "/pkg", share_url) == (1, 200)
        assert same_file(src, str(samba.shares / "dist" / "from-web" / "pkg"))
        # A failed download uploads nothing (the file on the share stays as it was).
        assert root.run("copy", nginx.url + "/missing", share_url)[0] == 0
        assert same_file(src, str(samba.shares / "dist" / "from-web" / "pkg"))
        # ".." never leaves the mount point.
        outside = tmp_path / "outside"
        outside.write_text("secret")
        bad = "smb://root:%s@127.0.0.1/dist/../../outside" % PASSWORD
        assert root.run("fetch", bad, str(tmp_path / "got")) == (0, 99)
        assert not os.path.exists(str(tmp_path / "got"))
    finally:
        nginx.stop()
