"""Decodes a PublishRequest with the Python protobuf runtime, generated at
run time from the same .proto, prints a summary of its messages as JSON
and writes the request back re-encoded by Python.

Usage: proto_roundtrip.py PROTO_DIR IN_FILE OUT_FILE
"""

import json
import sys
import tempfile

from grpc_tools import protoc


def main():
    proto_dir, in_file, out_file = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as gen:
        rc = protoc.main(["protoc", f"-I{proto_dir}", f"--python_out={gen}",
                          f"{proto_dir}/tavrocloud/trace/trace_publish.proto"])
        if rc != 0:
            sys.exit(f"protoc failed with {rc}")
        sys.path.insert(0, gen)
        from tavrocloud.trace import trace_publish_pb2 as pb

        req = pb.PublishRequest()
        req.ParseFromString(open(in_file, "rb").read())

    def value(v):
        kind = v.WhichOneof("value")
        if kind is None:
            return None
        x = getattr(v, kind)
        return [kind, x.hex() if isinstance(x, bytes) else x]

    out = []
    for m in req.messages:
        kind = m.WhichOneof("msg")
        item = {"segment_id": m.segment_id.hex(), "source_name": m.source_name, "kind": kind}
        body = getattr(m, kind)
        if kind == "segment_start":
            item.update(time_ns=body.time_ns, inner_source=body.source_name)
        elif kind == "segment_end":
            item.update(time_ns=body.time_ns)
        elif kind == "event_schema":
            item.update(name=body.name,
                        event_type=body.event_type if body.HasField("event_type") else None,
                        fields=[[f.name, f.data_type, f.unit if f.HasField("unit") else None]
                                for f in body.fields])
        elif kind == "event_field_named_values":
            item.update(event_name=body.event_name, field_name=body.field_name,
                        values=sorted([nv.name, nv.HasField("value"), value(nv.value)] for nv in body.values))
        elif kind == "event":
            item.update(time_ns=body.time_ns, name=body.name,
                        fields=sorted([nv.name, nv.HasField("value"), value(nv.value)] for nv in body.fields))
        elif kind == "event_batch":
            item.update(event_name=body.event_name, arrow_ipc=body.arrow_ipc.hex(),
                        min_time_ns=body.min_time_ns, max_time_ns=body.max_time_ns,
                        num_rows=body.num_rows, is_sorted=body.is_sorted)
        out.append(item)

    open(out_file, "wb").write(req.SerializeToString())
    print(json.dumps(out))


if __name__ == "__main__":
    main()
