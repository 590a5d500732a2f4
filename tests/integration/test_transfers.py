"""Downloads and uploads of the transfer functions against real servers on 127.0.0.1: nginx
(ranges, PUT, TLS), python3 http.server (no ranges), pyftpdlib, tinyproxy."""

import gzip
import http.server
import os
import re
import shutil
import socket
import socketserver
import subprocess
import threading
import time

import pytest

from transferenv import (TransferRoot, free_port, make_cert, random_file, same_file, start_ftp,
                         start_http_server, start_nginx, start_tinyproxy)

MIB = 1024 * 1024

pytestmark = pytest.mark.skipif(shutil.which("nginx") is None, reason="nginx is not installed")


@pytest.fixture
def nginx(tmp_path):
    work = tmp_path / "nginx"
    work.mkdir()
    server = start_nginx(str(work))
    random_file(os.path.join(server.www, "f10"), 10 * MIB)
    yield server
    server.stop()


def access_line(server, path, needle):
    """The last access log line for path; nginx writes it after the answer, so wait a little."""
    deadline = time.time() + 10
    while True:
        with open(server.access_log) as f:
            lines = [l for l in f.read().splitlines() if (" %s " % path) in l]
        if (lines and needle in lines[-1]) or time.time() > deadline:
            return lines[-1] if lines else ""
        time.sleep(0.05)


def test_resume_from_part_file_against_nginx(tmp_path, nginx):
    root = TransferRoot(tmp_path)
    src = os.path.join(nginx.www, "f10")
    dest = str(tmp_path / "dl" / "f10")
    os.makedirs(os.path.dirname(dest))
    with open(src, "rb") as f, open(dest + ".part", "wb") as p:
        p.write(f.read(3 * MIB))
    assert root.run("download", nginx.url + "/f10", dest) == (1, 206)
    assert same_file(src, dest)
    assert not os.path.exists(dest + ".part")
    needle = "|206|bytes=%d-|%s|" % (3 * MIB, root.YUID)
    line = access_line(nginx, "/f10", needle)
    assert needle in line
    assert "MarnYELK-Agent/6.4.180" in line
    assert "DownloadFile: Part size = %d" % (3 * MIB) in root.log_text()


def test_part_file_restarts_when_the_server_ignores_ranges(tmp_path, nginx):
    server = start_http_server(nginx.www)
    try:
        root = TransferRoot(tmp_path)
        src = os.path.join(nginx.www, "f10")
        dest = str(tmp_path / "f10")
        with open(src, "rb") as f, open(dest + ".part", "wb") as p:
            p.write(f.read(3 * MIB))
        assert root.run("download", server.url + "/f10", dest) == (1, 200)
        assert os.path.getsize(dest) == 10 * MIB
        assert same_file(src, dest)
        assert "server ignored the resume request" in root.log_text()
    finally:
        server.stop()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def test_error_answers_never_reach_the_file(tmp_path, nginx):
    """A failed download leaves the file it was to replace as it was."""
    root = TransferRoot(tmp_path)
    dest = str(tmp_path / "x")
    with open(dest, "wb") as f:
        f.write(b"previous")
    # 404 deletes the partial file.
    with open(dest + ".part", "wb") as p:
        p.write(b"old")
    assert root.run("download", nginx.url + "/missing", dest) == (0, 404)
    assert not os.path.exists(dest + ".part")
    assert read_bytes(dest) == b"previous"
    # 500 keeps it untouched: the error body is not appended.
    with open(dest + ".part", "wb") as p:
        p.write(b"old")
    assert root.run("download", nginx.url + "/err500", dest) == (0, 500)
    assert read_bytes(dest + ".part") == b"old"
    assert read_bytes(dest) == b"previous"
    assert "response code error (500)" in root.log_text()
    # 416: a partial file longer than the file on the server is deleted, the next try starts over.
    with open(dest + ".part", "wb") as p:
        p.write(b"z" * (11 * MIB))
    assert root.run("download", nginx.url + "/f10", dest) == (0, 416)
    assert not os.path.exists(dest + ".part")
    assert read_bytes(dest) == b"previous"
    assert root.run("download", nginx.url + "/f10", dest) == (1, 200)
    assert same_file(os.path.join(nginx.www, "f10"), dest)
    assert os.stat(dest).st_mode & 0o777 == 0o644


def test_a_part_file_that_is_a_link_is_never_written_through(tmp_path, nginx):
    """A link planted at the partial file's name is removed and the download starts over into a
    fresh file: neither what the link names nor the link's length is taken."""
    root = TransferRoot(tmp_path)
    src = os.path.join(nginx.www, "f10")
    outside = str(tmp_path / "outside")
    with open(outside, "wb") as f:
        f.write(b"o" * MIB)  # as long as a resumable part: a resume would ask for a range
    dest = str(tmp_path / "f10")
    os.symlink(outside, dest + ".part")
    assert root.run("download", nginx.url + "/f10", dest) == (1, 200)
    assert same_file(src, dest)
    assert not os.path.islink(dest) and not os.path.exists(dest + ".part")
    assert read_bytes(outside) == b"o" * MIB
    log = root.log_text()
    assert "DownloadFile: %s.part is a link, refused and removed" % dest in log
    assert "Part size" not in log
    # A link in place of the destination is replaced, never written through either.
    os.unlink(dest)
    os.symlink(outside, dest)
    assert root.run("download", nginx.url + "/f10", dest) == (1, 200)
    assert not os.path.islink(dest) and same_file(src, dest)
    assert read_bytes(outside) == b"o" * MIB


class WrongRangeHandler(http.server.BaseHTTPRequestHandler):
    """Answers a range request with 206 but a range from 0, as a broken cache might."""

    def do_GET(self):
        body = b"0123456789"
        self.send_response(206)
        self.send_header("Content-Range", "bytes 0-9/10")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_a_range_that_does_not_continue_the_part_is_refused(tmp_path):
    server = socketserver.TCPServer(("127.0.0.1", 0), WrongRangeHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        root = TransferRoot(tmp_path)
        dest = str(tmp_path / "x")
        with open(dest + ".part", "wb") as p:
            p.write(b"01234")
        url = "http://127.0.0.1:%d/x" % server.server_address[1]
        assert root.run("download", url, dest) == (0, 33)
        assert not os.path.exists(dest) and not os.path.exists(dest + ".part")
        assert "server sent a range from 0, the partial file has 5 bytes" in root.log_text()
    finally:
        server.shutdown()
        server.server_close()


def test_stop_keeps_the_part_and_the_next_download_completes_it(tmp_path, nginx):
    root = TransferRoot(tmp_path)
    src = os.path.join(nginx.www, "f10")
    dest = str(tmp_path / "f10")
    # Slowed to 2 MiB/s so that the stop arrives mid-transfer.
    assert root.run("download-stop", nginx.url + "/f10", dest, MIB, 2 * MIB) == (0, 1025)
    kept = os.path.getsize(dest + ".part")
    assert 0 < kept < 10 * MIB
    assert "asked by server to stop the download" in root.log_text()
    assert root.run("download", nginx.url + "/f10", dest) == (1, 206)
    assert same_file(src, dest)
    needle = "|206|bytes=%d-|" % kept
    assert needle in access_line(nginx, "/f10", needle)


def test_speed_limit_from_the_configuration(tmp_path, nginx):
    root = TransferRoot(tmp_path, auto_conf="maxDownloadSpeed=50\n")
    random_file(os.path.join(nginx.www, "f300k"), 300 * 1024)
    assert root.run("download", nginx.url + "/f300k", str(tmp_path / "f")) == (1, 200)
    log = root.log_text()
    assert ("Global download max speed [50] KB/S found in veq.conf. Setting download speed to "
            "[50] KB/S") in log
    # 300 KiB at 51200 bytes per second takes about 6 seconds (less the first burst that libcurl
    # reads before it measures); generous slack either way.
    assert root.elapsed >= 3.0
    speed = float(re.findall(r"Download speed: ([0-9.]+) bytes/second", log)[-1])
    assert speed < 51200 * 2


def test_compressed_and_raw_uploads_to_nginx(tmp_path, nginx):
    root = TransferRoot(tmp_path, conf="host=127.0.0.1\n")
    src = random_file(str(tmp_path / "report.bin"), 2 * MIB + 17)
    # A file of the compressed name beside the source must stay untouched.
    with open(src + ".gz", "wb") as f:
        f.write(b"user's own file")
    # The URL names the appliance host: compressed.
    assert root.run("copy", src, nginx.url + "/up/a.bin") == (1, 201)
    with open(os.path.join(nginx.www, "up", "a.bin"), "rb") as f:
        assert gzip.decompress(f.read()) == open(src, "rb").read()
    needle = "|%s|gzip|" % root.YUID
    line = access_line(nginx, "/up/a.bin", needle)
    assert "PUT" in line and needle in line
    with open(src + ".gz", "rb") as f:
        assert f.read() == b"user's own file"
    assert "Server gzip compression cleanup." in root.log_text()
    # Flags bit 3: the raw file.
    assert root.run("copy", src, nginx.url + "/up/b.bin", 8) == (1, 201)
    assert same_file(src, os.path.join(nginx.www, "up", "b.bin"))
    needle = "|%s|-|" % root.YUID
    assert needle in access_line(nginx, "/up/b.bin", needle)
    # Replacing an existing file is answered 204, also a success.
    assert root.run("upload", src, nginx.url + "/up/b.bin", 1) == (1, 204)


def test_empty_file_is_not_uploaded_compressed(tmp_path, nginx):
    root = TransferRoot(tmp_path)
    src = str(tmp_path / "empty")
    open(src, "w").close()
    assert root.run("upload", src, nginx.url + "/up/empty", 1) == (0, 99)
    assert "GZipFile failed to create Zip file." in root.log_text()
    assert not os.path.exists(os.path.join(nginx.www, "up", "empty"))


FTP_PASSWORD = "Ftp@s3c:ret"  # in a URL: "Ftp%40s3c%3Aret"


@pytest.fixture
def ftp(tmp_path):
    ftp_dir = tmp_path / "ftp"
    ftp_dir.mkdir()
    server = start_ftp(str(ftp_dir), "agent", FTP_PASSWORD)
    server.dir = ftp_dir
    yield server
    server.stop()


def test_ftp_locations_go_to_the_ftp_server(tmp_path, ftp, nginx):
    """An ftp:// location is an FTP transfer in YCopyFile and DownloadFile, with the credentials
    decoded for the server and never in the log."""
    # The detail category on: libcurl's verbose output goes to the log, without the PASS line.
    root = TransferRoot(tmp_path, conf="debug=detail\n")
    src = random_file(str(tmp_path / "up.bin"), 300 * 1024)
    assert root.run("copy", src, ftp.url + "/up.bin") == (1, 200)
    assert same_file(src, str(ftp.dir / "up.bin"))
    dest = str(tmp_path / "down" / "up.bin")
    assert root.run("fetch", ftp.url.replace("ftp://", "FTP://") + "/up.bin", dest) == (1, 200)
    assert same_file(src, dest)
    # A partial file is resumed from its length.
    with open(src, "rb") as f, open(dest + ".part", "wb") as p:
        p.write(f.read(100 * 1024))
    os.unlink(dest)
    assert root.run("fetch", ftp.url + "/up.bin", dest) == (1, 200)
    assert same_file(src, dest)
    # Between two remote locations the file passes through a temporary file.
    assert root.run("copy", ftp.url + "/up.bin", nginx.url + "/up/relayed.bin", 8) == (1, 201)
    assert same_file(src, os.path.join(nginx.www, "up", "relayed.bin"))
    assert root.run("fetch", ftp.url + "/missing.bin", str(tmp_path / "m")) == (0, 99)
    log = root.log_text()
    assert "UPLOADFILE: CURL DEBUG INFO --->>> START <<<---" in log
    assert "DownloadFile: Part size = %d" % (100 * 1024) in log
    assert "> USER agent" in log and "[credential line left out]" in log
    assert "(ftp) Uploading %s to url ftp://agent:xxxxxx@127.0.0.1:%d/up.bin" % (src, ftp.port) in log
    assert "(ftp), Could not download url ftp://agent:xxxxxx@127.0.0.1:%d/missing.bin" % ftp.port in log
    assert "straight copy" not in log
    assert "s3c" not in log


def test_delete_batch_manifest_served_over_ftp(tmp_path, ftp):
    from test_commands import Commands

    victims = [tmp_path / "a.txt", tmp_path / "b.txt"]
    for v in victims:
        v.write_text("x")
    batch = tmp_path / "batch"
    batch.mkdir()
    (batch / "manifest.txt").write_text("".join("%s\n" % v for v in victims))
    subprocess.run(["zip", "-q", "-r", str(ftp.dir / "batch.zip"), "."], cwd=str(batch), check=True)
    cmd = Commands(tmp_path)
    try:
        assert cmd.send("DELETEBATCH\n%s/batch.zip\n" % ftp.url) == 0
        assert not any(v.exists() for v in victims)
        assert cmd.send("DELETEBATCH\n%s/none.zip\n" % ftp.url) == 999
        log = cmd.root.log_text()
        assert "DeleteBatch: Done. Deleted 2 files" in log
        assert "(ftp), Could not download url ftp://agent:xxxxxx@127.0.0.1:%d/none.zip" % ftp.port in log
        assert "straight copy" not in log and "s3c" not in log
    finally:
        cmd.close()


def test_local_copy_reports_1(tmp_path):
    root = TransferRoot(tmp_path)
    src = random_file(str(tmp_path / "a"), 5000)
    http_dir = tmp_path / "http:" / "x"
    http_dir.mkdir(parents=True)
    assert root.run("copy", src, str(http_dir / "b")) == (1, 1)
    assert same_file(src, str(http_dir / "b"))


def test_everything_through_tinyproxy(tmp_path, nginx):
    ftp_dir = tmp_path / "ftp"
    ftp_dir.mkdir()
    proxy = start_tinyproxy(str(tmp_path), [nginx.port])
    try:
        root = TransferRoot(tmp_path, conf="host=127.0.0.1\n",
                            auto_conf="proxy=127.0.0.1\nproxy-port=%d\n" % proxy.port)
        src = os.path.join(nginx.www, "f10")
        dest = str(tmp_path / "f10")
        with open(src, "rb") as f, open(dest + ".part", "wb") as p:
            p.write(f.read(MIB))
        assert root.run("download", nginx.url + "/f10", dest) == (1, 206)
        assert same_file(src, dest)
        up = random_file(str(tmp_path / "u"), 100000)
        assert root.run("copy", up, nginx.url + "/up/p.bin") == (1, 201)
        with open(os.path.join(nginx.www, "up", "p.bin"), "rb") as f:
            assert gzip.decompress(f.read()) == open(up, "rb").read()
        with open(proxy.log) as f:
            tunnels = f.read().count("CONNECT")
        assert tunnels >= 2
        assert "Detected proxy (127.0.0.1:%d)" % proxy.port in root.log_text()
    finally:
        proxy.stop()


def test_web_port_probe(tmp_path):
    work = tmp_path / "tls"
    work.mkdir()
    make_cert(str(work))
    ssl_port = free_port()
    server = start_nginx(str(work), ssl_port=ssl_port)
    try:
        root = TransferRoot(tmp_path)
        root.run("webport", "127.0.0.1:%d" % ssl_port)
        assert "port=443" in root.stdout
        root.run("webport", "127.0.0.1:%d" % server.port)
        assert "port=80" in root.stdout
        root.run("webport", "127.0.0.1:%d" % free_port())
        assert "port=0" in root.stdout
        # sslrequired: plain HTTP is not tried.
        root.write(root.conf, "sslrequired=yes\n")
        root.run("webport", "127.0.0.1:%d" % server.port)
        assert "port=0" in root.stdout
        # verifyssl with a CA that did not sign the server's certificate: HTTPS is refused.
        other = tmp_path / "other"
        other.mkdir()
        make_cert(str(other))
        shutil.copy(str(other / "cert.pem"), os.path.join(root.data_dir, "cacert.pem"))
        root.write(root.conf, "sslrequired=yes\nverifyssl=yes\n")
        root.run("webport", "127.0.0.1:%d" % ssl_port)
        assert "port=0" in root.stdout
    finally:
        server.stop()


def test_a_server_that_accepts_and_stalls_ends_the_transfer(tmp_path):
    """The server takes the connection and never answers: the low-speed limit ends the download
    with libcurl's time-out (28) instead of holding it for ever."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        root = TransferRoot(tmp_path)
        env = dict(root.env, VEQ_TEST_LOW_SPEED_SECONDS="2")
        url = "http://127.0.0.1:%d/f" % listener.getsockname()[1]
        result, code = root.run("download", url, str(tmp_path / "f"), env=env, timeout=60)
        assert (result, code) == (0, 28), root.stdout
        assert held, "the server never saw the connection"
    finally:
        stop.set()
        thread.join()
        for s in held:
            s.close()
        listener.close()
