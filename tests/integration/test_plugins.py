"""The plugin host in the running daemon, against the test appliance: the plugins load in list
order with their failures logged, the connect message announces the loaded ids, notifications
reach plugin zero first, payloads are routed by id with the router's statuses, work items run in
queue order, and at the stop the plugins hear NotifyStopping and are released last to first.

The plugins are the C test plugins of tests/fixtures/plugins; each appends what it sees to
plugins.trace in the application data directory.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("VEQ_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "appliance"))
from agent import AgentRoot, agent_binary, build_dir, wait_until  # noqa: E402
from appliance import Appliance  # noqa: E402

PLUGINS = ["pluginalpha", "pluginbeta", "pluginfailinit", "pluginnonotify"]
PLUGIN_LIST = "pluginalpha,,pluginmissing,pluginfailinit,pluginnonotify,pluginbeta"


@pytest.fixture
def setup():
    fixtures = os.path.join(build_dir(), "fixtures", "plugins")
    for name in PLUGINS:
        if not os.path.exists(os.path.join(fixtures, name + ".so")):
            pytest.fail("test plugin %s is not built in %s" % (name, fixtures))
    if not os.access(agent_binary(), os.X_OK):
        pytest.fail("VEQAgent is not built: %s" % agent_binary())
    root = AgentRoot()
    root.make_dirs()
    for name in PLUGINS:
        shutil.copy(os.path.join(fixtures, name + ".so"), root.bin_dir)
    app = Appliance(link_mode="plain", web_mode="plain").start()
    # Message-dones packed on the worker thread leave with the next flush, at the latest when
    # the read time-out ends: keep it short.
    # The service starts the agent in its installed program directory, where the plugins are.
    cmd = [agent_binary(), "-h", "127.0.0.1", "-p", str(app.link_port),
           "-vequrl", app.link_url("http"), "-webport", str(app.web_port),
           "-rto", "2", "-pl", PLUGIN_LIST, "-d"]
    out = open(root.stdout_path, "ab")
    proc = subprocess.Popen(cmd, cwd=root.bin_dir, env=dict(os.environ, VEQ_ROOT=root.path),
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    yield root, app, proc
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    out.close()
    app.stop()
    root.cleanup()


def trace(root, word):
    text = root.read(os.path.join(root.data_dir, "plugins.trace"), "")
    return [line for line in text.splitlines() if word in line]


def test_plugins_end_to_end(setup):
    root, app, proc = setup
    c = app.wait_for_client(timeout=60)

    # Load order and failures; the connect message lists what loaded.
    assert c.connect.plugin_ids == "0,11,12"
    log = root.log_text()
    for line in ("Plugin loaded: pluginalpha with id: 11",
                 "Plugin loaded: pluginbeta with id: 12",
                 "LoadSharedLib of './pluginmissing.so' failed",
                 "Plugin init of 'pluginfailinit' failed",
                 "GetSharedLibFunc of 'ypiRecvNotification' failed"):
        assert line in log, line
    assert [l.split()[0] for l in trace(root, " init ")] == [
        "pluginalpha", "pluginfailinit", "pluginbeta"]

    # NotifyConnected: plugin zero first (its marker is there when the plugins hear of it).
    marker = os.path.join(root.data_dir, "VEQ_CONNECTED")
    # Both plugins hear it; wait for both lines, not only the first.
    assert wait_until(lambda: len(trace(root, " notify 2 ")) >= 2, what="NotifyConnected")
    assert trace(root, " notify 2 ") == ["pluginalpha notify 2 marker=1",
                                         "pluginbeta notify 2 marker=1"]
    assert os.path.exists(marker)

    # Routing and the router's statuses.
    cases = [(11, b"hello", 0), (12, b"refuse", 667), (99, b"nobody", 666),
             (0, b"bogus\nid\n", 1), (12, b"echo:pong", 0)]
    for plugin, data, status in cases:
        mid = c.send_payload(plugin, data)
        c.wait_for("ack", lambda m, mid=mid: m.acked_id == mid, timeout=10)
        done = c.wait_for("msgdone", lambda m, mid=mid: m.done_id == mid, timeout=15)
        assert done.status == status, (plugin, data)
    echoed = c.wait_for("payload", timeout=10)
    assert (echoed.plugin_id, echoed.data) == (12, b"pong")

    # Work items of different plugins, and plugin zero's message-done, leave in queue order.
    mids = [c.send_payload(11, b"work:5"), c.send_payload(0, b"what\n\n"),
            c.send_payload(12, b"work:6")]
    dones = [c.wait_for("msgdone", lambda m, mid=mid: m.done_id == mid, timeout=15)
             for mid in mids]
    assert [d.status for d in dones] == [5, 1, 6]
    assert dones[0].time <= dones[1].time <= dones[2].time
    assert trace(root, " work ") == ["pluginalpha work %d" % mids[0],
                                     "pluginbeta work %d" % mids[2]]
    exit_codes = root.read(os.path.join(root.user_dir, "EXIT_CODE_LIST"), "")
    assert "%d 6\n" % mids[2] in exit_codes

    # Stop: NotifyStopping to all, then release from the last plugin to the first.
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 0
    assert trace(root, " notify 1 ") == ["pluginalpha notify 1 marker=0",
                                         "pluginbeta notify 1 marker=0"]
    assert trace(root, " free") == ["pluginbeta free", "pluginalpha free"]
    assert not os.path.exists(marker)
