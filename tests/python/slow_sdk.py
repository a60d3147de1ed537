"""An SDK table made with ctypes, whose slots are Python functions: each
slot call takes the interpreter lock, as an SDK written in Python would.
`install()` publishes it where the extension looks for the SDK; `slow_flush`
makes every evt_flush after it wait that long, and `flushing` is set once
one waits; `slow_handle` and `slow_release` do the same for
src_handle_from_py and src_release (which run as a decoder is made and
dropped, with the interpreter lock held); `on_flush`, when set, is
called by every evt_flush first."""

from __future__ import annotations

import ctypes
import sys
import threading
import time

CAPSULE_KEY = "tavro_sdk_abi_v1"

c_i32, c_u32, c_size, c_vp = ctypes.c_int32, ctypes.c_uint32, ctypes.c_size_t, ctypes.c_void_p
SRC_HANDLE_FROM_PY = ctypes.CFUNCTYPE(c_i32, c_vp, ctypes.POINTER(c_vp))
RELEASE = ctypes.CFUNCTYPE(None, c_vp)
ADD_EVENT = ctypes.CFUNCTYPE(c_i32, c_vp, c_vp, c_size, c_vp, c_size, ctypes.POINTER(c_vp))
RESOLVE_FIELD = ctypes.CFUNCTYPE(c_i32, c_vp, c_vp, c_size, ctypes.POINTER(c_u32))
ADD_VALUE_TABLE = ctypes.CFUNCTYPE(c_i32, c_vp, c_vp, c_size, c_vp, c_size, c_vp, c_vp)
LOG_AT = ctypes.CFUNCTYPE(c_i32, c_vp, ctypes.c_int64, c_vp, c_size)
LAST_ERROR = ctypes.CFUNCTYPE(None, ctypes.POINTER(c_vp), ctypes.POINTER(c_size))
FLUSH = ctypes.CFUNCTYPE(c_i32, c_vp)


class Table(ctypes.Structure):
    _fields_ = [("abi_version", c_u32), ("reserved_4", c_u32), ("reserved_8", c_vp),
                ("reserved_16", c_vp), ("reserved_24", c_vp),
                ("src_handle_from_py", SRC_HANDLE_FROM_PY), ("src_release", RELEASE),
                ("evt_add_event", ADD_EVENT), ("evt_release", RELEASE),
                ("evt_resolve_field", RESOLVE_FIELD), ("evt_add_value_table", ADD_VALUE_TABLE),
                ("reserved_80", c_vp), ("evt_log_at", LOG_AT), ("last_error", LAST_ERROR),
                ("reserved_104", c_vp), ("evt_flush", FLUSH), ("evt_log_batch", c_vp)]


assert ctypes.sizeof(Table) == 128

slow_flush = 0.0
slow_handle = 0.0
slow_release = 0.0
on_flush = None
flushing = threading.Event()
_ids = iter(range(1, 1 << 30))


def _handle(_py_source, out):
    if slow_handle:
        time.sleep(slow_handle)
    out[0] = 1
    return 0


def _add_event(_source, _name, _name_len, _ipc, _ipc_len, out):
    out[0] = 2
    return 0


def _resolve_field(_event, _name, _name_len, out):
    out[0] = next(_ids)
    return 0


def _last_error(message, length):
    message[0] = None
    length[0] = 0


def _release(_source):
    if slow_release:
        time.sleep(slow_release)


def _flush(_event):
    if on_flush is not None:
        on_flush()
    if slow_flush:
        flushing.set()
        time.sleep(slow_flush)
    return 0


_table = Table(abi_version=1,
               src_handle_from_py=SRC_HANDLE_FROM_PY(_handle),
               src_release=RELEASE(_release),
               evt_add_event=ADD_EVENT(_add_event),
               evt_release=RELEASE(lambda _event: None),
               evt_resolve_field=RESOLVE_FIELD(_resolve_field),
               evt_add_value_table=ADD_VALUE_TABLE(lambda *_: 0),
               evt_log_at=LOG_AT(lambda *_: 0),
               last_error=LAST_ERROR(_last_error),
               evt_flush=FLUSH(_flush))


def install() -> None:
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [c_vp, ctypes.c_char_p, c_vp]
    sys.modules[CAPSULE_KEY] = new_capsule(ctypes.addressof(_table), CAPSULE_KEY.encode(), None)
