"""PacketCapture against scripted fake helpers (TAVRO_PACKET_HELPER): the
checks of construction in their order, agent URL resolution, and every
start and stop outcome with its text."""

from __future__ import annotations

import inspect
import math
import os
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

import tavro_packet
from tavro_packet import (
    CapturePermissionError,
    CaptureStopTimeout,
    InterfaceNotFoundError,
    PacketCapture,
)

from fake_helper import FakeHelper, shell_quote, started, status, stopped

# Writes its terminal line and exits on SIGTERM, like the real helper.
WELL_BEHAVED = f"""
LAST={shell_quote(stopped("signal"))}
trap 'emit "$LAST"; exit 0' TERM
emit '{started()}'
while :; do sleep 0.02; done
"""


@pytest.fixture
def fake(tmp_path, monkeypatch):
    """Installs a fake helper with the given script body."""
    for var in ("TAVRO_AGENT_URL", "TAVRO_TRACE_FORWARD_URL"):
        monkeypatch.delenv(var, raising=False)

    def install(body: str) -> FakeHelper:
        helper = FakeHelper(str(tmp_path), body)
        monkeypatch.setenv("TAVRO_PACKET_HELPER", helper.path)
        return helper

    return install


def capture(**kwargs) -> PacketCapture:
    kwargs.setdefault("agent_url", "http://127.0.0.1:2300")
    return PacketCapture("lo", **kwargs)


def eventually(done, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


# --- construction -----------------------------------------------------------


def test_constructor_signature():
    assert str(inspect.signature(PacketCapture)) == (
        "(interface, snaplen=0, promiscuous=False, buffer_bytes=8388608, "
        "exclude_outgoing=False, source_name='Packet', log_frames=True, "
        "stored_frame_bytes=256, stats_interval=1.0, exclude_agent_addrs=None, "
        "exclude_agent_port=None, source=None, name=None, agent_url=None)")
    assert PacketCapture.__text_signature__.startswith("(interface, snaplen=0, ")
    for method in ("start", "stop", "stats", "metrics", "__enter__"):
        assert str(inspect.signature(getattr(PacketCapture, method))) == "(self, /)"
    assert str(inspect.signature(PacketCapture.__exit__)) == (
        "(self, /, exc_type=None, _exc_value=None, _traceback=None)")


def test_bound_method_signatures(fake):
    fake(WELL_BEHAVED)
    c = capture()
    assert str(inspect.signature(c.stop)) == "()"
    assert str(inspect.signature(c.__exit__)) == "(exc_type=None, _exc_value=None, _traceback=None)"


MSG_INTERVAL = "stats_interval must be a positive finite number of seconds"
MSG_STORED = ("stored_frame_bytes must be a positive number of bytes, or None to store every "
              "captured byte")
MSG_TOGETHER = ("pass exclude_agent_addrs and exclude_agent_port together, or neither; "
                "exclude_agent_addrs=[] excludes nothing")


def derive_failure(url: str, reason: str) -> str:
    return (f"cannot derive the agent self-traffic exclusion from agent_url {url}: {reason}. "
            "Left unfiltered, this capture would record the telemetry it is producing and each "
            "recorded packet would produce more. Name the agent endpoint yourself with "
            "exclude_agent_addrs=[...] plus exclude_agent_port=..., or pass "
            "exclude_agent_addrs=[] to capture the agent's own traffic too.")


def url_refused(url: str, reason: str) -> str:
    return (f"agent_url {url} is not a URL the capture helper can stream to: {reason}. It takes "
            "http://host[:port], https://host[:port], grpc://host[:port] or a bare host[:port], "
            "the port 2300 when none is given")


VALUE_ERRORS = [
    ("zero interval", dict(stats_interval=0.0), MSG_INTERVAL),
    ("negative zero", dict(stats_interval=-0.0), MSG_INTERVAL),
    ("negative", dict(stats_interval=-1.0), MSG_INTERVAL),
    ("inf", dict(stats_interval=math.inf), MSG_INTERVAL),
    ("nan", dict(stats_interval=math.nan), MSG_INTERVAL),
    ("huge", dict(stats_interval=1e20), "stats_interval is out of range"),
    ("below 1ms", dict(stats_interval=0.0009),
     "stats_interval 0.0009 rounds to 900µs, below the 1ms the capture helper accepts"),
    ("half ms", dict(stats_interval=0.0005),
     "stats_interval 0.0005 rounds to 500µs, below the 1ms the capture helper accepts"),
    ("tiny", dict(stats_interval=1e-12),
     "stats_interval 0.000000000001 rounds to 0ns, below the 1ms the capture helper accepts"),
    ("buffer", dict(buffer_bytes=67108865),
     "buffer_bytes 67108865 exceeds the 67108864-byte maximum the capture helper accepts; it "
     "sizes both libpcap's buffer and the read buffer the helper allocates up front"),
    ("stored zero", dict(stored_frame_bytes=0), MSG_STORED),
    ("stored negative", dict(stored_frame_bytes=-5), MSG_STORED),
    ("port alone", dict(exclude_agent_port=2300), MSG_TOGETHER),
    ("list alone", dict(exclude_agent_addrs=["10.0.0.1"]), MSG_TOGETHER),
    ("not an address", dict(exclude_agent_addrs=["10.0.0.1", "agent"], exclude_agent_port=1),
     "exclude_agent_addrs: agent is not an IP address"),
    ("nul in an address", dict(exclude_agent_addrs=["1.2.3.4\x00"], exclude_agent_port=1),
     "exclude_agent_addrs: 1.2.3.4\x00 is not an IP address"),
    ("empty list with port", dict(exclude_agent_addrs=[], exclude_agent_port=1),
     "exclude_agent_addrs/exclude_agent_port: agent address list is empty: the filter would "
     "match nothing"),
    # The URL is checked as the helper parses it, before any exclusion is
    # derived: a bad port is the URL's fault, whatever the exclusion.
    ("bad port in url", dict(agent_url="grpc://10.0.0.5:99999"),
     url_refused("grpc://10.0.0.5:99999", "the port 99999 is not a number from 0 to 65535")),
    ("bad port with an explicit exclusion",
     dict(agent_url="grpc://10.0.0.5:99999", exclude_agent_addrs=[]),
     url_refused("grpc://10.0.0.5:99999", "the port 99999 is not a number from 0 to 65535")),
    ("negative port in url", dict(agent_url="10.0.0.5:-1"),
     url_refused("10.0.0.5:-1", "the port -1 is not a number from 0 to 65535")),
    ("user part redacted", dict(agent_url="grpc://user:secret@10.0.0.5:abc/x"),
     url_refused("grpc://***@10.0.0.5:abc/x", "the port abc is not a number from 0 to 65535")),
    ("other scheme", dict(agent_url="ftp://127.0.0.1:1"),
     url_refused("ftp://127.0.0.1:1", "the scheme 'ftp' is not http, https or grpc")),
    ("other scheme, bare host", dict(agent_url="ftp://x"),
     url_refused("ftp://x", "the scheme 'ftp' is not http, https or grpc")),
    ("no url at all", dict(agent_url="not a url"),
     url_refused("not a url", "the host not a url is not a host name or an IP address")),
    ("untrimmed", dict(agent_url=" grpc://arg:4 "),
     url_refused(" grpc://arg:4 ", "the scheme is not http, https or grpc")),
    ("grpc target syntax", dict(agent_url="unix:/run/agent.sock"),
     url_refused("unix:/run/agent.sock", "'unix:' is gRPC target syntax, not a URL")),
    ("no host", dict(agent_url="http://:2300"), url_refused("http://:2300", "it names no host")),
    ("bad ipv6", dict(agent_url="http://[::g]:2300"),
     url_refused("http://[::g]:2300", "the host ::g is not an IPv6 address")),
    ("unresolvable host", dict(agent_url="http://no-such-host.invalid:2300"), None),
    ("source", dict(source=object()),
     "source= cannot be honored: the capture runs in the tavro-packet-helper process, which "
     "holds its own SDK connection and streams rows to an agent, so nothing would ever reach the "
     "source passed here. Point the capture at an agent with agent_url= (or $TAVRO_AGENT_URL) "
     "and read the rows back from there."),
]


@pytest.mark.parametrize("name,kwargs,message", VALUE_ERRORS, ids=[c[0] for c in VALUE_ERRORS])
def test_constructor_value_errors(fake, name, kwargs, message):
    fake(WELL_BEHAVED)
    with pytest.raises(ValueError) as raised:
        capture(**kwargs)
    assert type(raised.value) is ValueError
    if message is None:
        assert str(raised.value).startswith(
            "cannot derive the agent self-traffic exclusion from agent_url "
            "http://no-such-host.invalid:2300: host no-such-host.invalid did not resolve (")
    else:
        assert str(raised.value) == message


def test_interface_checks(fake):
    fake(WELL_BEHAVED)
    with pytest.raises(ValueError, match="^interface name is 16 bytes, the kernel limit is 15$"):
        PacketCapture("a" * 16, exclude_agent_addrs=[])
    with pytest.raises(ValueError, match="^interface name is empty$"):
        PacketCapture("", exclude_agent_addrs=[])
    with pytest.raises(InterfaceNotFoundError) as raised:
        PacketCapture("nosuch0", exclude_agent_addrs=[])
    assert str(raised.value) == ("network interface 'nosuch0' not found \u2014 call "
                                 "tavro_packet.list_interfaces() to see what is available")


def test_checks_run_in_order(fake):
    fake(WELL_BEHAVED)
    with pytest.raises(ValueError, match="^stats_interval must be"):
        PacketCapture("nosuch0", stats_interval=0.0)
    with pytest.raises(ValueError, match="^pass exclude_agent_addrs"):
        PacketCapture("", exclude_agent_port=1)
    with pytest.raises(InterfaceNotFoundError):
        PacketCapture("nosuch0", source=object(), exclude_agent_addrs=[])


CONVERSION_ERRORS = [
    ("str for a list", dict(exclude_agent_addrs="10.0.0.1", exclude_agent_port=1), TypeError,
     "exclude_agent_addrs must be a sequence of str or None, not str"),
    ("negative snaplen", dict(snaplen=-1), OverflowError,
     "snaplen must be an int from 0 to 4294967295, not -1"),
    ("port", dict(exclude_agent_port=70000, exclude_agent_addrs=["10.0.0.1"]), OverflowError,
     "exclude_agent_port must be an int from 0 to 65535 or None, not 70000"),
    ("stored_frame_bytes", dict(stored_frame_bytes=2**63), OverflowError,
     "stored_frame_bytes must be an int from 1 to 9223372036854775807 or "
     "None, not 9223372036854775808"),
    ("buffer_bytes", dict(buffer_bytes=2**64), OverflowError,
     "buffer_bytes must be an int from 0 to 18446744073709551615, not 18446744073709551616"),
    ("stats_interval", dict(stats_interval="1s"), TypeError,
     "stats_interval must be a float, not str"),
    ("promiscuous", dict(promiscuous="yes"), TypeError, "promiscuous must be a bool, not str"),
    ("agent_url", dict(agent_url=b"http://x"), TypeError, "agent_url must be a str or None, not bytes"),
    # An int too large for the parameter is told by its size, not shown as
    # "?" nor called the wrong type.
    ("huge stats_interval", dict(stats_interval=10**400), OverflowError,
     f"stats_interval must be a float, not an int of {(10**400).bit_length()} bits, which is "
     "too large for a float"),
    ("huge stored_frame_bytes", dict(stored_frame_bytes=10**5000), OverflowError,
     "stored_frame_bytes must be an int from 1 to 9223372036854775807 or "
     f"None, not an int of {(10**5000).bit_length()} bits"),
    ("int in the list", dict(exclude_agent_addrs=["127.0.0.1", 3], exclude_agent_port=1), TypeError,
     "exclude_agent_addrs must be a sequence of str or None, not list; item 1 is int"),
    # An argument list that does not fit is explained, naming the class.
    ("unknown keyword", dict(bogus=1), TypeError,
     "PacketCapture(): got an unexpected keyword argument 'bogus'"),
    ("twice", dict(interface="lo"), TypeError,
     "PacketCapture(): multiple values for argument 'interface'"),
    # Conversion comes before every check, in signature order.
    ("before the checks", dict(stats_interval=0.0, snaplen=2**32), OverflowError,
     "snaplen must be an int from 0 to 4294967295, not 4294967296"),
]


def test_constructor_argument_lists_that_do_not_fit(fake):
    fake(WELL_BEHAVED)
    with pytest.raises(TypeError) as raised:
        PacketCapture()
    assert str(raised.value) == "PacketCapture(): missing a required argument: 'interface'"
    with pytest.raises(TypeError) as raised:
        PacketCapture("lo", *range(14))
    assert str(raised.value) == "PacketCapture(): too many positional arguments"


def test_text_that_cannot_be_encoded_keeps_its_cause(fake):
    fake(WELL_BEHAVED)
    with pytest.raises(UnicodeEncodeError) as raised:
        PacketCapture("lo", name="caf\udce9")
    assert "surrogates not allowed" in str(raised.value)
    assert raised.value.__notes__ == ["argument: name"]


def test_more_exclusion_addresses_than_the_helper_takes_are_refused_at_construction(fake):
    fake(WELL_BEHAVED)
    addrs = [f"10.0.0.{i}" for i in range(1, 10)]
    with pytest.raises(ValueError) as raised:
        capture(exclude_agent_addrs=addrs, exclude_agent_port=2300)
    assert str(raised.value) == ("exclude_agent_addrs: 9 agent addresses exceeds the 8 whose "
                                 "compiled filter still fits in BPF_MAXINSNS")
    capture(exclude_agent_addrs=addrs[:8], exclude_agent_port=2300)


@pytest.mark.parametrize("name,kwargs,exc,message", CONVERSION_ERRORS,
                         ids=[c[0] for c in CONVERSION_ERRORS])
def test_argument_conversion_errors(fake, name, kwargs, exc, message):
    fake(WELL_BEHAVED)
    with pytest.raises(exc) as raised:
        PacketCapture("lo", **kwargs)
    assert type(raised.value) is exc
    assert str(raised.value) == message


def test_conversion_errors_name_positional_arguments(fake):
    fake(WELL_BEHAVED)
    with pytest.raises(OverflowError, match="^snaplen must be an int from 0 to 4294967295, not -1$"):
        PacketCapture("lo", -1)
    with pytest.raises(OverflowError, match="^stored_frame_bytes must be"):
        PacketCapture("lo", 0, False, 1, False, "Packet", True, 2**63)
    with pytest.raises(TypeError, match="^interface must be a str, not int$"):
        PacketCapture(5)
    with pytest.raises(TypeError, match="^interface must be a str, not NoneType$"):
        PacketCapture(None)
    with pytest.raises(TypeError, match="^stats_interval must be a float, not NoneType$"):
        PacketCapture("lo", stats_interval=None)


def test_missing_helper_is_a_permission_error(tmp_path, monkeypatch):
    missing = str(tmp_path / "no-helper")
    monkeypatch.setenv("TAVRO_PACKET_HELPER", missing)
    with pytest.raises(CapturePermissionError) as raised:
        PacketCapture("lo", exclude_agent_addrs=[])
    assert str(raised.value) == (
        "live capture on lo runs in the tavro-packet-helper process, and no runnable helper is "
        f"installed: TAVRO_PACKET_HELPER names {missing}, which is not an executable file\n\n"
        + tavro_packet.permission_remediation())


def start_args(helper: FakeHelper, c: PacketCapture) -> list[str]:
    with pytest.raises(RuntimeError):
        c.start()
    return helper.args()


EXITS_AT_ONCE = "exit 3"


def test_helper_command_line(fake):
    helper = fake(EXITS_AT_ONCE)
    args = start_args(helper, PacketCapture("lo", name="eth0.100", stored_frame_bytes=5000000000,
                                            stats_interval=0.25, agent_url="grpc://10.0.0.5:4317/x"))
    assert args == [
        "capture", "--interface", "lo", "--name", "eth0_100", "--source", "Packet",
        "--agent-url", "grpc://10.0.0.5:4317/x", "--snaplen", "0", "--buffer-bytes", "8388608",
        "--stats-interval", "0.25", "--stored-frame-bytes", "4294967295",
        "--exclude-agent-addr", "10.0.0.5", "--exclude-agent-port", "4317",
    ]
    args = start_args(helper, PacketCapture("lo", stored_frame_bytes=None, name="",
                                            exclude_agent_addrs=[], promiscuous=True,
                                            exclude_outgoing=True, log_frames=False))
    assert args[3:5] == ["--name", "capture"]
    assert "--stored-frame-bytes-unlimited" in args and "--exclude-agent-addr" not in args
    assert {"--promiscuous", "--exclude-outgoing", "--no-log-frames"} <= set(args)


@pytest.mark.parametrize("url,addrs,port", [
    ("grpc://10.0.0.5:4317/x", ["10.0.0.5"], "4317"),
    ("grpc://[::1]", ["::1"], "2300"),
    ("grpc://[::1]:", ["::1"], "2300"),
    ("grpc://[::1]x", ["::1"], "2300"),
    ("fe80::1", ["fe80::1"], "2300"),
    ("http://user:pw@10.1.1.1:90", ["10.1.1.1"], "90"),
    ("http://0.0.0.0:2300", ["127.0.0.1"], "2300"),
    ("10.0.0.5:81", ["10.0.0.5"], "81"),
    ("http://10.0.0.5:+80", ["10.0.0.5"], "80"),
])
def test_derived_exclusion(fake, url, addrs, port):
    helper = fake(EXITS_AT_ONCE)
    args = start_args(helper, PacketCapture("lo", agent_url=url))
    expected: list[str] = []
    for a in addrs:
        expected += ["--exclude-agent-addr", a]
    assert args[args.index("--exclude-agent-addr"):] == expected + ["--exclude-agent-port", port]


def agent_url_arg(helper, **kwargs):
    args = start_args(helper, PacketCapture("lo", exclude_agent_addrs=[], **kwargs))
    return args[args.index("--agent-url") + 1]


def test_agent_url_resolution(fake, monkeypatch):
    helper = fake(EXITS_AT_ONCE)
    calls = []
    sdk = types.ModuleType("tavro_sdk")
    sdk.agent_url = lambda: calls.append(1) or "grpc://sdk:1"  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "tavro_sdk", sdk)
    monkeypatch.setenv("TAVRO_AGENT_URL", "grpc://env:2")
    monkeypatch.setenv("TAVRO_TRACE_FORWARD_URL", "grpc://forward:3")

    assert agent_url_arg(helper, agent_url="grpc://arg:4") == "grpc://arg:4"
    assert agent_url_arg(helper, agent_url="   ") == "grpc://env:2"
    assert calls == []
    assert agent_url_arg(helper) == "grpc://sdk:1"
    assert calls == [1]
    for answer in (None, "  ", 5, RuntimeError):
        def agent_url(answer=answer):
            if answer is RuntimeError:
                raise RuntimeError("no")
            return answer
        sdk.agent_url = agent_url  # type: ignore[attr-defined]
        assert agent_url_arg(helper) == "grpc://env:2", answer
    monkeypatch.setenv("TAVRO_AGENT_URL", " \t")
    assert agent_url_arg(helper) == "grpc://forward:3"
    monkeypatch.delenv("TAVRO_TRACE_FORWARD_URL")
    monkeypatch.setitem(sys.modules, "tavro_sdk", None)  # import fails
    assert agent_url_arg(helper) == "http://localhost:2300"
    # The default excludes loopback traffic to port 2300.
    args = start_args(helper, PacketCapture("lo"))
    tail = args[args.index("--exclude-agent-addr"):]
    assert "127.0.0.1" in tail and tail[-2:] == ["--exclude-agent-port", "2300"]


def test_name_and_interface_properties(fake):
    fake(WELL_BEHAVED)
    c = PacketCapture("lo", name="wifi@home", exclude_agent_addrs=[])
    assert (c.interface, c.name) == ("lo", "wifi_home")
    assert PacketCapture("lo", exclude_agent_addrs=[]).name == "lo"


# --- lifecycle ----------------------------------------------------------------


def test_clean_lifecycle_with_counters(fake):
    helper = fake(f"""
LAST={shell_quote(stopped("signal", packets_read=9))}
trap 'emit "$LAST"; exit 0' TERM
emit '{started(link_type=113)}'
emit '{status(packets_read=5, bytes_read=300, emit_stall_ns=1234567, decode_stall_ns=2500000,
              packets_received=6, kernel_drops=2, packets_dropped_agent=1)}'
while :; do sleep 0.02; done
""")
    c = capture()
    assert repr(c) == "PacketCapture(interface=lo, name=lo, active=false)"
    assert c.error is None and c.link_type is None and not c.is_active
    assert repr(c.stats()) == (
        "CaptureStats(packets_read=0, bytes_read=0, packets_truncated=0, kernel_packets=0, "
        "kernel_drops=0, packets_dropped_agent=0, kernel_timestamps=0, fallback_timestamps=0, "
        "read_errors=0, kernel_stats_errors=0, tail_abandoned=0, decode_stall_ms=0.000)")
    c.start()
    assert c.is_active and c.link_type == 113 and c.error is None
    assert repr(c) == "PacketCapture(interface=lo, name=lo, active=true)"
    assert eventually(lambda: c.stats().packets_read == 5)
    stats, metrics = c.stats(), c.metrics()
    assert repr(stats) == (
        "CaptureStats(packets_read=5, bytes_read=300, packets_truncated=0, kernel_packets=0, "
        "kernel_drops=2, packets_dropped_agent=1, kernel_timestamps=0, fallback_timestamps=0, "
        "read_errors=0, kernel_stats_errors=0, tail_abandoned=0, decode_stall_ms=2.500)")
    assert repr(metrics) == (
        "Metrics(packets_received=6, packets_emitted=0, packets_filtered=0, packets_truncated=0, "
        "bytes_captured=0, stats_rows_emitted=0, emit_errors=0, flush_errors=0, "
        "drain_abandoned=0, emit_stall_ms=1.235)")
    assert metrics.emit_stall_ms == pytest.approx(1.234567)
    with pytest.raises(RuntimeError, match="^PacketCapture already started \\(or stopped\\) "
                                           "\u2014 construct a new one$"):
        c.start()
    assert c.is_active
    assert c.stop() is None
    assert not c.is_active and c.error is None and c.link_type == 113
    assert c.stats().packets_read == 9  # from the terminal line
    assert c.stop() is None
    assert not helper.is_running()


def test_stop_before_start(fake):
    fake(WELL_BEHAVED)
    c = capture()
    assert c.stop() is None
    with pytest.raises(RuntimeError, match="already started"):
        c.start()
    assert c.error is None and not c.is_active and c.stats().packets_read == 0


def remediation() -> str:
    return tavro_packet.permission_remediation()


START_FAILURES = [
    ("permission", stopped("open_error", "permission_denied", 1, "x"), CapturePermissionError,
     "permission denied opening a capture on lo: packet capture needs elevated privileges. The "
     "capture helper ran but the kernel refused it \u2014 the capture could not be opened: x "
     "(errno 1)\n\n{remediation}", "the capture could not be opened: x (errno 1)"),
    ("not found", stopped("open_error", "interface_not_found", 19, "gone"),
     InterfaceNotFoundError,
     "network interface 'lo' not found \u2014 call tavro_packet.list_interfaces() to see what "
     "is available (the capture could not be opened: gone (errno 19))",
     "the capture could not be opened: gone (errno 19)"),
    ("agent", stopped("agent_unreachable", "agent_unreachable", None, "x"), RuntimeError,
     "capture on lo: x", "the capture reached no agent: x"),
    ("agent without detail", stopped("agent_unreachable", "agent_unreachable"), RuntimeError,
     "capture on lo: the capture reached no agent", "the capture reached no agent"),
    ("agent refused", stopped("agent_refused", "agent_refused", None, "bad token"), RuntimeError,
     "capture on lo: bad token", "the agent refused the capture's publish calls: bad token"),
    ("agent unanswered", stopped("agent_unanswered", "agent_unanswered", None, "silent"),
     RuntimeError, "capture on lo: silent",
     "the agent answered none of the capture's publish calls: silent"),
    ("other category", stopped("internal", "quota", None, "full"), RuntimeError,
     "capture on lo did not start: the helper failed internally: full",
     "the helper failed internally: full"),
    ("signal", stopped("signal"), RuntimeError,
     "capture on lo did not start: stopped on a signal", None),
    # A NUL inside the helper's detail keeps the errno and the remediation.
    ("nul in detail", stopped("open_error", "permission_denied", 13, "a\x00b"),
     CapturePermissionError,
     "permission denied opening a capture on lo: packet capture needs elevated privileges. The "
     "capture helper ran but the kernel refused it \u2014 the capture could not be opened: a\x00b "
     "(errno 13)\n\n{remediation}", "the capture could not be opened: a\x00b (errno 13)"),
]


@pytest.mark.parametrize("name,line,exc,message,error", START_FAILURES,
                         ids=[c[0] for c in START_FAILURES])
def test_start_reports_the_terminal_line(fake, name, line, exc, message, error):
    helper = fake(f"emit {shell_quote(line)}\nexec sleep 60")
    c = capture()
    with pytest.raises(exc) as raised:
        c.start()
    assert type(raised.value) is exc
    assert str(raised.value) == message.format(remediation=remediation())
    assert c.error == error
    assert not c.is_active and not helper.is_running()


NO_REPORT = [
    ("exit 2", "exit 2",
     "capture on lo did not start: the helper rejected the invocation (exit 2); this "
     "tavro-packet and the installed helper disagree about the command line \u2014 reinstall "
     "the helper with `sudo \"$(command -v python3)\" -m tavro_packet install-helper`"),
    ("exit 3", "exit 3",
     "capture on lo did not start: the helper exited 3 without reporting why"),
    ("killed", "kill -9 $$",
     "capture on lo did not start: the helper was killed by signal 9 without reporting why"),
    ("drift", f"emit '{started(protocol_major=2)}'\nexec sleep 60", None),
]


@pytest.mark.parametrize("name,body,message", NO_REPORT, ids=[c[0] for c in NO_REPORT])
def test_start_without_a_report(fake, name, body, message):
    helper = fake(body)
    c = capture()
    with pytest.raises(RuntimeError) as raised:
        c.start()
    assert type(raised.value) is RuntimeError
    if message is None:
        assert str(raised.value).startswith("capture on lo did not start: ")
        assert "protocol" in str(raised.value)
    else:
        assert str(raised.value) == message
    assert c.error == str(raised.value)
    assert not helper.is_running()
    with pytest.raises(RuntimeError, match="already started"):
        c.start()


def test_start_times_out_after_five_seconds(fake):
    helper = fake("exec sleep 60")
    c = capture()
    begun = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        c.start()
    assert str(raised.value) == (
        "capture on lo did not start: the helper produced no status line within 5s")
    assert time.monotonic() - begun >= 4.9
    assert not helper.is_running()


def test_spawn_failure_leaves_the_capture_done(fake):
    helper = fake("")
    with open(helper.path, "w", encoding="utf-8") as f:
        f.write("#!/nonexistent/interpreter\n")
    c = capture()
    with pytest.raises(RuntimeError) as raised:
        c.start()
    assert str(raised.value).startswith(f"could not run the capture helper at {helper.path}: ")
    with pytest.raises(RuntimeError, match="already started"):
        c.start()


def test_a_status_stream_that_ends_after_started_leaves_no_helper(fake):
    # `started`, then the status stream ends while the process lives on. If
    # start() sees the record before the end, the capture "did not stay up";
    # if the end is seen first, the supervisor reports no status line. Which
    # one is a race, so try with a few delays; no attempt may leave the
    # helper running.
    texts = set()
    for delay in ["0", "0.0005", "0.001", "0.002", "0.005"] * 4:
        helper = fake(f"emit '{started()}'\nsleep {delay}\nexec >&-\nexec sleep 60")
        c = capture()
        try:
            c.start()
        except RuntimeError as e:
            assert (str(e).startswith("capture on lo did not stay up: ") or str(e) ==
                    "capture on lo did not start: the helper produced no status line within 5s")
            assert c.error == str(e)
            texts.add(str(e).split(":")[0])
        else:
            # It went live before the end was seen: stop() reports the end.
            with pytest.raises(RuntimeError):
                c.stop()
            texts.add("live")
        assert not helper.is_running(), texts
    assert texts


def test_stop_overtakes_a_starting_capture(fake):
    # The helper reports `started` only once SIGTERM arrives.
    helper = fake(f"""
FIRST={shell_quote(started())}
LAST={shell_quote(stopped("signal"))}
trap 'emit "$FIRST"; sleep 0.3; emit "$LAST"; exit 0' TERM
while :; do sleep 0.02; done
""")
    c = capture()
    errors: list[BaseException] = []

    def run_start():
        try:
            c.start()
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    starter = threading.Thread(target=run_start)
    starter.start()
    assert eventually(lambda: helper.is_running())
    assert c.stop() is None
    starter.join(30)
    assert not starter.is_alive()
    assert [str(e) for e in errors] == ["capture on lo was stopped while it was still starting"]
    assert c.error is None and not c.is_active


def test_stop_reports_an_abnormal_end(fake):
    fake(f"""
LAST={shell_quote(stopped("agent_unreachable", "agent_unreachable", None, "x"))}
trap 'emit "$LAST"; exit 1' TERM
emit '{started()}'
while :; do sleep 0.02; done
""")
    c = capture()
    c.start()
    with pytest.raises(RuntimeError) as raised:
        c.stop()
    assert str(raised.value) == "capture on lo: x"
    assert c.error == "the capture reached no agent: x"


def test_stop_that_kills_raises_stop_timeout(fake):
    helper = fake(f"trap '' TERM\nemit '{started()}'\nwhile :; do sleep 0.02; done")
    c = capture()
    c.start()
    begun = time.monotonic()
    with pytest.raises(CaptureStopTimeout) as raised:
        c.stop()
    assert time.monotonic() - begun < 10
    assert str(raised.value).startswith(
        "capture on lo: the helper did not exit within 3s and was killed; rows it had not yet "
        "handed to the agent are lost")
    assert c.error is not None and "was killed" in c.error
    assert eventually(lambda: not helper.is_running())


def test_stop_of_a_helper_that_ended_without_a_line(fake):
    fake(f"emit '{started()}'\ntrap 'exit 4' TERM\nwhile :; do sleep 0.02; done")
    c = capture()
    c.start()
    with pytest.raises(RuntimeError) as raised:
        c.stop()
    assert str(raised.value).startswith("capture on lo failed: the capture helper exited 4 ")
    assert c.error == str(raised.value)


def test_context_manager(fake):
    helper = fake(WELL_BEHAVED)
    with capture() as c:
        assert c.is_active
    assert not c.is_active and c.error is None and not helper.is_running()


def test_context_manager_keeps_the_body_exception(fake):
    fake(f"trap '' TERM\nemit '{started()}'\nwhile :; do sleep 0.02; done")
    with pytest.raises(KeyError):
        with capture() as c:
            raise KeyError("body")
    assert c.error is not None and "killed" in c.error


def test_context_manager_raises_a_failed_stop(fake):
    fake(f"trap '' TERM\nemit '{started()}'\nwhile :; do sleep 0.02; done")
    with pytest.raises(CaptureStopTimeout):
        with capture():
            pass


def test_destruction_stops_the_helper(fake):
    helper = fake(WELL_BEHAVED)
    c = capture()
    c.start()
    assert helper.is_running()
    del c
    assert not helper.is_running()


# --- the helper's own process group ------------------------------------------

# Like the real helper: SIGINT and SIGTERM both end it with a terminal line.
STOPS_ON_INT_OR_TERM = f"""
LAST={shell_quote(stopped("signal"))}
trap 'emit "$LAST"; exit 0' INT TERM
emit '{started()}'
while :; do sleep 0.02; done
"""

GROUP_SCRIPT = """
import os, signal, sys, time
from tavro_packet import PacketCapture

capture = PacketCapture("lo", agent_url="http://127.0.0.1:2300")
capture.start()
# A terminal's Ctrl-C: SIGINT to the whole foreground process group.
try:
    os.killpg(os.getpgrp(), signal.SIGINT)
    time.sleep(5)
except KeyboardInterrupt:
    pass
time.sleep(0.5)
print(capture.is_active, capture.error)
capture.stop()
print("stopped cleanly")
"""


def test_a_ctrl_c_the_program_catches_leaves_the_capture_running(fake):
    fake(STOPS_ON_INT_OR_TERM)
    # A session of its own, so the SIGINT reaches nothing outside the test.
    out = subprocess.run([sys.executable, "-c", GROUP_SCRIPT], capture_output=True, text=True,
                         timeout=60, start_new_session=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "True None\nstopped cleanly\n"


def test_a_helper_that_ends_on_an_outside_signal_is_reported(fake):
    helper = fake(STOPS_ON_INT_OR_TERM)
    c = capture()
    c.start()
    pgid = os.getpgid(helper.pid())
    assert pgid == helper.pid() and pgid != os.getpgrp()
    os.killpg(pgid, signal.SIGINT)
    assert eventually(lambda: not c.is_active)
    text = ("the capture helper ended on its own, without being asked to stop: stopped on a "
            "signal that did not come from this process")
    assert c.error == text
    with pytest.raises(RuntimeError) as raised:
        c.stop()
    assert str(raised.value) == f"capture on lo failed: {text}"
    assert c.error == f"capture on lo failed: {text}"
