"""Reads one Arrow IPC stream file the way an outside consumer would and
prints what it holds as JSON; exits non-zero when the stream breaks a rule
of the format (framing, message count, metadata version, 64-byte alignment
of every body buffer).

Usage: check_ipc_stream.py FILE
"""

import json
import sys

import pyarrow as pa


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def main():
    data = open(sys.argv[1], "rb").read()
    base = pa.py_buffer(data)
    if data[:4] != b"\xff\xff\xff\xff":
        fail("stream does not begin with the continuation marker")
    if data[-8:] != b"\xff\xff\xff\xff\x00\x00\x00\x00":
        fail("stream does not end with the end-of-stream marker")

    reader = pa.ipc.MessageReader.open_stream(pa.BufferReader(base))
    messages = []
    while True:
        try:
            messages.append(reader.read_next_message())
        except StopIteration:
            break
    kinds = [m.type for m in messages]
    if kinds != ["schema", "record batch"]:
        fail(f"messages are {kinds}, want schema then one record batch")
    for m in messages:
        if m.metadata_version != pa.ipc.MetadataVersion.V5:
            fail(f"metadata version {m.metadata_version}")

    batch_msg = messages[1]
    schema = pa.ipc.read_schema(messages[0])
    batch = pa.ipc.read_record_batch(batch_msg, schema)
    lo, hi = base.address, base.address + base.size
    offsets = []
    body_offset = batch_msg.body.address - lo
    if body_offset % 64:
        fail(f"record batch body at offset {body_offset}")
    for col in batch.columns:
        for buf in col.buffers():
            if buf is None or buf.size == 0:
                continue
            if not lo <= buf.address < hi:
                fail("a column buffer was copied out of the stream; cannot check alignment")
            offsets.append(buf.address - lo)
    misaligned = [o for o in offsets if o % 64]
    if misaligned:
        fail(f"body buffers at offsets {misaligned} are not 64-byte aligned")

    # The public reader must agree.
    table = pa.ipc.open_stream(base).read_all()
    if table.num_rows != batch.num_rows:
        fail("open_stream disagrees with the message reader")

    def value(v):
        return v.hex() if isinstance(v, bytes) else v

    out = {
        "num_batches": len(pa.ipc.open_stream(base).read_all().to_batches()),
        "schema_metadata": {k.decode(): v.decode() for k, v in (schema.metadata or {}).items()},
        "fields": [
            {
                "name": f.name,
                "type": str(f.type),
                "nullable": f.nullable,
                "metadata": {k.decode(): v.decode() for k, v in (f.metadata or {}).items()},
            }
            for f in schema
        ],
        "columns": {
            name: [value(v) for v in col.cast(pa.int64()).to_pylist()]
            if pa.types.is_timestamp(col.type)
            else [value(v) for v in col.to_pylist()]
            for name, col in zip(batch.schema.names, batch.columns)
        },
        "buffer_offsets": offsets,
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
