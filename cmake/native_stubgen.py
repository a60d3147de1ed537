"""Writes the type stub of tavro_packet._native with nanobind's stub generator.

Usage: native_stubgen.py STAGE_DIR OUTPUT.pyi, where STAGE_DIR holds a
tavro_packet package with the built extension inside.

The exception types are written out by hand.
The extension publishes its functions and methods as signed callables (so
that inspect.signature reads their text signatures); each keeps the
nanobind function it forwards to as __nb_func__, whose typed signature is
what the stub shows.
"""

import sys
from pathlib import Path

from nanobind.stubgen import StubGen


def main() -> int:
    stage, output = sys.argv[1], Path(sys.argv[2])
    sys.path.insert(0, stage)
    import tavro_packet._native as native

    signed = type(native.list_interfaces)

    class NativeStubGen(StubGen):
        def is_function(self, tp: type) -> bool:
            return tp is signed or super().is_function(tp)

        def put_function(self, fn, name=None, parent=None):  # type: ignore[no-untyped-def]
            if type(fn) is signed:
                fn = fn.__nb_func__
            super().put_function(fn, name, parent)

        def put(self, value, name=None, parent=None):  # type: ignore[no-untyped-def]
            # The exception types (made by PyErr_NewException, not by
            # nanobind) are written out by hand: their base and docstring.
            if (isinstance(value, type) and issubclass(value, BaseException)
                    and value.__module__ == "tavro_packet._native" and name == value.__name__):
                self.write_ln(f"class {name}({value.__bases__[0].__name__}):")
                self.depth += 1
                self.put_docstr(value.__doc__ or "")
                self.depth -= 1
                self.write("\n")
                return
            super().put(value, name, parent)

    gen = NativeStubGen(native, include_docstrings=True, quiet=True)
    gen.put(native)
    output.write_text(gen.get(), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
