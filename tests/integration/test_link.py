"""The link against the test appliance: what the agent sends, byte for byte, and how it follows
what the appliance sends (framing across reads, disconnects, redirects, duplicate identifiers).
"""

import os
import re
import time

import pytest

from linkenv import A, LinkEnv, Y

MODES = [("http", {}), ("https", {}), ("http", {"VEQ_IS_ASYNC": "1"}),
         ("https", {"VEQ_IS_ASYNC": "1"})]


@pytest.mark.parametrize("scheme,env", MODES, ids=["tcp", "tls", "tcp-async", "tls-async"])
def test_connect_heartbeat_ack_and_msgdone(tmp_path, scheme, env):
    with LinkEnv(tmp_path, scheme) as e:
        agent = e.start_agent(["-rto", "2"], env=env)
        c = e.app.wait_for_client(timeout=30)
        assert c.tls == (scheme == "https")
        connect = c.connect
        assert connect.machine_id == e.yuid()
        assert connect.plugin_ids == "0"
        assert connect.agent_fields["ver"] == "6.4.180"
        assert connect.raw == Y.pack_connect(e.yuid(), "0", connect.agent_info)
        assert bytes(c.received).startswith(connect.raw)

        # Silence of rto seconds: a heartbeat follows. The connect leaves as soon as the connection
        # stands, so the time-out runs from about the connect's arrival (a few ms of timer slack).
        hb = c.wait_for("heartbeat", timeout=10)
        assert hb.raw == bytes([0, 0, 0, 1, 5])
        assert hb.time - connect.time >= 1.9

        # No plugin list: the payload is acknowledged at once and answered with 668.
        mid = c.send_payload(0, "status\n", msg_id=9)
        ack = c.wait_for("ack", timeout=5)
        assert ack.raw == bytes([0, 0, 0, 1, 1, 0, 0, 0, 9])
        done = c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=10)
        assert done.raw == Y.pack_msgdone(9, 668)
        assert c.parse_error is None
        exit_codes = e.root.read(os.path.join(e.root.user_dir, "EXIT_CODE_LIST"))
        assert exit_codes == "9 668\n"
        agent.wait_for_log("No plugins loaded, unable to route message")
        assert agent.stop() == 0


def test_the_identifier_the_file_holds_is_sent_as_it_is(tmp_path):
    """An identifier an installer wrote (braced, upper case) is the machine's: kept and sent."""
    braced = "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}"
    with LinkEnv(tmp_path, "http") as e:
        e.root.write(e.root.yuid, braced + "\n")
        agent = e.start_agent(["-rto", "30"])
        c = e.app.wait_for_client(timeout=30)
        assert c.connect.machine_id == braced
        agent.wait_for_log(r"\] Machine ID: " + re.escape(braced) + "$")
        assert agent.stop() == 0
        assert "Unable to find Machine ID: creating one" not in e.messages()
        assert e.yuid() == braced


def test_statuses_of_the_router_and_a_plugin(tmp_path):
    """666 for an id no plugin has, 667 for a refusal, a plugin's own status otherwise."""
    fixtures = os.path.join(os.environ.get("VEQ_BUILD_DIR", ""), "fixtures", "plugins")
    if not os.path.exists(os.path.join(fixtures, "pluginalpha.so")):
        pytest.skip("test plugins not built")
    with LinkEnv(tmp_path, "http") as e:
        # The first plugin is looked for in the agent's starting directory (its root here).
        os.symlink(os.path.join(fixtures, "pluginalpha.so"),
                   os.path.join(e.root.path, "pluginalpha.so"))
        agent = e.start_agent(["-rto", "1", "-pl", "pluginalpha"])
        c = e.app.wait_for_client(timeout=30)
        assert c.connect.plugin_ids == "0,11"
        cases = [(42, "anything", 666), (11, "refuse", 667), (11, "work:5", 5), (11, "hi", 0)]
        for plugin, text, status in cases:
            mid = c.send_payload(plugin, text)
            c.wait_for("ack", lambda m: m.acked_id == mid, timeout=5)
            done = c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=10)
            assert done.raw == Y.pack_msgdone(mid, status), (plugin, text)
        # The echo goes out as a payload of the plugin, msgId 1.
        mid = c.send_payload(11, "echo:back")
        echo = c.wait_for("payload", timeout=10)
        assert echo.raw == Y.pack_payload(1, 11, b"back")
        c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=10)
        assert agent.stop() == 0


def test_framing_across_reads(tmp_path):
    with LinkEnv(tmp_path, "https") as e:
        agent = e.start_agent(["-rto", "1"])
        c = e.app.wait_for_client(timeout=30)
        # Two payloads in one write.
        c.send_raw(Y.pack_payload(21, 0, b"one\n") + Y.pack_payload(22, 0, b"two\n"))
        # One payload cut inside its length field, then one cut inside its body.
        c.send_split(Y.pack_payload(23, 0, b"three\n"), 8)
        c.send_split(Y.pack_payload(24, 0, b"x" * 2048), 1000)
        for mid in (21, 22, 23, 24):
            c.wait_for("ack", lambda m, mid=mid: m.acked_id == mid, timeout=10)
            c.wait_for("msgdone", lambda m, mid=mid: m.done_id == mid, timeout=10)
        assert not c.closed
        assert len(e.app.clients()) == 1
        assert agent.stop() == 0


@pytest.mark.parametrize("bad,line", [
    (Y.pack_payload(31, 0, b"y" * 2049), "Buffer size (2049) larger than buffer given (2048)"),
    (Y.pack_header(32, 8), "Error reading message header"),
    (Y.pack_header(33, Y.MSG_REDIRECT) + Y.pack_int32(3) + b"abc" + b"\0\0\0\0",
     "Error reading redirect data"),
], ids=["payload-over-2048", "type-8", "host-without-nul"])
def test_malformed_input_closes_the_link(tmp_path, bad, line):
    with LinkEnv(tmp_path, "http") as e:
        agent = e.start_agent(["-rto", "5"])
        c = e.app.wait_for_client(timeout=30)
        c.send_raw(bad)
        c.wait_closed(timeout=10)
        agent.wait_for_log(line.replace("(", r"\(").replace(")", r"\)"))
        if b"\0\0\x08\x01" in bad:
            agent.wait_for_log("Error reading payload data")
        assert not c.of_type("ack")
        agent.wait_for_log("Adding server retry for %s into queue" % e.yuid())
        assert agent.stop() == 0


def test_disconnect_delays_the_reconnect(tmp_path):
    with LinkEnv(tmp_path, "http") as e:
        agent = e.start_agent(["-rto", "5"])
        c = e.app.wait_for_client(timeout=30)
        c.send_disconnect(4)
        c.wait_closed(timeout=10)
        c2 = e.app.wait_for_client(timeout=30)
        waited = c2.connect.time - c.closed_at
        assert 3.5 <= waited < 10, waited
        agent.wait_for_log("Using connection retry timeout specified via server of 4 seconds")
        assert agent.stop() == 0


def test_redirect_tries_the_new_host_first(tmp_path):
    """A redirect to localhost (port 0: keep veqport, ssl as before) makes the next search start
    with the redirected host on the default port, where a second appliance listens."""
    with LinkEnv(tmp_path, "http") as e:
        second = A.Appliance(link_port=52230, link_mode="both", tls_dir=str(tmp_path / "second"))
        os.makedirs(str(tmp_path / "second"))
        second.start()
        try:
            agent = e.start_agent(["-rto", "5"])
            c = e.app.wait_for_client(timeout=30)
            c.send_redirect("localhost", 0, ssl=False)
            c.wait_closed(timeout=10)
            # A connected link resets the back-off: the retry comes after the first delay (30 to
            # 59 seconds, 2 under the test settings).
            c2 = second.wait_for_client(timeout=30)
            assert c2.connect.machine_id == e.yuid()
            agent.wait_for_log(r"Redirect: hostname \(localhost\); port \(0\); ssl \(no\)")
            msgs = e.messages()
            detects = [m for m in msgs if m.startswith("Detect VEQ connection: ")]
            assert detects[-1] == "Detect VEQ connection: https://localhost:52230", detects
            assert "vequrl changed from: %s to: https://localhost:52230" % e.app.link_url("http") \
                in msgs
            auto = e.root.read(e.root.auto_conf)
            assert "vequrl=https://localhost:52230\n" in auto
            assert "veqport=52230\n" in auto
            assert agent.stop() == 0
        finally:
            second.stop()


def test_redirect_with_ssl_logs_the_change(tmp_path):
    with LinkEnv(tmp_path, "http") as e:
        agent = e.start_agent(["-rto", "5"])
        c = e.app.wait_for_client(timeout=30)
        c.send_redirect("", 0, ssl=True)
        c2 = e.app.wait_for_client(timeout=30)
        assert c2.tls
        agent.wait_for_log(r"Redirect SSL from: disabled to: enabled \(current vequrl=http://")
        assert "vequrl=%s\n" % e.app.link_url("https") in e.root.read(e.root.auto_conf)
        assert agent.stop() == 0


def test_duplicate_identifier_restarts_with_a_new_one(tmp_path):
    with LinkEnv(tmp_path, "https") as e:
        agent = e.start_agent(["-rto", "5"])
        c = e.app.wait_for_client(timeout=30)
        old = e.yuid()
        assert c.connect.machine_id == old
        c.send_duplicate_yuid()
        c2 = e.app.wait_for_client(timeout=30)
        new = e.yuid()
        assert new != old
        assert c2.connect.machine_id == new
        msgs = e.messages()
        assert "Duplicate yuid detected, stopping to generate new yuid..." in msgs
        assert "Generating new Machine ID..." in msgs
        assert agent.running()
        assert agent.stop() == 0
