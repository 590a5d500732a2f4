"""Enrolment at install on a booted system: the package installed with VEQAGENT_PIN of the test
appliance connects to it; an impostor with another key on the same address gets no connect
message, so no command of its reaches the machine."""

import os
import subprocess

from conftest import APPLIANCE_HOST, agent_log, command, install_agent, wait_connected
from machine import wait_until

BIN = "/Library/Application Support/Marn/YELK/bin"


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], check=True, input=stdin,
                          capture_output=True).stdout


def pin_of(cert):
    pub = openssl("x509", "-in", cert, "-pubkey", "-noout")
    der = openssl("pkey", "-pubin", "-outform", "der", stdin=pub)
    digest = openssl("dgst", "-sha256", "-binary", stdin=der)
    return "sha256//" + openssl("base64", "-A", stdin=digest).decode().strip()


def test_enrolled_install_connects_and_an_impostor_gets_nothing(new_machine, appliance, tmp_path):
    pin = pin_of(appliance.cert)
    m = new_machine()
    output = install_agent(m, settings="VEQAGENT_PIN='%s'" % pin)
    assert "%s enrolled with %s" % (APPLIANCE_HOST, pin) in output
    listed = m.sh("'%s/VEQTools' trust" % BIN)
    m.notes += ["# enrolment transcript", output.rstrip(), "$ VEQTools trust", listed.rstrip()]
    assert APPLIANCE_HOST in listed and pin in listed and "enrolled" in listed

    client = wait_connected(appliance, timeout=120)
    assert client.tls
    assert command(client, "CACHESTATUS\nx\n") in (0, 1)

    # Another key on the same address: the agent ends each handshake and says why.
    impostor_dir = str(tmp_path / "impostor")
    os.makedirs(impostor_dir)
    cert, key = os.path.join(impostor_dir, "i.crt"), os.path.join(impostor_dir, "i.key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=%s" % APPLIANCE_HOST, "-keyout", key, "-out", cert)
    appliance.use_certificate(cert, key)
    first = len(appliance.connections)
    client.close()
    wait_until(lambda: "presented the key %s, but %s is pinned for it (enrolled)" % (
        pin_of(cert), pin) in agent_log(m), 180, "the impostor refused")
    later = appliance.connections[first:]
    assert later and all(c.connect is None and not c.received for c in later)
    m.notes.append("# impostor: %d connections, none with a connect message" % len(later))
