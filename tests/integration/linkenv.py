"""Shared set-up of the link tests: a test appliance and an agent pointed at it.

    with LinkEnv(tmp_path, scheme="https") as env:
        agent = env.start_agent(["-rto", "2"])
        client = env.app.wait_for_client()
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent import Agent, AgentRoot  # noqa: E402

SOURCE = os.environ.get("VEQ_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "appliance"))
import appliance as A  # noqa: E402
import yarrier as Y  # noqa: E402,F401


class LinkEnv:
    def __init__(self, tls_dir, scheme="http", link_mode="both", **appliance_args):
        self.scheme = scheme
        self.app = A.Appliance(link_mode=link_mode, tls_dir=str(tls_dir), **appliance_args)
        self.root = AgentRoot()
        self.agents = []

    def __enter__(self):
        self.app.start()
        self.root.make_dirs()
        return self

    def __exit__(self, *exc):
        for agent in self.agents:
            agent.kill()
        self.app.stop()
        self.root.cleanup()
        return False

    def base_args(self, vequrl=True):
        args = ["-h", "127.0.0.1", "-p", str(self.app.link_port),
                "-webport", str(self.app.web_port), "-cto", "3", "-d"]
        if vequrl:
            args += ["-vequrl", self.app.link_url(self.scheme)]
        return args

    # Test settings of the agent: a 0.4 s stop instead of 4 s and a first reconnect after 2 s
    # instead of 30 to 59 (a test's own env wins).
    QUICK = {"VEQ_TEST_STOP_MS": "400", "VEQ_TEST_FIRST_RETRY_SECONDS": "2"}

    def start_agent(self, extra=(), vequrl=True, env=None):
        agent = Agent(self.root, self.base_args(vequrl) + list(extra),
                      env=dict(self.QUICK, **(env or {})))
        self.agents.append(agent)
        return agent

    def yuid(self):
        return self.root.read(self.root.yuid, "").strip()

    def messages(self):
        return self.root.log_messages()
