#!/usr/bin/python3
"""Test appliance: the appliance side of the agent's link and of its web endpoint (stdlib only).

Library use (pytest):

    import sys; sys.path.insert(0, os.path.join(os.environ["VEQ_SOURCE_DIR"], "tests/appliance"))
    from appliance import Appliance, make_ca, make_cert
    import yarrier as Y

    app = Appliance(link_mode="both", web_mode="both", tls_dir=tmp_path)  # free ports
    app.start()
    # app.link_port, app.web_port; app.link_url("https"), app.web_url("http")
    # start the agent with: -h 127.0.0.1 -p <app.link_port> -webport <app.web_port> ...
    client = app.wait_for_client(timeout=30)          # next connection that sent a connect
    client.connect.machine_id, client.connect.plugin_ids, client.connect.agent_fields["host"]
    mid = client.send_payload(0, "delete\\nfoo.txt\\n")  # returns the msgId used
    client.wait_for("ack", lambda m: m.acked_id == mid, timeout=5)
    done = client.wait_for("msgdone", lambda m: m.done_id == mid, timeout=10)
    client.send_disconnect(30); client.send_redirect("127.0.0.1", 5000, ssl=True)
    client.send_duplicate_yuid(); client.send_raw(b"..."); client.close()
    client.wait_closed(timeout=5)
    app.stop()

Link modes ("both", "tls", "plain"): each connection is told apart by its first byte (a TLS
ClientHello starts with 0x16, a Yarrier message from the agent with 0x00). "both" serves either;
"tls" closes plain connections and "plain" closes TLS hellos, so the agent's https or http
candidate fails as it would against an appliance without (or with only) TLS. Connections that
close without sending anything are the agent's endpoint probes; they are kept in
`app.connections` but are never returned by `wait_for_client`.

Everything a connection receives is kept: `conn.received` (all bytes), `conn.reads` (each
chunk with its arrival time), `conn.messages` (parsed `yarrier.Message`s, with arrival times) and
`conn.parse_error` ((offset, reason) once the agent sent something malformed); what it sent is in
`conn.sent` and `conn.sends` ((time, bytes) per write). Times are time.monotonic() values.
`conn.tls` tells how the agent connected; `conn.close_reason` why the connection ended.

The agent's own listener takes 127.0.0.1:52230; to serve the default link port, give the
appliance another loopback address: Appliance(host="127.0.0.2", link_port=52230).

`wait_for` returns each matching message once (a consumed message is not returned again);
`conn.messages` always holds all of them. Every wait raises TimeoutError naming what it saw.

Web endpoint (one port, HTTP and HTTPS told apart the same way):
  - HEAD <any path>: 200 with the three "X-MarnYELK-..." headers from `app.web_headers` (a value
    of None leaves a header out); plus Content-Length when a static file matches.
  - GET /common/ajax_client_frequency.php?yuid=...: `app.inventory_frequency` = (status, body);
    body None sends no body.
  - GET/HEAD of a file under `app.static_dir` (when set): the file.
  - /service/ybot_service_notsoap.php: handed to `app.script_service(request)` when set, which
    returns (status, headers dict, body bytes); 404 otherwise.
  - `app.web_hook(request)`, when set, sees every request first and may answer it the same way
    (return None to fall through).
  Every request is kept as a `WebRequest` in `app.web_requests`; `app.wait_for_web_request(...)`.

TLS certificates are made with `openssl req` at start when `tls_dir` has none: `make_ca()` and
`make_cert()` also make a CA and a server certificate signed by it for verifyssl tests.

Standalone: `appliance.py serve --help` (serve with a JSON control API on 127.0.0.1), `appliance.py
ctl PORT ...` (drive a running one) and `appliance.py demo --agent PATH` (start an appliance and the
agent in a temporary VEQ_ROOT, send a few payloads and show what the agent did).
"""

import argparse
import http.client
import json
import os
import queue
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yarrier as Y  # noqa: E402
from script_service import ScriptService  # noqa: E402

DEFAULT_WEB_HEADERS = {
    "X-MarnYELK-Version": "6.4.180",
    "X-MarnYELK-Host": "yhub",
    "X-MarnYELK-Appliance": "test-appliance",
}
INVENTORY_PATH = "/common/ajax_client_frequency.php"
SCRIPT_SERVICE_PATH = "/service/ybot_service_notsoap.php"
MAX_WEB_BODY = 16 * 1024 * 1024
TLS_RECORD_TYPE_HANDSHAKE = 0x16


def _type_code(kind):
    if kind is None or isinstance(kind, int):
        return kind
    return Y.TYPE_BY_NAME[kind]


# ---------------------------------------------------------------------------------------------
# Certificates


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_self_signed(directory, names=("localhost", "127.0.0.1")):
    """A self-signed server certificate; returns (cert_path, key_path)."""
    os.makedirs(directory, exist_ok=True)
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
             "-days", "2", "-subj", "/CN=%s" % names[0], "-addext", "subjectAltName=" + _san(names))
    return cert, key


def make_ca(directory, name="VEQ Test CA"):
    """A CA certificate and key; returns (ca_cert_path, ca_key_path)."""
    os.makedirs(directory, exist_ok=True)
    cert, key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
             "-days", "2", "-subj", "/CN=%s" % name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_cert(directory, ca_cert, ca_key, names=("localhost", "127.0.0.1"), prefix="server"):
    """A server certificate signed by the CA; returns (cert_path, key_path)."""
    os.makedirs(directory, exist_ok=True)
    cert, key = os.path.join(directory, prefix + ".pem"), os.path.join(directory, prefix + ".key")
    csr = os.path.join(directory, prefix + ".csr")
    ext = os.path.join(directory, prefix + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % _san(names))
    _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", "/CN=%s" % names[0])
    _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


def _san(names):
    parts = []
    for n in names:
        try:
            socket.inet_aton(n)
            parts.append("IP:" + n)
        except OSError:
            parts.append("DNS:" + n)
    return ",".join(parts)


def _server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def _listen(port, host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    return s


def _sniff(sock, stop_event, timeout=None):
    """Waits for the first byte without consuming it: 'tls', 'plain', or None (closed/stopped)."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while not stop_event.is_set():
        wait = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
        if wait <= 0:
            return None
        r, _, _ = select.select([sock], [], [], wait)
        if not r:
            continue
        try:
            first = sock.recv(1, socket.MSG_PEEK)
        except OSError:
            return None
        if not first:
            return None
        return "tls" if first[0] == TLS_RECORD_TYPE_HANDSHAKE else "plain"
    return None


# ---------------------------------------------------------------------------------------------
# Link


def _wait_until(cond, find, timeout, describe):
    """Calls find() under `cond` until it returns something other than None and returns that;
    raises TimeoutError(describe()) once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    with cond:
        while True:
            found = find()
            if found is not None:
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(describe())
            cond.wait(min(left, 0.5))


class LinkConnection:
    """One accepted link connection. Sending methods may be called from any thread."""

    def __init__(self, app, sock, addr, index):
        self.app = app
        self.index = index
        self.peer = addr
        self.sock = sock
        self.tls = None  # True/False once the first byte told
        self.received = bytearray()
        self.reads = []  # [(monotonic time, bytes)]
        self.messages = []
        self.parse_error = None
        self.sent = bytearray()
        self.sends = []  # [(monotonic time, bytes)] as they left
        self.accepted_at = time.monotonic()
        self.closed_at = None
        self.close_reason = None
        self.connect = None  # the first connect message
        self._parser = Y.StreamParser()
        self._cond = threading.Condition()
        self._taken = set()
        self._out = queue.Queue()
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_w, False)
        self._thread = threading.Thread(target=self._run, name="link-%d" % index, daemon=True)

    # -- sending --------------------------------------------------------------------------

    def send_raw(self, data):
        """Queues bytes exactly as given (to split a message or send garbage)."""
        self._queue(("data", bytes(data)))

    def send_payload(self, plugin_id, data, msg_id=None):
        """Sends a payload to a plugin; returns its msgId (the appliance's counter by default)."""
        msg_id = self._id(msg_id)
        self.send_raw(Y.pack_payload(msg_id, plugin_id, data))
        return msg_id

    def send_disconnect(self, seconds, msg_id=None):
        self.send_raw(Y.pack_disconnect(seconds, self._id(msg_id)))

    def send_redirect(self, host, port, ssl=False, debug=False, msg_id=None):
        self.send_raw(Y.pack_redirect(host, port, ssl, debug, self._id(msg_id)))

    def send_duplicate_yuid(self, msg_id=None):
        self.send_raw(Y.pack_duplicate_yuid(self._id(msg_id)))

    def _id(self, msg_id):
        return self.app.next_msg_id() if msg_id is None else msg_id

    def send_split(self, data, at, pause=0.5):
        """Sends data in two writes, cut at byte `at`, with a pause so they arrive apart."""
        self.send_raw(data[:at])
        self._queue(("pause", pause))
        self.send_raw(data[at:])

    def close(self):
        """Closes the connection from the appliance side (after what was queued before)."""
        self._queue(("close", None))

    def _queue(self, item):
        self._out.put(item)
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass

    # -- waiting ----------------------------------------------------------------------------

    def wait_for(self, kind=None, predicate=None, timeout=10.0):
        """Returns the first not yet returned message of that type (name or code) for which
        predicate(msg) holds; raises TimeoutError naming what arrived instead."""
        code = _type_code(kind)

        def find():
            for i, m in enumerate(self.messages):
                if i in self._taken or (code is not None and m.msg_type != code):
                    continue
                if predicate is None or predicate(m):
                    self._taken.add(i)
                    return m
            return None

        return _wait_until(self._cond, find, timeout, lambda: (
            "link %d: no %s message within %.1fs; got %r%s" % (
                self.index, kind or "matching", timeout, self.messages[-8:],
                " parse error %r" % (self.parse_error,) if self.parse_error else "")))

    def wait_closed(self, timeout=10.0):
        _wait_until(self._cond, lambda: self.closed_at, timeout,
                    lambda: "link %d still open after %.1fs" % (self.index, timeout))

    def of_type(self, kind):
        """All messages of a type so far (name or code)."""
        code = _type_code(kind)
        with self._cond:
            return [m for m in self.messages if m.msg_type == code]

    @property
    def closed(self):
        return self.closed_at is not None

    def summary(self):
        c = self.connect
        return {
            "index": self.index, "tls": self.tls, "closed": self.closed,
            "close_reason": self.close_reason, "bytes": len(self.received),
            "messages": len(self.messages), "parse_error": self.parse_error,
            "machine_id": c.machine_id if c else None, "plugin_ids": c.plugin_ids if c else None,
            "agent_info": c.agent_info if c else None,
        }

    # -- connection thread ------------------------------------------------------------------

    def _run(self):
        try:
            self._serve()
        except Exception as e:  # a test appliance must never die silently
            self._finish("error: %r" % (e,))
        finally:
            for fd in (self._wake_r, self._wake_w):
                try:
                    os.close(fd)
                except OSError:
                    pass

    def _serve(self):
        mode = _sniff(self.sock, self.app._stop)
        if mode is None:
            return self._finish("closed before sending" if not self.app._stop.is_set()
                                else "appliance stopped")
        if mode == "tls":
            if self.app.link_mode == "plain":
                return self._finish("TLS hello on a plain link")
            self.tls = True
            self.sock.settimeout(10)
            try:
                self.sock = self.app._tls_context().wrap_socket(self.sock, server_side=True)
            except (OSError, ssl.SSLError) as e:
                return self._finish("TLS handshake failed: %s" % e)
        else:
            if self.app.link_mode == "tls":
                return self._finish("plain bytes on a TLS link")
            self.tls = False
        self.sock.setblocking(False)
        with self.app._cond:
            self.app._cond.notify_all()
        while True:
            if self._drain_out():
                return
            if self.app._stop.is_set():
                return self._finish("appliance stopped")
            pending = self.tls and self.sock.pending()
            if not pending:
                r, _, _ = select.select([self.sock, self._wake_r], [], [], 0.5)
                if self._wake_r in r:
                    os.read(self._wake_r, 4096)
                if self.sock not in r:
                    continue
            try:
                chunk = self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue
            except (OSError, ssl.SSLError) as e:
                return self._finish("read error: %s" % e)
            if not chunk:
                return self._finish("closed by agent")
            self._received(chunk)

    def _received(self, chunk):
        now = time.monotonic()
        msgs = self._parser.feed(chunk)
        for m in msgs:
            self.app._on_message(self, m)
        with self._cond:
            self.received += chunk
            self.reads.append((now, bytes(chunk)))
            for m in msgs:
                self.messages.append(m)
                if m.msg_type == Y.MSG_CONNECT and self.connect is None:
                    self.connect = m
            if self._parser.error and not self.parse_error:
                self.parse_error = self._parser.error
            self._cond.notify_all()
        if self.connect is not None:
            with self.app._cond:
                self.app._cond.notify_all()

    def _drain_out(self):
        """Sends what is queued; True when the connection ended."""
        while True:
            try:
                kind, value = self._out.get_nowait()
            except queue.Empty:
                return False
            if kind == "pause":
                time.sleep(value)
            elif kind == "close":
                self._finish("closed by appliance")
                return True
            else:
                try:
                    self._send_all(value)
                except (OSError, ssl.SSLError, TimeoutError) as e:
                    self._finish("write error: %s" % e)
                    return True
                with self._cond:
                    self.sent += value
                    self.sends.append((time.monotonic(), value))

    def _send_all(self, data):
        view = memoryview(data)
        deadline = time.monotonic() + 30
        while view:
            try:
                n = self.sock.send(view)
                view = view[n:]
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                if time.monotonic() > deadline:
                    raise TimeoutError("agent does not read")
                select.select([self.sock], [self.sock], [], 0.5)

    def _finish(self, reason):
        try:
            self.sock.close()
        except OSError:
            pass
        with self._cond:
            if self.closed_at is None:
                self.closed_at = time.monotonic()
                self.close_reason = reason
            self._cond.notify_all()
        with self.app._cond:
            self.app._cond.notify_all()


# ---------------------------------------------------------------------------------------------
# Web endpoint


class WebRequest:
    """One web request: method, path (without query), query (dict of first values), headers
    (dict, names lower-case), body (bytes), tls, time."""

    def __init__(self, method, target, headers, body, tls):
        parsed = urllib.parse.urlsplit(target)
        self.method = method
        self.target = target
        self.path = urllib.parse.unquote(parsed.path)
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(parsed.query).items()}
        self.headers = headers
        self.body = body
        self.tls = tls
        self.time = time.monotonic()

    def to_json(self):
        return {"method": self.method, "target": self.target, "tls": self.tls,
                "headers": self.headers, "body_length": len(self.body)}

    def __repr__(self):
        return "WebRequest(%s %s%s)" % (self.method, self.target, " tls" if self.tls else "")


def _read_web_request(f):
    """Reads one HTTP/1.x request; returns (method, target, headers) or None. Lines are capped."""
    line = f.readline(8193)
    if not line or len(line) > 8192:
        return None
    parts = line.decode("latin-1").strip().split()
    if len(parts) != 3:
        return None
    headers = {}
    for _ in range(200):
        h = f.readline(8193)
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    else:
        return None
    return parts[0], parts[1], headers


def _serve_web(app, sock, tls):
    """One request per connection (the agent's requests close after each answer)."""
    sock.settimeout(30)
    f = sock.makefile("rb")
    try:
        head = _read_web_request(f)
        if head is None:
            return
        method, target, headers = head
        body = b""
        length = int(headers.get("content-length", "0") or 0)
        if 0 < length <= MAX_WEB_BODY:
            body = f.read(length)
        elif length > MAX_WEB_BODY:
            _respond(sock, 413, {}, b"", method)
            return
        req = WebRequest(method, target, headers, body, tls)
        with app._cond:
            app.web_requests.append(req)
            app._cond.notify_all()
        status, extra, out = app._answer_web(req)
        _respond(sock, status, extra, out, method)
    except (OSError, ValueError, ssl.SSLError):
        pass
    finally:
        f.close()
        try:
            sock.close()
        except OSError:
            pass


REASONS = {200: "OK", 204: "No Content", 206: "Partial Content", 404: "Not Found",
           413: "Payload Too Large", 500: "Internal Server Error"}


def _respond(sock, status, headers, body, method):
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
    hdrs = {"Connection": "close"}
    if status != 204:
        hdrs["Content-Length"] = str(len(body) if body is not None else 0)
    hdrs.update(headers)
    for k, v in hdrs.items():
        lines.append("%s: %s" % (k, v))
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    if method != "HEAD" and body and status != 204:
        data += body
    sock.sendall(data)


# ---------------------------------------------------------------------------------------------
# The appliance


class Appliance:
    """The link server and the web endpoint; see the module text for the API."""

    def __init__(self, link_port=0, web_port=0, link_mode="both", web_mode="both", tls_dir=None,
                 cert=None, key=None, web_headers=None, static_dir=None, host="127.0.0.1"):
        for m in (link_mode, web_mode):
            if m not in ("both", "tls", "plain"):
                raise ValueError("mode must be both, tls or plain: %r" % m)
        self.host = host
        self.link_mode = link_mode
        self.web_mode = web_mode
        self._want_link_port = link_port
        self._want_web_port = web_port
        self.link_port = None
        self.web_port = None
        self._own_tls_dir = tls_dir is None
        self.tls_dir = tls_dir or tempfile.mkdtemp(prefix="veq-appliance-")
        self.cert, self.key = cert, key
        self.web_headers = dict(DEFAULT_WEB_HEADERS if web_headers is None else web_headers)
        self.inventory_frequency = (200, b"86400")
        self.static_dir = static_dir
        self.script_service = None
        self.web_hook = None
        # callable(conn, msg): sees each message on the connection's thread before any wait does
        self.on_message = None
        self.connections = []
        self.web_requests = []
        self._returned_clients = set()
        self._msg_id = 1000
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._ctx = None
        self._threads = []
        self._listeners = []

    # -- life ------------------------------------------------------------------------------

    def start(self):
        if (self.link_mode != "plain" or self.web_mode != "plain") and not self.cert:
            self.cert, self.key = make_self_signed(self.tls_dir)
        link = _listen(self._want_link_port, self.host)
        web = _listen(self._want_web_port, self.host)
        self._listeners = [link, web]
        self.link_port = link.getsockname()[1]
        self.web_port = web.getsockname()[1]
        for target, s in ((self._accept_link, link), (self._accept_web, web)):
            t = threading.Thread(target=target, args=(s,), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self):
        self._stop.set()
        for s in self._listeners:
            try:
                s.close()
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=5)
        for c in list(self.connections):
            c._thread.join(timeout=5)
        if self._own_tls_dir:
            shutil.rmtree(self.tls_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def link_url(self, scheme="https"):
        return "%s://%s:%d" % (scheme, self.host, self.link_port)

    def web_url(self, scheme="https"):
        return "%s://%s:%d" % (scheme, self.host, self.web_port)

    def use_certificate(self, cert, key):
        """Serves a different certificate from the next TLS connection on."""
        with self._cond:
            self.cert, self.key, self._ctx = cert, key, None

    def next_msg_id(self):
        with self._cond:
            self._msg_id += 1
            return self._msg_id

    def _tls_context(self):
        with self._cond:
            if self._ctx is None:
                self._ctx = _server_context(self.cert, self.key)
            return self._ctx

    # -- link -------------------------------------------------------------------------------

    def _accept_link(self, listener):
        listener.settimeout(0.2)
        while not self._stop.is_set():
            try:
                sock, addr = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._cond:
                conn = LinkConnection(self, sock, addr, len(self.connections))
                self.connections.append(conn)
                self._cond.notify_all()
            conn._thread.start()

    def _on_message(self, conn, msg):
        if self.on_message:
            self.on_message(conn, msg)

    def clients(self):
        """Connections that sent a connect message, in order of acceptance."""
        with self._cond:
            return [c for c in self.connections if c.connect is not None]

    def wait_for_client(self, timeout=30.0, new=True):
        """The oldest connection that sent a connect message and was not returned before (with
        new=False: the latest such connection, returned or not)."""
        def find():
            ready = [c for c in self.connections if c.connect is not None]
            if not new and ready:
                return ready[-1]
            for c in ready:
                if c.index not in self._returned_clients:
                    self._returned_clients.add(c.index)
                    return c
            return None

        return _wait_until(self._cond, find, timeout, lambda: (
            "no new link client within %.1fs; connections: %r" % (
                timeout, [c.summary() for c in self.connections])))

    def wait_for_connection(self, predicate=None, timeout=30.0, start=0):
        """Any accepted connection (probes too) from index `start` on for which predicate holds."""
        return _wait_until(
            self._cond,
            lambda: next((c for c in self.connections[start:]
                          if predicate is None or predicate(c)), None),
            timeout, lambda: "no matching connection within %.1fs" % timeout)

    # -- web --------------------------------------------------------------------------------

    def _accept_web(self, listener):
        listener.settimeout(0.2)
        while not self._stop.is_set():
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._web_connection, args=(sock,), daemon=True).start()

    def _web_connection(self, sock):
        mode = _sniff(sock, self._stop, timeout=30)
        try:
            if mode is None or (mode == "tls" and self.web_mode == "plain") or (
                    mode == "plain" and self.web_mode == "tls"):
                sock.close()
                return
            if mode == "tls":
                sock.settimeout(10)
                sock = self._tls_context().wrap_socket(sock, server_side=True)
        except (OSError, ssl.SSLError):
            sock.close()
            return
        _serve_web(self, sock, mode == "tls")

    def _answer_web(self, req):
        if self.web_hook:
            answer = self.web_hook(req)
            if answer is not None:
                return answer
        if req.path == SCRIPT_SERVICE_PATH:
            if self.script_service:
                return self.script_service(req)
            return 404, {}, b"no script service\n"
        if req.method == "GET" and req.path == INVENTORY_PATH:
            status, body = self.inventory_frequency
            if isinstance(body, str):
                body = body.encode()
            return status, {"Content-Type": "text/plain"}, body
        static = self._static_file(req.path)
        headers = {}
        if req.method == "HEAD":
            headers = {k: v for k, v in self.web_headers.items() if v is not None}
            if static:
                headers["Content-Length"] = str(os.path.getsize(static))
            return 200, headers, b""
        if req.method == "GET" and static:
            with open(static, "rb") as f:
                return 200, {"Content-Type": "application/octet-stream"}, f.read()
        return 404, {}, b"not found\n"

    def _static_file(self, path):
        if not self.static_dir:
            return None
        root = os.path.realpath(self.static_dir)
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if full != root and full.startswith(root + os.sep) and os.path.isfile(full):
            return full
        return None

    def wait_for_web_request(self, predicate=None, timeout=10.0, start=0):
        """The first web request from index `start` on for which predicate(req) holds."""
        return _wait_until(
            self._cond,
            lambda: next((r for r in self.web_requests[start:]
                          if predicate is None or predicate(r)), None),
            timeout, lambda: "no matching web request within %.1fs; got %r" % (
                timeout, self.web_requests[-8:]))


# ---------------------------------------------------------------------------------------------
# Standalone: control API


def _client_by(app, index):
    clients = app.clients()
    if not clients:
        raise LookupError("no client yet")
    return clients[int(index)]


def _control_action(app, body):
    kind = body.get("kind")
    if kind == "config":
        if "web_headers" in body:
            app.web_headers = dict(body["web_headers"])
        if "inventory_frequency" in body:
            inv = body["inventory_frequency"]
            app.inventory_frequency = (int(inv.get("status", 200)), inv.get("body"))
        return {"ok": True}
    if kind == "scripts":
        if not isinstance(app.script_service, ScriptService):
            raise ValueError("no script service (serve --scripts)")
        return app.script_service.control(body)
    conn = _client_by(app, body.get("client", -1))
    if kind == "payload":
        data = bytes.fromhex(body["hex"]) if "hex" in body else body.get("text", "").encode()
        return {"msg_id": conn.send_payload(int(body.get("plugin", 0)), data, body.get("msg_id"))}
    if kind == "disconnect":
        conn.send_disconnect(int(body.get("seconds", 0)))
    elif kind == "redirect":
        conn.send_redirect(body["host"], int(body.get("port", 0)), bool(body.get("ssl")),
                           bool(body.get("debug")))
    elif kind == "duplicate":
        conn.send_duplicate_yuid()
    elif kind == "raw":
        conn.send_raw(bytes.fromhex(body["hex"]))
    elif kind == "close":
        conn.close()
    else:
        raise ValueError("unknown kind %r" % kind)
    return {"ok": True, "client": conn.index}


def _control_get(app, path, q):
    if path == "/status":
        return {"link_port": app.link_port, "web_port": app.web_port,
                "connections": [c.summary() for c in app.connections]}
    if path == "/messages":
        conn = _client_by(app, q.get("client", -1))
        return [m.to_json() for m in list(conn.messages)]
    if path == "/web_requests":
        return [r.to_json() for r in list(app.web_requests)]
    if path == "/wait_client":
        return app.wait_for_client(float(q.get("timeout", 30))).summary()
    if path == "/wait":
        conn = _client_by(app, q.get("client", -1))
        want = q.get("id")

        def pred(m):
            if want is None:
                return True
            return str(m.fields.get("acked_id", m.fields.get("done_id", m.msg_id))) == want
        return conn.wait_for(q.get("kind"), pred, float(q.get("timeout", 10))).to_json()
    raise LookupError("unknown path %s" % path)


def _serve_control(app, port, done):
    srv = _listen(port)
    srv.settimeout(0.2)
    port = srv.getsockname()[1]

    def handle(sock):
        sock.settimeout(60)
        f = sock.makefile("rb")
        try:
            head = _read_web_request(f)
            if head is None:
                return
            method, target, headers = head
            n = min(int(headers.get("content-length", "0") or 0), 1 << 20)
            raw = f.read(n) if n else b""
            u = urllib.parse.urlsplit(target)
            q = {k: v[0] for k, v in urllib.parse.parse_qs(u.query).items()}
            try:
                if method == "POST" and u.path == "/stop":
                    out, status = {"ok": True}, 200
                    done.set()
                elif method == "POST" and u.path == "/send":
                    out, status = _control_action(app, json.loads(raw or b"{}")), 200
                else:
                    out, status = _control_get(app, u.path, q), 200
            except TimeoutError as e:
                out, status = {"error": str(e)}, 408
            except (LookupError, ValueError, KeyError, IndexError) as e:
                out, status = {"error": str(e)}, 400
            _respond(sock, status, {"Content-Type": "application/json"},
                     json.dumps(out).encode(), method)
        except OSError:
            pass
        finally:
            f.close()
            sock.close()

    def loop():
        while not done.is_set():
            try:
                s, _ = srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=handle, args=(s,), daemon=True).start()
        srv.close()

    threading.Thread(target=loop, daemon=True).start()
    return port


def _print_message(conn, m):
    if m.msg_type == Y.MSG_CONNECT:
        what = "connect version %d machine %s plugins %s info %s" % (
            m.version, m.machine_id, m.plugin_ids, m.agent_info)
    elif m.msg_type == Y.MSG_ACK:
        what = "ack of %d" % m.acked_id
    elif m.msg_type == Y.MSG_MSGDONE:
        what = "message-done of %d, status %d" % (m.done_id, m.status)
    elif m.msg_type == Y.MSG_PAYLOAD:
        what = "payload for plugin %d: %r" % (m.plugin_id, m.data[:200])
    else:
        what = m.type_name
    print("appliance: link %d%s <- %s" % (conn.index, " (tls)" if conn.tls else "", what),
          flush=True)


def cmd_serve(args):
    app = Appliance(args.link_port, args.web_port, args.link_mode, args.web_mode, args.tls_dir,
                    static_dir=args.static_dir)
    app.on_message = _print_message if args.verbose else None
    if args.scripts:
        app.script_service = ScriptService()
    app.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    control = _serve_control(app, args.control_port, done)
    info = {"link_port": app.link_port, "web_port": app.web_port, "control_port": control,
            "pid": os.getpid()}
    print(json.dumps(info), flush=True)
    if args.info_file:
        tmp = args.info_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(info, f)
        os.replace(tmp, args.info_file)
    while not done.wait(0.5):
        pass
    app.stop()
    return 0


def _control_call(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=120)
    c.request(method, path, body=json.dumps(body) if body is not None else None,
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    data = json.loads(r.read() or b"null")
    c.close()
    return r.status, data


def _unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape")


def cmd_ctl(args):
    a = args.words
    port = args.port
    if not a:
        print("ctl: say what to do (status, messages, web, wait-client, payload, disconnect, "
              "redirect, duplicate, raw, close, wait, stop)", file=sys.stderr)
        return 2
    verb, rest = a[0], a[1:]
    client = args.client
    try:
        if verb == "status":
            status, out = _control_call(port, "GET", "/status")
        elif verb == "messages":
            status, out = _control_call(port, "GET", "/messages?client=%d" % client)
        elif verb == "web":
            status, out = _control_call(port, "GET", "/web_requests")
        elif verb == "wait-client":
            status, out = _control_call(port, "GET", "/wait_client?timeout=%s" % (
                rest[0] if rest else "30"))
        elif verb == "payload":
            status, out = _control_call(port, "POST", "/send", {
                "kind": "payload", "client": client, "plugin": int(rest[0]),
                "text": _unescape(rest[1] if len(rest) > 1 else "")})
        elif verb == "disconnect":
            status, out = _control_call(port, "POST", "/send", {
                "kind": "disconnect", "client": client, "seconds": int(rest[0])})
        elif verb == "redirect":
            status, out = _control_call(port, "POST", "/send", {
                "kind": "redirect", "client": client, "host": rest[0], "port": int(rest[1]),
                "ssl": rest[2:3] == ["1"], "debug": rest[3:4] == ["1"]})
        elif verb in ("duplicate", "close"):
            status, out = _control_call(port, "POST", "/send", {"kind": verb, "client": client})
        elif verb == "raw":
            status, out = _control_call(port, "POST", "/send", {
                "kind": "raw", "client": client, "hex": rest[0]})
        elif verb == "wait":
            q = {"client": client, "kind": rest[0], "timeout": rest[2] if len(rest) > 2 else 10}
            if len(rest) > 1 and rest[1] != "-":
                q["id"] = rest[1]
            status, out = _control_call(port, "GET", "/wait?" + urllib.parse.urlencode(q))
        elif verb == "stop":
            status, out = _control_call(port, "POST", "/stop")
        else:
            print("ctl: unknown command %r" % verb, file=sys.stderr)
            return 2
    except (OSError, ValueError, IndexError) as e:
        print("ctl: %s" % e, file=sys.stderr)
        return 1
    print(json.dumps(out, indent=1))
    return 0 if status == 200 else 1


# ---------------------------------------------------------------------------------------------
# Standalone: demonstration against the real agent


def cmd_demo(args):
    agent = os.path.abspath(args.agent)
    if not os.access(agent, os.X_OK):
        print("demo: no agent program at %s" % agent, file=sys.stderr)
        return 1
    root = tempfile.mkdtemp(prefix="veqagent.")
    # The plugins go into the program directory, where the agent, started there as its service
    # starts it, finds every "plugin*.so" without a plugin list.
    bindir = os.path.join(root, "Library/Application Support/Marn/YELK/bin")
    os.makedirs(bindir)
    for plugin in args.plugin or []:
        shutil.copy(plugin, bindir)
    app = Appliance(link_mode=args.link_mode, web_mode="both")
    app.on_message = _print_message
    app.start()
    scheme = "http" if args.link_mode == "plain" else "https"
    cmd = [agent, "-h", "127.0.0.1", "-p", str(app.link_port),
           "-vequrl", app.link_url(scheme), "-webport", str(app.web_port),
           "-rto", str(args.rto), "-crto", "30", "-d"]
    env = dict(os.environ, VEQ_ROOT=root)
    print("== appliance: link %s, web %s; VEQ_ROOT=%s" % (
        app.link_url(scheme), app.web_url(), root), flush=True)
    print("== starting: %s" % " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, env=env, cwd=bindir, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    status = 0
    try:
        c = app.wait_for_client(timeout=60)
        print("== agent connected: machine %s, plugins %s" % (
            c.connect.machine_id, c.connect.plugin_ids), flush=True)
        # Plugin zero's STATUS, the diagnostics plugin's VERSION (answered only when a plugin
        # list is loaded: 668 without one), and a plugin id no plugin has (666).
        for plugin, text in ((0, "STATUS\ndemo\n"), (20, "VERSION"), (42, "hello plugin 42\n")):
            mid = c.send_payload(plugin, text)
            print("appliance: link %d -> payload %d for plugin %d: %r" % (c.index, mid, plugin,
                                                                            text), flush=True)
            c.wait_for("ack", lambda m: m.acked_id == mid, timeout=10)
            c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=30)
        print("== waiting %d s of silence for a heartbeat" % args.rto, flush=True)
        c.wait_for("heartbeat", timeout=args.rto + 10)
        print("== asking the agent to reconnect after 2 s", flush=True)
        c.send_disconnect(2)
        c2 = app.wait_for_client(timeout=30)
        print("== reconnected after %.1f s" % (c2.connect.time - c.closed_at), flush=True)
    except TimeoutError as e:
        print("== demo: %s" % e, flush=True)
        status = 1
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        app.stop()
    print("== agent exited with status %d; its log:" % proc.returncode, flush=True)
    log = os.path.join(root, "Library/Application Support/Marn/YELK/data/user/YAgent.log")
    try:
        with open(log, errors="replace") as f:
            sys.stdout.write(f.read())
    except OSError as e:
        print("(no log: %s)" % e)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return status


def main(argv=None):
    p = argparse.ArgumentParser(
        description="Test appliance: serves the agent's link (Yarrier messages over TCP or TLS) "
                    "and its web endpoint (HTTP or HTTPS), records what the agent sends and sends "
                    "payloads, disconnects, redirects, duplicate-identifier reports or raw bytes "
                    "on command.")
    sub = p.add_subparsers(dest="command")
    s = sub.add_parser("serve", help="run an appliance with a JSON control API on 127.0.0.1")
    s.add_argument("--link-port", type=int, default=0, help="link port (0: a free one)")
    s.add_argument("--web-port", type=int, default=0, help="web port (0: a free one)")
    s.add_argument("--control-port", type=int, default=0, help="control port (0: a free one)")
    s.add_argument("--link-mode", choices=("both", "tls", "plain"), default="both")
    s.add_argument("--web-mode", choices=("both", "tls", "plain"), default="both")
    s.add_argument("--tls-dir", help="directory for the certificate (default: a temp dir)")
    s.add_argument("--static-dir", help="files served by GET")
    s.add_argument("--scripts", action="store_true",
                   help="serve the script web service (assign scripts with POST /send "
                        "{\"kind\": \"scripts\", ...}, see script_service.py)")
    s.add_argument("--info-file", help="also write the ports as JSON to this file")
    s.add_argument("-v", "--verbose", action="store_true", help="print every message received")
    c = sub.add_parser("ctl", help="drive a running appliance through its control port",
                       description="Commands: status | messages | web | wait-client [TIMEOUT] | "
                       "payload PLUGIN TEXT (\\n escapes) | disconnect SECONDS | "
                       "redirect HOST PORT [SSL 0/1] [DEBUG 0/1] | duplicate | raw HEX | close | "
                       "wait KIND [ID|-] [TIMEOUT] | stop")
    c.add_argument("port", help="control port")
    c.add_argument("--client", type=int, default=-1, help="client index (default: the latest)")
    c.add_argument("words", nargs=argparse.REMAINDER)
    d = sub.add_parser("demo", help="start an appliance and the agent and show an exchange")
    d.add_argument("--agent", required=True, help="path of the VEQAgent program")
    d.add_argument("--link-mode", choices=("both", "tls", "plain"), default="both")
    d.add_argument("--rto", type=int, default=5, help="the agent's read time-out (heartbeat)")
    d.add_argument("--keep", action="store_true", help="keep the temporary VEQ_ROOT")
    d.add_argument("--plugin", action="append",
                   help="a plugin (.so) to install in the agent's program directory (repeatable)")
    args = p.parse_args(argv)
    if args.command == "serve":
        return cmd_serve(args)
    if args.command == "ctl":
        return cmd_ctl(args)
    if args.command == "demo":
        return cmd_demo(args)
    p.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(main())
