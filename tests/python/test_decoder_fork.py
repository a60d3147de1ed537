"""A forked child that uses a decoder another thread of the parent was inside
at the fork never hangs: the call works, or raises the one error saying that
the decoder was in use at the fork. Run in a fresh interpreter with a
timeout; each child ends by SIGALRM if it hangs."""

from __future__ import annotations

import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, warnings
    import tavro_sdk, tavro_sdk.standin
    from tavro_packet import _native
    from capture_bytes import pcap, udp_frame

    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    tavro_sdk.standin.discard(True)
    d = _native.PacketDecoder(source=tavro_sdk.TraceSource("fork"))
    frame = udp_frame(1)
    # A stream call holds the decoder lock for slices of frames while the
    # interpreter lock is free for the forking thread.
    stream = pcap([(i, udp_frame(i)) for i in range(5000)])
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            d.decode_stream(stream)

    threading.Thread(target=busy, daemon=True).start()
    outcomes = {}
    for _ in range(80):
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(2)
            try:
                d.decode_frame(frame)
                d.flush()
                os._exit(0)
            except RuntimeError as e:
                os._exit(3 if "in use by another thread when the process forked" in str(e) else 4)
        _, status = os.waitpid(pid, 0)
        outcome = os.waitstatus_to_exitcode(status)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    stop.set()
    # A new decoder in a child always works.
    pid = os.fork()
    if pid == 0:
        signal.alarm(2)
        e = _native.PacketDecoder(source=tavro_sdk.TraceSource("fork"))
        e.decode_frame(frame)
        e.flush()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print(sorted(outcomes.items()), os.waitstatus_to_exitcode(status))
""")


def test_a_decoder_in_use_at_the_fork_never_hangs_the_child():
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                         timeout=300, cwd=__file__.rsplit("/", 1)[0])
    assert out.returncode == 0, out.stderr[-2000:]
    outcomes, fresh = out.stdout.rsplit(" ", 1)
    counted = dict(eval(outcomes))  # noqa: S307 - our own printed list
    # 0: the call worked; 3: the in-use error. Never a hang (-14) or another error.
    assert set(counted) <= {0, 3}, counted
    assert sum(counted.values()) == 80
    assert fresh.strip() == "0"
