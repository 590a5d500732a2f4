"""Scripts inside the running daemon: the 30-second scheduler, NOW events, the reserved ids 2 and
3, boot and logon events through the named pipes, and the execution state file, under a fixed,
tenfold-fast clock against the test appliance's script service."""

import os

import pytest

from scriptenv import (FAKETIME_LIB, ScriptEnv, enter_private_netns, epoch, fixture_tool,
                       ybot_document)

EVERY_MINUTE = {"minutes": "*"}
NEVER_SOON = {"minutes": "0", "hours": "0", "daysOfMonth": "1", "months": "1"}


@pytest.fixture(scope="module", autouse=True)
def private_network():
    if not os.path.exists(FAKETIME_LIB):
        pytest.skip("libfaketime is not installed (scripts/install-deps.sh)")
    if not os.access(fixture_tool("ybotnotify"), os.X_OK):
        pytest.fail("the ybot_tools fixtures are not built")
    enter_private_netns()


@pytest.fixture
def env(tmp_path):
    with ScriptEnv(tmp_path) as e:
        yield e


def count(lines, text):
    return sum(1 for line in lines if text in line)


def test_schedule_now_and_reserved_ids(env):
    svc = env.svc
    svc.set_script(5, "1", ybot_document("1", schedule={"minutes": "*/5"}))
    svc.set_script(6, "1", ybot_document("1", schedule=NEVER_SOON, events=["NOW"]))
    svc.set_script(2, "1", ybot_document("1", schedule=EVERY_MINUTE, events=["BOOTUP"]))
    svc.set_script(3, "1", ybot_document("1", schedule=EVERY_MINUTE, events=["NOW", "LOGON"]))
    svc.set_script(8, "1", ybot_document("1", events=["BOOTUP", "LOGON"]))
    svc.set_script(9, "1")  # listed, but the appliance has no document: skipped at every pass
    agent = env.start_agent()

    # Examined at about 10:05:25 with nothing stored: 10:05:00 has passed, so it runs at once, and
    # the next time, computed from the end of the run plus a minute, is 10:10:00.
    agent.wait_for_log(r"Execute by schedule ybot\[5 : 1\]", timeout=30)
    agent.wait_for_log(r"ybot\[5 : 1\] - Setting Next to 2026-03-02T10:10:00")
    assert env.state()[5] == ("1", 0, epoch("2026-03-02 10:10:00"))
    agent.wait_for_log(r"ybot\[6 : 1\] - Removed NOW event")
    assert b'name="NOW"' not in open(env.doc(6, "1"), "rb").read()

    # Three more passes: the stored time is used and nothing runs again.
    seen = count(env.messages(), "Failed to get ybot [9-1]")
    calculated = count(env.messages(), "Calculated Next Execution time")
    agent.wait_for_log(r"Failed to get ybot \[9-1\]", count=seen + 6, timeout=30)
    assert count(env.messages(), "Calculated Next Execution time") == calculated
    runs = env.runs()
    assert runs.count("5 1 -noLogUpload") == 1
    assert runs.count("6 1 -noLogUpload") == 1
    assert not [r for r in runs if r.split()[0] in ("2", "3")], runs

    # Boot and logon events through the pipes, answered with "DONE" and a NUL.
    assert env.notify("_yagent_bootup_event", "BOOTUP") == (0, "444f4e4500")
    assert env.notify("_yagent_logon_event", "LOGON") == (0, "444f4e4500")
    runs = env.runs()
    assert runs.count("2 1 -noLogUpload -event=BOOTUP") == 1
    assert runs.count("8 1 -noLogUpload -event=BOOTUP") == 1
    assert runs.count("3 1 -noLogUpload -event=LOGON") == 1
    assert runs.count("8 1 -noLogUpload -event=LOGON") == 1
    assert [r for r in runs if "-event=" in r and r.split()[0] not in ("2", "3", "8")] == []

    # Unknown texts: a trailing newline, and the other event's word. No status, nothing runs.
    before = len(env.runs())
    assert env.notify("_yagent_bootup_event", "BOOTUP", newline=True, timeout=3)[0] == 3
    assert env.notify("_yagent_bootup_event", "LOGON", timeout=3)[0] == 3
    assert count(env.messages(), "BootUpEventThread: Got Unknown event, Ignoring ...") == 2
    # The pipe is served again after an unknown event.
    assert env.notify("_yagent_bootup_event", "BOOTUP") == (0, "444f4e4500")
    assert len(env.runs()) == before + 2

    # At 10:10:25 the stored time has come: the second run, and 10:15:00 is stored.
    env.wait_runs(lambda r: r.count("5 1 -noLogUpload") == 2, timeout=60)
    agent.wait_for_log(r"ybot\[5 : 1\] - Setting Next to 2026-03-02T10:15:00")
    assert env.state()[5][2] == epoch("2026-03-02 10:15:00")
    assert agent.stop() == 0


def test_a_running_pass_blocks_the_next(env):
    # The runner of script 11 takes 75 s: the two firings of the timer meanwhile start nothing,
    # so its NOW event (removed only after the run) is not run a second time.
    # (A step's limit of 100 s keeps the run within its bound; the stand-in runs no step.)
    open(os.path.join(env.root.path, "sleep-11"), "w").write("75")
    env.svc.set_script(11, "1", ybot_document("1", schedule=NEVER_SOON, events=["NOW"],
                                              steps=[("run", {"timeout": "100"}, "true")]))
    env.svc.set_script(9, "1")
    agent = env.start_agent()
    agent.wait_for_log(r"ybot\[11 : 1\] - Removed NOW event", timeout=40)
    passes = count(env.messages(), "Failed to get ybot [9-1]")
    agent.wait_for_log(r"Failed to get ybot \[9-1\]", count=passes + 2, timeout=20)
    lines = env.run_lines()
    assert lines.count("start 11 1 -noLogUpload") == 1, lines
    assert lines.count("end 11 1 -noLogUpload") == 1, lines
    # One pass ran the script: it began before the run and its next firing came after it.
    msgs = env.messages()
    first_end = max(i for i, m in enumerate(msgs) if "Removed NOW event" in m)
    assert count(msgs[:first_end], "Failed to get ybot [9-1]") <= 2
    assert agent.stop() == 0


def test_the_real_runner(env):
    runner = os.path.join(os.path.dirname(fixture_tool("x")), "..", "..", "bin", "runybot")
    env.install_runner(path=os.path.realpath(runner))
    steps = [("run", {"timeout": "20"}, "echo hello-from-ybot $YBOT_ID"),
             ("run", {}, "exit 4")]
    env.svc.set_script(21, "7", ybot_document("7", schedule=NEVER_SOON, events=["NOW"], steps=steps))
    agent = env.start_agent()
    agent.wait_for_log(r"ybot\[21 : 7\] - Removed NOW event", timeout=40)
    logs = os.path.join(env.root.user_dir, "ybotlogs")
    names = [n for n in os.listdir(logs) if n.startswith("21-7-")]
    assert len(names) == 1, names
    text = open(os.path.join(logs, names[0])).read()
    assert "hello-from-ybot 21" in text
    assert "step 2: run" in text and "status 4" in text
    assert text.rstrip().endswith("status 1")
    assert agent.stop() == 0


def test_scripts_run_on_time_while_the_appliance_hangs(env):
    """Link, web and script service all point at a port whose connects hang (its backlog is full):
    the scheduler's timer still fires about every 30 s, so a script due every minute runs in each
    minute, within the pass interval plus `cto` of its due time."""
    import re
    import socket

    hole = socket.socket()
    hole.bind(("127.0.0.1", 0))
    hole.listen(0)
    port = hole.getsockname()[1]
    fillers = []
    for _ in range(3):  # fill the accept queue; later SYNs are dropped and connects hang
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        fillers.append(s)
    os.makedirs(env.cache, exist_ok=True)
    with open(os.path.join(env.cache, "ybots.xml"), "w") as f:
        f.write("<ArrayOfYBotDesc><YBotDesc><id>5</id><version>1</version></YBotDesc>"
                "</ArrayOfYBotDesc>")
    with open(env.doc(5, "1"), "wb") as f:
        f.write(ybot_document("1", schedule=EVERY_MINUTE))
    url = "http://127.0.0.1:%d" % port
    env.root.write(env.root.auto_conf, "cto=3\n")
    agent = env.start_agent(["-h", "127.0.0.1", "-p", str(port), "-vequrl", url, "-webport",
                             str(port), "-weburl", url], vequrl=False)
    try:
        agent.wait_for_log(r"Execute by schedule ybot\[5 : 1\]", count=4, timeout=45)
    finally:
        for s in fillers + [hole]:
            s.close()
    stamps = [re.match(r"\[\d{4}-\d\d-\d\d\.(\d\d):(\d\d):(\d\d)\]", line)
              for line in env.root.log_lines() if "Execute by schedule ybot[5 : 1]" in line]
    minutes = [int(m.group(1)) * 60 + int(m.group(2)) for m in stamps]
    seconds = [int(m.group(3)) for m in stamps]
    assert minutes[1:] == [minutes[0] + i for i in range(1, len(minutes))], stamps
    # The pass interval and one connect time-out, and slack for a machine busy with other work
    # (a pass that waited on the hanging connects one after another would come later still).
    assert all(s <= 30 + 3 + 10 for s in seconds[1:]), [m.group(0) for m in stamps]
    assert agent.stop() == 0
