"""Finding the endpoints: the link search and the web validation against the test appliance, what
they save to veq_auto.conf, TLS with and without verifyssl, and the link through a real proxy.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from linkenv import A, LinkEnv


def auto_settings(env):
    text = env.root.read(env.root.auto_conf, "")
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def test_learned_link_url_is_saved_once(tmp_path):
    with LinkEnv(tmp_path, "https") as e:
        # No vequrl: the search tries https, then http, on the configured host and port.
        agent = e.start_agent(["-rto", "5"], vequrl=False)
        e.app.wait_for_client(timeout=30)
        url = e.app.link_url("https")
        agent.wait_for_log("Initializing vequrl to: " + re.escape(url))
        assert auto_settings(e)["vequrl"] == url
        assert agent.stop() == 0

        # Second start: the stored URL is the first candidate and connects; nothing is written.
        before = os.stat(e.root.auto_conf).st_mtime_ns, e.root.read(e.root.auto_conf)
        time.sleep(0.05)
        agent = e.start_agent(["-rto", "5"], vequrl=False)
        e.app.wait_for_client(timeout=30)
        agent.wait_for_log("Detect VEQ connection: " + re.escape(url))
        assert agent.stop() == 0
        assert (os.stat(e.root.auto_conf).st_mtime_ns, e.root.read(e.root.auto_conf)) == before
        assert not [m for m in e.messages() if "vequrl changed" in m]


def test_plain_only_appliance_falls_back_to_http(tmp_path):
    with LinkEnv(tmp_path, "http", link_mode="plain") as e:
        agent = e.start_agent(["-rto", "5"], vequrl=False)
        c = e.app.wait_for_client(timeout=30)
        assert c.tls is False
        msgs = e.messages()
        detects = [m for m in msgs if m.startswith("Detect VEQ connection: ")]
        assert detects[:2] == ["Detect VEQ connection: " + e.app.link_url("https"),
                               "Detect VEQ connection: " + e.app.link_url("http")]
        assert [m for m in msgs if m.startswith("SSL is not detected: (35)")], msgs
        assert auto_settings(e)["vequrl"] == e.app.link_url("http")
        assert agent.stop() == 0


def test_sslrequired_with_plain_url_is_not_retried(tmp_path):
    with LinkEnv(tmp_path, "http", link_mode="plain") as e:
        agent = e.start_agent(["-rto", "5", "-sslrequired"])
        agent.wait_for_log(r"SSLRequired is set but URL \(http://127.0.0.1:\d+\) is not https, "
                           "abort")
        time.sleep(1)
        assert not [m for m in e.messages() if m.startswith("Adding server retry")]
        assert not e.app.clients()
        assert agent.stop() == 0


def test_inventory_payload_validates_the_web_endpoint(tmp_path):
    with LinkEnv(tmp_path, "https") as e:
        e.app.web_headers["X-MarnYELK-Host"] = "other-appliance"
        e.app.inventory_frequency = (200, b"3600")
        # An installer's identifier with a space and an "&" reaches the query as it is, escaped.
        e.root.write(e.root.yuid, "{1B4E28BA 2FA1&x=11D2}\n")
        # A plugin list that loads nothing: payloads are routed (to plugin zero) instead of 668.
        agent = e.start_agent(["-rto", "2", "-pl", "pluginnone"])
        c = e.app.wait_for_client(timeout=30)
        mid = c.send_payload(0, "runybot\n2 1 1\n")
        c.wait_for("ack", lambda m: m.acked_id == mid, timeout=10)
        c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=30)
        head = e.app.wait_for_web_request(lambda r: r.method == "HEAD", timeout=10)
        assert head.headers.get("yuid") == e.yuid()
        assert "MarnYELK-Agent/6.4.180" in head.headers.get("user-agent", "")
        freq = e.app.wait_for_web_request(
            lambda r: r.path == "/common/ajax_client_frequency.php", timeout=10)
        assert freq.query == {"yuid": "{1B4E28BA 2FA1&x=11D2}"}
        inventory = os.path.join(e.root.user_dir, "INVENTORY_FREQUENCY")
        deadline = time.monotonic() + 10
        while not os.path.exists(inventory) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert e.root.read(inventory) == "3600"
        auto = auto_settings(e)
        assert auto["weburl"] == e.app.web_url("https")
        assert auto["webport"] == str(e.app.web_port)
        assert auto["lasthost"] == "other-appliance"
        assert auto["serverversion"] == "6.4.180"
        msgs = e.messages()
        assert "Initializing weburl to: " + e.app.web_url("https") in msgs
        assert "Initializing lasthost to: other-appliance" in msgs
        assert agent.stop() == 0


def _ca_pair(directory, name):
    ca_cert, ca_key = A.make_ca(directory, name)
    cert, key = A.make_cert(directory, ca_cert, ca_key)
    return ca_cert, cert, key


@pytest.mark.parametrize("case", ["good-ca", "wrong-ca", "missing-ca"])
def test_verifyssl(tmp_path, case):
    good_ca, cert, key = _ca_pair(str(tmp_path / "good"), "Good CA")
    with LinkEnv(tmp_path / "tls", "https", link_mode="tls", cert=cert, key=key) as e:
        cacert = os.path.join(e.root.data_dir, "cacert.pem")
        if case == "good-ca":
            shutil.copy(good_ca, cacert)
        elif case == "wrong-ca":
            wrong_ca, _, _ = _ca_pair(str(tmp_path / "wrong"), "Wrong CA")
            shutil.copy(wrong_ca, cacert)
        agent = e.start_agent(["-rto", "5", "-verifyssl"])
        if case == "good-ca":
            e.app.wait_for_client(timeout=30)
            agent.wait_for_log("Verifying SSL certificate against trusted authorities listed in "
                               + re.escape(cacert))
        elif case == "wrong-ca":
            agent.wait_for_log(r"Failed to connect to https://127.0.0.1:\d+ because of SSL "
                               r"certificate error: \(60\)")
            agent.wait_for_log(r"Error connecting to server \.\.\. ")
            agent.wait_for_log("Adding server retry for ")
            assert not e.app.clients()
        else:
            agent.wait_for_log("VerifySSL is set but CACert file " + re.escape(cacert) +
                               " does not exist, unable to verify")
            time.sleep(1)
            assert not [m for m in e.messages() if m.startswith("Adding server retry")]
            assert not e.app.connections
        assert agent.stop() == 0


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_link_through_tinyproxy(tmp_path, scheme):
    binary = shutil.which("tinyproxy")
    if not binary:
        pytest.skip("tinyproxy is not installed")
    with LinkEnv(tmp_path / "app", scheme) as e:
        port = _free_port()
        log = tmp_path / "tinyproxy.log"
        conf = tmp_path / "tinyproxy.conf"
        conf.write_text("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
                        "LogFile \"%s\"\nLogLevel Info\nMaxClients 10\nConnectPort %d\n"
                        % (port, log, e.app.link_port))
        proxy = subprocess.Popen([binary, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            agent = e.start_agent(["-rto", "2", "-proxy", "127.0.0.1", "-proxy-port", str(port)])
            c = e.app.wait_for_client(timeout=30)
            assert c.tls == (scheme == "https")
            c.wait_for("heartbeat", timeout=10)
            mid = c.send_payload(0, "status\n")
            c.wait_for("ack", lambda m: m.acked_id == mid, timeout=10)
            agent.wait_for_log(r"Target proxy address set to: 127.0.0.1:%d" % port)
            text = log.read_text(errors="replace")
            assert re.search(r"CONNECT .*127\.0\.0\.1:%d" % e.app.link_port, text), text
            assert agent.stop() == 0
        finally:
            proxy.send_signal(signal.SIGTERM)
            try:
                proxy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proxy.kill()
                proxy.wait()
