"""The SDK capsule interface, packet batches and the SDK sink, through the stand-in SDK."""

import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import tavro_sdk
from tavro_packet import _native

from capture_bytes import pcap, pylist, udp_frame

HINT = ("add_event('capture/packets') — event registration is strict-create, so this fails if "
        "'capture/packets' is already registered on this source. Two captures sharing one source need "
        "distinct names; a capture restarted in-process needs a fresh source.")
SLOT_GONE = "tavro-sdk ABI slot '{}' is not available — the installed tavro-sdk predates it; upgrade tavro-sdk"


def decoder(**kwargs):
    kwargs.setdefault("source", tavro_sdk.TraceSource("test"))
    return _native.PacketDecoder(**kwargs)


def capture(n: int) -> bytes:
    return pcap([(1_700_000_000_000_000_000 + i * 1000, udp_frame(i, bytes(i % 7))) for i in range(n)])


def test_schemas_arrive_with_their_metadata(standin):
    decoder(emit_schemas_on_init=True)
    tables = standin.tables()
    assert set(tables) == {"capture/packets", "capture/stats"}
    packets = tables["capture/packets"].schema
    assert packets.metadata == {b"tavro.event.type": b"tavro.packet.v1"}
    assert packets.field("orig_len").metadata == {b"tavro.field.unit": b"B"}
    assert packets.field("time_ns").type == pa.timestamp("ns", tz="UTC")
    assert len(packets) == 32
    assert tables["capture/stats"].schema.metadata == {b"tavro.event.type": b"tavro.packet.stats.v1"}
    assert tables["capture/stats"].schema.field("pps").metadata == {b"tavro.field.unit": b"packet/s"}


def test_packets_go_in_batches_of_256_and_the_rest_at_the_end(standin):
    assert decoder().decode_stream(capture(300)) == 300
    batches = [slot for slot, _ in standin.calls() if slot == "evt_log_batch"]
    assert len(batches) == 3  # the zero-row probe, 256 rows, 44 rows at the end
    assert standin.tables()["capture/packets"].num_rows == 300
    assert standin.tables()["capture/packets"]["frame_no"].to_pylist() == list(range(1, 301))


def test_row_path_and_batch_path_give_equal_tables(standin):
    data = capture(300)
    decoder(name="batched").decode_stream(data)
    standin.set_optional_slots(flush=True, log_batch=False)
    decoder(name="rows").decode_stream(data)
    tables = standin.tables()
    assert not any(slot == "evt_log_batch" for slot, _ in standin.calls()[-320:])
    batched, rows = tables["batched/packets"], tables["rows/packets"]
    assert rows.num_rows == 300
    assert rows.equals(batched)
    assert tables["rows/stats"].drop_columns(["time_ns", "emit_stall_ms"]).equals(
        tables["batched/stats"].drop_columns(["time_ns", "emit_stall_ms"]))


def test_rows_name_their_columns_by_field_id(standin):
    # The stand-in hands out ids that are not column positions; a row that
    # addressed cells by position would land in the wrong columns or be refused.
    standin.set_optional_slots(log_batch=False)
    d = decoder()
    d.decode_frame(udp_frame(5, b"abc"), timestamp_ns=123, iface="eth9")
    d.flush()
    row = pylist(standin.tables()["capture/packets"])[0]
    assert row["iface"] == "eth9"
    assert row["src_port"] == 1005 and row["dst_port"] == 53 and row["udp_len"] == 11
    assert row["src_ip"] == "10.0.0.1" and row["proto"] == "UDP"
    assert row["frame"] == udp_frame(5, b"abc")
    assert row["tcp_seq"] is None and row["info"] is not None


def test_calls_into_the_sdk_release_the_gil_except_the_source_lookup(standin):
    d = decoder()
    d.decode_stream(capture(3))
    standin.set_optional_slots(log_batch=False)
    d2 = decoder(name="rows")
    d2.decode_frame(udp_frame(1))
    d2.push_stats()
    d2.flush()
    calls = standin.calls()
    slots = {slot for slot, _ in calls}
    assert {"src_handle_from_py", "evt_add_event", "evt_resolve_field", "evt_add_value_table", "evt_log_batch",
            "evt_log_at", "evt_flush"} <= slots
    for slot, gil in calls:
        assert gil == (slot == "src_handle_from_py"), slot


def test_two_registrations_of_one_name_on_one_source_fail_with_the_hint(standin):
    source = tavro_sdk.TraceSource("shared")
    decoder(source=source).decode_frame(udp_frame(1))
    second = decoder(source=source)
    with pytest.raises(RuntimeError) as e:
        second.decode_frame(udp_frame(2))
    assert str(e.value) == (HINT + ": add_event('capture/packets'): tavro-sdk ABI call failed: event "
                            "'capture/packets' is already registered on source 'shared'")
    assert second.metrics().packets_received == 1
    assert second.metrics().packets_emitted == 0
    assert second.metrics().emit_errors == 0


@pytest.mark.parametrize("slot, message, null_handle, text", [
    ("src_handle_from_py", "no source", False,
     "source: acquire source handle: tavro-sdk ABI call failed: no source"),
    ("src_handle_from_py", None, False,
     "source: acquire source handle: tavro-sdk ABI call failed: (no error message)"),
    ("src_handle_from_py", None, True,
     "source: acquire source handle: tavro-sdk ABI call failed: src_handle_from_py returned null without an error"),
    ("evt_add_event", "store closed", False,
     HINT + ": add_event('capture/packets'): tavro-sdk ABI call failed: store closed"),
    ("evt_add_event", None, True,
     HINT + ": add_event('capture/packets'): tavro-sdk ABI call failed: evt_add_event returned null without error"),
    ("evt_resolve_field", "unknown field", False,
     HINT + ": resolve_field('frame_no'): tavro-sdk ABI call failed: unknown field"),
    ("evt_log_batch", "no batches", False,
     HINT + ": probe evt_log_batch: tavro-sdk ABI call failed: no batches"),
])
def test_registration_failure_texts(standin, slot, message, null_handle, text):
    standin.fail(slot, message, null_handle=null_handle)
    with pytest.raises(RuntimeError) as e:
        decoder(emit_schemas_on_init=True)
    assert str(e.value) == text


def test_a_refused_value_table_costs_only_its_labels(standin):
    standin.fail("evt_add_value_table", "no labels")
    d = decoder()
    d.decode_frame(udp_frame(1))
    d.flush()
    assert standin.tables()["capture/packets"].num_rows == 1


def test_emit_and_flush_failure_texts(standin):
    standin.set_optional_slots(log_batch=False)
    d = decoder(emit_schemas_on_init=True)
    standin.fail("evt_log_at", "full")
    with pytest.raises(RuntimeError) as e:
        d.decode_frame(udp_frame(1))
    assert str(e.value) == "emit pkt row: evt.log_at('capture/packets', 22 cols): tavro-sdk ABI call failed: full"
    with pytest.raises(RuntimeError) as e:
        d.push_stats()
    assert str(e.value) == "emit pkt_stats row: evt.log_at('capture/stats', 8 cols): tavro-sdk ABI call failed: full"
    assert d.metrics().emit_errors == 2

    standin.fail("evt_flush", "flush refused")
    with pytest.raises(RuntimeError) as e:
        d.flush()
    assert str(e.value) == "evt.flush('capture/packets'): tavro-sdk ABI call failed: flush refused"
    standin.set_optional_slots(flush=False, log_batch=False)
    with pytest.raises(RuntimeError) as e:
        d.flush()
    assert str(e.value) == "evt.flush('capture/packets'): " + SLOT_GONE.format("evt_flush")


def test_batch_send_failure_texts(standin):
    d = decoder(emit_schemas_on_init=True)
    standin.fail("evt_log_batch", "batch refused")
    for i in range(3):
        d.decode_frame(udp_frame(i))
    with pytest.raises(RuntimeError) as e:
        d.flush()
    assert str(e.value) == ("evt.log_batch('capture/packets', 3 rows): tavro-sdk ABI call failed: batch refused")
    for i in range(255):
        d.decode_frame(udp_frame(i))
    with pytest.raises(RuntimeError) as e:
        d.decode_frame(udp_frame(255))
    assert str(e.value) == ("emit pkt row: evt.log_batch('capture/packets', 256 rows): tavro-sdk ABI call failed: "
                            "batch refused")
    # The event stays usable.
    standin.reset()
    assert d.decode_stream(capture(2)) == 2


def test_a_table_without_a_batch_slot_takes_rows_one_by_one(standin):
    standin.set_optional_slots(log_batch=False)
    decoder().decode_stream(capture(10))
    slots = [slot for slot, _ in standin.calls()]
    assert "evt_log_batch" not in slots
    assert slots.count("evt_log_at") == 11  # ten packets and one stats row


def test_a_source_the_sdk_does_not_know_is_refused(standin):
    with pytest.raises(RuntimeError) as e:
        _native.PacketDecoder(source=object())
    assert str(e.value) == ("source: acquire source handle: tavro-sdk ABI call failed: expected a tavro_sdk.TraceSource or "
                            "TraceSourceCache, got <class 'object'>")
    d = _native.PacketDecoder(source=tavro_sdk.TraceSourceCache("cache"))
    d.decode_frame(udp_frame(1))
    d.flush()
    assert standin.tables()["capture/packets"].num_rows == 1


def run_fresh(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a new interpreter, where the capsule lookup has not succeeded yet."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


CAPSULE_CASES = [
    ("missing", "tavro-sdk ABI capsule 'tavro_sdk_abi_v1' not found in sys.modules — is tavro-sdk installed and "
                "imported?"),
    ("v2", "tavro-sdk ABI version mismatch: capsule advertises v2, consumer compiled for v1. Reinstall packages to "
           "matching versions."),
    ("not-a-capsule", "python error during capsule discovery: sys.modules['tavro_sdk_abi_v1'] exists but is not a "
                      "PyCapsule"),
    ("null-pointer", "python error during capsule discovery: sys.modules['tavro_sdk_abi_v1'] PyCapsule pointer is "
                     "null"),
]


@pytest.mark.parametrize("kind, text", CAPSULE_CASES)
def test_capsule_lookup_failures_are_not_cached(kind, text):
    out = run_fresh(f"""
        import sys
        import tavro_sdk, tavro_sdk.standin as standin
        from tavro_packet import _native
        source = tavro_sdk.TraceSource("s")
        if {kind!r} == "missing":
            del sys.modules["tavro_sdk_abi_v1"]
        else:
            standin.publish({kind!r})
        print(_native.is_initialized())
        try:
            _native.PacketDecoder(source=source)
        except RuntimeError as e:
            print(e)
        standin.publish("v1")
        print(_native.is_initialized())
        _native.PacketDecoder(source=source, emit_schemas_on_init=True)
        print("ok")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["False", "acquire source handle: " + text, "True", "ok"]


def test_without_the_sdk_no_default_source():
    out = run_fresh("""
        import sys
        sys.modules["tavro_sdk"] = None
        from tavro_packet import _native
        print(_native.is_initialized())
        try:
            _native.PacketDecoder()
        except RuntimeError as e:
            print(e)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "False",
        "tavro-sdk not importable — required by tavro-packet; original error: ModuleNotFoundError: import of tavro_sdk "
        "halted; None in sys.modules",
    ]
