"""The extension's log events reach Python's logging under the package's
loggers; nothing prints unless the host configures logging."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import textwrap

import pytest

import tavro_packet
from tavro_packet import PacketCapture, _native

from capture_bytes import pcap, udp_frame
from fake_helper import FakeHelper, shell_quote, started, stopped

T0 = 1_700_000_000_000_000_000
CUT_WARNING = ("capture ends mid-record — the file was cut short or the writer died between "
               "writes; decoded packets are complete but the tail is missing packets=3")


@pytest.fixture
def cut_file(tmp_path):
    path = tmp_path / "cut.pcap"
    path.write_bytes(pcap([(T0 + i, udp_frame(i)) for i in range(4)])[:-10])
    return path


def test_the_package_logger_has_a_null_handler():
    handlers = logging.getLogger("tavro_packet").handlers
    assert any(isinstance(h, logging.NullHandler) for h in handlers)


def test_a_cut_file_warns_through_logging(standin, cut_file, caplog):
    caplog.set_level(logging.INFO, logger="tavro_packet")
    assert _native.PacketDecoder().convert_file(cut_file) == 3
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert records == [("tavro_packet", logging.WARNING, CUT_WARNING)]


def run_script(script, *args):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def test_nothing_prints_unless_the_host_configures_logging(cut_file):
    script = """
        import sys, tavro_sdk
        from tavro_packet import _native
        print(_native.PacketDecoder().convert_file(sys.argv[1]))
    """
    out = run_script(script, cut_file)
    assert (out.returncode, out.stdout, out.stderr) == (0, "3\n", "")
    out = run_script("import logging; logging.basicConfig()\n" + textwrap.dedent(script), cut_file)
    assert out.returncode == 0, out.stderr
    assert out.stderr == f"WARNING:tavro_packet:{CUT_WARNING}\n"


def test_events_of_threads_without_the_interpreter_lock_arrive(standin, cut_file, caplog):
    import threading

    caplog.set_level(logging.WARNING, logger="tavro_packet")
    thread = threading.Thread(target=lambda: _native.PacketDecoder().convert_file(cut_file))
    thread.start()
    thread.join(30)
    assert [r.getMessage() for r in caplog.records] == [CUT_WARNING]


@pytest.fixture
def fake(tmp_path, monkeypatch):
    def install(body: str) -> FakeHelper:
        helper = FakeHelper(str(tmp_path), body)
        monkeypatch.setenv("TAVRO_PACKET_HELPER", helper.path)
        return helper
    return install


def test_the_user_space_filter_warning_and_the_stop_failure_while_unwinding(fake, caplog):
    # The helper reports a filter in libpcap's userland, then fails its stop.
    fake(f"""
        LAST={shell_quote(stopped("sink_error", detail="agent gone"))}
        trap 'emit "$LAST"; exit 1' TERM
        emit '{started(kernel_agent_filter=False)}'
        while :; do sleep 0.02; done
    """)
    caplog.set_level(logging.INFO, logger="tavro_packet")
    with pytest.raises(KeyError):
        with PacketCapture("lo", agent_url="http://127.0.0.1:2300"):
            raise KeyError("unwinding")
    warnings = [(r.name, r.levelname, r.getMessage()) for r in caplog.records
                if r.levelno >= logging.WARNING]
    assert warnings == [
        ("tavro_packet", "WARNING",
         "the agent exclusion is running in libpcap's userland interpreter, not the kernel; "
         "excluded traffic still costs kernel ring space interface=lo"),
        ("tavro_packet", "ERROR",
         "capture stop failed while unwinding: capture on lo failed: the trace sink failed: "
         "agent gone"),
    ]
    assert any(r.name == "tavro_packet" and r.levelname == "INFO" for r in caplog.records)


@pytest.mark.parametrize("directives, complaint", [
    ("verbose", "'verbose' names neither a level"),
    ("inf", "'inf' names neither a level"),
    ("tavro_packet=verbose", "invalid log level 'verbose' in directive 'tavro_packet=verbose'"),
    ("tavro_pakcet=debug", "'tavro_pakcet=debug' names no target this program logs under"),
    # The helper's targets are no mistake: it reads the same variable.
    ("tavro_trace_grpc=debug,tavro_packet_helper::run=trace", None),
    ("", None),
])
def test_a_mistyped_directive_is_one_stderr_line_and_the_default_applies(cut_file, directives,
                                                                        complaint):
    script = """
        import logging, sys, tavro_sdk
        logging.basicConfig()
        from tavro_packet import _native
        print(_native.PacketDecoder().convert_file(sys.argv[1]))
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), str(cut_file)],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, TAVRO_PACKET_LOG=directives))
    assert out.returncode == 0, out.stderr
    lines = [line for line in out.stderr.splitlines() if "TAVRO_PACKET_LOG" in line]
    if complaint is None:
        assert lines == []
        return
    assert len(lines) == 1, out.stderr
    assert complaint in lines[0]
    assert lines[0].endswith("the default directives 'info' apply")
    # The default lets the WARN through that the mistyped directives would
    # have silenced.
    assert f"WARNING:tavro_packet:{CUT_WARNING}" in out.stderr


def test_supervisor_events_use_their_own_logger(fake, caplog):
    # A status line this build cannot read is logged by the status reader
    # thread, under tavro_packet.supervisor.
    fake(f"""
        trap 'exit 0' TERM
        emit '{started()}'
        emit 'not json'
        while :; do sleep 0.02; done
    """)
    caplog.set_level(logging.DEBUG, logger="tavro_packet")
    c = PacketCapture("lo", agent_url="http://127.0.0.1:2300")
    c.start()
    try:
        c.stop()
    except RuntimeError:
        pass
    assert "tavro_packet.supervisor" in {r.name for r in caplog.records}


def test_events_during_interpreter_shutdown_are_dropped_safely(tmp_path):
    # A live capture left running when the interpreter exits: its stop and
    # the reader thread log while Python shuts down.
    helper = FakeHelper(str(tmp_path), f"""
        LAST={shell_quote(stopped("sink_error", detail="late"))}
        trap 'emit "$LAST"; exit 1' TERM
        emit '{started(kernel_agent_filter=False)}'
        while :; do emit 'noise'; sleep 0.001; done
    """)
    script = """
        import logging, sys
        logging.basicConfig(level=logging.DEBUG)
        from tavro_packet import PacketCapture
        c = PacketCapture("lo", agent_url="http://127.0.0.1:2300")
        c.start()
        print("started", flush=True)
    """
    import os

    env = dict(os.environ, TAVRO_PACKET_HELPER=helper.path, TAVRO_PACKET_LOG="debug")
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env,
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr[-2000:]
        assert out.stdout == "started\n"
    assert tavro_packet.is_initialized() in (True, False)


# --- delivery: in order, once, in the process that made the events, named
# after the thread that made them --------------------------------------------

DEBUG_PRELUDE = """
    import logging, os, sys, threading
    import tavro_sdk, tavro_sdk.standin as standin
    from tavro_packet import _native

    standin.fail("evt_add_value_table", "no labels")  # one more event per value table
    seen = []

    class Record(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage().split(" failed")[0].split(" event_type")[0])
            react(record)

    logging.getLogger("tavro_packet").addHandler(Record())
    logging.getLogger("tavro_packet").setLevel(logging.DEBUG)
    logging.getLogger("tavro_packet_decode").addHandler(Record())
    logging.getLogger("tavro_packet_decode").setLevel(logging.DEBUG)

    def decoder(name):
        return _native.PacketDecoder(name=name, source=tavro_sdk.TraceSource(name))
"""


def run_debug(script):
    import os

    env = dict(os.environ, TAVRO_PACKET_LOG="debug")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(DEBUG_PRELUDE) + textwrap.dedent(script)],
                         env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout


def test_a_handler_that_makes_events_sees_them_after_the_batch_it_handles():
    # The handler's own decoder call makes events and ends with a delivery of
    # its own: those events wait for the batch being handled, and each event
    # arrives once.
    out = run_debug("""
        b = decoder("b")

        def react(record):
            if record.getMessage().startswith("registered event over the SDK ABI event=a/packets"):
                b.register_schemas()

        decoder("a").register_schemas()
        print(seen)
    """)
    assert eval(out) == [  # noqa: S307 - our own printed list
        "registered event over the SDK ABI event=a/packets columns=31 batched=true",
        "add_value_table(a/packets.ip_proto)",
        "add_value_table(a/packets.direction)",
        "registered event over the SDK ABI event=a/stats columns=10 batched=false",
        "registered event over the SDK ABI event=b/packets columns=31 batched=true",
        "add_value_table(b/packets.ip_proto)",
        "add_value_table(b/packets.direction)",
        "registered event over the SDK ABI event=b/stats columns=10 batched=false",
    ]


def test_a_child_forked_by_a_handler_delivers_none_of_the_parents_events():
    out = run_debug("""
        forked = []

        def react(record):
            if not forked:
                pid = os.fork()
                forked.append(pid)
                if pid == 0:
                    seen.clear()

        decoder("a").register_schemas()
        if forked[0] == 0:
            # The child's own events still arrive.
            decoder("c").register_schemas()
            print("child", [s.split(" columns")[0] for s in seen], flush=True)
            os._exit(0)
        os.waitpid(forked[0], 0)
        print("parent", len(seen), flush=True)
    """)
    lines = sorted(out.splitlines())
    assert lines == [
        "child ['registered event over the SDK ABI event=c/packets', 'add_value_table(c/packets.ip_proto)', "
        "'add_value_table(c/packets.direction)', 'registered event over the SDK ABI event=c/stats']",
        "parent 4",
    ]


def test_each_record_names_the_thread_that_made_the_event(standin, tmp_path, caplog):
    # Four threads convert cut files of 1 to 4 complete packets; the warning
    # names the count, so each record's maker is known. Events one thread
    # makes are often delivered by another.
    import threading

    files = {}
    for k in range(1, 5):
        path = tmp_path / f"cut{k}.pcap"
        path.write_bytes(pcap([(T0 + i, udp_frame(i)) for i in range(k + 1)])[:-10])
        files[k] = path
    got = []

    class Names(logging.Handler):
        def emit(self, record):
            got.append((record.getMessage()[-1], record.threadName, record.thread))

    handler = Names()
    logging.getLogger("tavro_packet").addHandler(handler)
    caplog.set_level(logging.WARNING, logger="tavro_packet")
    try:
        makers = {}

        def convert(k):
            makers[str(k)] = (threading.current_thread().name, threading.get_ident())
            d = _native.PacketDecoder(name=f"t{k}")
            for _ in range(50):
                d.convert_file(files[k])

        threads = [threading.Thread(target=convert, args=(k,), name=f"worker-{k}") for k in files]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        logging.getLogger("tavro_packet").removeHandler(handler)
    assert len(got) == 200
    wrong = [(count, name) for count, name, ident in got if (name, ident) != makers[count]]
    assert wrong == []
