"""The stand-in agent the live tests start: it must leave no files behind,
however it ends."""

from __future__ import annotations

import os
import signal
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(REPO, "tools", "standin_agent", "agent.py")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_agent_leaves_no_temporary_directory(tmp_path, sig):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    process = subprocess.Popen([sys.executable, AGENT, "--port", "0"], stdout=subprocess.PIPE,
                               text=True, env={**os.environ, "TMPDIR": str(tmp)})
    try:
        assert process.stdout is not None
        assert int(process.stdout.readline()) > 0
        process.send_signal(sig)
        process.wait(30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(30)
    assert list(tmp.iterdir()) == []
