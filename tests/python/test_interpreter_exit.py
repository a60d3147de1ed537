"""A program that exits while a daemon thread is inside a decoder call ends
with its own exit status. CPython 3.11 ends such a thread with pthread_exit
when it asks for the interpreter lock back during finalization; the unwind
that follows must never meet a frame of the extension that cannot let it
through, which aborts the process. Each case runs in a fresh interpreter
with a timeout, several times, since the fault depends on timing."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from capture_bytes import pcap, udp_frame

T0 = 1_700_000_000_000_000_000

PRELUDE = textwrap.dedent("""
    import sys, threading, time
    import tavro_sdk, tavro_sdk.standin
    from tavro_packet import _native

    tavro_sdk.standin.discard(True)
    path = sys.argv[1]
    with open(path, "rb") as f:
        stream = f.read()
    frame = stream[24 + 16:]
    d = _native.PacketDecoder(source=tavro_sdk.TraceSource("exit"))
    started = threading.Event()

    def forever(call):
        def run():
            started.set()
            while True:
                call()
        threading.Thread(target=run, daemon=True).start()
""")

CALLS = {
    "decode_frame": "forever(lambda: d.decode_frame(frame))",
    "decode_stream": "forever(lambda: d.decode_stream(stream))",
    "flush": "d.decode_frame(frame)\nforever(d.flush)",
    # Paced: the thread sleeps between frames without the lock and takes it
    # back for each pacing tick.
    "convert_file realtime": "forever(lambda: d.convert_file(path, realtime=True))",
    "several threads": "\n".join(["forever(lambda: d.decode_frame(frame))",
                                  "forever(lambda: d.decode_stream(stream))",
                                  "forever(d.flush)"]),
}


@pytest.fixture(scope="module")
def capture_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("exit") / "paced.pcap"
    # Frames 1 ms apart: a real-time replay sleeps between them, and each
    # call is short, so the thread often takes the lock back.
    path.write_bytes(pcap([(T0 + i * 1_000_000, udp_frame(i)) for i in range(3)]))
    return path


@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_exit_with_a_daemon_thread_inside_the_decoder(capture_file, call):
    script = PRELUDE + CALLS[call] + textwrap.dedent("""
        started.wait(10)
        time.sleep(0.05)
        sys.exit(7)
    """)
    # The fault came about once in fifty runs of "several threads".
    for _ in range(20):
        out = subprocess.run([sys.executable, "-c", script, str(capture_file)], capture_output=True,
                             text=True, timeout=60)
        assert (out.returncode, out.stderr) == (7, ""), out.stderr[-2000:]
