"""Scripts keep their time inside the running daemon: a data directory that runs out of space
during passes, the autumn night of daylight saving in two zones, and the clock set back two days
and forward one. The clock is libfaketime's; the runner stand-in records the real time of each
run, from which the fake time follows at the clock's speed."""

import ctypes
import datetime
import os
import re
import subprocess
import time
import zoneinfo

import pytest

from scriptenv import ScriptEnv, epoch, faketime_network, ybot_document  # noqa: F401

CLONE_NEWNS = 0x00020000
NEVER_SOON = {"minutes": "0", "hours": "0", "daysOfMonth": "1", "months": "1"}
TIMED_RUNNER = """#!/bin/sh
echo "start $* $(env -u LD_PRELOAD date +%s.%N)" >> "$VEQ_ROOT/runs.txt"
exit 0
"""


@pytest.fixture(scope="module", autouse=True)
def private_namespaces(faketime_network):
    # A mount namespace of our own: the small file systems below are seen by this process and
    # its children only, and nothing propagates back.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        pytest.skip("no mount namespace: %s" % os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def count(lines, text):
    return sum(1 for line in lines if text in line)


def write_state(path, records):
    import struct
    with open(path, "wb") as f:
        for rid, version, nxt in records:
            f.write(struct.pack("<i64siqq", rid, version.encode(), 0, 0, nxt))


def due_times(env, script_id, zone):
    """The due times the agent stored for a script, in order: each log line gives a local
    reading, and the moments it names (two inside the repeated autumn hour)."""
    readings = [m.group(1) for m in (
        re.search(r"ybot\[%d : 1\] - Setting Next to (\S+)" % script_id, line)
        for line in env.root.log_lines()) if m]
    moments = []
    for text in readings:
        naive = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S")
        moments.append(sorted({naive.replace(tzinfo=zoneinfo.ZoneInfo(zone), fold=fold).timestamp()
                               for fold in (0, 1)}))
    return readings, moments


def due_chain_gaps(moments, interval):
    """Gaps between successive due times, taking for each reading the moment `interval` after
    the previous one when the reading names it, from whichever moment of the first reading gives
    the fewest other gaps (every gap is `interval` when no due time is lost or doubled)."""
    chains = []
    for first in (moments[0] if moments else []):
        gaps, previous = [], first
        for candidates in moments[1:]:
            chosen = next((m for m in candidates if m - previous == interval), candidates[0])
            gaps.append(chosen - previous)
            previous = chosen
        chains.append(gaps)
    return min(chains, key=lambda gaps: sum(g != interval for g in gaps), default=[])


def timed_runs(env, script_id):
    """Real times of the recorded runs of one script."""
    out = []
    for line in env.run_lines():
        parts = line.split()
        if parts[:2] == ["start", str(script_id)]:
            out.append(float(parts[-1]))
    return out


def test_a_full_data_directory_never_runs_a_script_twice(tmp_path):
    with ScriptEnv(tmp_path, start="2026-03-02 10:04:55") as env:
        data = env.root.data_dir
        user_dir = env.root.user_dir
        keep = {p: open(p, "rb").read() for p in [env.root.log] if os.path.exists(p)}
        # The data directory on 1 MiB of its own; the log and the cache on file systems that keep
        # their space, so that only the state file meets the full disk.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", data], check=True)
        try:
            for d in (user_dir, env.cache):
                os.makedirs(d, exist_ok=True)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", d], check=True)
            for p, text in keep.items():
                open(p, "wb").write(text)
            write_state(env.state_path, [(12, "1", epoch("2026-03-02 09:04:55"))])
            env.svc.set_script(12, "1", ybot_document("1", schedule=NEVER_SOON))
            env.svc.set_script(9, "1")  # never fetched: marks each pass in the log
            filler = os.path.join(data, "filler")
            subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=64k"], capture_output=True)
            agent = env.start_agent()
            agent.wait_for_log(r"ybot\[12 : 1\] - Failed to store next time 2027-01-01T00:00:00", timeout=60)
            passes = count(env.messages(), "Failed to get ybot [9-1]")
            agent.wait_for_log(r"Failed to get ybot \[9-1\]", count=passes + 6, timeout=60)
            assert env.runs().count("12 1 -noLogUpload") == 1
            assert count(env.messages(), "ybot[12 : 1] - Failed to store next time") == 1
            assert env.state()[12][2] == epoch("2026-03-02 09:04:55")

            os.unlink(filler)  # space returns
            agent.wait_for_log(r"ybot\[12 : 1\] - Setting Next to 2027-01-01T00:00:00", timeout=60)
            assert env.state()[12] == ("1", 0, epoch("2027-01-01 00:00:00"))
            passes = count(env.messages(), "Failed to get ybot [9-1]")
            agent.wait_for_log(r"Failed to get ybot \[9-1\]", count=passes + 4, timeout=60)
            assert env.runs().count("12 1 -noLogUpload") == 1
            assert agent.stop() == 0
        finally:
            for d in (user_dir, env.cache, data):
                subprocess.run(["umount", "-l", d], capture_output=True)


# The autumn change: Berlin sets 03:00 summer time back to 02:00 (27 October 2024), New York
# 02:00 daylight time back to 01:00 (3 November 2024). The night runs at 120-fold speed.
NIGHTS = [
    ("Europe/Berlin", "2024-10-27 01:40:00", "2024-10-27 01:00:00", "2"),
    ("America/New_York", "2024-11-03 00:40:00", "2024-11-03 06:00:00", "1"),
]


@pytest.mark.plain_only  # 120-fold time: a slow build would stretch the passes
@pytest.mark.parametrize("zone,start,change_utc,fixed_hour", NIGHTS)
def test_the_autumn_night(tmp_path, zone, start, change_utc, fixed_hour):
    speed = 120
    change = epoch(change_utc)
    with ScriptEnv(tmp_path, start=start, speed=speed) as env:
        env.install_runner(TIMED_RUNNER)
        env.svc.set_script(21, "1", ybot_document("1", schedule={"minutes": "*/5"}))
        env.svc.set_script(22, "1", ybot_document("1", schedule={"minutes": "*/10"}))
        env.svc.set_script(23, "1", ybot_document("1", schedule={"minutes": "0"}))
        env.svc.set_script(24, "1", ybot_document("1", schedule={"minutes": "30", "hours": fixed_hour}))
        real_start = time.time()
        agent = env.start_agent(env={"TZ": zone})
        # From the start to 2 hours after the change, fake time.
        first_fake = None
        deadline = real_start + 200
        while time.time() < deadline:
            runs = timed_runs(env, 21)
            if runs:
                first_fake = first_fake or runs[0]
                if (runs[-1] - real_start) * speed > (change - start_epoch(start, zone)) + 2 * 3600:
                    break
            time.sleep(0.5)
        assert agent.stop() == 0
        for script_id, interval in ((21, 300), (22, 600), (23, 3600)):
            runs = timed_runs(env, script_id)
            # Every due time once: the due times stored after each run follow each other by the
            # interval in real time, through the repeated hour. A skipped one would leave a gap
            # of two intervals, a doubled one a gap of 0. (The runs' own times carry the passes'
            # lateness, 120-fold on a busy machine.)
            readings, moments = due_times(env, script_id, zone)
            assert len(readings) >= len(runs), (script_id, readings, runs)
            gaps = due_chain_gaps(moments, interval)
            assert gaps and all(g == interval for g in gaps), (script_id, readings, gaps)
            span = (runs[-1] - real_start) * speed
            assert span > change - start_epoch(start, zone) + 3600, (script_id, span)
        assert len(timed_runs(env, 24)) == 1, env.run_lines()


def start_epoch(text, zone):
    """Seconds since the epoch of a local time in `zone` (not a repeated reading)."""
    out = subprocess.run(["date", "-d", text, "+%s"], env={"TZ": zone}, capture_output=True,
                         text=True, check=True)
    return int(out.stdout)


def test_the_clock_set_back_two_days_and_forward_one(tmp_path):
    with ScriptEnv(tmp_path, start="2026-03-02 10:00:20", speed=1) as env:
        clock_file = os.path.join(env.root.path, "faketime.clock")
        open(clock_file, "w").write("@2026-03-02 10:00:20")
        env.svc.set_script(31, "1", ybot_document("1", schedule={"minutes": "0"}))
        env.svc.set_script(9, "1")  # never fetched: marks each pass in the log
        # The timer counts in real monotonic time: only the wall clock jumps.
        clock = dict(env.clock_env(), FAKETIME_TIMESTAMP_FILE=clock_file, FAKETIME_NO_CACHE="1",
                     FAKETIME_DONT_FAKE_MONOTONIC="1")
        del clock["FAKETIME"]
        env.clock_env = lambda: clock
        agent = env.start_agent()
        agent.wait_for_log(r"ybot\[31 : 1\] - Setting Next to 2026-03-02T11:00:00", timeout=90)
        assert env.runs().count("31 1 -noLogUpload") == 1

        open(clock_file, "w").write("@2026-02-28 10:01:20")  # two days back
        agent.wait_for_log(r"ybot\[31 : 1\] - Next 2026-03-02T11:00:00 lies beyond the schedule", timeout=90)
        deadline = time.monotonic() + 60
        while env.state()[31][2] != epoch("2026-02-28 11:00:00") and time.monotonic() < deadline:
            time.sleep(0.2)
        assert env.state()[31][2] == epoch("2026-02-28 11:00:00")
        assert env.runs().count("31 1 -noLogUpload") == 1

        open(clock_file, "w").write("@2026-03-01 10:02:20")  # one day forward: one catch-up run
        agent.wait_for_log(r"ybot\[31 : 1\] - Setting Next to 2026-03-01T11:00:00", timeout=90)
        passes = count(env.messages(), "Failed to get ybot [9-1]")
        agent.wait_for_log(r"Failed to get ybot \[9-1\]", count=passes + 4, timeout=90)
        assert env.runs().count("31 1 -noLogUpload") == 2
        assert agent.stop() == 0
