"""Real servers on 127.0.0.1 for the transfer tests, and the veqtransfer driver.

Every server gets a free port and a private directory, and is stopped by its pid.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from urllib.parse import quote

from agent import AgentRoot, build_dir

SOURCE_DIR = os.environ.get(
    "VEQ_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PYTHON = "/usr/bin/python3"


def tool():
    return os.path.join(build_dir(), "fixtures", "transfer_tool", "veqtransfer")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server ended early with status %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d did not open" % port)


class Server:
    """A server process; stop() ends it by pid."""

    def __init__(self, argv, port, cwd=None, env=None, stdout=None, new_session=False):
        self.port = port
        out = open(stdout, "wb") if stdout else subprocess.DEVNULL
        # new_session: for servers that signal their whole process group when they stop (smbd).
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=new_session)
        try:
            wait_port(port, self.proc)
        except Exception:
            self.stop()
            raise

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_nginx(workdir, extra_locations="", ssl_port=None):
    """nginx serving workdir/www; PUT allowed below /up/; access log with range and headers."""
    port = free_port()
    www = os.path.join(workdir, "www")
    os.makedirs(os.path.join(www, "up"), exist_ok=True)
    os.makedirs(os.path.join(workdir, "tmp"), exist_ok=True)
    ssl = ""
    if ssl_port:
        ssl = """
    server { listen 127.0.0.1:%d ssl; ssl_certificate %s/cert.pem; ssl_certificate_key %s/key.pem;
             root %s; }""" % (ssl_port, workdir, workdir, www)
    conf = """daemon off; user root; worker_processes 1; pid %(d)s/nginx.pid;
events { worker_connections 64; }
http {
  log_format t '$request|$status|$http_range|$http_yuid|$http_content_encoding|$http_user_agent';
  access_log %(d)s/access.log t;
  client_body_temp_path %(d)s/tmp/body; proxy_temp_path %(d)s/tmp/proxy;
  fastcgi_temp_path %(d)s/tmp/fcgi; uwsgi_temp_path %(d)s/tmp/uwsgi; scgi_temp_path %(d)s/tmp/scgi;
  server { listen 127.0.0.1:%(p)d; root %(w)s;
    location /err500 { return 500 "server error body"; }
    location /up/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }
    %(x)s
  }%(s)s
}
""" % {"d": workdir, "p": port, "w": www, "x": extra_locations, "s": ssl}
    path = os.path.join(workdir, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    server = Server(["nginx", "-p", workdir, "-c", path, "-e", os.path.join(workdir, "error.log")],
                    port)
    if ssl_port:
        wait_port(ssl_port)
    server.www = www
    server.access_log = os.path.join(workdir, "access.log")
    server.url = "http://127.0.0.1:%d" % port
    return server


def make_cert(workdir):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(workdir, "key.pem"),
                    "-out", os.path.join(workdir, "cert.pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_http_server(directory):
    """python3 http.server: answers every GET with 200 and the whole file (no ranges)."""
    port = free_port()
    server = Server([PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                     directory, str(port)], port)
    server.url = "http://127.0.0.1:%d" % port
    return server


def start_ftp(directory, user, password):
    port = free_port()
    low = free_port()
    server = Server([PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port), "-d",
                     directory, "-w", "-u", user, "-P", password, "-r",
                     "%d-%d" % (low, low)], port)
    # The URL carries the credentials percent-encoded; the server sees them decoded.
    server.url = "ftp://%s:%s@127.0.0.1:%d" % (quote(user, safe=""), quote(password, safe=""), port)
    return server


def start_tinyproxy(workdir, connect_ports):
    port = free_port()
    conf = os.path.join(workdir, "tinyproxy.conf")
    log = os.path.join(workdir, "tinyproxy.log")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogLevel Info\n"
                "LogFile \"%s\"\nMaxClients 20\n" % (port, log))
        for p in connect_ports:
            f.write("ConnectPort %d\n" % p)
    server = Server(["tinyproxy", "-d", "-c", conf], port)
    server.log = log
    return server


class TransferRoot(AgentRoot):
    """A VEQ_ROOT with configuration files, a machine identifier and the veqtransfer driver."""

    YUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"

    def __init__(self, tmp_path, conf="", auto_conf=""):
        super().__init__(os.path.join(str(tmp_path), "root"))
        self.make_dirs()
        self.write(self.conf, conf)
        self.write(self.auto_conf, auto_conf)
        self.write(self.yuid, self.YUID)
        self.env = dict(os.environ, VEQ_ROOT=self.path)

    def run(self, *args, env=None, timeout=300):
        start = time.monotonic()
        proc = subprocess.run([tool()] + [str(a) for a in args], env=env or self.env,
                              capture_output=True, text=True, timeout=timeout)
        self.elapsed = time.monotonic() - start
        result = code = None
        for line in proc.stdout.splitlines():
            if line.startswith("result="):
                parts = dict(p.split("=") for p in line.split())
                result, code = int(parts["result"]), int(parts["code"])
        self.stdout = proc.stdout
        return result, code

    def log_text(self):
        return self.read(self.log, "")


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def random_file(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path
