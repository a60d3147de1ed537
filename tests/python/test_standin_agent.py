"""The stand-in agent the live tests start: it must leave no files behind,
however it ends."""

from __future__ import annotations

import os
import signal
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(REPO, "tools", "standin_agent", "agent.py")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_agent_leaves_no_temporary_directory(tmp_path, sig):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    process = subprocess.Popen([sys.executable, AGENT, "--port", "0"], stdout=subprocess.PIPE,
                               text=True, env={**os.environ, "TMPDIR": str(tmp)})
    try:
        assert process.stdout is not None
        assert int(process.stdout.readline()) > 0
        process.send_signal(sig)
        process.wait(30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(30)
    assert list(tmp.iterdir()) == []


def _load_agent_module():
    import importlib.util

    spec = importlib.util.spec_from_file_location("standin_agent", AGENT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# (agent arguments, messages per request, per call: the totals its replies
# carry, None for a reply without a status, and how the call ended).
TOTALS_CASES = [
    (["--totals", "call"], [2, 3], [[2, 5], [2, 5]], "ok"),
    (["--totals", "process"], [2, 3], [[2, 5], [7, 10]], "ok"),
    (["--totals", "inflate", "--inflate", "1000"], [2, 3], [[1002, 1005], [1002, 1005]], "ok"),
    (["--totals", "decrease", "--after", "1"], [2, 3, 4], [[2, 2, 4], [2, 2, 4]], "ok"),
    (["--totals", "none"], [2, 3], [[None, None], [None, None]], "ok"),
    (["--mode", "drop:1"], [2, 3, 4], [[2], [2]], "ok"),
    (["--mode", "fail:1,accept", "--code", "UNAVAILABLE"], [2, 3], [[2], [2, 5]], "fail,ok"),
]


@pytest.mark.parametrize("args,sizes,totals,ends", TOTALS_CASES,
                         ids=[" ".join(c[0]) for c in TOTALS_CASES])
def test_agent_totals_and_modes(args, sizes, totals, ends):
    import grpc

    agent = _load_agent_module()
    pb = agent.load_protocol(agent.DEFAULT_PROTO_DIR)
    process = subprocess.Popen([sys.executable, AGENT, "--port", "0", "--record", os.devnull,
                                *args], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout is not None
        port = int(process.stdout.readline())
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            publish = channel.stream_stream(
                "/tavrocloud.trace.TracePublish/Publish",
                request_serializer=pb.PublishRequest.SerializeToString,
                response_deserializer=pb.PublishResponse.FromString)
            got, how = [], []
            for _ in totals:
                requests = [pb.PublishRequest(messages=[
                    pb.TraceMessage(segment_id=bytes(16), segment_end=pb.TraceSegmentEnd(time_ns=1))
                    for _ in range(n)]) for n in sizes]
                call_totals = []
                try:
                    for reply in publish(iter(requests), timeout=30):
                        call_totals.append(
                            reply.status.total_messages if reply.HasField("status") else None)
                    how.append("ok")
                except grpc.RpcError as e:
                    assert e.code() == grpc.StatusCode.UNAVAILABLE
                    how.append("fail")
                got.append(call_totals)
        assert got == totals
        assert ",".join(how) == ends if "," in ends else set(how) == {ends}
    finally:
        process.terminate()
        process.wait(30)


@pytest.mark.parametrize("ports, kept, others", [({9}, [], 2), ({2}, [2], 1), ({1, 2}, [1, 2], 0)])
def test_row_ports_keep_the_rows_of_their_ports(ports, kept, others):
    """A batch with no row of the ports must record none, not fail: a
    failed batch loses its event name in the record."""
    import importlib.util

    import pyarrow as pa

    spec = importlib.util.spec_from_file_location("standin_agent_module", AGENT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    table = pa.table({"time_ns": pa.array([1, 2], pa.timestamp("ns", tz="UTC")),
                      "src_port": [1, 5], "dst_port": [7, 2]})
    got, dropped = module.rows_for_ports(table, ports)
    assert got["time_ns"].cast(pa.int64()).to_pylist() == kept
    assert dropped == others
