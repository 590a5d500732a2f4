#!/usr/bin/python3
"""The agent's figures against their baselines, measured in the same run (bench/run.sh runs this
in a private network namespace; everything talks over loopback).

    agentbench.py BUILD_DIR [--idle SECONDS] [--traffic SECONDS] [--instances N] [--payloads N]

Prints one line per figure: name, the agent's value, the baseline's value, and their ratio.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "appliance"))
import appliance as A  # noqa: E402
import yarrier as Y  # noqa: E402

PAYLOAD = "delete\nveqbench-missing.txt\n"  # plugin zero's worker answers it at once
CLK_TCK = os.sysconf("SC_CLK_TCK")


def row(name, agent, baseline, ratio):
    print("%-44s %-30s %-36s %s" % (name, agent, baseline, ratio), flush=True)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def ms(seconds):
    return "%.2f" % (seconds * 1000)


# -- processes and their memory ----------------------------------------------------------------

def descendants(pid):
    """pid and every process below it."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def memory(pids):
    """(RSS, USS, PSS) in kB summed over `pids`; USS counts the private pages only, PSS adds each
    shared page divided by the number of processes that map it (fair to forked workers)."""
    rss = uss = pss = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Rss":
                        rss += int(rest.split()[0])
                    elif key == "Pss":
                        pss += int(rest.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        uss += int(rest.split()[0])
        except OSError:
            pass
    return rss, uss, pss


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLK_TCK


def threads(pids):
    n = 0
    for pid in pids:
        try:
            n += len(os.listdir("/proc/%d/task" % pid))
        except OSError:
            pass
    return n


def idle_figures(pid, seconds):
    """RSS, USS, CPU share and thread count of the process tree of `pid` over `seconds`."""
    pids = descendants(pid)
    c0, t0 = cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    pids = descendants(pid)
    cpu = (cpu_seconds(pids) - c0) / (time.monotonic() - t0) * 100
    rss, uss, pss = memory(pids)
    return {"rss": rss, "uss": uss, "pss": pss, "cpu": cpu, "procs": len(pids), "threads": threads(pids)}


# -- the agent -------------------------------------------------------------------------------

class AgentRun:
    """Agents in one temporary VEQ_ROOT, pointed at one appliance."""

    def __init__(self, build, app):
        self.build, self.app = build, app
        self.root = tempfile.mkdtemp(prefix="veqbench.")
        self.procs = []
        user = os.path.join(self.root, "Library/Application Support/Marn/YELK/data/user")
        os.makedirs(user)
        os.makedirs(os.path.join(self.root, "Library/Application Support/Marn/YELK/bin"))
        plugin = os.path.join(build, "fixtures", "plugins", "pluginalpha.so")
        if os.path.exists(plugin):
            os.symlink(plugin, os.path.join(self.root, "pluginalpha.so"))
        self.args = ["-h", "127.0.0.1", "-p", str(app.link_port), "-webport", str(app.web_port),
                     "-cto", "3", "-vequrl", app.link_url("http"), "-pl", "pluginalpha"]

    def start(self, instance=None):
        env = dict(os.environ, VEQ_ROOT=self.root)
        if instance is not None:
            env["YLTXINSTANCE"] = str(instance)
        proc = subprocess.Popen([os.path.join(self.build, "bin", "VEQAgent")] + self.args,
                                env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def with_agent(build, scheme, fn):
    tls = tempfile.mkdtemp(prefix="veqbench-tls.")
    app = A.Appliance(link_mode="both", tls_dir=tls)
    app.start()
    run = AgentRun(build, app)
    try:
        run.args[run.args.index("-vequrl") + 1] = app.link_url(scheme)
        proc = run.start()
        client = app.wait_for_client(timeout=60)
        return fn(proc, client)
    finally:
        run.stop()
        app.stop()
        shutil.rmtree(tls, ignore_errors=True)


def round_trips(client, count):
    acks, dones = [], []
    for _ in range(count):
        t0 = time.monotonic()
        mid = client.send_payload(0, PAYLOAD)
        ack = client.wait_for("ack", lambda m, mid=mid: m.acked_id == mid, timeout=30)
        done = client.wait_for("msgdone", lambda m, mid=mid: m.done_id == mid, timeout=60)
        acks.append(ack.time - t0)
        dones.append(done.time - t0)
    return acks, dones


def burst(client, count):
    ids = set()
    data = b"".join(Y.pack_payload(mid, 0, PAYLOAD.encode())
                    for mid in (client.app.next_msg_id() for _ in range(count))
                    if not ids.add(mid))
    t0 = time.monotonic()
    client.send_raw(data)
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        msgs = list(client.messages)
        acked = [m.time for m in msgs if m.type_name == "ack" and m.acked_id in ids]
        done = [m.time for m in msgs if m.type_name == "msgdone" and m.done_id in ids]
        if len(acked) >= count and len(done) >= count:
            return max(acked) - t0, max(done) - t0
        time.sleep(0.05)
    raise TimeoutError("burst not answered within 600 s")


# -- the echo baseline -------------------------------------------------------------------------

class Echo:
    """A TCP echo server on loopback, served like the appliance serves (one thread per client)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = conn.recv(1 << 16)
            if not data:
                return
            conn.sendall(data)


def echo_round_trips(port, count, size):
    """Round trips through the echo server, timed like the appliance times the agent: a reader
    thread stamps each arrival and the sender waits on a condition for it."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    arrivals, cond = [], threading.Condition()

    def read():
        got = 0
        while len(arrivals) < count:
            data = s.recv(1 << 16)
            if not data:
                return
            got += len(data)
            with cond:
                while got >= size:
                    got -= size
                    arrivals.append(time.monotonic())
                cond.notify_all()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    msg, times = b"x" * size, []
    for i in range(count):
        t0 = time.monotonic()
        s.sendall(msg)
        with cond:
            if not cond.wait_for(lambda i=i: len(arrivals) > i, timeout=30):
                raise TimeoutError("echo round trip %d not back within 30 s" % i)
            times.append(arrivals[i] - t0)
    reader.join(timeout=5)
    s.close()
    return times


def echo_burst(port, count, size):
    s = socket.create_connection(("127.0.0.1", port))
    total = count * size
    t0 = time.monotonic()
    threading.Thread(target=s.sendall, args=(b"x" * total,), daemon=True).start()
    got = 0
    while got < total:
        got += len(s.recv(1 << 16))
    elapsed = time.monotonic() - t0
    s.close()
    return elapsed


# -- the Debian agents, run the same way --------------------------------------------------------

def start_baseline_agents(work):
    """zabbix_agentd and munin-node in the foreground with minimal configurations on loopback,
    as root like the agent (munin-node with the plugins its package enabled); returns
    {name: Popen} for those installed."""
    out = {}
    if shutil.which("zabbix_agentd"):
        conf = os.path.join(work, "zabbix_agentd.conf")
        with open(conf, "w") as f:
            f.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=10050\nLogType=console\n"
                    "PidFile=%s/zabbix.pid\nHostname=bench\nAllowRoot=1\n" % work)
        out["zabbix_agentd"] = subprocess.Popen(["zabbix_agentd", "-f", "-c", conf],
                                                stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL)
    if shutil.which("munin-node"):
        conf = os.path.join(work, "munin-node.conf")
        with open(conf, "w") as f:
            f.write("log_file %s/munin-node.log\npid_file %s/munin-node.pid\nbackground 0\n"
                    "setsid 0\nuser root\ngroup root\nhost 127.0.0.1\nport 4949\n"
                    "allow ^127\\.0\\.0\\.1$\n" % (work, work))
        out["munin-node"] = subprocess.Popen(["munin-node", "--config", conf],
                                             stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
    return out


def fmt_mem(f):
    return "RSS %.1f USS %.1f PSS %.1f MB" % (f["rss"] / 1024, f["uss"] / 1024, f["pss"] / 1024)


# -- the figures ---------------------------------------------------------------------------------

def latency_rows(build, count, echo):
    base = echo_round_trips(echo.port, count, len(Y.pack_payload(1, 0, PAYLOAD.encode())))
    for scheme in ("http", "https"):
        acks, dones = with_agent(build, scheme, lambda proc, c: round_trips(c, count))
        label = "tls" if scheme == "https" else "plain"
        for name, values in (("ack", acks), ("message-done", dones)):
            for p in (50, 90, 99):
                a, b = pct(values, p), pct(base, p)
                row("%s %s p%d (%d payloads), ms" % (label, name, p, count), ms(a),
                    "echo " + ms(b), "%.1fx" % (a / b))


def echo_peer_burst(count):
    """The burst answered by bench/echo_peer.py, through the same appliance and the same count."""
    app = A.Appliance(link_mode="plain")
    app.start()
    peer = subprocess.Popen([sys.executable, os.path.join(HERE, "echo_peer.py"), "127.0.0.1",
                             str(app.link_port), "echo-peer"])
    try:
        return burst(app.wait_for_client(timeout=30), count)
    finally:
        peer.kill()
        peer.wait()
        app.stop()


def burst_row(build, count, echo):
    raw = echo_burst(echo.port, count, len(Y.pack_payload(1, 0, PAYLOAD.encode())))
    peer_acked, peer_done = echo_peer_burst(count)
    acked, done = with_agent(build, "http", lambda proc, c: burst(c, count))
    row("burst of %d: all acked, s" % count, "%.3f" % acked, "echo peer %.3f" % peer_acked,
        "%.1fx" % (acked / peer_acked))
    row("burst of %d: all message-dones, s" % count, "%.3f" % done, "echo peer %.3f" % peer_done,
        "%.1fx" % (done / peer_done))
    row("  the same bytes through a byte echo, s", "-", "echo %.3f" % raw, "-")


def idle_rows(build, seconds):
    work = tempfile.mkdtemp(prefix="veqbench-idle.")
    others = start_baseline_agents(work)
    try:
        def measure(proc, client):
            return idle_figures(proc.pid, seconds)
        results = {}
        # The agent and the baselines idle side by side over the same seconds.
        threads_ = {name: threading.Thread(target=lambda n=name, p=p: results.__setitem__(
            n, idle_figures(p.pid, seconds))) for name, p in others.items()}
        for t in threads_.values():
            t.start()
        mine = with_agent(build, "https", measure)
        for t in threads_.values():
            t.join()
    finally:
        for p in others.values():
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)
    for name, f in sorted(results.items()):
        if not f["rss"]:
            row("idle, %s" % name, "-", "did not stay up", "-")
            continue
        row("idle %ds, agent vs %s" % (seconds, name),
            fmt_mem(mine), fmt_mem(f) + " (%d procs)" % f["procs"],
            "RSS %.2fx USS %.2fx PSS %.2fx" % (mine["rss"] / f["rss"],
                                               mine["uss"] / max(f["uss"], 1),
                                               mine["pss"] / max(f["pss"], 1)))
        row("idle %ds CPU %%, agent vs %s" % (seconds, name), "%.4f" % mine["cpu"],
            "%.4f" % f["cpu"], "-")
    if not results:
        row("idle %ds, agent (no baseline installed)" % seconds, fmt_mem(mine), "-", "-")
    row("idle agent threads", str(mine["threads"]), "-", "-")


def load_rows(build, instances):
    tls = tempfile.mkdtemp(prefix="veqbench-tls.")
    app = A.Appliance(link_mode="both", tls_dir=tls)
    app.start()
    run = AgentRun(build, app)
    try:
        t0 = time.monotonic()
        for i in range(1, instances + 1):
            run.start(instance=i)
        deadline = time.monotonic() + 300
        while len(app.clients()) < instances and time.monotonic() < deadline:
            time.sleep(0.2)
        connected = len({c.connect.machine_id for c in app.clients()})
        took = time.monotonic() - t0
        time.sleep(5)
        figures = [memory([p.pid]) for p in run.procs if p.poll() is None]
        rss = [f[0] / 1024 for f in figures]
        uss = [f[1] / 1024 for f in figures]
        row("%d load-testing instances connected" % instances,
            "%d in %.1f s" % (connected, took), "%d started" % instances,
            "%.2f" % (connected / instances))
        row("  RSS each, MB (min/median/max)",
            "%.1f/%.1f/%.1f" % (min(rss), statistics.median(rss), max(rss)), "-", "-")
        row("  USS each, MB (min/median/max)",
            "%.1f/%.1f/%.1f" % (min(uss), statistics.median(uss), max(uss)), "-", "-")
    finally:
        run.stop()
        app.stop()
        shutil.rmtree(tls, ignore_errors=True)


def forget(client):
    """Drops the appliance's record of what passed, so a long run does not grow the bench."""
    with client._cond:
        for record in (client.messages, client.reads, client.sends, client._taken):
            record.clear()
        client.received.clear()
        client.sent.clear()


def traffic_row(build, seconds):
    """Payloads at the pace the agent answers them (at most 1000 unanswered) for `seconds`."""
    def drive(proc, client):
        dones = [0]

        def count(conn, msg):
            if msg.msg_type == Y.MSG_MSGDONE:
                dones[0] += 1
        client.app.on_message = count
        sent = base = 0
        rss0 = None
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            if sent - dones[0] >= 1000:
                time.sleep(0.01)
                continue
            ids = [client.app.next_msg_id() for _ in range(100)]
            client.send_raw(b"".join(Y.pack_payload(m, 0, PAYLOAD.encode()) for m in ids))
            sent += len(ids)
            forget(client)
            # The start figure is taken once the first buffers and caches settled.
            if rss0 is None and (sent >= 2000 or time.monotonic() - t0 >= seconds / 10):
                rss0, base = memory([proc.pid])[0], dones[0]
        deadline = time.monotonic() + 60
        while dones[0] < sent and time.monotonic() < deadline:
            time.sleep(0.05)
        return rss0, memory([proc.pid])[0], dones[0] - base
    rss0, rss1, messages = with_agent(build, "https", drive)
    row("traffic %ds: RSS growth per 100k messages" % seconds,
        "%+.1f kB" % ((rss1 - rss0) * 100000.0 / max(messages, 1)),
        "%d msgs, %.1f -> %.1f MB" % (messages, rss0 / 1024, rss1 / 1024), "-")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--payloads", type=int, default=1000)
    ap.add_argument("--burst", type=int, default=10000)
    ap.add_argument("--idle", type=int, default=120)
    ap.add_argument("--instances", type=int, default=200)
    ap.add_argument("--traffic", type=int, default=600)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    echo = Echo()
    latency_rows(build, args.payloads, echo)
    burst_row(build, args.burst, echo)
    idle_rows(build, args.idle)
    load_rows(build, args.instances)
    traffic_row(build, args.traffic)


if __name__ == "__main__":
    main()
