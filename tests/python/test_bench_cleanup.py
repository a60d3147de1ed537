"""bench/decoder_vs_tools.py says what it is doing as it goes and leaves no
temporary files behind, however it ends."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT

BENCH = ROOT / "bench" / "decoder_vs_tools.py"


def default_sigint():
    # A shell that starts a job in the background ignores SIGINT in it, and
    # Python then keeps it ignored: give the bench the terminal's default.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 128 + signal.SIGTERM),
                                            (signal.SIGHUP, 128 + signal.SIGHUP)], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_stopped_run_removes_its_capture(tmp_path, signum, status):
    keep = tmp_path / "kept.pcap"
    bench = subprocess.Popen([sys.executable, BENCH, "--packets", "3000000", "--keep", keep],
                             env={**os.environ, "TMPDIR": str(tmp_path)}, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        first = bench.stdout.readline()
        assert "writing 3000000 packets" in first, first
        # Stopped while the capture is being written: some of it is on disk.
        deadline = time.monotonic() + 30
        while not (tmp_path / "kept.pcap.partial").exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        bench.send_signal(signum)
        assert bench.wait(60) == status, bench.stderr.read()
    finally:
        bench.kill()
        bench.wait()
    # Neither the temporary folder nor a half-written capture for the next run to reuse.
    assert list(tmp_path.iterdir()) == []
