"""The script updater and the cache's fetches against the test appliance's script service: a new
version reaches the cache and runs, a damaged list is fetched once per pass, unsafe versions are
refused, and the company name of the answer is saved. A fetched script whose runner step
downloads from an FTP server."""

import os

import pytest

from scriptenv import env, faketime_network, fixture_tool, ybot_document  # noqa: F401
from transferenv import start_ftp

pytestmark = pytest.mark.usefixtures("faketime_network")

NEVER_SOON = {"minutes": "0", "hours": "0", "daysOfMonth": "1", "months": "1"}


def now_script(version):
    return ybot_document(version, schedule=NEVER_SOON, events=["NOW"])


def files_under(path):
    return [os.path.join(d, f) for d, _, names in os.walk(path) for f in names]


def test_new_version_reaches_the_cache_and_runs(env):
    env.svc.company_name = "Example Company"
    env.svc.set_script(12, "1", now_script("1"))
    agent = env.start_agent()
    env.wait_runs(lambda r: "12 1 -noLogUpload" in r)
    assert "companyname=Example Company" in env.root.read(env.root.auto_conf, "")

    # The appliance moves script 12 to version 2; the updater's next look applies it at once.
    env.svc.set_script(12, "2", now_script("2"))
    agent.wait_for_log(r"Script updater: the script configuration changed", timeout=30)
    env.wait_runs(lambda r: "12 2 -noLogUpload" in r)
    listed = env.root.read(os.path.join(env.cache, "ybots.xml"))
    assert "<id>12</id><version>2</version>" in listed
    assert os.path.exists(env.doc(12, "2")) and os.path.exists(env.doc(12, "1"))  # old ones stay
    assert env.runs().count("12 1 -noLogUpload") == 1
    # Each document was fetched once; no temporary answer or partial file is left behind.
    assert env.svc.document_requests().count((12, "2")) == 1
    assert agent.stop() == 0
    assert sorted(os.listdir(env.cache)) == ["12-1.xml", "12-2.xml", "ybots.xml"]


def test_unsafe_versions_are_refused(env):
    env.svc.set_script(13, "../../evil", now_script("../../evil"))
    # The listed version is fine, but the document names a version that would leave the cache.
    env.svc.set_script(14, "1", now_script("../../../../evil2"))
    env.svc.set_script(15, "1", now_script("1"))
    agent = env.start_agent()
    env.wait_runs(lambda r: "15 1 -noLogUpload" in r)
    agent.wait_for_log(r"ConvertToYbotsDescXml: refusing ybot \[13\] with unsafe version")
    agent.wait_for_log(r"FetchAndWriteToCache: refusing ybot \[14\] with unsafe version")
    assert (13, "../../evil") not in env.svc.document_requests()
    assert "<id>13</id>" not in env.root.read(os.path.join(env.cache, "ybots.xml"))
    assert not [f for f in files_under(env.root.path) if "evil" in f]
    assert [r for r in env.runs() if r.split()[0] in ("13", "14")] == []
    assert agent.stop() == 0
    assert sorted(os.listdir(env.cache)) == ["15-1.xml", "ybots.xml"]


def test_a_damaged_list_is_fetched_once_per_pass(env):
    # No link (nothing listens on the link port), so only the scheduler's passes fetch.
    os.makedirs(env.cache, exist_ok=True)
    with open(os.path.join(env.cache, "ybots.xml"), "w") as f:
        f.write("<ArrayOfYBotDesc><YBotDesc><id>1</i")
    env.svc.raw_answer = b"<ybot_config><ybotdesc_array><item>"  # damaged as well
    agent = env.start_agent(["-p", "9", "-vequrl", "http://127.0.0.1:9"], vequrl=False)
    failed = "GetActiveYbotsListFromCache: Failed to retrieve Active Ybots list from server"
    agent.wait_for_log(failed, count=2, timeout=30)
    fetches = [m for m, _ in env.svc.requests if m == "getybotconfig"]
    passes = sum(1 for m in env.messages() if failed in m)
    assert len(fetches) in (passes, passes + 1)  # the next pass may have begun its one fetch

    # A good answer: the next pass fetches once more, rewrites the list and runs the script.
    env.svc.raw_answer = None
    env.svc.set_script(16, "1", now_script("1"))
    agent.wait_for_log(r"Failed to get ybot \[16-1\]", timeout=30)
    listed = env.root.read(os.path.join(env.cache, "ybots.xml"))
    assert listed.lower().startswith('<?xml version="1.0" encoding="utf-8"?>\n')
    assert listed.split("\n")[1] == ("<ArrayOfYBotDesc><YBotDesc><id>16</id><version>1</version>"
                                     "</YBotDesc></ArrayOfYBotDesc>")
    assert agent.stop() == 0


def test_the_runner_downloads_over_ftp(env, tmp_path):
    """The scheduler starts the real runner, whose download step names an FTP server: the file
    arrives through the agent's transfer code, and the password reaches no log."""
    runner = os.path.join(os.path.dirname(fixture_tool("x")), "..", "..", "bin", "runybot")
    env.install_runner(path=os.path.realpath(runner))
    ftp_dir = tmp_path / "ftp"
    ftp_dir.mkdir()
    (ftp_dir / "payload.bin").write_bytes(os.urandom(70000))
    server = start_ftp(str(ftp_dir), "agent", "Run@s3c:ret")
    try:
        steps = [("download", {"url": server.url + "/payload.bin", "file": "got/payload.bin"}, "")]
        env.svc.set_script(31, "1", ybot_document("1", schedule=NEVER_SOON, events=["NOW"],
                                                  steps=steps))
        agent = env.start_agent()
        agent.wait_for_log(r"ybot\[31 : 1\] - Removed NOW event", timeout=40)
        assert agent.stop() == 0
    finally:
        server.stop()
    got = os.path.join(env.root.data_dir, "got", "payload.bin")
    assert open(got, "rb").read() == (ftp_dir / "payload.bin").read_bytes()
    logs = os.path.join(env.root.user_dir, "ybotlogs")
    text = "".join(open(os.path.join(logs, n)).read() for n in os.listdir(logs))
    assert "download: ftp://agent:xxxxxx@127.0.0.1:%d/payload.bin" % server.port in text
    assert "status 0 (result code 200)" in text
    everything = text + env.root.log_text() + env.root.read(
        os.path.join(env.root.user_dir, "runybot.log"), "")
    assert "s3c" not in everything
