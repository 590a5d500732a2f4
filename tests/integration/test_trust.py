"""Trust in the appliance, as a network attacker meets it: the key of the first TLS peer pinned,
an impostor with another key on the same address refused before the protocol starts, a renewed
certificate of the same key accepted, no plain text once TLS was seen (link and catalogue),
enrolment with VEQTools, key rotation, redirects from a pinned appliance, the cap on disconnect
delays and a DELETEBATCH download that cannot hold the link.

The servers are the test appliance (Python's ssl) with keys and certificates made by `openssl`.
"""

import http.server
import os
import re
import subprocess
import threading
import time

import pytest

from agent import Agent, build_dir, wait_until
from linkenv import A, LinkEnv


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], check=True, input=stdin,
                          capture_output=True).stdout


def make_key_cert(directory, name, key=None):
    """A self-signed certificate for 127.0.0.1 (a new key unless `key` is given)."""
    os.makedirs(directory, exist_ok=True)
    cert = os.path.join(directory, name + ".crt")
    args = ["req", "-x509", "-days", "2", "-subj", "/CN=" + name,
            "-addext", "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost", "-out", cert]
    if key is None:
        key = os.path.join(directory, name + ".key")
        args += ["-newkey", "rsa:2048", "-nodes", "-keyout", key]
    else:
        args += ["-new", "-key", key]
    openssl(*args)
    return cert, key


def pin_of(cert):
    """The SPKI SHA-256 pin of a certificate, computed by openssl alone."""
    pub = openssl("x509", "-in", cert, "-pubkey", "-noout")
    der = openssl("pkey", "-pubin", "-outform", "der", stdin=pub)
    digest = openssl("dgst", "-sha256", "-binary", stdin=der)
    return "sha256//" + openssl("base64", "-A", stdin=digest).decode().strip()


def pins_file(root):
    return os.path.join(root.data_dir, "trust.pins")


def pins(root):
    """{(host, service): (pin, how)} of the agent's pin file."""
    out = {}
    for line in root.read(pins_file(root), "").splitlines():
        if line and not line.startswith("#"):
            host, service, pin, _, how = line.split()
            out[(host, service)] = (pin, how)
    return out


def veqtools(root, *args):
    return subprocess.run([os.path.join(build_dir(), "bin", "VEQTools"), *args],
                          env=dict(os.environ, VEQ_ROOT=root.path), capture_output=True,
                          text=True)


def link_clients(app):
    return [c for c in app.connections if c.connect is not None]


def refusals(agent):
    return agent.root.log_text().count("connection refused")


@pytest.fixture
def keys(tmp_path):
    real = make_key_cert(str(tmp_path / "keys"), "appliance")
    impostor = make_key_cert(str(tmp_path / "keys"), "impostor")
    return real, impostor


def test_first_contact_pins_impostor_refused_renewal_accepted(tmp_path, keys):
    real, impostor = keys
    with LinkEnv(tmp_path, "https", cert=real[0], key=real[1]) as e:
        agent = e.start_agent(["-rto", "2"])
        c = e.app.wait_for_client(timeout=30)
        assert c.tls
        wait_until(lambda: ("127.0.0.1", "link") in pins(e.root), what="link pinned")
        assert pins(e.root)[("127.0.0.1", "link")] == (pin_of(real[0]), "first-contact")
        st = os.stat(pins_file(e.root))
        assert (st.st_uid, st.st_mode & 0o777) == (0, 0o600)

        # Another key on the same address: the handshake completes, then nothing is sent.
        e.app.use_certificate(*impostor)
        first = len(e.app.connections)
        c.close()
        agent.wait_for_log(re.escape(
            "Trust: 127.0.0.1 (link) presented the key %s, but %s is pinned for it "
            "(first-contact): connection refused" % (pin_of(impostor[0]), pin_of(real[0]))),
            timeout=30)
        wait_until(lambda: any(x.tls for x in e.app.connections[first:]), what="TLS contact")
        assert len(link_clients(e.app)) == 1
        assert all(not x.received for x in e.app.connections[first:])

        # A renewed certificate of the same key goes on working.
        renewed = make_key_cert(str(tmp_path / "renewed"), "appliance", key=real[1])
        e.app.use_certificate(*renewed)
        c2 = e.app.wait_for_client(timeout=60)
        assert c2.tls and c2.connect.machine_id == e.yuid()
        assert agent.stop() == 0


def test_no_plain_text_after_tls_for_link_and_catalogue(tmp_path, keys):
    real, _ = keys
    with LinkEnv(tmp_path, "https", cert=real[0], key=real[1]) as e:
        # Settings in the files, as an installed agent has them (transfers reload the files).
        web = "http://127.0.0.1:%d" % e.app.web_port
        e.root.write(e.root.conf, "host=127.0.0.1\n")
        e.root.write(e.root.auto_conf, "veqport=%d\nwebport=%d\nvequrl=%s\nweburl=%s\n" % (
            e.app.link_port, e.app.web_port, e.app.link_url("https"), web))
        agent = Agent(e.root, ["-cto", "3", "-d", "-rto", "2", "-pl", "nosuchplugin"],
                      env=LinkEnv.QUICK)
        e.agents.append(agent)
        c = e.app.wait_for_client(timeout=30)
        # The catalogue's plain URL at the pinned host is refused before any request; so is a
        # batch file there.
        agent.wait_for_log(re.escape("Trust: plain http to 127.0.0.1 refused, TLS was seen there: "
                                     "%s/service/ybot_service_notsoap.php" % web), timeout=30)
        batch = c.send_payload(0, "DELETEBATCH\n%s/batch.zip\n" % web)
        assert c.wait_for("msgdone", lambda m: m.done_id == batch, timeout=30).status == 999
        assert not [r for r in e.app.web_requests if not r.tls]

        # The appliance answers in plain text only: the agent does not follow.
        e.app.link_mode = "plain"
        first = len(e.app.connections)
        c.close()
        agent.wait_for_log(re.escape("Trust: http://127.0.0.1:%d skipped: no plain text to "
                                     "127.0.0.1" % e.app.link_port), timeout=30)
        agent.wait_for_log("Adding server retry", count=2, timeout=30)
        assert all(x.tls is not False for x in e.app.connections[first:])
        assert len(link_clients(e.app)) == 1
        assert not [r for r in e.app.web_requests if not r.tls]
        assert "vequrl changed" not in agent.root.log_text()
        assert agent.stop() == 0


def test_enrolled_agent_refuses_first_contact_and_forget_rotates(tmp_path, keys):
    real, impostor = keys
    with LinkEnv(tmp_path, "https", link_mode="both", cert=impostor[0], key=impostor[1]) as e:
        out = veqtools(e.root, "trust", "pin", "127.0.0.1", pin_of(real[0]))
        assert out.returncode == 0, out.stderr
        listed = veqtools(e.root, "trust")
        assert re.search(r"127\.0\.0\.1\s+both\s+%s\s.*enrolled" % re.escape(pin_of(real[0])),
                         listed.stdout)

        # An impostor on a fresh agent's first contact: refused, and no plain text is tried.
        agent = e.start_agent(["-rto", "2"])
        agent.wait_for_log(re.escape(
            "Trust: 127.0.0.1 (link) presented the key %s, but %s is pinned for it (enrolled)"
            % (pin_of(impostor[0]), pin_of(real[0]))), timeout=30)
        agent.wait_for_log("Adding server retry", count=2, timeout=30)
        assert not link_clients(e.app)
        assert all(x.tls is not False for x in e.app.connections)

        # The enrolled key is the appliance's: connected, and nothing learnt at first contact.
        e.app.use_certificate(*real)
        c = e.app.wait_for_client(timeout=60)
        assert c.tls
        assert set(pins(e.root)) == {("127.0.0.1", "*")}

        # Key rotation: the appliance moves to a new key, the administrator forgets the old pin.
        rotated = make_key_cert(str(tmp_path / "rotated"), "rotated")
        e.app.use_certificate(*rotated)
        assert veqtools(e.root, "trust", "forget", "127.0.0.1").returncode == 0
        c.close()
        c2 = e.app.wait_for_client(timeout=60)
        assert c2.tls
        assert pins(e.root)[("127.0.0.1", "link")] == (pin_of(rotated[0]), "first-contact")
        assert veqtools(e.root, "trust", "forget", "nosuchhost").returncode == 1
        assert agent.stop() == 0


def test_ca_enrolment_turns_the_strict_mode_on(tmp_path, keys):
    _, impostor = keys
    ca = A.make_ca(str(tmp_path / "ca"))
    signed = A.make_cert(str(tmp_path / "ca"), *ca)
    with LinkEnv(tmp_path, "https", link_mode="both", cert=impostor[0], key=impostor[1]) as e:
        out = veqtools(e.root, "trust", "ca", ca[0])
        assert out.returncode == 0, out.stderr
        conf = e.root.read(e.root.conf)
        assert "verifyssl=true" in conf and "sslrequired=true" in conf
        assert e.root.read(os.path.join(e.root.data_dir, "cacert.pem")) == open(ca[0]).read()
        # A self-signed impostor fails the certificate check; plain text is not tried.
        agent = e.start_agent(["-rto", "2"])
        agent.wait_for_log("because of SSL certificate error", timeout=30)
        e.app.use_certificate(*signed)
        c = e.app.wait_for_client(timeout=60)
        assert c.tls and len(link_clients(e.app)) == 1
        assert all(x.tls is not False for x in e.app.connections)
        assert agent.stop() == 0
        # Something that is no PEM bundle installs nothing.
        assert veqtools(e.root, "trust", "ca", impostor[1] + ".missing").returncode == 1
        assert veqtools(e.root, "trust", "ca", str(tmp_path)).returncode == 1


def test_redirects_keep_tls_and_pin_the_vouched_host(tmp_path, keys):
    real, impostor = keys
    second = make_key_cert(str(tmp_path / "second"), "second")
    # The second appliance listens on 127.0.0.2 at the default port, which the agent's own
    # listener (loopback 127.0.0.1 only) leaves free.
    other = A.Appliance(link_port=52230, host="127.0.0.2", tls_dir=str(tmp_path / "o"),
                        cert=second[0], key=second[1]).start()
    try:
        with LinkEnv(tmp_path, "https", cert=real[0], key=real[1]) as e:
            assert veqtools(e.root, "trust", "pin", "127.0.0.1", pin_of(real[0])).returncode == 0
            agent = e.start_agent(["-rto", "2", "-pl", "nosuchplugin"])
            c = e.app.wait_for_client(timeout=30)

            # ssl=0 for the pinned host itself: logged, ignored; the agent comes back in TLS.
            c.send_redirect("", 0, ssl=False)
            agent.wait_for_log(re.escape("Redirect asks for plain text to 127.0.0.1, whose key is "
                                         "pinned: ignored, TLS stays on"), timeout=15)
            c2 = e.app.wait_for_client(timeout=60)
            assert c2.tls
            assert "to: disabled" not in agent.root.log_text()

            # A move to another host over the pinned link: that host's first key is pinned,
            # although this agent is enrolled, and ssl=0 does not turn TLS off there either.
            c2.send_redirect("127.0.0.2", 0, ssl=False)
            c3 = other.wait_for_client(timeout=60)
            assert c3.tls
            assert pins(e.root)[("127.0.0.2", "link")] == (pin_of(second[0]),
                                                           "vouched-by:127.0.0.1")
            assert not [x for x in other.connections if x.tls is False]

            # RESETAGENT over the pinned link vouches for its host the same way (the restart
            # onto it is VEQTools' part, not installed here).
            mid = c3.send_payload(0, "RESETAGENT\n127.0.0.3\n")
            c3.wait_for("msgdone", lambda m: m.done_id == mid, timeout=15)
            wait_until(lambda: ("127.0.0.3", "*") in pins(e.root), what="vouched by a reset")
            assert pins(e.root)[("127.0.0.3", "*")] == ("-", "vouched-by:127.0.0.2")
            assert agent.stop() == 0
    finally:
        other.stop()


def test_disconnect_delay_is_capped_and_the_listener_is_local(tmp_path):
    with LinkEnv(tmp_path, "http") as e:
        agent = e.start_agent(["-rto", "5"])
        c = e.app.wait_for_client(timeout=30)
        # The local listener is for a second agent on this machine only.
        listening = subprocess.run(["ss", "-Hltn", "sport = :52230"], capture_output=True,
                                   text=True).stdout.split()
        assert "127.0.0.1:52230" in listening and "0.0.0.0:52230" not in listening
        c.send_disconnect(0xFFFFFFFF)
        agent.wait_for_log(re.escape("Disconnect asks for 4294967295 seconds, cut to 86400"))
        agent.wait_for_log(re.escape("Sleeping for 86400 seconds"))
        assert agent.stop() == 0


class _Source(http.server.BaseHTTPRequestHandler):
    """/drip: 2 bytes a second of an announced 1 MB; /huge: an endless chunked stream."""
    stop = threading.Event()

    def do_GET(self):
        self.send_response(200)
        if self.path == "/drip":
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            while not self.stop.is_set():
                self.wfile.write(b"PK")
                self.wfile.flush()
                time.sleep(1)
        else:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"%x\r\n%s\r\n" % (65536, b"\0" * 65536)
            while not self.stop.is_set():
                self.wfile.write(block)

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("path,why", [
    ("/drip", "not complete within 8 seconds"),
    ("/huge", "larger than 16777216 bytes"),
])
def test_deletebatch_source_cannot_hold_the_link(tmp_path, path, why):
    # Not at the appliance's address: its web service is pinned, so plain http there is refused.
    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), _Source)
    server.daemon_threads = True
    _Source.stop.clear()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with LinkEnv(tmp_path, "http") as e:
            # The read time-out in the file: the batch's download reloads the settings from the
            # files, which ends what the command line set.
            e.root.write(e.root.conf, "rto=2\n")
            agent = e.start_agent(["-rto", "2", "-pl", "nosuchplugin"],
                                  env={"VEQ_TEST_BATCH_SECONDS": "8"})
            c = e.app.wait_for_client(timeout=30)
            url = "http://127.0.0.2:%d%s" % (server.server_address[1], path)
            batch = c.send_payload(0, "DELETEBATCH\n%s\n" % url)
            c.wait_for("ack", lambda m: m.acked_id == batch, timeout=10)
            started = time.time()
            # While the download runs, the link answers at once and keeps sending heartbeats.
            other = c.send_payload(0, "CACHESTATUS\nx\n")
            c.wait_for("ack", lambda m: m.acked_id == other, timeout=5)
            beats = len(c.of_type("heartbeat"))
            wait_until(lambda: len(c.of_type("heartbeat")) >= beats + 2, timeout=15,
                       what="heartbeats during the download")
            done = c.wait_for("msgdone", lambda m: m.done_id == batch, timeout=30)
            assert done.status == 999
            assert time.time() - started < 25
            agent.wait_for_log(re.escape(why))
            c.wait_for("msgdone", lambda m: m.done_id == other, timeout=10)
            assert not c.closed
            assert agent.stop() == 0
    finally:
        _Source.stop.set()
        server.shutdown()
