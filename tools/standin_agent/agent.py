#!/usr/bin/env python3
"""A stand-in trace agent: a real gRPC server on a loopback port that serves
the Publish method, records every message it receives, decodes the Arrow IPC
batches, and answers each request with a PublishStatus.

It prints the port it listens on as the first line of stdout, then records
one JSON object per line (to --record, stdout by default):

  {"event": "call", "call": 1, "mode": "accept"}
  {"event": "request", "call": 1, "request": 1, "received_ns": ..., "messages": [...]}
  {"event": "end", "call": 1, "how": "half-closed"}

With --seq-port, a batch of packet rows is recorded without its rows: "seq"
lists the sequence numbers of the UDP datagrams to that port (the first 8
payload bytes, big-endian, of an Ethernet/IPv4 frame) in row order, and
"other_rows" counts the rows of other traffic. That keeps the agent cheap
enough to take in a large backlog quickly, which --rows (every row as JSON)
does not. With --row-ports, --rows records only the rows to or from those
ports or the agent's own port, and counts the others as "other_rows", so that
a flood of other traffic costs little.

"how" is half-closed (the client finished and the stream ended normally),
cancelled (the client went away), refused, failed, closed, stalled or
dropped (the stream ended normally after requests were read and dropped).

What it does with each call is its mode; with several (--mode a,b) the n-th
call takes the n-th mode and later calls the last one. A mode may carry its
own count of requests, as in fail:20, in place of --after:

  accept      answer, read and reply to every request, end the stream with
              OK once the client half-closes
  refuse      end the call with --code before answering it
  silent      never answer the call; hold it until the client cancels
  late        answer the call only after --pause seconds, then as accept (a
              live but slow agent)
  stall       answer, read --after requests, then neither read nor end
  fail        answer, read --after requests, then end with --code/--message
  close       answer, read --after requests, then end the stream with OK
              without waiting for the client
  pause       answer, read --after requests, stop reading for --pause
              seconds (the client is pushed back), then go on as accept
  slow        as accept, but take --pause seconds over every request (a busy
              agent)
  slowfail    as slow for --after requests, then as fail
  chatty      answer, read --after requests, wait --pause seconds, then send
              --replies replies without reading another request and end the
              stream with OK
  drop        answer, read --after requests, then read the rest without
              recording or replying to them, and end the stream with OK once
              the client half-closes (its last status says fewer than it was
              sent)

What each reply's total_messages says is --totals:

  call        the messages received on this call (default)
  process     the messages received on every call so far (a process-wide
              running total)
  inflate     the messages received on this call plus --inflate
  decrease    as call up to --after replies, then half of that
  none        replies carry no status

With --error-bytes N every --error-every-th reply's last_error holds N bytes
(a reply near the message limit, as an agent with a long error text sends);
its bytes are encoded once.

With --no-service the server serves no Publish method at all: gRPC itself
answers every call with UNIMPLEMENTED "Method not found!".

SIGTERM or SIGINT stops the server. Run with the project's .venv python
(grpcio, grpcio-tools, pyarrow); the protocol's Python modules are generated
from src/trace_grpc/proto at start-up into a temporary directory.
"""

import argparse
import ipaddress
import json
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
from concurrent import futures
from pathlib import Path

import grpc
import pyarrow as pa
import pyarrow.ipc
from grpc_tools import protoc

SERVICE = "tavrocloud.trace.TracePublish"
MODES = ("accept", "refuse", "silent", "late", "stall", "fail", "close", "pause", "slow", "slowfail", "drop",
         "chatty")
TOTALS = ("call", "process", "inflate", "decrease", "none")
MAX_MESSAGE_BYTES = 104857600 + 4096
DEFAULT_PROTO_DIR = Path(__file__).resolve().parents[2] / "src" / "trace_grpc" / "proto"


def load_protocol(proto_dir):
    """Generates and imports the protocol module. The generated code lives in
    a temporary directory only until it is imported, so an agent that is
    killed leaves nothing behind."""
    out_dir = tempfile.mkdtemp(prefix="standin-agent-")
    try:
        rc = protoc.main(["protoc", f"-I{proto_dir}", f"--python_out={out_dir}",
                          str(Path(proto_dir) / "tavrocloud" / "trace" / "trace_publish.proto")])
        if rc != 0:
            raise SystemExit(f"standin agent: protoc failed with {rc}")
        sys.path.insert(0, out_dir)
        try:
            from tavrocloud.trace import trace_publish_pb2
        finally:
            sys.path.remove(out_dir)
        return trace_publish_pb2
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def plain(value):
    """A JSON-ready form of one decoded Arrow or protobuf value."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def udp_seq(frame):
    """The sequence number at the start of the UDP payload of an
    Ethernet/IPv4 frame, or None when the frame is too short to hold one."""
    if frame is None or len(frame) < 15:
        return None
    start = 14 + (frame[14] & 0x0F) * 4 + 8
    if len(frame) < start + 8:
        return None
    return int.from_bytes(frame[start:start + 8], "big")


def seq_summary(table, port):
    """The sequence numbers of the datagrams to `port` in a packet batch, and
    how many rows were other traffic. Plain lists: for the small batches of a
    live capture they cost less than compute kernels."""
    if not {"frame", "dst_port", "ip_proto"} <= set(table.column_names):
        return None
    seq = [udp_seq(f) for f, d, p in zip(table["frame"].to_pylist(),
                                         table["dst_port"].to_pylist(),
                                         table["ip_proto"].to_pylist())
           if d == port and p == 17]
    return {"seq": seq, "other_rows": table.num_rows - len(seq)}


def rows_for_ports(table, ports):
    """The rows of a packet batch to or from one of `ports`, and how many
    others there were."""
    if not {"src_port", "dst_port"} <= set(table.column_names):
        return table, 0
    keep = [i for i, (s, d) in enumerate(zip(table["src_port"].to_pylist(),
                                             table["dst_port"].to_pylist()))
            if s in ports or d in ports]
    # Typed: an empty list would make a null array, which take() refuses.
    return table.take(pa.array(keep, type=pa.int64())), table.num_rows - len(keep)


def read_batch(arrow_ipc):
    return pa.ipc.open_stream(pa.py_buffer(arrow_ipc)).read_all()


def timestamps_as_ns(table):
    """Timestamps as their integer nanoseconds, so nothing is rounded."""
    columns = [c.cast(pa.int64()) if pa.types.is_timestamp(c.type) else c for c in table.columns]
    return pa.Table.from_arrays(columns, names=table.schema.names)


class Recorder:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._out = sys.stdout if path == "-" else open(path, "a", encoding="utf-8")

    def write(self, record):
        line = json.dumps(record, separators=(",", ":"))
        with self._lock:
            self._out.write(line + "\n")
            self._out.flush()


class Agent:
    def __init__(self, pb, args, recorder):
        self.pb = pb
        self.modes = args.mode
        self.after = args.after
        self.totals = args.totals
        self.inflate = args.inflate
        self._process_total = 0
        self.pause = args.pause
        self.code = getattr(grpc.StatusCode, args.code)
        self.message = args.message
        self.rows = args.rows
        self.seq_port = args.seq_port
        # The agent's own port joins once it is known.
        self.row_ports = set(args.row_ports) if args.row_ports is not None else None
        self.recorder = recorder
        self.replies = args.replies
        self.error_every = max(1, args.error_every)
        self._replies_sent = 0
        self._long_error = None
        if args.error_bytes:
            status = pb.PublishStatus(last_error="e" * args.error_bytes)
            self._long_error = status.SerializeToString()
        self._lock = threading.Lock()
        self._calls = 0

    def _next_call(self):
        with self._lock:
            self._calls += 1
            n = self._calls
        mode, after = self.modes[min(n, len(self.modes)) - 1]
        return n, mode, self.after if after is None else after

    def _describe(self, m):
        kind = m.WhichOneof("msg")
        out = {"kind": kind, "segment_id": m.segment_id.hex(), "source_name": m.source_name}
        body = getattr(m, kind) if kind else None
        if kind == "segment_start":
            out.update(time_ns=body.time_ns, source=body.source_name)
        elif kind == "segment_end":
            out.update(time_ns=body.time_ns)
        elif kind == "event_schema":
            out.update(name=body.name,
                       event_type=body.event_type if body.HasField("event_type") else None,
                       fields=[[f.name, f.data_type, f.unit if f.HasField("unit") else None]
                               for f in body.fields])
        elif kind == "event_field_named_values":
            out.update(event_name=body.event_name, field_name=body.field_name,
                       values=[[nv.name, plain(getattr(nv.value, nv.value.WhichOneof("value")))
                                if nv.value.WhichOneof("value") else None] for nv in body.values])
        elif kind == "event":
            out.update(time_ns=body.time_ns, name=body.name,
                       fields={nv.name: plain(getattr(nv.value, nv.value.WhichOneof("value")))
                               if nv.value.WhichOneof("value") else None for nv in body.fields})
        elif kind == "event_batch":
            out.update(event_name=body.event_name, num_rows=body.num_rows,
                       min_time_ns=body.min_time_ns, max_time_ns=body.max_time_ns,
                       is_sorted=body.is_sorted)
            # Only rows written out as JSON need their timestamps cast.
            table = read_batch(body.arrow_ipc)
            out.update(columns=table.schema.names, decoded_rows=table.num_rows)
            if table.num_rows != body.num_rows:
                raise ValueError(f"batch holds {table.num_rows} rows, num_rows says {body.num_rows}")
            summary = seq_summary(table, self.seq_port) if self.seq_port is not None else None
            if summary is not None:
                out.update(summary)
            elif self.rows and self.row_ports is not None:
                kept, others = rows_for_ports(table, self.row_ports)
                out.update(rows=plain(timestamps_as_ns(kept).to_pylist()), other_rows=others)
            elif self.rows:
                out["rows"] = plain(timestamps_as_ns(table).to_pylist())
        return out

    def _status_total(self, number, totals, after):
        """The total_messages of the reply to request `number`."""
        if self.totals == "process":
            return self._process_total
        if self.totals == "inflate":
            return totals["total"] + self.inflate
        if self.totals == "decrease" and number > after:
            return totals["total"] // 2
        return totals["total"]

    def _account(self, call, number, request, totals, after):
        received_ns = time.time_ns()
        described = []
        with self._lock:
            self._process_total += len(request.messages)
        for m in request.messages:
            totals["total"] += 1
            try:
                described.append(self._describe(m))
                totals["ok"] += 1
            except Exception as e:  # a message the agent cannot read is counted, not fatal
                totals["failed"] += 1
                totals["last_error"] = str(e)
                described.append({"kind": m.WhichOneof("msg"), "error": str(e)})
        self.recorder.write({"event": "request", "call": call, "request": number,
                             "received_ns": received_ns, "messages": described})
        return self._reply(number, totals, after)

    def _reply(self, number, totals, after):
        if self.totals == "none":
            return self.pb.PublishResponse()
        with self._lock:
            self._replies_sent += 1
            long_error = self._long_error is not None and self._replies_sent % self.error_every == 0
        status = self.pb.PublishStatus(
            total_messages=self._status_total(number, totals, after),
            successful_messages=totals["ok"], failed_messages=totals["failed"],
            last_error="" if long_error else totals["last_error"])
        if not long_error:
            return self.pb.PublishResponse(status=status)
        # Field 1 of the reply, the status's counts, then its long last_error
        # (a field written twice merges): bytes, not a message to encode.
        body = status.SerializeToString() + self._long_error
        return bytes([0x0A]) + varint(len(body)) + body

    def _end(self, call, how):
        self.recorder.write({"event": "end", "call": call, "how": how})

    def _hold(self, context):
        done = threading.Event()
        context.add_callback(done.set)
        while context.is_active() and not done.wait(0.05):
            pass

    def publish(self, requests, context):
        call, mode, after = self._next_call()
        self.recorder.write({"event": "call", "call": call, "mode": mode})
        if mode == "refuse":
            self._end(call, "refused")
            context.abort(self.code, self.message or "refused by the stand-in agent")
        if mode == "silent":
            self._hold(context)
            self._end(call, "cancelled")
            return
        if mode == "late":
            time.sleep(self.pause)
            mode = "accept"
        context.send_initial_metadata(())
        totals = {"total": 0, "ok": 0, "failed": 0, "last_error": ""}
        number = 0
        try:
            while mode in ("accept", "pause", "slow") or number < after:
                if mode == "pause" and number == after:
                    self.recorder.write({"event": "pause", "call": call, "seconds": self.pause})
                    time.sleep(self.pause)
                    self.recorder.write({"event": "resume", "call": call})
                elif mode in ("slow", "slowfail") and number > 0:
                    time.sleep(self.pause)
                try:
                    request = next(requests)
                except StopIteration:
                    # A cancelled call can also end the requests this way.
                    self._end(call, "half-closed" if context.is_active() else "cancelled")
                    return
                number += 1
                yield self._account(call, number, request, totals, after)
            if mode == "drop":
                dropped = 0
                for _ in requests:
                    dropped += 1
                self.recorder.write({"event": "dropped", "call": call, "requests": dropped})
                self._end(call, "dropped" if context.is_active() else "cancelled")
                return
        except grpc.RpcError:
            self._end(call, "cancelled")
            return
        except GeneratorExit:
            # A call cancelled while its reply waited to be taken closes the
            # handler at its yield.
            self._end(call, "cancelled")
            raise
        if mode == "chatty":
            time.sleep(self.pause)
            for _ in range(self.replies):
                yield self._reply(number, totals, after)
            self.recorder.write({"event": "replied", "call": call, "replies": self.replies})
            self._end(call, "closed")
            return
        if mode == "stall":
            self._hold(context)
            self._end(call, "stalled")
        elif mode in ("fail", "slowfail"):
            self._end(call, "failed")
            context.abort(self.code, self.message or "failed by the stand-in agent")
        else:
            self._end(call, "closed")


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def serialize_reply(reply):
    """A reply as bytes; one given as bytes already goes as it is."""
    return reply if isinstance(reply, bytes) else reply.SerializeToString()


def loopback_host(text):
    if text == "localhost":
        return text
    try:
        if ipaddress.ip_address(text).is_loopback:
            return text
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"{text} is not a loopback address")


def modes(text):
    """Per-call modes as (mode, requests or None)."""
    out = []
    for item in text.split(","):
        m, _, after = item.partition(":")
        if m not in MODES:
            raise argparse.ArgumentTypeError(f"unknown mode {m}; modes: {', '.join(MODES)}")
        if after and not after.isdigit():
            raise argparse.ArgumentTypeError(f"{item}: the count after ':' is not a number")
        out.append((m, int(after) if after else None))
    return out


def ports(text):
    try:
        out = [int(p) for p in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text} is not a comma-separated list of ports")
    if any(not 0 < p < 65536 for p in out):
        raise argparse.ArgumentTypeError(f"{text} holds a port out of range")
    return out


def status_code(text):
    if not hasattr(grpc.StatusCode, text) or text == "OK":
        raise argparse.ArgumentTypeError(f"{text} is not an error status code name")
    return text


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", type=loopback_host, default="127.0.0.1",
                   help="loopback address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default)")
    p.add_argument("--record", default="-", help="file to append records to; - for stdout")
    p.add_argument("--rows", action="store_true", help="record the decoded rows of every batch")
    p.add_argument("--seq-port", type=int, default=None,
                   help="record packet batches as the sequence numbers of the UDP datagrams to "
                        "this port, not as rows (overrides --rows for them)")
    p.add_argument("--row-ports", type=ports, default=None,
                   help="with --rows, record only the packet rows to or from these ports "
                        "(comma-separated) or the agent's own port")
    p.add_argument("--mode", type=modes, default=[("accept", None)],
                   help="per-call modes, comma-separated, each as MODE or MODE:REQUESTS")
    p.add_argument("--after", type=int, default=0,
                   help="requests read before stall, fail or close act (default 0)")
    p.add_argument("--pause", type=float, default=0.0,
                   help="seconds a pause lasts, or a slow agent spends per request")
    p.add_argument("--totals", choices=TOTALS, default="call",
                   help="what each reply's total_messages counts (default call)")
    p.add_argument("--inflate", type=int, default=1000,
                   help="what --totals inflate adds to the call's count (default 1000)")
    p.add_argument("--replies", type=int, default=1,
                   help="replies a chatty call sends after its --after requests (default 1)")
    p.add_argument("--error-bytes", type=int, default=0,
                   help="a reply's last_error holds this many bytes (default: its own text)")
    p.add_argument("--error-every", type=int, default=1,
                   help="with --error-bytes, every how many replies carries the long error")
    p.add_argument("--code", type=status_code, default=None,
                   help="status code name for refuse and fail (UNAVAILABLE, INTERNAL)")
    p.add_argument("--message", default="", help="status message for refuse and fail")
    p.add_argument("--tls-cert", default=None,
                   help="serve TLS with this PEM certificate (needs --tls-key)")
    p.add_argument("--tls-key", default=None, help="the PEM private key of --tls-cert")
    p.add_argument("--no-service", action="store_true",
                   help="serve no Publish method: every call gets UNIMPLEMENTED from gRPC")
    p.add_argument("--not-grpc", choices=("close", "tls"), default=None,
                   help="no gRPC at all: close every connection at once without a byte "
                        "(close), or serve bare TLS with --tls-cert, closing each connection "
                        "after its handshake (tls); records nothing")
    p.add_argument("--proto-dir", default=str(DEFAULT_PROTO_DIR), help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.code is None:
        args.code = "UNAVAILABLE" if args.mode[0][0] == "refuse" else "INTERNAL"
    return args


def serve_not_grpc(args):
    """A listener that speaks no gRPC: for what the client makes of one."""
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    context = None
    if args.not_grpc == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    print(listener.getsockname()[1], flush=True)

    def serve(conn):
        with conn:
            if context is None:
                return
            conn.settimeout(5)
            try:
                with context.wrap_socket(conn, server_side=True):
                    pass
            except (OSError, ssl.SSLError):
                pass

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    listener.settimeout(0.2)
    while not stop.is_set():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main(argv=None):
    args = parse_args(argv)
    if args.not_grpc:
        serve_not_grpc(args)
        return
    pb = load_protocol(args.proto_dir)
    agent = Agent(pb, args, Recorder(args.record))
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32), options=[
        ("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
        ("grpc.max_send_message_length", MAX_MESSAGE_BYTES),
        # The client pings every 30 s, also while idle; accept that.
        ("grpc.http2.min_recv_ping_interval_without_data_ms", 1000),
        ("grpc.http2.max_ping_strikes", 0),
        ("grpc.keepalive_permit_without_calls", 1),
    ])
    handler = grpc.stream_stream_rpc_method_handler(
        agent.publish,
        request_deserializer=pb.PublishRequest.FromString,
        response_serializer=serialize_reply)
    if not args.no_service:
        server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler(SERVICE, {"Publish": handler}),))
    host = f"[{args.host}]" if ":" in args.host else args.host
    try:
        if args.tls_cert:
            with open(args.tls_key, "rb") as k, open(args.tls_cert, "rb") as c:
                credentials = grpc.ssl_server_credentials([(k.read(), c.read())])
            port = server.add_secure_port(f"{host}:{args.port}", credentials)
        else:
            port = server.add_insecure_port(f"{host}:{args.port}")
    except RuntimeError as e:
        raise SystemExit(f"standin agent: cannot listen on {host}:{args.port}: {e}")
    if agent.row_ports is not None:
        agent.row_ports.add(port)
    server.start()
    print(port, flush=True)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    server.stop(0).wait(5)


if __name__ == "__main__":
    main()
