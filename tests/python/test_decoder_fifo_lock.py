"""A conversion waiting on a FIFO leaves the decoder free: a signal handler
or another thread may flush, decode frames and push stats meanwhile. Each
case runs in a fresh interpreter with a timeout, since the fault it guards
against is a hang."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

from capture_bytes import pcap, udp_frame

T0 = 1_700_000_000_000_000_000

PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading, time
    import tavro_sdk, tavro_sdk.standin
    from tavro_packet import _native

    fifo, data = sys.argv[1], bytes.fromhex(sys.argv[2])
    done = threading.Event()

    def stalled_writer():
        # Two frames, then the writer stays quiet with the FIFO open.
        with open(fifo, "wb", buffering=0) as f:
            f.write(data)
            done.wait(30)

    def waiting_on_read(thread_id):
        # The reading thread sleeps in read() on the FIFO.
        try:
            with open(f"/proc/self/task/{thread_id}/wchan") as f:
                return f.read() in ("pipe_read", "pipe_wait", "pipe_read_wait")
        except OSError:
            return False

    def interrupt_once_reading():
        # Ctrl-C for the main thread once it sleeps in the FIFO's read().
        main = threading.get_native_id()

        def interrupt():
            deadline = time.monotonic() + 10
            while not waiting_on_read(main) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.1)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()

    threading.Thread(target=stalled_writer, daemon=True).start()
    d = _native.PacketDecoder(source=tavro_sdk.TraceSource("fifo"))
""")

HANDLER_SCRIPT = PRELUDE + textwrap.dedent("""
    flushed = []

    def on_sigint(signum, frame):
        # Save what was decoded, then stop.
        d.flush()
        flushed.append(tavro_sdk.standin.tables()["capture/packets"].num_rows)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    interrupt_once_reading()
    try:
        d.convert_file(fifo)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    done.set()
    print(outcome, flushed)
""")

THREAD_SCRIPT = PRELUDE + textwrap.dedent("""
    reader_id = []
    result = []

    def convert():
        reader_id.append(threading.get_native_id())
        result.append(d.convert_file(fifo))

    reader = threading.Thread(target=convert)
    reader.start()
    deadline = time.monotonic() + 10
    while (not reader_id or not waiting_on_read(reader_id[0])) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)
    took = []
    for call in (d.flush, lambda: d.decode_frame(bytes.fromhex(sys.argv[3])),
                 lambda: d.push_stats("x"), d.flush):
        start = time.monotonic()
        call()
        took.append(round(time.monotonic() - start, 3))
    rows = tavro_sdk.standin.tables()["capture/packets"].num_rows
    done.set()
    reader.join(10)
    print(max(took), rows, result)
""")


def run(tmp_path, script, *extra):
    fifo = tmp_path / "capture.pcap"
    os.mkfifo(fifo)
    data = pcap([(T0, udp_frame(1)), (T0 + 1, udp_frame(2))])
    return subprocess.run([sys.executable, "-c", script, str(fifo), data.hex(), *extra],
                          capture_output=True, text=True, timeout=60)


def test_a_signal_handler_may_flush_while_the_conversion_waits(tmp_path):
    out = run(tmp_path, HANDLER_SCRIPT)
    assert out.returncode == 0, out.stderr
    # The two frames read before the wait were flushed by the handler.
    assert out.stdout.split(maxsplit=1) == ["KeyboardInterrupt", "[2]\n"], out.stdout + out.stderr


def test_other_threads_use_the_decoder_while_the_conversion_waits(tmp_path):
    out = run(tmp_path, THREAD_SCRIPT, udp_frame(3).hex())
    assert out.returncode == 0, out.stderr
    longest, rows, result = out.stdout.split(maxsplit=2)
    # Each call answered while the writer still held the FIFO open.
    assert float(longest) < 2.0, out.stdout
    assert int(rows) == 3
    # Then the writer closed and the conversion ended normally.
    assert result.strip() == "[2]"


CTRL_C_SCRIPT = PRELUDE + textwrap.dedent("""
    interrupt_once_reading()
    try:
        d.convert_file(fifo)
    except KeyboardInterrupt:
        pass
    done.set()
    print(d.metrics().packets_emitted, tavro_sdk.standin.tables()["capture/packets"].num_rows)
""")


def test_ctrl_c_still_hands_the_decoded_rows_to_the_sdk(tmp_path):
    # No handler of the program's own flushes: the two rows decoded before
    # the wait reach the SDK before KeyboardInterrupt is raised.
    out = run(tmp_path, CTRL_C_SCRIPT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["2", "2"], out.stdout + out.stderr
