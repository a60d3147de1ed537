"""A program that exits while a daemon thread is inside a decoder call ends
with its own exit status. CPython 3.11 ends such a thread with pthread_exit
when it asks for the interpreter lock back during finalization; the unwind
that follows must never meet a frame of the extension that cannot let it
through, which aborts the process. Each case runs in a fresh interpreter
with a timeout, several times, since the fault depends on timing."""

from __future__ import annotations

import concurrent.futures
import os
import subprocess
import sys
import textwrap
import time

import pytest

from capture_bytes import pcap, udp_frame
from exit_program import run_exit_program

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


# Python code that runs late in the interpreter's shutdown, each case a
# program: it ends with status 3, within 10 s of its sys.exit, and prints
# nothing on stderr (no traceback, no leak report of nanobind). Calls that
# the exiting thread makes after the extension's exit hook ran (a __del__
# at teardown, an atexit handler registered before the import, the exit
# hook of weakref.finalize) run to the end: they print what the SDK got.
LATE_PRELUDE = textwrap.dedent("""
    import os, sys, threading, time
    from capture_bytes import udp_frame
    from exit_program import exit_now
    FRAME = udp_frame(1)
    PATH, CUT = sys.argv[1], sys.argv[2]

    def keep_finalizing(seconds=1):
        # A __del__ run as the interpreter drops its modules keeps it
        # finalizing while a daemon thread wakes.
        import types
        class Teardown:
            sleep = staticmethod(time.sleep)
            def __del__(self):
                self.sleep(seconds)
        late = types.ModuleType("late")
        late.keep = Teardown()
        sys.modules["late"] = late
""")

# The stand-in SDK turns nanobind's leak report off for every module that
# shares its domain; a program that never imports it shows the report.
NO_SDK = 'sys.modules["tavro_sdk"] = None\n'

LATE_CASES = {
    "__del__ at teardown flushes": """
        import tavro_sdk, tavro_sdk.standin
        from tavro_packet import PacketDecoder
        class Writer:
            def __init__(self):
                self.d = PacketDecoder(name="w")
                self.received, self.write = tavro_sdk.standin._standin.received, os.write
            def __del__(self):
                self.d.flush()
                self.write(1, b"rows %d\\n" % len(self.received()))
        W = Writer()
        W.d.decode_frame(FRAME, link_type=1)
        exit_now()
    """,
    "__del__ at teardown converts a file": """
        import tavro_sdk
        from tavro_packet import PacketDecoder
        class Writer:
            def __init__(self):
                self.d = PacketDecoder(name="w")
                self.write = os.write  # the module's names are gone by then
            def __del__(self):
                self.write(1, b"packets %d\\n" % self.d.convert_file(PATH))
        W = Writer()
        exit_now()
    """,
    "atexit handler registered before the import decodes": """
        import atexit
        held = {}
        def late():
            held["d"].decode_frame(FRAME)
            held["d"].flush()
            print("packets", held["d"].metrics().packets_emitted)
        atexit.register(late)
        import tavro_sdk
        from tavro_packet import PacketDecoder
        held["d"] = PacketDecoder(name="a")
        exit_now()
    """,
    "weakref.finalize decodes at exit": """
        import weakref
        class Box:
            pass
        early = Box()
        weakref.finalize(early, lambda: None)  # its exit hook precedes the import
        import tavro_sdk
        from tavro_packet import PacketDecoder
        d = PacketDecoder(name="f")
        box = Box()
        weakref.finalize(box, lambda: (d.decode_frame(FRAME), d.flush(),
                                       print("packets", d.metrics().packets_emitted)))
        exit_now()
    """,
    "daemon threads in permission_remediation()": """
        from tavro_packet import permission_remediation
        def run():
            while True:
                permission_remediation()
        for _ in range(4):
            threading.Thread(target=run, daemon=True).start()
        time.sleep(0.2)
        exit_now()
    """,
    "daemon threads constructing PacketCapture without a helper": """
        os.environ["TAVRO_PACKET_HELPER"] = "/nonexistent/tavro-packet-helper"
        from tavro_packet import PacketCapture, CapturePermissionError, permission_remediation
        def run():
            while True:
                try:
                    PacketCapture("lo")
                except CapturePermissionError:
                    pass
        for _ in range(4):
            threading.Thread(target=run, daemon=True).start()
        time.sleep(0.2)
        exit_now()
    """,
    # The thread is inside the filter when the exit stops waiting for it,
    # and wakes while the interpreter finalizes (a __del__ keeps it
    # finalizing), which ends the thread.
    "a 5.2 s logging filter on a daemon thread": """
        import logging
        import tavro_sdk, tavro_sdk.standin
        from tavro_packet import PacketDecoder
        tavro_sdk.standin.discard(True)
        entered = threading.Event()
        class Slow(logging.Filter):
            def filter(self, record):
                entered.set()
                time.sleep(5.2)
                return True
        keep_finalizing()
        logging.getLogger("tavro_packet").addFilter(Slow())
        def run():
            d = PacketDecoder(name="s")
            while True:
                d.convert_file(CUT)
        threading.Thread(target=run, daemon=True).start()
        entered.wait(10)
        exit_now()
    """,
    # The same inside an SDK slot that runs Python code, its flush.
    "a 5.2 s SDK slot on a daemon thread": """
        import slow_sdk
        slow_sdk.install()
        from tavro_packet import PacketDecoder
        keep_finalizing()
        d = PacketDecoder(name="k", source=object())
        slow_sdk.slow_flush = 5.2
        def run():
            while True:
                d.decode_frame(FRAME)
                d.flush()
        threading.Thread(target=run, daemon=True).start()
        slow_sdk.flushing.wait(10)
        exit_now()
    """,
    "daemon threads holding PacketCapture objects": NO_SDK + textwrap.dedent("""
        from tavro_packet import PacketCapture
        def run():
            held = [PacketCapture("lo", name=f"h{i}") for i in range(2)]
            time.sleep(1000)
        for _ in range(3):
            threading.Thread(target=run, daemon=True).start()
        time.sleep(0.3)
        exit_now()
    """),
    "a forked child of threads holding CaptureStats": NO_SDK + textwrap.dedent("""
        import warnings
        from tavro_packet import PacketCapture
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        ready = threading.Barrier(4)
        def run():
            held = [PacketCapture("lo", name="k").stats() for _ in range(2)]
            ready.wait()
            time.sleep(1000)
        for _ in range(3):
            threading.Thread(target=run, daemon=True).start()
        ready.wait()
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        exit_now()
    """),
}

LATE_OUTPUT = {
    "__del__ at teardown flushes": ["rows 1"],
    "__del__ at teardown converts a file": ["packets 4"],
    "atexit handler registered before the import decodes": ["packets 1"],
    "weakref.finalize decodes at exit": ["packets 1"],
    "a forked child of threads holding CaptureStats": ["child 0"],
}

# The faults hang on timing: one that comes once in ten runs shows in 20 runs
# nine times in ten.
LATE_RUNS = 20


@pytest.fixture(scope="module")
def late_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("late")
    frames = [(T0 + i, udp_frame(i)) for i in range(4)]
    (folder / "full.pcap").write_bytes(pcap(frames))
    # Cut mid-record: decoding it logs a warning.
    (folder / "cut.pcap").write_bytes(pcap(frames)[:-10])
    return folder / "full.pcap", folder / "cut.pcap"


@pytest.mark.parametrize("case", list(LATE_CASES), ids=list(LATE_CASES))
def test_late_calls_in_the_exit_end_the_program_cleanly(late_files, case):
    script = LATE_PRELUDE + textwrap.dedent(LATE_CASES[case])
    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        outcomes = list(pool.map(lambda _: run_exit_program(script, late_files, LATE_OUTPUT.get(case, [])),
                                 range(LATE_RUNS)))
    faults = [o for o in outcomes if o is not None]
    assert not faults, f"{len(faults)} of {LATE_RUNS} runs: {faults[0]}"


def test_a_real_leak_is_still_reported():
    # No thread was abandoned: an instance alive at exit is a counting fault.
    script = NO_SDK + textwrap.dedent("""
        import ctypes
        from tavro_packet import _native
        kept = _native.list_interfaces()[0]
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))
    """)
    out = subprocess.run([sys.executable, "-c", "import sys\n" + script], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0
    assert "nanobind: leaked 1 instances!" in out.stderr, out.stderr
