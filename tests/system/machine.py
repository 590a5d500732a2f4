"""A booted Debian system in a container: systemd as PID 1, journald, logind and D-Bus.

    m = Machine(root_dir, log_dir)       # root_dir: an extracted copy of the cached root
    m.boot()                             # returns when `systemctl is-system-running` settles
    m.run("systemctl is-active veqagent")           # CompletedProcess, output as text
    m.sh("journalctl -u veqagent --no-pager")       # the output; raises on a non-zero status
    m.wait_for_reboot(); m.boot()        # a reboot inside ends the container (status 133)
    m.shutdown()                         # power off, or kill it when it does not stop

The container shares the network namespace it is started in, so the appliance a test starts on
127.0.0.2 is the agent's appliance. Commands run through nsenter with a clean environment: none of
the test's own variables reaches the system under test.
"""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
import agent  # noqa: E402

REBOOT_STATUS = 133  # systemd-nspawn's status when the container asked to reboot
CLEAN_ENV = ["env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "LANG=C.UTF-8", "HOME=/root", "TERM=dumb"]


def wait_until(predicate, timeout, what):
    """Polls predicate() (each poll may start a command inside) until it gives a true value."""
    return agent.wait_until(predicate, timeout, "%s (waited %ss)" % (what, timeout), interval=0.2)


class Machine:
    def __init__(self, root_dir, log_dir):
        self.root = root_dir
        self.log_dir = log_dir
        self.boots = 0
        self.reboots = 0
        self.nspawn = None
        self.pid1 = None
        self.notes = []  # lines a test wants kept in its report

    # -- life ------------------------------------------------------------------------------

    def boot(self, timeout=90, degraded_ok=False):
        """degraded_ok: an emulated system, whose set-up units (sysusers, tmpfiles) fail under
        user-mode emulation, counts as booted once it settled."""
        self.boots += 1
        console = open(os.path.join(self.log_dir, "console-%d.log" % self.boots), "wb")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--register=no", "--keep-unit", "--quiet", "-D", self.root, "-b"],
            stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
            start_new_session=True)
        console.close()
        self.pid1 = wait_until(self._container_init, 30, "the container's init to start")
        state = wait_until(self._settled, timeout, "the system to finish booting")
        if state != "running" and not degraded_ok:
            failed = self.run("systemctl --failed --no-legend --plain").stdout
            raise RuntimeError("the system booted %s; failed units:\n%s" % (state, failed))

    def _container_init(self):
        if self.nspawn.poll() is not None:
            raise RuntimeError("systemd-nspawn ended with %d before booting; see %s"
                               % (self.nspawn.returncode, self.log_dir))
        found = subprocess.run(["ps", "--ppid", str(self.nspawn.pid), "-o", "pid=,comm="],
                               capture_output=True, text=True).stdout.split()
        return int(found[0]) if len(found) >= 2 and found[1] == "systemd" else None

    def _settled(self):
        state = self.run("systemctl is-system-running", timeout=30).stdout.strip()
        return state if state in ("running", "degraded") else None

    def wait_for_reboot(self, timeout=120):
        """Waits until the system restarted itself: the container ends with the reboot status."""
        try:
            status = self.nspawn.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError("the system did not restart within %ss" % timeout)
        if status != REBOOT_STATUS:
            raise RuntimeError("the container ended with %d, not with a reboot" % status)
        self.reboots += 1
        self.nspawn = self.pid1 = None

    def running(self):
        return self.nspawn is not None and self.nspawn.poll() is None

    def shutdown(self, timeout=60):
        if self.nspawn is None:
            return
        if self.nspawn.poll() is None:
            self.run("systemctl poweroff --no-block", timeout=30)
            try:
                self.nspawn.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait()
        self.nspawn = self.pid1 = None

    # -- commands --------------------------------------------------------------------------

    def command(self, argv, user=None):
        """The argv that runs `argv` inside the system (as `user` when given, with a login-less
        environment of that user)."""
        if user is not None:
            argv = ["setpriv", "--reuid", user, "--regid", user, "--init-groups",
                    "--reset-env"] + list(argv)
        return ["nsenter", "-t", str(self.pid1), "-a"] + CLEAN_ENV + list(argv)

    def run(self, script, timeout=120, user=None, check=False, env=None):
        """Runs a shell script inside; returns the CompletedProcess (text output)."""
        argv = ["sh", "-c", script]
        if env:
            argv = ["env"] + ["%s=%s" % kv for kv in env.items()] + argv
        done = subprocess.run(self.command(argv, user), capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        if check and done.returncode != 0:
            raise RuntimeError("inside the system, %r ended with %d:\n%s%s"
                               % (script, done.returncode, done.stdout, done.stderr))
        return done

    def sh(self, script, timeout=120, **kw):
        return self.run(script, timeout=timeout, check=True, **kw).stdout

    def path(self, inside):
        """The host path of a file of the system (valid while the root is mounted or stopped)."""
        return os.path.join(self.root, inside.lstrip("/"))

    def journal(self, unit):
        return self.run("journalctl -b -u %s --no-pager -o short-monotonic" % unit).stdout

    def service_pid(self, unit):
        pid = self.run("systemctl show -p MainPID --value %s" % unit).stdout.strip()
        return int(pid) if pid.isdigit() else 0
