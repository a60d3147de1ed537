"""PacketDecoder over whole captures: the corpus against the dissector's own dump, streams, frames,
real-time replay and Ctrl-C."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tavro_sdk
from tavro_packet import _native

from capture_bytes import pcap, pylist, udp_frame
from conftest import SAMPLE, corpus_captures

T0 = 1_700_000_000_000_000_000
# The project's sample first, which every checkout has, then the corpus's captures.
CAPTURES = [SAMPLE, *corpus_captures()]


def event_prefix(path) -> str:
    return re.sub(r"[^A-Za-z0-9_-]", "_", path.stem)


def decoder(name: str, **kwargs):
    return _native.PacketDecoder(name=name, source=tavro_sdk.TraceSource(name), stored_frame_bytes=None, **kwargs)


def test_the_corpus_is_there(corpus):
    assert len(corpus_captures()) >= 20, corpus


@pytest.mark.parametrize("path", CAPTURES, ids=lambda p: p.name)
def test_corpus_capture_matches_the_dissector_dump(standin, dissect_dump, path):
    dump = [json.loads(line) for line in subprocess.run(
        [dissect_dump, path], capture_output=True, text=True, check=True, timeout=120).stdout.splitlines()]
    name = event_prefix(path)
    d = decoder(name)
    assert d.convert_file(str(path)) == len(dump)

    tables = standin.tables()
    packets = tables[f"{name}/packets"]
    assert packets.num_rows == len(dump)
    for column in dump[0]:
        assert packets[column].to_pylist() == [row[column] for row in dump], column
    assert [len(f) for f in packets["frame"].to_pylist()] == packets["cap_len"].to_pylist()

    stats = pylist(tables[f"{name}/stats"])
    assert sum(r["packets_captured"] for r in stats) == len(dump)
    by_iface = {}
    for row in dump:
        by_iface[row["iface"] or ""] = by_iface.get(row["iface"] or "", 0) + 1
    for r in stats:
        assert r["packets_captured"] == by_iface.get(r["iface"], 0)
        assert r["packets_dropped_kernel"] == 0
    m = d.metrics()
    assert (m.packets_received, m.packets_emitted, m.stats_rows_emitted) == (len(dump), len(dump), len(stats))


@pytest.mark.parametrize("path", CAPTURES, ids=lambda p: p.name)
def test_stream_and_frames_give_the_file_table(standin, path):
    name = event_prefix(path)
    decoder(name + "_file").convert_file(str(path))
    decoder(name + "_stream").decode_stream(path.read_bytes())
    tables = standin.tables()
    from_file = tables[f"{name}_file/packets"]
    assert tables[f"{name}_stream/packets"].equals(from_file)

    frames = decoder(name + "_frames")
    for row in pylist(from_file):
        frames.decode_frame(row["frame"], link_type=row["link_type"], timestamp_ns=row["time_ns"],
                            orig_len=row["orig_len"], iface=row["iface"])
    frames.flush()
    assert standin.tables()[f"{name}_frames/packets"].equals(from_file)


def test_realtime_replay_keeps_the_spacing_and_moves_the_epoch(standin, tmp_path):
    offsets = [0, 300_000_000, 700_000_000, 1_200_000_000]
    path = tmp_path / "paced.pcap"
    path.write_bytes(pcap([(T0 + o, udp_frame(i)) for i, o in enumerate(offsets)], nanos=True))
    d = decoder("paced")
    before = time.time_ns()
    start = time.monotonic()
    assert d.convert_file(str(path), realtime=True) == 4
    elapsed = time.monotonic() - start
    assert 1.15 <= elapsed < 1.2 + 10
    times = [r["time_ns"] for r in pylist(standin.tables()["paced/packets"])]
    assert before <= times[0] <= before + 5_000_000_000
    assert [t - times[0] for t in times] == offsets
    stats = pylist(standin.tables()["paced/stats"])
    assert stats[0]["time_ns"] >= times[-1] - 5_000_000_000


def interrupt_when(condition, timeout=60):
    """Sends SIGINT to this process from another thread once condition() holds."""
    def run():
        deadline = time.monotonic() + timeout
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def test_ctrl_c_stops_a_conversion_within_1024_frames(standin, tmp_path):
    # A pipe in place of the file: the writer decides how far the decoder can
    # get, so the signal always lands mid-conversion.
    fifo = tmp_path / "capture.pcap"
    os.mkfifo(fifo)
    header = pcap([])
    record = pcap([(T0, udp_frame(1))])[len(header):]
    total = 100_000
    written = threading.Event()

    def writer():
        with open(fifo, "wb", buffering=0) as f:
            f.write(header + record * 3000)
            os.kill(os.getpid(), signal.SIGINT)
            try:
                for _ in range((total - 3000) // 1000):
                    f.write(record * 1000)
            except BrokenPipeError:
                pass
        written.set()

    thread = threading.Thread(target=writer)
    thread.start()
    d = decoder("interrupted")
    with pytest.raises(KeyboardInterrupt):
        d.convert_file(str(fifo))
    thread.join(60)
    received = d.metrics().packets_received
    assert 0 < received < total
    # Noticed by the check every 1024 frames, or at once when the signal
    # interrupted a read that waited for the writer.
    tables = standin.tables()
    assert "interrupted/stats" not in tables
    assert tables["interrupted/packets"].num_rows <= received
    d.flush()
    assert standin.tables()["interrupted/packets"].num_rows == received == d.metrics().packets_emitted


def test_ctrl_c_is_noticed_during_a_long_realtime_gap(standin, tmp_path):
    path = tmp_path / "gap.pcap"
    path.write_bytes(pcap([(T0, udp_frame(1)), (T0 + 600_000_000_000, udp_frame(2))]))
    d = decoder("gap")
    thread = interrupt_when(lambda: d.metrics().packets_received >= 1)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        d.convert_file(str(path), realtime=True)
    thread.join(60)
    assert time.monotonic() - start < 30
    assert d.metrics().packets_received == 1
    assert "gap/stats" not in standin.tables()


# Runs convert_file on a FIFO in a fresh interpreter, where a Ctrl-C that is
# not honoured cannot leak into the test run. SIGINT goes to the main thread
# once it waits in the kernel (for a writer, or for data); a rescue writer
# ends the wait after 20 s so that a missed signal fails instead of hanging.
FIFO_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    import tavro_sdk
    from tavro_packet import _native

    fifo, mode, record = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    main = threading.get_native_id()
    done = threading.Event()

    def waiting():
        try:
            with open(f"/proc/self/task/{main}/wchan") as f:
                return f.read() in ("wait_for_partner", "pipe_read", "pipe_wait", "fifo_open")
        except OSError:
            return False

    def interrupt():
        deadline = time.monotonic() + 10
        while not waiting() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    def stalled_writer():
        with open(fifo, "wb", buffering=0) as f:
            f.write(record)
            done.wait(20)

    def rescue():
        if not done.wait(20) and mode == "no-writer":
            os.close(os.open(fifo, os.O_WRONLY))

    if mode == "stalled":
        threading.Thread(target=stalled_writer, daemon=True).start()
    threading.Thread(target=rescue, daemon=True).start()
    threading.Thread(target=interrupt, daemon=True).start()
    d = _native.PacketDecoder(source=tavro_sdk.TraceSource("fifo"))
    start = time.monotonic()
    try:
        d.convert_file(fifo)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except Exception as e:
        outcome = type(e).__name__
    elapsed = time.monotonic() - start
    done.set()
    print(outcome, round(elapsed, 3), d.metrics().packets_received)
""")


@pytest.mark.parametrize("mode,frames", [("no-writer", 0), ("stalled", 2)])
def test_ctrl_c_ends_a_conversion_waiting_on_a_fifo(tmp_path, mode, frames):
    # Nobody opens the FIFO for writing (open waits), or the writer sends
    # two frames and then stalls with the FIFO open (read waits).
    fifo = tmp_path / "capture.pcap"
    os.mkfifo(fifo)
    data = pcap([(T0, udp_frame(1)), (T0 + 1, udp_frame(2))])
    out = subprocess.run([sys.executable, "-c", FIFO_SCRIPT, str(fifo), mode, data.hex()],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    outcome, elapsed, received = out.stdout.split()
    assert outcome == "KeyboardInterrupt", out.stdout + out.stderr
    assert float(elapsed) < 15
    assert int(received) == frames
