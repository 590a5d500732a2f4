"""Input from the appliance's side that would flood the machine, through the running daemon and
the test appliance: DELETEBATCH of zip bombs made with Info-ZIP zip (only the manifest is read,
within its caps; relative lines name files under the data directory) and a script document
whose declared entity is used a thousand times (never expanded: the real runybot stays small,
its run log short, and the scheduler goes on with the next script)."""

import os
import subprocess

import pytest

from scriptenv import FAKETIME_LIB, ScriptEnv, enter_private_netns, fixture_tool, ybot_document
from test_commands import Commands
from transferenv import start_nginx

MIB = 1 << 20


@pytest.fixture(scope="module", autouse=True)
def private_network():
    if not os.path.exists(FAKETIME_LIB):
        pytest.skip("libfaketime is not installed (scripts/install-deps.sh)")
    enter_private_netns()


def written_bytes(pid):
    """Bytes the process has passed to write(2) and its kin so far (/proc/<pid>/io, wchar)."""
    with open("/proc/%d/io" % pid) as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["wchar"])


def test_delete_batch_bombs_are_bounded(tmp_path):
    commands = Commands(tmp_path)
    nginx = start_nginx(str(tmp_path / "nginx"))
    try:
        root = commands.root
        victim = tmp_path / "victim.txt"
        relative = os.path.join(root.data_dir, "rel", "victim.txt")
        # Where a relative line would land if it were taken against a working directory.
        decoys = [os.path.join(d, "rel", "victim.txt") for d in (root.path, root.bin_dir)]
        zeros = tmp_path / "zeros.bin"
        with open(zeros, "wb") as f:
            f.truncate(300 * MIB)

        def prepare():
            victim.write_text("x")
            for path in [relative] + decoys:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("keep" if path in decoys else "x")

        def batch(name, manifest, extra=()):
            src = tmp_path / name
            src.mkdir()
            with open(src / "manifest.txt", "wb") as f:
                f.write(manifest)
            for path in extra:
                os.link(path, src / os.path.basename(path))
            subprocess.run(["zip", "-q", os.path.join(nginx.www, name + ".zip"), "manifest.txt"]
                           + [os.path.basename(p) for p in extra], cwd=str(src), check=True)
            return "%s/%s.zip" % (nginx.url, name)

        listed = ("%s\nrel/victim.txt\n" % victim).encode()
        cases = [
            # 300 MiB of zeros beside a manifest of two lines: never extracted.
            ("beside", batch("beside", listed, [zeros]), 0, True, "DeleteBatch: Done. Deleted 2 files"),
            # The manifest itself inflates to 100 MiB: refused as it inflates, nothing deleted.
            ("manifest", batch("manifest", listed + b"\n" * (100 * MIB)), 999, False,
             "refused (more than 64 entries or a manifest over 8388608 bytes); nothing deleted"),
        ]
        for name, url, status, deleted, logged in cases:
            prepare()
            before = written_bytes(commands.agent.pid)
            assert commands.send("DELETEBATCH\n%s\n" % url, timeout=60) == status, name
            assert written_bytes(commands.agent.pid) - before < 16 * MIB, name
            assert victim.exists() != deleted and os.path.exists(relative) != deleted, name
            assert all(open(d).read() == "keep" for d in decoys), name
            assert logged in root.log_text(), name
        # Too many entries: refused before any is read.
        small = [tmp_path / ("f%d" % i) for i in range(70)]
        for path in small:
            path.write_text("f")
        many = batch("many", listed, small)
        prepare()
        assert commands.send("DELETEBATCH\n%s\n" % many) == 999
        assert victim.exists()
        assert "refused: 71 entries, at most 64 taken" in root.log_text()
    finally:
        nginx.stop()
        commands.close()


RSS_WRAPPER = """#!/usr/bin/python3
# The real runner, with its peak resident size recorded after it ends.
import os, resource, subprocess, sys
status = subprocess.call([%r] + sys.argv[1:])
with open(os.path.join(os.environ["VEQ_ROOT"], "rss.txt"), "a") as f:
    f.write("%%s %%d\\n" %% (sys.argv[1], resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(status)
"""


def entity_bomb(version, uses):
    """A script document with a NOW event whose one step names a 200 KB entity `uses` times."""
    return ('<?xml version="1.0"?><!DOCTYPE ybots [<!ENTITY big "%s">]>'
            '<ybots><ybot><config version="%s"><execute>'
            '<schedule minutes="0" hours="0" daysOfMonth="1" months="1" daysOfWeek="*"/>'
            '<event name="NOW"/></execute></config><steps>'
            "<run>printf '%%s' '%s'</run></steps></ybot></ybots>\n"
            % ("x" * 200000, version, "&big;" * uses)).encode()


def test_entity_bomb_in_a_script_document(tmp_path):
    runner = os.path.realpath(os.path.join(os.path.dirname(fixture_tool("x")), "..", "..",
                                           "bin", "runybot"))
    with ScriptEnv(tmp_path) as env:
        env.install_runner(RSS_WRAPPER % runner)
        env.svc.set_script(31, "1", entity_bomb("1", 1000))
        never = {"minutes": "0", "hours": "0", "daysOfMonth": "1", "months": "1"}
        env.svc.set_script(32, "1", ybot_document("1", schedule=never, events=["NOW"],
                                                  steps=[("run", {}, "echo after-the-bomb")]))
        agent = env.start_agent()
        agent.wait_for_log(r"ybot\[31 : 1\] - Removed NOW event", timeout=60)
        # The scheduler was not held: the next script's turn comes in the same pass or the next.
        agent.wait_for_log(r"ybot\[32 : 1\] - Removed NOW event", timeout=60)

        logs = os.path.join(env.root.user_dir, "ybotlogs")
        bomb_log = [n for n in os.listdir(logs) if n.startswith("31-1-")]
        assert len(bomb_log) == 1, bomb_log
        path = os.path.join(logs, bomb_log[0])
        assert os.path.getsize(path) < 64 * 1024
        text = open(path).read()
        assert "&big;" * 1000 in text and "x" * 1000 not in text
        assert "status 0" in text
        assert "declares entities; they are not expanded" in open(
            os.path.join(env.root.user_dir, "runybot.log")).read()
        assert "declares entities; they are not expanded" in env.root.log_text()

        rss = dict(line.split() for line in open(os.path.join(env.root.path, "rss.txt")))
        assert int(rss["31"]) < 150 * 1024, rss  # KiB; expanded, the step alone took 400 MB
        assert "after-the-bomb" in "".join(
            open(os.path.join(logs, n)).read() for n in os.listdir(logs) if n.startswith("32-1-"))
        assert agent.stop() == 0
