#!/usr/bin/env bash
# Built-in commands end to end: an agent with a plugin list, as an installation has it, gets
# delete, EXITCODE, CACHESTATUS, REBOOT (a recorder stands in for the restart) and STATUS from a
# test appliance, then RESETAGENT moves it, through VEQTools, onto a second appliance.
# Usage: commands.sh <build-dir>
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
exec /usr/bin/python3 - "$src" "$build" <<'PY'
import os, re, shutil, signal, subprocess, sys, tempfile, time
src, build = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(src, "tests", "appliance"))
import appliance as A

root = tempfile.mkdtemp(prefix="veqagent.")
base = os.path.join(root, "Library/Application Support/Marn/YELK")
bindir, data = os.path.join(base, "bin"), os.path.join(base, "data")
user = os.path.join(data, "user")
os.makedirs(user)
os.makedirs(bindir)
# RESETAGENT restarts only the installed agent, from its program folder and with no arguments:
# the agent runs from there, its host in veq.conf and its ports in veq_auto.conf.
for program in ("VEQTools", "VEQAgent"):
    shutil.copy(os.path.join(build, "bin", program), bindir)
with open(os.path.join(data, "veq.conf"), "w") as f:
    f.write("host=127.0.0.1\n")
record = os.path.join(root, "restart-record")
standin = os.path.join(root, "standin")
os.makedirs(standin)
with open(os.path.join(standin, "users"), "w") as f:
    f.write("#!/bin/sh\ntrue\n")  # nobody is logged in: a REBOOT restarts at once
os.chmod(os.path.join(standin, "users"), 0o755)
with open(os.path.join(data, "sub-file.txt"), "w") as f:
    f.write("to be deleted\n")

second = A.Appliance(host="127.0.0.2", link_mode="plain", web_mode="plain").start()
first = A.Appliance(link_port=second.link_port, web_port=second.web_port, link_mode="plain",
                    web_mode="plain").start()
with open(os.path.join(data, "veq_auto.conf"), "w") as f:
    f.write("veqport=%d\nwebport=%d\n" % (second.link_port, second.web_port))
env = dict(os.environ, VEQ_ROOT=root, VEQ_REBOOT_COMMAND="echo restart >> " + record,
           PATH=standin + ":" + os.environ.get("PATH", ""))
cmd = [os.path.join(bindir, "VEQAgent"), "-rto", "2", "-pl", "demoplugin", "-d"]
print("== commands: appliance 127.0.0.1:%d, second appliance 127.0.0.2:%d; VEQ_ROOT=%s"
      % (first.link_port, second.link_port, root), flush=True)
proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
restarted = None
status = 0
try:
    c = first.wait_for_client(timeout=60)
    print("== agent connected to 127.0.0.1: machine %s" % c.connect.machine_id, flush=True)

    def send(text, dones=1):
        mid = c.send_payload(0, text)
        got = [c.wait_for("msgdone", lambda m: m.done_id == mid, timeout=60).status
               for _ in range(dones)]
        print("appliance: %-45r -> message-done %s" % (text, " and ".join(map(str, got))),
              flush=True)
        return mid

    deleted = send("delete\nsub-file.txt\n")
    print("   sub-file.txt still there: %s" % os.path.exists(os.path.join(data, "sub-file.txt")))
    send("EXITCODE\n%d\n" % deleted)
    send("EXITCODE\n12345\n")
    send("CACHESTATUS\n\n")
    send('REBOOT\nr1\nreboot=1,"Updates installed",0,"120",1,"300"')
    deadline = time.monotonic() + 30
    while not os.path.exists(record) and time.monotonic() < deadline:
        time.sleep(0.1)
    print("   restart recorder: %r" % open(record).read())
    send("STATUS\nr1\n")
    send("RESETAGENT\n127.0.0.2\n", dones=2)
    c2 = second.wait_for_client(timeout=90)
    print("== agent reconnected to 127.0.0.2 as machine %s" % c2.connect.machine_id, flush=True)
    print("   veq.conf: %r" % open(os.path.join(data, "veq.conf")).read())
    log = open(os.path.join(user, "YAgent.log"), errors="replace").read()
    m = re.search(r"started again as pid (\d+)", log)
    restarted = int(m.group(1)) if m else None
    for line in log.splitlines():
        if re.search(r"Deleting|Deleted|CACHESTATUS|RebootThisSucker|RESETAGENT|VEQTools", line):
            print("   log: " + line)
except (TimeoutError, OSError) as e:
    print("== commands demo: %s" % e, flush=True)
    status = 1
finally:
    for pid in (proc.pid, restarted):
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
    proc.wait(timeout=30)
    deadline = time.monotonic() + 15
    while restarted and os.path.exists("/proc/%d" % restarted) and time.monotonic() < deadline:
        time.sleep(0.1)
    first.stop()
    second.stop()
    shutil.rmtree(root, ignore_errors=True)
sys.exit(status)
PY
