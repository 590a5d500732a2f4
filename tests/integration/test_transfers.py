"""Downloads and uploads of the transfer functions against real servers on 127.0.0.1: nginx
(ranges, PUT, TLS), python3 http.server (no ranges), pyftpdlib, tinyproxy."""

import gzip
import http.server
import os
import re
import shutil
import socket
import socketserver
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


def test_error_answers_never_reach_the_file(tmp_path, nginx):
    root = TransferRoot(tmp_path)
    dest = str(tmp_path / "x")
    # 404 deletes the partial file.
    with open(dest + ".part", "wb") as p:
        p.write(b"old")
    assert root.run("download", nginx.url + "/missing", dest) == (0, 404)
    assert not os.path.exists(dest + ".part") and not os.path.exists(dest)
    # 500 keeps it untouched: the error body is not appended.
    with open(dest + ".part", "wb") as p:
        p.write(b"old")
    assert root.run("download", nginx.url + "/err500", dest) == (0, 500)
    with open(dest + ".part", "rb") as p:
        assert p.read() == b"old"
    assert "response code error (500)" in root.log_text()
    # 416: a partial file longer than the file on the server is deleted, the next try starts over.
    with open(dest + ".part", "wb") as p:
        p.write(b"z" * (11 * MIB))
    assert root.run("download", nginx.url + "/f10", dest) == (0, 416)
    assert not os.path.exists(dest + ".part")
    assert root.run("download", nginx.url + "/f10", dest) == (1, 200)
    assert same_file(os.path.join(nginx.www, "f10"), dest)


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


def test_ftp_upload_and_download_keep_the_password_out_of_the_log(tmp_path):
    ftp_dir = tmp_path / "ftp"
    ftp_dir.mkdir()
    server = start_ftp(str(ftp_dir), "agent", "Ftp-s3cret")
    try:
        # The detail category on: libcurl's verbose output goes to the log, without the PASS line.
        root = TransferRoot(tmp_path, conf="debug=detail\n")
        src = random_file(str(tmp_path / "up.bin"), 300 * 1024)
        assert root.run("upload", src, server.url + "/up.bin") == (1, 200)
        assert same_file(src, str(ftp_dir / "up.bin"))
        dest = str(tmp_path / "down.bin")
        assert root.run("download", server.url + "/up.bin", dest) == (1, 200)
        assert same_file(src, dest)
        log = root.log_text()
        assert "UPLOADFILE: CURL DEBUG INFO --->>> START <<<---" in log
        assert "> USER agent" in log and "[credential line left out]" in log
        assert "Ftp-s3cret" not in log
    finally:
        server.stop()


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
