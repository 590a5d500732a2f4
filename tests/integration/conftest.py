"""Chooses which integration tests a run takes.

A test marked `plain_only` is timing-sensitive or runs none of the agent's code (the appliance's
own tests): a sanitizer build adds nothing to it, and its slowness could only make it flaky. The
suite's runner sets VEQ_TESTS so that every test runs in exactly one tree:

    VEQ_TESTS=plain      only the `plain_only` tests (the plain build)
    VEQ_TESTS=sanitized  every other test (the ASan+UBSan and TSan builds)
    unset                everything (a developer's run)

VEQ_SHARD="I/N" keeps every N-th of the chosen tests, starting at the I-th (from 0), so that a
long file runs as N parallel parts (tests/CMakeLists.txt registers such parts).

It also holds the fixtures several files share.
"""

import os

import pytest

from agent import AgentRoot


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "plain_only: timing-sensitive, or runs no agent code; plain build only")


def _chosen(item, which):
    if which not in ("plain", "sanitized"):
        return True
    return (item.get_closest_marker("plain_only") is not None) == (which == "plain")


def pytest_collection_modifyitems(config, items):
    which = os.environ.get("VEQ_TESTS", "")
    part, _, parts = os.environ.get("VEQ_SHARD", "0/1").partition("/")
    part, parts = int(part), int(parts or 1)
    keep, drop = [], []
    for item in items:
        if _chosen(item, which):
            keep.append(item)
        else:
            drop.append(item)
    drop += [item for i, item in enumerate(keep) if i % parts != part]
    keep = [item for i, item in enumerate(keep) if i % parts == part]
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


@pytest.fixture
def root():
    """An agent root with its folders made, removed after the test (a file may define its own)."""
    r = AgentRoot()
    r.make_dirs()
    yield r
    r.cleanup()
