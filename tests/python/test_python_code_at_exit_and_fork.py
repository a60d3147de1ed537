"""Python code of the program that the extension runs (an argument's
__index__ or __fspath__, SDK slots written in Python, atexit handlers) or
that calls back into it, at exit, at a fork or from inside the extension:
the program ends with its own exit status, never an abort, a crash or a
hang. Each case is a program run in a fresh interpreter, several times at
once, each run bounded; the faults hang on timing."""

from __future__ import annotations

import concurrent.futures
import os
import sys
import textwrap
import time

import pytest

from capture_bytes import pcap, udp_frame
from exit_program import run_exit_program

PRELUDE = textwrap.dedent("""
    import os, sys, tempfile, threading, time
    from capture_bytes import udp_frame
    from exit_program import exit_now
    FRAME = udp_frame(1)
    PATH, FOLDER = sys.argv[1], sys.argv[2]

    def daemons(run, count=4):
        for i in range(count):
            threading.Thread(target=run, args=(i,), daemon=True).start()
""")

# A fake helper that reports the capture live after a while and takes a
# while to stop; it ends with the program, whose output pipes it holds.
FAKE_HELPER = textwrap.dedent("""
    from fake_helper import FakeHelper, started, stopped, shell_quote
    os.environ.pop("TAVRO_AGENT_URL", None)
    helper = FakeHelper(tempfile.mkdtemp(dir=FOLDER), f'''
    LAST={shell_quote(stopped("signal"))}
    trap 'sleep {STOP_DELAY}; emit "$LAST"; exit 0' TERM
    sleep {START_DELAY}
    emit '{started()}'
    while kill -0 {os.getpid()} 2>/dev/null; do sleep 0.01; done
    ''')
    os.environ["TAVRO_PACKET_HELPER"] = helper.path
    from tavro_packet import PacketCapture
""")

CASES = {
    # Conversions run the argument's own Python code; the interpreter ends
    # a daemon thread inside it as it takes the GIL back.
    "daemon threads in a slow __index__ at exit": """
        import tavro_sdk, tavro_sdk.standin
        from tavro_packet import PacketDecoder
        tavro_sdk.standin.discard(True)
        d = PacketDecoder(name="i")
        inside = threading.Event()
        class Slow:
            def __index__(self):
                inside.set()
                time.sleep(0.02)
                return 1
        def run(_):
            while True:
                d.decode_frame(FRAME, link_type=Slow())
        daemons(run)
        inside.wait(10)
        exit_now()
    """,
    "daemon threads in a logging __fspath__ at exit": """
        import logging
        import tavro_sdk, tavro_sdk.standin
        from tavro_packet import PacketDecoder
        tavro_sdk.standin.discard(True)
        log = logging.getLogger("paths")
        log.addHandler(logging.FileHandler(os.path.join(FOLDER, "paths.log")))
        log.setLevel(logging.INFO)
        inside = threading.Event()
        class Logged:
            def __fspath__(self):
                inside.set()
                log.info("opening %s", PATH)
                return PATH
        def run(i):
            d = PacketDecoder(name=f"p{i}")
            while True:
                d.convert_file(Logged())
        daemons(run)
        inside.wait(10)
        time.sleep(0.05)
        exit_now()
    """,
    # SDK slots written in Python that run with the GIL held: the handle
    # asked for at construction, the release as a decoder is dropped.
    "daemon threads constructing decoders on a Python-slot SDK at exit": """
        import slow_sdk
        slow_sdk.install()
        slow_sdk.slow_handle = 0.002
        from tavro_packet import PacketDecoder
        made = threading.Event()
        def run(i):
            n = 0
            while True:
                PacketDecoder(name=f"c{i}_{n}", source=object())
                made.set()
                n += 1
        daemons(run)
        made.wait(10)
        time.sleep(0.05)
        exit_now()
    """,
    "daemon threads dropping decoders while src_release sleeps at exit": """
        import slow_sdk
        slow_sdk.install()
        slow_sdk.slow_release = 0.002
        from tavro_packet import PacketDecoder
        made = threading.Event()
        def run(i):
            while True:
                d = PacketDecoder(name=f"r{i}", source=object())
                made.set()
                del d
        daemons(run)
        made.wait(10)
        time.sleep(0.05)
        exit_now()
    """,
    # A fork while another thread is inside start(), which holds the
    # capture's lock while it spawns the helper: the child's copy is the
    # parent's, and its stop() raises at once.
    "forks during start()": "START_DELAY, STOP_DELAY = 0.03, 0\n" + FAKE_HELPER + textwrap.dedent("""
        import random, signal, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        held, starting, done = {}, threading.Event(), threading.Event()
        def cycle():
            while not done.is_set():
                c = PacketCapture("lo", agent_url="http://127.0.0.1:2300")
                held["c"] = c
                starting.set()
                c.start()
                starting.clear()
                c.stop()
        cycling = threading.Thread(target=cycle)
        cycling.start()
        codes = {}
        for _ in range(15):
            starting.wait(10)
            # Inside start(): its first milliseconds spawn the helper.
            time.sleep(random.uniform(0.0005, 0.003))
            pid = os.fork()
            if pid == 0:
                signal.signal(signal.SIGALRM, signal.SIG_DFL)
                signal.alarm(3)
                c, code = held["c"], 0
                for stop in (c.stop, lambda: c.__exit__(None, None, None)):
                    try:
                        stop()
                        code = 5
                    except RuntimeError as e:
                        if "this process is a fork of it and cannot stop it" not in str(e):
                            code = 6
                if c.is_active:
                    code = 7
                os._exit(code)
            code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            codes[code] = codes.get(code, 0) + 1
            time.sleep(0.01)
        done.set()
        cycling.join()
        # 5: the fork came before start() began, and the child's copy had
        # nothing to stop.
        print("children raised" if set(codes) <= {0, 5} and codes.get(0, 0) >= 10
              else f"children {sorted(codes.items())}")
        exit_now()
    """),
    "a subinterpreter's import": """
        import _xxsubinterpreters as interpreters
        import tavro_sdk, tavro_sdk.standin
        from tavro_packet import PacketDecoder
        before = PacketDecoder(name="m")
        sub = interpreters.create()
        interpreters.run_string(sub, textwrap_dedent('''
            import os
            try:
                import tavro_packet._native
                said = "imported"
            except ImportError as e:
                said = "ImportError: " + str(e).split(":")[0]
            os.write(1, (said + "\\\\n").encode())
        '''))
        interpreters.destroy(sub)
        after = PacketDecoder(name="n")
        for d in (before, after):
            d.decode_frame(FRAME)
            d.flush()
        print("packets", before.metrics().packets_emitted, after.metrics().packets_emitted)
        exit_now()
    """,
    # CPython runs other threads until every atexit handler is done: a
    # handler registered before the import hands its work to a thread.
    "an atexit handler that decodes on a worker thread": """
        import atexit
        held = {}
        def late():
            def work():
                held["d"].decode_frame(FRAME)
                held["d"].flush()
            worker = threading.Thread(target=work)
            worker.start()
            worker.join()
            print("rows", len(held["received"]()))
        atexit.register(late)
        import tavro_sdk, tavro_sdk.standin
        from tavro_packet import PacketDecoder
        held["d"], held["received"] = PacketDecoder(name="a"), tavro_sdk.standin._standin.received
        exit_now()
    """,
    # flush() and decode_frame() from inside the decoder's own evt_flush:
    # refused at once; another thread's call waits for the flush instead.
    "an SDK slot re-entering its decoder": """
        import slow_sdk
        slow_sdk.install()
        from tavro_packet import PacketDecoder
        d = PacketDecoder(name="e", source=object())
        said = []
        def reenter():
            slow_sdk.on_flush = None
            for call in (d.flush, lambda: d.decode_frame(FRAME)):
                try:
                    call()
                    said.append("returned")
                except RuntimeError as e:
                    said.append("RuntimeError" if "its own SDK calls" in str(e) else str(e))
        slow_sdk.on_flush = reenter
        began = time.monotonic()
        d.decode_frame(FRAME)
        d.flush()
        print(*said, "in time" if time.monotonic() - began < 5 else "late")
        slow_sdk.slow_flush = 0.3
        d.decode_frame(FRAME)
        threading.Thread(target=d.flush).start()
        slow_sdk.flushing.wait(10)
        began = time.monotonic()
        d.decode_frame(FRAME)
        print("waited" if time.monotonic() - began > 0.1 else "did not wait")
        exit_now()
    """,
    # Dropping a started capture stops its helper (here slow to stop) with
    # the GIL released, as stop() does.
    "another thread runs while a started capture is dropped":
        "START_DELAY, STOP_DELAY = 0, 0.3\n" + FAKE_HELPER + textwrap.dedent("""
        ticks, done = [0], threading.Event()
        def tick():
            while not done.is_set():
                ticks[0] += 1
                time.sleep(0.001)
        c = PacketCapture("lo", agent_url="http://127.0.0.1:2300")
        c.start()
        threading.Thread(target=tick).start()
        time.sleep(0.05)
        before, began = ticks[0], time.monotonic()
        del c
        took, ran = time.monotonic() - began, ticks[0] - before
        done.set()
        print("ran" if ran >= 20 else f"ran {ran} times", "stopped" if 0.25 < took < 3 else took)
        exit_now()
    """),
}

EXPECTED = {
    "forks during start()": ["children raised"],
    "a subinterpreter's import": [
        "ImportError: tavro_packet._native cannot be imported in a subinterpreter",
        "packets 1 1"],
    "an atexit handler that decodes on a worker thread": ["rows 1"],
    "an SDK slot re-entering its decoder": ["RuntimeError RuntimeError in time", "waited"],
    "another thread runs while a started capture is dropped": ["ran stopped"],
}

# One fault in ten shows in 20 runs nine times in ten.
RUNS = 20
# Each run's bound: the exit within 10 s of its sys.exit, the whole run
# within TIMEOUT.
EXIT_WITHIN = 10
TIMEOUT = 60


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    (folder / "four.pcap").write_bytes(pcap([(1_700_000_000_000_000_000 + i, udp_frame(i))
                                            for i in range(4)]))
    return folder / "four.pcap", folder


def script_of(case: str) -> str:
    body = textwrap.dedent(CASES[case])
    return PRELUDE + "from textwrap import dedent as textwrap_dedent\n" + body


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_python_code_run_by_the_extension_never_aborts_crashes_or_hangs(files, case):
    script = script_of(case)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(lambda _: run_exit_program(
                                     script, files, EXPECTED.get(case, []),
                                     exit_within=EXIT_WITHIN, timeout=TIMEOUT),
                                 range(RUNS)))
    faults = [o for o in outcomes if o is not None]
    assert not faults, f"{len(faults)} of {RUNS} runs: {faults[0]}"


def test_a_users_conversion_error_reaches_the_caller_unchanged(standin):
    from tavro_packet import _native

    class Refused(Exception):
        pass

    class Index:
        def __index__(self):
            raise Refused("no index")

    class Float:
        def __float__(self):
            raise Refused("no float")

    class Items:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            raise Refused("no item")

    d = _native.PacketDecoder(name="conv")
    calls = [
        (lambda: d.decode_frame(udp_frame(1), link_type=Index()), "link_type"),
        (lambda: d.decode_frame([1, Index()]), "data[1]"),
        (lambda: d.decode_frame(Items()), "data"),
        (lambda: d.push_stats("x", Index()), "dropped_kernel"),
        (lambda: _native.PacketCapture("lo", stats_interval=Float()), "stats_interval"),
        (lambda: _native.PacketDecoder(exclude_agent_addrs=Items(), exclude_agent_port=1),
         "exclude_agent_addrs"),
    ]
    for call, name in calls:
        with pytest.raises(Refused) as raised:
            call()
        assert raised.value.__notes__ == [f"argument: {name}"]
    # The int an __index__ gives is checked like any other, and named.
    class Big:
        def __index__(self):
            return 70000

    with pytest.raises(OverflowError, match="^link_type must be an int from 0 to 65535, not 70000$"):
        d.decode_frame(udp_frame(1), link_type=Big())
    d.decode_frame([0] * 60, link_type=type("One", (), {"__index__": lambda self: 1})())
    d.flush()
    assert d.metrics().packets_received == 1
