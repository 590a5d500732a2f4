"""Self-test of the test appliance: its Yarrier codec against byte strings written by hand from
the wire format, and its link and web servers driven by a small stand-in agent."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import time

import pytest

# Runs none of the agent's code: a sanitizer build adds nothing.
pytestmark = pytest.mark.plain_only

SRC = os.environ.get("VEQ_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
APPLIANCE_DIR = os.path.join(SRC, "tests", "appliance")
sys.path.insert(0, APPLIANCE_DIR)

import appliance as A  # noqa: E402
import yarrier as Y  # noqa: E402

H = bytes.fromhex

# (packed by the appliance's codec, the same message written out by hand)
HAND_WRITTEN = [
    ("heartbeat", Y.pack_heartbeat(), H("00000001 05")),
    ("ack of 7", Y.pack_ack(7), H("00000001 01 00000007")),
    ("msgdone 7 status 0", Y.pack_msgdone(7, 0), H("00000001 06 00000007 00000000")),
    ("msgdone 9 status 666", Y.pack_msgdone(9, 666), H("00000001 06 00000009 0000029a")),
    ("payload 300 to plugin 2", Y.pack_payload(300, 2, b"ab\0c"),
     H("0000012c 00 0002 00000004 6162 0063")),
    ("empty payload", Y.pack_payload(1, 0, b""), H("00000001 00 0000 00000000")),
    ("disconnect 300 s", Y.pack_disconnect(300, msg_id=5), H("00000005 03 0000012c")),
    ("redirect", Y.pack_redirect("h1", 443, True, False, msg_id=1),
     H("00000001 04 00000003 683100 01bb 01 00")),
    ("duplicate yuid", Y.pack_duplicate_yuid(msg_id=2), H("00000002 07")),
    ("connect v6", Y.pack_connect("M", "0,5", "a=b"),
     H("00000001 02 0006 00000002 4d00 00000004 302c3500 00000004 613d6200")),
    ("connect v5 has no agent info", Y.pack_connect("M", "0", "ignored", version=5),
     H("00000001 02 0005 00000002 4d00 00000002 3000")),
]


@pytest.mark.parametrize("name,packed,expected", HAND_WRITTEN, ids=[c[0] for c in HAND_WRITTEN])
def test_pack_matches_hand_written_bytes_and_parses_back(name, packed, expected):
    assert packed == expected
    msgs = Y.parse_all(expected)
    assert len(msgs) == 1 and msgs[0].raw == expected


def test_parsed_fields():
    m = Y.parse_all(H("00000001 02 0006 00000002 4d00 00000004 302c3500 0000000d") +
                    b"ver=1&host=x\0")[0]
    assert (m.type_name, m.version, m.machine_id, m.plugin_ids) == ("connect", 6, "M", "0,5")
    assert m.agent_fields == {"ver": "1", "host": "x"}
    m = Y.parse_all(H("00000001 04 00000003 683100 01bb 01 00"))[0]
    assert (m.host, m.port, m.ssl, m.debug) == ("h1", 443, True, False)
    m = Y.parse_all(Y.pack_payload(77, 6, b"run\n"))[0]
    assert (m.msg_id, m.plugin_id, m.data, m.text) == (77, 6, b"run\n", "run\n")
    assert Y.pack_int64(0x0102030405060708) == H("0102030405060708")


def test_connect_size_formula():
    m, l, a = "0123456789abcdef", "0,1,2", "ver=6.4.180&os=mac"
    assert len(Y.pack_connect(m, l, a)) == 5 + 2 + 3 * 4 + len(m) + len(l) + len(a) + 3


def test_stream_parser_any_split_gives_the_same_messages():
    stream = (Y.pack_connect("yuid-1", "0", "x=y") + Y.pack_heartbeat() + Y.pack_ack(9) +
              Y.pack_msgdone(9, 1) + Y.pack_payload(1, 3, b"z" * 40))
    whole = [m.raw for m in Y.parse_all(stream)]
    assert len(whole) == 5
    for cut in range(1, len(stream)):
        p = Y.StreamParser()
        got = p.feed(stream[:cut]) + p.feed(stream[cut:])
        assert [m.raw for m in got] == whole, cut
        assert p.error is None and p.pending == b""
    p = Y.StreamParser()
    got = [m for b in stream for m in p.feed(bytes([b]))]
    assert [m.offset for m in got] == [stream.index(r) for r in whole]


@pytest.mark.parametrize("data,reason", [
    (H("00000001 08"), "message type 8"),
    (H("00000001 06 00000007 00000000 00000001 ff"), "message type 255"),
    (H("00000001 02 0006 00000002 4d4d"), "does not end with its NUL"),
    (H("00000001 02 0006 00000000"), "does not end with its NUL"),
    (H("00000001 02 0006 00000041") + b"m" * 64 + b"\0", "over the limit 64"),
    (H("00000001 04 00000101") + b"h" * 256 + b"\0", "over the limit 256"),
])
def test_stream_parser_malformed(data, reason):
    p = Y.StreamParser()
    p.feed(data)
    assert p.error is not None and reason in p.error[1]
    assert p.feed(Y.pack_heartbeat()) == []  # nothing is parsed after a malformed message


def test_incomplete_is_kept():
    p = Y.StreamParser()
    assert p.feed(H("00000001 06 000000")) == []
    assert p.error is None and p.pending == H("00000001 06 000000")
    with pytest.raises(Y.Incomplete):
        Y.parse_all(H("00000001"))


# ---------------------------------------------------------------------------------------------
# Servers, driven by a stand-in agent


@pytest.fixture
def app(tmp_path):
    a = A.Appliance(tls_dir=str(tmp_path / "tls"), static_dir=str(tmp_path / "static"))
    os.makedirs(a.static_dir)
    a.start()
    yield a
    a.stop()


def agent_socket(app, tls=False, port=None, ca=None):
    s = socket.create_connection(("127.0.0.1", port or app.link_port), timeout=10)
    if tls:
        ctx = ssl.create_default_context(cafile=ca) if ca else ssl._create_unverified_context()
        s = ctx.wrap_socket(s, server_hostname="localhost")
    return s


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        assert chunk, "closed after %r" % out
        out += chunk
    return out


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_link_exchange(app, tls):
    s = agent_socket(app, tls)
    s.sendall(Y.pack_connect("yuid-A", "0,3", "ver=6.4.180&host=h"))
    c = app.wait_for_client(timeout=10)
    assert c.tls is tls and c.connect.machine_id == "yuid-A"
    assert c.connect.agent_fields["host"] == "h"

    mid = c.send_payload(3, b"hello")
    expect = Y.pack_payload(mid, 3, b"hello")
    assert recv_exact(s, len(expect)) == expect
    # An ack and a message-done split across writes, and two messages in one write.
    out = Y.pack_ack(mid) + Y.pack_msgdone(mid, 0) + Y.pack_heartbeat()
    s.sendall(out[:3])
    time.sleep(0.2)
    s.sendall(out[3:])
    assert c.wait_for("ack", timeout=5).acked_id == mid
    assert c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=5).status == 0
    c.wait_for("heartbeat", timeout=5)
    with pytest.raises(TimeoutError):
        c.wait_for("heartbeat", timeout=0.3)  # each message is returned once
    assert bytes(c.received) == Y.pack_connect("yuid-A", "0,3", "ver=6.4.180&host=h") + out

    c.send_disconnect(30, msg_id=4)
    c.send_redirect("h2", 5000, ssl=True, msg_id=5)
    c.send_duplicate_yuid(msg_id=6)
    c.send_raw(b"\xff\xfe")
    want = (Y.pack_disconnect(30, 4) + Y.pack_redirect("h2", 5000, True, False, 5) +
            Y.pack_duplicate_yuid(6) + b"\xff\xfe")
    assert recv_exact(s, len(want)) == want
    c.close()
    c.wait_closed(timeout=5)
    assert s.recv(10) == b"" and c.close_reason == "closed by appliance"
    s.close()


def test_malformed_agent_bytes_are_reported(app):
    s = agent_socket(app)
    s.sendall(Y.pack_connect("y", "0", "") + H("00000001 09"))
    c = app.wait_for_client(timeout=10)
    deadline = time.time() + 5
    while c.parse_error is None and time.time() < deadline:
        time.sleep(0.05)
    assert c.parse_error and "message type 9" in c.parse_error[1]
    s.close()
    c.wait_closed(timeout=5)
    assert c.close_reason == "closed by agent"


def test_probes_are_not_clients_and_modes_refuse_the_other_kind(tmp_path):
    with A.Appliance(link_mode="plain", web_mode="tls", tls_dir=str(tmp_path)) as app:
        socket.create_connection(("127.0.0.1", app.link_port)).close()  # an endpoint probe
        with pytest.raises((ssl.SSLError, OSError)):
            agent_socket(app, tls=True).sendall(b"x")
        for index in (0, 1):  # each connection is served on its own thread
            app.wait_for_connection(lambda c, i=index: c.closed and c.index == i, timeout=5)
        assert app.connections[0].close_reason == "closed before sending"
        assert app.connections[1].close_reason == "TLS hello on a plain link"
        with pytest.raises(TimeoutError):
            app.wait_for_client(timeout=0.5)
        web = http.client.HTTPConnection("127.0.0.1", app.web_port, timeout=5)
        with pytest.raises((http.client.HTTPException, OSError)):
            web.request("HEAD", "/")
            web.getresponse()


def test_web_endpoint(app):
    with open(os.path.join(app.static_dir, "f.bin"), "wb") as f:
        f.write(b"0123456789")
    with open(os.path.join(app.static_dir, "..", "secret"), "wb") as f:
        f.write(b"outside the served directory")
    ctx = ssl._create_unverified_context()
    for conn in (http.client.HTTPConnection("127.0.0.1", app.web_port, timeout=5),
                 http.client.HTTPSConnection("127.0.0.1", app.web_port, timeout=5, context=ctx)):
        conn.request("HEAD", "/", headers={"YUID": "y-1"})
        r = conn.getresponse()
        r.read()
        assert r.status == 200
        assert r.getheader("X-MarnYELK-Version") == A.DEFAULT_WEB_HEADERS["X-MarnYELK-Version"]
        assert r.getheader("X-MarnYELK-Host") == "yhub"
        assert r.getheader("X-MarnYELK-Appliance") == "test-appliance"
        conn.close()
    assert [r.tls for r in app.web_requests] == [False, True]
    assert app.web_requests[0].headers["yuid"] == "y-1"

    app.web_headers["X-MarnYELK-Host"] = "other"
    app.web_headers["X-MarnYELK-Version"] = None
    app.inventory_frequency = (200, "3600")
    cases = [
        ("HEAD", "/x", 200, b"", {"X-MarnYELK-Host": "other", "X-MarnYELK-Version": None}),
        ("GET", A.INVENTORY_PATH + "?yuid=abc", 200, b"3600", {}),
        ("GET", "/f.bin", 200, b"0123456789", {}),
        ("GET", "/../f.bin", 404, None, {}),
        ("GET", "/%2e%2e/secret", 404, None, {}),
        ("POST", A.SCRIPT_SERVICE_PATH, 404, None, {}),
    ]
    for method, target, status, body, headers in cases:
        conn = http.client.HTTPConnection("127.0.0.1", app.web_port, timeout=5)
        conn.request(method, target, body=b"" if method == "POST" else None)
        r = conn.getresponse()
        got = r.read()
        assert r.status == status, target
        if body is not None:
            assert got == body, target
        for k, v in headers.items():
            assert r.getheader(k) == v, (target, k)
        conn.close()
    assert app.wait_for_web_request(lambda r: r.path == A.INVENTORY_PATH).query == {"yuid": "abc"}

    app.inventory_frequency = (204, None)
    app.script_service = lambda req: (200, {"X-Seen": req.query.get("METHOD", "")}, req.body)
    conn = http.client.HTTPConnection("127.0.0.1", app.web_port, timeout=5)
    conn.request("POST", A.SCRIPT_SERVICE_PATH + "?METHOD=list", body=b"<doc/>")
    r = conn.getresponse()
    assert (r.status, r.getheader("X-Seen"), r.read()) == (200, "list", b"<doc/>")
    conn = http.client.HTTPConnection("127.0.0.1", app.web_port, timeout=5)
    conn.request("GET", A.INVENTORY_PATH + "?yuid=abc")
    r = conn.getresponse()
    assert (r.status, r.read()) == (204, b"")


def test_ca_signed_certificates(tmp_path):
    ca, ca_key = A.make_ca(str(tmp_path / "ca"))
    other_ca, _ = A.make_ca(str(tmp_path / "other"), name="Other CA")
    cert, key = A.make_cert(str(tmp_path / "srv"), ca, ca_key)
    with A.Appliance(link_mode="tls", cert=cert, key=key, tls_dir=str(tmp_path)) as app:
        s = agent_socket(app, tls=True, ca=ca)
        s.sendall(Y.pack_connect("y", "0", ""))
        assert app.wait_for_client(timeout=10).tls
        s.close()
        with pytest.raises(ssl.SSLCertVerificationError):
            agent_socket(app, tls=True, ca=other_ca)
    # curl, an independent TLS client, accepts the chain too (as the agent's libcurl will).
    with A.Appliance(web_mode="tls", cert=cert, key=key, tls_dir=str(tmp_path)) as app:
        out = subprocess.run(["curl", "-sS", "-I", "--cacert", ca, app.web_url("https") + "/"],
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        assert "X-MarnYELK-Appliance: test-appliance" in out.stdout


def test_standalone_serve_and_ctl(tmp_path):
    info = str(tmp_path / "info.json")
    script = os.path.join(APPLIANCE_DIR, "appliance.py")
    proc = subprocess.Popen(["/usr/bin/python3", script, "serve", "--link-mode", "plain",
                             "--info-file", info], stdout=subprocess.DEVNULL)
    try:
        deadline = time.time() + 20
        while not os.path.exists(info) and time.time() < deadline:
            time.sleep(0.1)
        ports = json.load(open(info))

        def ctl(*words):
            r = subprocess.run(["/usr/bin/python3", script, "ctl", str(ports["control_port"]),
                                *words], capture_output=True, text=True, timeout=60)
            return r.returncode, json.loads(r.stdout) if r.stdout else r.stderr

        s = socket.create_connection(("127.0.0.1", ports["link_port"]), timeout=10)
        s.sendall(Y.pack_connect("yuid-cli", "0", "a=b"))
        rc, out = ctl("wait-client", "10")
        assert rc == 0 and out["machine_id"] == "yuid-cli"
        rc, out = ctl("payload", "0", "delete\\nx\\n")
        mid = out["msg_id"]
        expect = Y.pack_payload(mid, 0, b"delete\nx\n")
        assert recv_exact(s, len(expect)) == expect
        s.sendall(Y.pack_ack(mid))
        rc, out = ctl("wait", "ack", str(mid), "5")
        assert rc == 0 and out["acked_id"] == mid
        rc, out = ctl("wait", "msgdone", "-", "0.5")
        assert rc == 1 and "no msgdone" in out["error"]
        rc, out = ctl("messages")
        assert [m["type"] for m in out] == ["connect", "ack"]
        assert ctl("stop")[0] == 0
        assert proc.wait(timeout=15) == 0
        s.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
