"""PacketDecoder: construction, frames, stats rows, streams, files, real-time replay and Ctrl-C."""

import errno
import inspect
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pyarrow as pa
import pytest

import tavro_sdk
from tavro_packet import _native

from capture_bytes import (pcap, pcapng_interface, pcapng_interface_stats, pcapng_packet, pcapng_section,
                           pcapng_simple_packet, pylist, udp_frame)

T0 = 1_700_000_000_000_000_000


def decoder(**kwargs):
    kwargs.setdefault("source", tavro_sdk.TraceSource("test"))
    return _native.PacketDecoder(**kwargs)


# ---- construction ---------------------------------------------------------------

def test_default_decoders_share_one_source_per_name(standin, monkeypatch):
    made = []
    real = tavro_sdk.TraceSource

    def trace_source(name):
        made.append(real(name))
        return made[-1]

    monkeypatch.setattr(tavro_sdk, "TraceSource", trace_source)
    first = _native.PacketDecoder(source_name="shared-default")
    second = _native.PacketDecoder(source_name="shared-default")
    _native.PacketDecoder(source_name="another-default")
    assert [s.name for s in made] == ["shared-default", "another-default"]
    assert first.name == second.name == "capture"
    # Both write into the one source: strict create refuses the second event.
    first.decode_frame(udp_frame(1))
    with pytest.raises(RuntimeError, match=r"^add_event\('capture/packets'\) — event registration is strict"):
        second.decode_frame(udp_frame(1))


def test_a_default_decoder_writes_capture_events_into_source_packet(standin):
    d = _native.PacketDecoder()
    d.register_schemas()
    assert d.name == "capture"
    assert set(standin.tables()) == {"capture/packets", "capture/stats"}


@pytest.mark.parametrize("value", [0, -1])
def test_stored_frame_bytes_must_be_positive(value):
    with pytest.raises(ValueError, match="^stored_frame_bytes must be a positive number of bytes, or None to store "
                                         "every captured byte$"):
        decoder(stored_frame_bytes=value)


@pytest.mark.parametrize("stored, want", [(None, 100), (2**40, 100), (64, 64), (256, 100)])
def test_stored_frame_bytes_caps_the_frame_column(standin, stored, want):
    d = decoder(stored_frame_bytes=stored)
    frame = udp_frame(1, bytes(58))
    assert len(frame) == 100
    d.decode_frame(frame, orig_len=1514)
    d.flush()
    row = pylist(standin.tables()["capture/packets"])[0]
    assert row["frame"] == frame[:want]
    assert row["truncated"] is True
    assert d.metrics().packets_truncated == 1 and d.metrics().bytes_captured == 100


def test_log_frames_off_leaves_the_frame_column_null(standin):
    d = decoder(log_frames=False)
    d.decode_frame(udp_frame(1))
    d.flush()
    assert pylist(standin.tables()["capture/packets"])[0]["frame"] is None


@pytest.mark.parametrize("kwargs, text", [
    ({"exclude_agent_port": 4317},
     "pass exclude_agent_addrs and exclude_agent_port together, or neither; exclude_agent_addrs=[] excludes nothing"),
    ({"exclude_agent_addrs": ["10.0.0.2"]},
     "pass exclude_agent_addrs and exclude_agent_port together, or neither; exclude_agent_addrs=[] excludes nothing"),
    ({"exclude_agent_addrs": ["agent.local"], "exclude_agent_port": 53},
     "exclude_agent_addrs: agent.local is not an IP address"),
])
def test_explicit_exclusion_errors(kwargs, text):
    with pytest.raises(ValueError) as e:
        decoder(**kwargs)
    assert str(e.value) == text


def test_explicit_exclusion_drops_the_agent_traffic(standin):
    d = decoder(exclude_agent_addrs=["10.0.0.2"], exclude_agent_port=53)
    d.decode_frame(udp_frame(1))
    d.decode_frame(udp_frame(2))
    m = d.metrics()
    assert (m.packets_received, m.packets_filtered, m.packets_emitted) == (2, 2, 0)
    assert decoder(name="off", exclude_agent_addrs=[]) is not None


def test_a_str_is_refused_where_a_sequence_is_expected():
    with pytest.raises(TypeError, match="^exclude_agent_addrs must be a sequence of str or None, not str$"):
        decoder(exclude_agent_addrs="10.0.0.2", exclude_agent_port=53)
    d = decoder()
    with pytest.raises(TypeError, match="^data must be bytes, bytearray, another C-contiguous buffer or a sequence of ints 0 to 255, not str$"):
        d.decode_frame("not bytes")
    with pytest.raises(TypeError, match="^data must be bytes"):
        d.decode_frame([0, 256])


I64 = "an int from -9223372036854775808 to 9223372036854775807"
# The stored-frame cap shows its valid range, not its type's.
POSITIVE_I64 = "an int from 1 to 9223372036854775807"
U64 = "an int from 0 to 18446744073709551615"

# (call, exception, message): every refused argument is named, whether it
# came by keyword or by position; an int out of range is an OverflowError.
ARGUMENT_ERRORS = [
    ("link_type kw", lambda d: d.decode_frame(b"\0" * 20, link_type=70000), OverflowError,
     "link_type must be an int from 0 to 65535, not 70000"),
    ("link_type pos", lambda d: d.decode_frame(b"\0" * 20, 70000), OverflowError,
     "link_type must be an int from 0 to 65535, not 70000"),
    ("link_type negative", lambda d: d.decode_frame(b"\0" * 20, -1), OverflowError,
     "link_type must be an int from 0 to 65535, not -1"),
    ("link_type str", lambda d: d.decode_frame(b"\0" * 20, "1"), TypeError,
     "link_type must be an int from 0 to 65535, not str"),
    ("timestamp_ns pos", lambda d: d.decode_frame(b"\0" * 20, 1, 2**63), OverflowError,
     f"timestamp_ns must be {I64} or None, not {2**63}"),
    ("timestamp_ns float", lambda d: d.decode_frame(b"\0" * 20, 1, 1.5), TypeError,
     f"timestamp_ns must be {I64} or None, not float"),
    ("orig_len pos", lambda d: d.decode_frame(b"\0" * 20, 1, None, 2**32), OverflowError,
     "orig_len must be an int from 0 to 4294967295 or None, not 4294967296"),
    ("iface", lambda d: d.decode_frame(b"\0" * 20, iface=b"eth0"), TypeError,
     "iface must be a str or None, not bytes"),
    ("dropped_kernel", lambda d: d.push_stats(None, -1), OverflowError,
     f"dropped_kernel must be {U64}, not -1"),
    ("dropped_iface", lambda d: d.push_stats(dropped_iface=2**64), OverflowError,
     f"dropped_iface must be {U64} or None, not {2**64}"),
    ("push_stats timestamp_ns", lambda d: d.push_stats(None, 0, None, -2**63 - 1), OverflowError,
     f"timestamp_ns must be {I64} or None, not {-2**63 - 1}"),
    ("path", lambda d: d.convert_file(3), TypeError,
     "path must be a str, bytes or os.PathLike file name, not int"),
    ("realtime", lambda d: d.convert_file("x.pcap", realtime="yes"), TypeError,
     "realtime must be a bool, not str"),
    ("stream data", lambda d: d.decode_stream(5), TypeError,
     "data must be bytes, bytearray, another C-contiguous buffer or a sequence of ints 0 to 255, not int"),
    ("stored_frame_bytes kw", lambda d: _native.PacketDecoder(stored_frame_bytes=2**63), OverflowError,
     f"stored_frame_bytes must be {POSITIVE_I64} or None, not {2**63}"),
    ("stored_frame_bytes pos",
     lambda d: _native.PacketDecoder("n", "s", None, True, 2**63), OverflowError,
     f"stored_frame_bytes must be {POSITIVE_I64} or None, not {2**63}"),
    ("exclude_agent_port", lambda d: decoder(exclude_agent_addrs=["10.0.0.1"], exclude_agent_port=65536),
     OverflowError, "exclude_agent_port must be an int from 0 to 65535 or None, not 65536"),
    ("name", lambda d: _native.PacketDecoder(3), TypeError, "name must be a str, not int"),
    ("log_frames", lambda d: decoder(log_frames=1), TypeError, "log_frames must be a bool, not int"),
    # None where a parameter takes none is refused by name as well.
    ("None link_type", lambda d: d.decode_frame(b"\0" * 20, None), TypeError,
     "link_type must be an int from 0 to 65535, not NoneType"),
    ("None data", lambda d: d.decode_stream(None), TypeError,
     "data must be bytes, bytearray, another C-contiguous buffer or a sequence of ints 0 to 255, not NoneType"),
    ("None path", lambda d: d.convert_file(None), TypeError,
     "path must be a str, bytes or os.PathLike file name, not NoneType"),
    ("None dropped_kernel", lambda d: d.push_stats("x", None), TypeError,
     f"dropped_kernel must be {U64}, not NoneType"),
    ("None name", lambda d: _native.PacketDecoder(None), TypeError, "name must be a str, not NoneType"),
    ("None log_frames", lambda d: decoder(log_frames=None), TypeError,
     "log_frames must be a bool, not NoneType"),
    # An argument list that does not fit the signature says what is wrong.
    ("missing", lambda d: d.decode_frame(), TypeError, "decode_frame(): missing a required argument: 'data'"),
    ("unknown keyword", lambda d: d.decode_frame(b"", bogus=1), TypeError,
     "decode_frame(): got an unexpected keyword argument 'bogus'"),
    ("too many", lambda d: d.flush(1), TypeError, "flush(): too many positional arguments"),
    ("huge stored_frame_bytes", lambda d: decoder(stored_frame_bytes=10**5000), OverflowError,
     f"stored_frame_bytes must be {POSITIVE_I64} or None, not an int of {(10**5000).bit_length()} bits"),
    # The constructor's argument list is explained the same way.
    ("constructor keyword", lambda d: _native.PacketDecoder(nmae="x"), TypeError,
     "PacketDecoder(): got an unexpected keyword argument 'nmae'"),
    ("constructor twice", lambda d: _native.PacketDecoder("a", name="b"), TypeError,
     "PacketDecoder(): multiple values for argument 'name'"),
    ("constructor too many", lambda d: _native.PacketDecoder(*range(10)), TypeError,
     "PacketDecoder(): too many positional arguments"),
    # Arguments convert in signature order: the first refusal is reported.
    ("first wins", lambda d: _native.PacketDecoder(3, 4), TypeError, "name must be a str, not int"),
]


@pytest.mark.parametrize("name,call,exc,message", ARGUMENT_ERRORS, ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors_name_the_argument(standin, name, call, exc, message):
    d = decoder()
    with pytest.raises(exc) as raised:
        call(d)
    assert type(raised.value) is exc
    assert str(raised.value) == message
    assert d.metrics().packets_received == 0


def test_errors_raised_while_converting_are_kept_with_the_argument_named(standin):
    class Locked:
        def __fspath__(self):
            raise PermissionError("no access to the name")

    with pytest.raises(PermissionError) as raised:
        decoder().convert_file(Locked())
    assert str(raised.value) == "no access to the name"
    assert raised.value.__notes__ == ["argument: path"]
    with pytest.raises(UnicodeEncodeError) as raised:
        _native.PacketDecoder(name="\udc80")
    assert raised.value.__notes__ == ["argument: name"]
    with pytest.raises(UnicodeEncodeError) as raised:
        decoder(exclude_agent_addrs=["10.0.0.1", "\ud800"], exclude_agent_port=1)
    assert raised.value.__notes__ == ["argument: exclude_agent_addrs[1]"]


def test_any_contiguous_buffer_is_decoded_as_its_bytes(standin, tmp_path):
    import mmap

    data = pcap([(T0 + i, udp_frame(i)) for i in range(5)])
    path = tmp_path / "five.pcap"
    path.write_bytes(data)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        buffers = [memoryview(data), bytearray(data), mapped, pa.py_buffer(data),
                   memoryview(b"\0" * 7 + data)[7:]]
        for n, buffer in enumerate(buffers):
            assert decoder(name=f"b{n}").decode_stream(buffer) == 5
    tables = standin.tables()
    for n in range(len(buffers)):
        assert tables[f"b{n}/packets"].num_rows == 5
    d = decoder(name="frames")
    d.decode_frame(memoryview(udp_frame(1)))
    d.decode_frame(pa.py_buffer(udp_frame(2)))
    d.flush()
    assert standin.tables()["frames/packets"].num_rows == 2


def test_a_buffer_that_is_not_contiguous_is_refused_naming_the_argument(standin):
    # Read as a sequence of ints, memoryview(b)[::2] would give other bytes.
    frame = udp_frame(1)
    strided = memoryview(frame + frame)[::2]
    d = decoder()
    for call in (lambda b: d.decode_frame(b), lambda b: d.decode_stream(b)):
        with pytest.raises(BufferError) as e:
            call(strided)
        assert str(e.value).startswith("data is a buffer that is not C-contiguous")
    with pytest.raises(BufferError, match="^data is a buffer"):
        d.decode_frame(data=memoryview(bytearray(frame))[::-1])
    d.flush()
    assert d.metrics().packets_received == 0
    assert "capture/packets" not in standin.tables()


def test_decode_stream_reads_a_large_buffer_in_place(tmp_path):
    # The copy of old was anonymous memory the size of the whole stream,
    # alive while the decode ran without the interpreter lock: a sampling
    # thread sees it in RssAnon.
    path = tmp_path / "large.pcap"
    path.write_bytes(pcap([(T0 + i, udp_frame(i, b"x" * 1400)) for i in range(60_000)]))
    script = textwrap.dedent("""
        import mmap, sys, threading, time
        import tavro_sdk, tavro_sdk.standin
        from tavro_packet import _native

        def rss_anon_kib():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        return int(line.split()[1])

        tavro_sdk.standin.discard(True)
        d = _native.PacketDecoder(source=tavro_sdk.TraceSource("large"))
        base = rss_anon_kib()
        peak = [base]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_anon_kib())
                time.sleep(0.002)

        threading.Thread(target=sample, daemon=True).start()
        with open(sys.argv[1], "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            n = d.decode_stream(m)
        done.set()
        print(n, (peak[0] - base) // 1024)
    """)
    out = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    count, grown_mib = map(int, out.stdout.split())
    assert count == 60_000
    # The file is about 86 MiB; reading in place grows the heap by far less.
    assert path.stat().st_size > 80 * 2**20
    assert grown_mib < 40, grown_mib


def test_rows_decoded_before_a_broken_record_reach_the_sdk(standin, tmp_path):
    # Ten good records, then a header that claims more than a record holds.
    data = pcap([(T0 + i, udp_frame(i)) for i in range(10)])
    data += struct.pack("<IIII", 1, 0, 0x7FFFFFFF, 0x7FFFFFFF) + b"\0" * 64
    path = tmp_path / "broken.pcap"
    path.write_bytes(data)
    for n, call in enumerate((lambda d: d.decode_stream(data), lambda d: d.convert_file(path),
                              lambda d: d.convert_file(path, realtime=True))):
        d = decoder(name=f"broken{n}")
        with pytest.raises(RuntimeError):
            call(d)
        assert d.metrics().packets_emitted == 10
        # At the SDK before the call raised, without waiting for flush().
        assert standin.tables()[f"broken{n}/packets"].num_rows == 10
        # No stats row for a call that did not finish.
        assert f"broken{n}/stats" not in standin.tables()


def test_bounds_of_the_integer_arguments_are_accepted(standin):
    d = decoder()
    d.decode_frame(udp_frame(1), 65535, 2**63 - 1, 2**32 - 1)
    d.decode_frame(udp_frame(1), 0, -2**63, 0)
    d.push_stats("x", 2**64 - 1, 2**64 - 1, 2**63 - 1)
    assert d.metrics().packets_received == 2


def test_constructor_signature():
    # The real defaults, as the stub shows them.
    assert str(inspect.signature(_native.PacketDecoder)) == (
        "(name='capture', source_name='Packet', iface=None, log_frames=True, "
        "stored_frame_bytes=256, emit_schemas_on_init=False, source=None, "
        "exclude_agent_addrs=None, exclude_agent_port=None)")
    assert _native.PacketDecoder.__text_signature__.startswith("(name='capture', source_name='Packet', ")
    # help() and editors read the same signature.
    assert "PacketDecoder(name='capture'" not in (_native.PacketDecoder.__doc__ or "")
    assert str(inspect.signature(_native.PacketDecoder.flush)) == "(self, /)"
    assert str(inspect.signature(_native.PacketDecoder.convert_file)) == "(self, /, path, *, realtime=False)"
    assert str(inspect.signature(_native.PacketDecoder.decode_frame)) == (
        "(self, /, data, link_type=1, timestamp_ns=None, orig_len=None, iface=None)")


def test_a_nul_in_an_error_text_keeps_the_rest_of_the_text():
    with pytest.raises(ValueError) as raised:
        decoder(exclude_agent_addrs=["1.2.3.4\x00"], exclude_agent_port=1)
    assert str(raised.value) == "exclude_agent_addrs: 1.2.3.4\x00 is not an IP address"


# ---- frames, stats rows, flush ------------------------------------------------------

def test_decode_frame_defaults_and_buffering(standin):
    d = decoder()
    frame = udp_frame(7)
    before = time.time_ns()
    d.decode_frame(bytearray(frame))
    d.decode_frame(list(frame), link_type=1, timestamp_ns=5, orig_len=30, iface="lo")
    after = time.time_ns()
    assert standin.tables()["capture/packets"].num_rows == 0  # still buffered
    d.flush()
    first, second = pylist(standin.tables()["capture/packets"])
    assert before <= first["time_ns"] <= after
    assert (first["link_type"], first["orig_len"], first["proto"], first["iface"]) == (1, len(frame), "UDP", None)
    assert (second["time_ns"], second["orig_len"], second["iface"], second["frame_no"]) == (5, 30, "lo", 2)


def test_default_label_is_used_when_a_frame_brings_none(standin):
    d = decoder(iface="en0")
    d.decode_frame(udp_frame(1))
    d.decode_frame(udp_frame(2), iface="eth1")
    d.push_stats()
    d.flush()
    tables = standin.tables()
    assert tables["capture/packets"]["iface"].to_pylist() == ["en0", "eth1"]
    assert tables["capture/stats"]["iface"].to_pylist() == ["en0"]


def test_push_stats_defaults(standin):
    d = decoder()
    before = time.time_ns()
    d.push_stats()
    d.push_stats(iface="eth0", dropped_kernel=3, dropped_iface=4, timestamp_ns=77)
    rows = pylist(standin.tables()["capture/stats"])
    assert rows[0]["iface"] == "" and rows[0]["time_ns"] >= before
    assert (rows[0]["packets_dropped_kernel"], rows[0]["packets_dropped_iface"]) == (0, None)
    assert rows[0]["packets_dropped_agent"] is None
    assert (rows[1]["iface"], rows[1]["time_ns"], rows[1]["packets_dropped_kernel"],
            rows[1]["packets_dropped_iface"]) == ("eth0", 77, 3, 4)
    assert d.metrics().stats_rows_emitted == 2


def test_flush_without_events_does_nothing(standin):
    d = decoder()
    d.flush()
    assert [slot for slot, _ in standin.calls()] == ["src_handle_from_py"]


# ---- streams and files ----------------------------------------------------------------

def test_an_empty_stream_is_not_a_capture():
    with pytest.raises(RuntimeError) as e:
        decoder().decode_stream(b"")
    assert str(e.value) == "stream ended after 0 bytes — not a pcap or pcapng capture"


def test_a_classic_capture_gives_one_stats_row_and_flushes(standin):
    frames = [(T0 + i * 1_000_000, udp_frame(i)) for i in range(5)]
    d = decoder()
    assert d.decode_stream(pcap(frames)) == 5
    tables = standin.tables()
    packets = pylist(tables["capture/packets"])
    assert [r["time_ns"] for r in packets] == [t for t, _ in frames]
    stats = pylist(tables["capture/stats"])
    assert len(stats) == 1
    assert (stats[0]["iface"], stats[0]["packets_captured"], stats[0]["packets_dropped_kernel"]) == ("", 5, 0)


def test_pcapng_interfaces_give_stats_rows_in_declaration_order(standin):
    data = (pcapng_section() + pcapng_interface("wan") + pcapng_interface("lan")
            + pcapng_packet(1, T0 + 1, udp_frame(1)) + pcapng_packet(0, T0 + 2, udp_frame(2))
            + pcapng_simple_packet(udp_frame(3)) + pcapng_interface_stats(1, T0 + 3, 9))
    d = decoder(iface="default")
    before = time.time_ns()
    assert d.decode_stream(data) == 3
    tables = standin.tables()
    packets = pylist(tables["capture/packets"])
    assert [r["iface"] for r in packets] == ["lan", "wan", "wan"]
    # A simple packet block has no time: the call's start stamps it, and the stats rows.
    assert packets[2]["time_ns"] >= before
    stats = pylist(tables["capture/stats"])
    assert [(r["iface"], r["packets_captured"], r["packets_dropped_iface"]) for r in stats] == [
        ("wan", 2, None), ("lan", 1, 9)]
    assert stats[0]["time_ns"] == stats[1]["time_ns"] == packets[2]["time_ns"]


def test_a_capture_cut_short_still_ends_with_stats_and_flush(standin, tmp_path):
    data = pcap([(T0 + i, udp_frame(i)) for i in range(4)])
    path = tmp_path / "cut.pcap"
    path.write_bytes(data[:-10])
    d = decoder()
    assert d.convert_file(str(path)) == 3
    tables = standin.tables()
    assert tables["capture/packets"].num_rows == 3
    assert pylist(tables["capture/stats"])[0]["packets_captured"] == 3


def test_convert_file_open_failures_are_oserrors_as_open_raises_them(tmp_path):
    # Each carries errno, strerror and filename, and is the OSError subclass
    # of its errno, as open() raises it.
    blocked = tmp_path / "blocked"
    blocked.write_bytes(b"")
    cases = [
        (str(tmp_path / "missing.pcap"), FileNotFoundError, errno.ENOENT),
        (str(tmp_path), IsADirectoryError, errno.EISDIR),
        (str(blocked / "x.pcap"), NotADirectoryError, errno.ENOTDIR),
    ]
    for path, exc, number in cases:
        with pytest.raises(exc) as e:
            decoder().convert_file(path)
        assert (e.value.errno, e.value.strerror, e.value.filename) == (number, os.strerror(number), path)
        assert str(e.value) == f"[Errno {number}] {os.strerror(number)}: {path!r}"


def test_a_path_holding_nul_is_refused_not_cut_short(standin, tmp_path):
    (tmp_path / "a").write_bytes(pcap([(T0, udp_frame(1))]))
    path = str(tmp_path / "a") + "\0b"
    d = decoder()
    with pytest.raises(ValueError) as e:
        d.convert_file(path)
    assert str(e.value) == f"open {path}: file name contains a NUL byte"
    assert d.metrics().packets_received == 0


def test_file_names_are_encoded_like_open_does(standin, tmp_path):
    # A name that is not UTF-8: os.listdir spells it with a surrogate escape.
    raw = os.path.join(os.fsencode(tmp_path), b"caf\xe9.pcap")
    with open(raw, "wb") as f:
        f.write(pcap([(T0, udp_frame(1))]))
    listed = [n for n in os.listdir(tmp_path) if n.endswith(".pcap")]
    assert listed == ["caf\udce9.pcap"]
    as_str = os.path.join(str(tmp_path), listed[0])
    d = decoder()
    assert d.convert_file(as_str) == 1
    assert d.convert_file(raw) == 1
    assert d.convert_file(pathlib.Path(as_str)) == 1
    # Plain names keep working, as str, bytes and path objects.
    plain = tmp_path / "plain.pcap"
    plain.write_bytes(pcap([(T0, udp_frame(1))]))
    assert d.convert_file(str(plain)) == 1
    assert d.convert_file(os.fsencode(plain)) == 1
    assert d.convert_file(plain) == 1
    assert d.metrics().packets_received == 6


def test_a_missing_file_with_a_non_utf8_name(tmp_path):
    missing = os.path.join(str(tmp_path), "gon\udce9.pcap")
    with pytest.raises(FileNotFoundError) as e:
        decoder().convert_file(missing)
    # The name as os.listdir would give it back, surrogate escape included.
    assert e.value.filename == missing
    assert e.value.errno == errno.ENOENT


def test_metrics_answer_while_another_thread_decodes(standin, tmp_path):
    # A real-time replay holds the worker between frames; metrics answers
    # meanwhile, without waiting for the decode.
    path = tmp_path / "slow.pcap"
    path.write_bytes(pcap([(T0, udp_frame(1)), (T0 + 2_000_000_000, udp_frame(2))]))
    d = decoder()
    worker = threading.Thread(target=d.convert_file, args=(str(path),), kwargs={"realtime": True})
    worker.start()
    deadline = time.monotonic() + 60
    while d.metrics().packets_received == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    # One of two frames counted: the call is still under way.
    assert d.metrics().packets_received == 1
    worker.join(60)
    assert d.metrics().packets_received == 2
