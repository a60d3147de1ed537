"""Test and demo controls of the stand-in SDK.

- tables(): event name -> pyarrow.Table of every row received for it, from
  batches and single rows alike, in arrival order;
- reset(): forget everything received, the registrations, recorded calls,
  failures and table changes;
- discard(on): receive rows and batches and drop them (benchmarks);
- calls(): every slot call in order as (slot name, GIL held);
- fail(slot, message=None, status=1, null_handle=False): make a slot fail
  from now on, with last_error giving the message (None: no message), or
  with status 0 and a null handle;
- set_optional_slots(flush=True, log_batch=True): a table without the
  optional slots;
- publish(kind): replace the capsule in sys.modules: "v2" (a table of ABI
  version 2), "not-a-capsule", "null-pointer", or "v1" (the usual one).
"""

from __future__ import annotations

import sys

import pyarrow as pa

from . import _standin

CAPSULE_KEY = "tavro_sdk_abi_v1"

calls = _standin.calls
discard = _standin.discard
reset = _standin.reset


def fail(slot: str, message: str | None = None, status: int = 1, null_handle: bool = False) -> None:
    _standin.fail(slot, message, status, null_handle)


def set_optional_slots(flush: bool = True, log_batch: bool = True) -> None:
    _standin.set_optional_slots(flush, log_batch)


def publish(kind: str = "v1") -> None:
    if kind == "v1":
        sys.modules[CAPSULE_KEY] = _standin.abi_capsule()
    elif kind == "v2":
        sys.modules[CAPSULE_KEY] = _standin.version_capsule(2)
    elif kind == "not-a-capsule":
        sys.modules[CAPSULE_KEY] = object()
    elif kind == "null-pointer":
        sys.modules[CAPSULE_KEY] = _standin.null_pointer_capsule()
    else:
        raise ValueError(f"unknown capsule kind {kind!r}")


def _rows_table(schema: pa.Schema, names: dict[int, str], rows: list) -> pa.Table:
    columns: dict[str, list] = {f.name: [None] * len(rows) for f in schema}
    for i, (time_ns, cells) in enumerate(rows):
        columns["time_ns"][i] = time_ns
        for field_id, value in cells:
            columns[names[field_id]][i] = value
    arrays = [pa.array(columns[f.name], type=f.type) for f in schema]
    return pa.Table.from_arrays(arrays, schema=schema)


def _batch_table(schema: pa.Schema, stream: bytes) -> pa.Table:
    got = pa.ipc.open_stream(stream).read_all()
    return pa.Table.from_arrays(got.columns, schema=schema)


def tables() -> dict[str, pa.Table]:
    schemas = {name: (pa.ipc.open_stream(ipc).schema, ids) for name, (ipc, ids) in _standin.event_schemas().items()}
    parts: dict[str, list[pa.Table]] = {name: [] for name in schemas}
    pending_rows: dict[str, list] = {}

    def close_rows(event: str) -> None:
        rows = pending_rows.pop(event, None)
        if rows:
            schema, ids = schemas[event]
            parts[event].append(_rows_table(schema, ids, rows))

    for item in _standin.received():
        event, kind = item[0], item[1]
        if kind == "row":
            pending_rows.setdefault(event, []).append((item[2], item[3]))
        else:
            close_rows(event)
            parts[event].append(_batch_table(schemas[event][0], item[2]))
    for event in list(pending_rows):
        close_rows(event)
    out = {}
    for event, tables_ in parts.items():
        schema = schemas[event][0]
        out[event] = pa.concat_tables(tables_) if tables_ else schema.empty_table()
    return out
