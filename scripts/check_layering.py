#!/usr/bin/env python3
"""Checks that each src/ folder includes only the folders it may use
(ARCHITECTURE.md's table) and that only the extension's glue files include
nanobind or Python. Exits 1 and lists each offending include."""

from __future__ import annotations

import pathlib
import re
import sys

# Folder -> the folders it may include from, besides itself. Transitive use
# through a public header is not checked; direct includes are.
MAY_USE = {
    "base": set(),
    "async": {"base"},
    "trace": {"base"},
    "trace_pipeline": {"trace", "async", "base"},
    "trace_grpc": {"trace_pipeline", "trace", "async", "base"},
    "dissect": {"base"},
    "capture_file": {"dissect", "base"},
    "decode": {"dissect", "trace", "async", "base"},
    "helper_protocol": {"base"},
    "helper": {"helper_protocol", "decode", "dissect", "trace_grpc", "trace_pipeline", "trace",
               "async", "base"},
    "supervisor": {"helper_protocol", "decode", "dissect", "async", "base"},
    "sdk_sink": {"decode", "dissect", "trace", "base"},
    "native": {"supervisor", "sdk_sink", "decode", "dissect", "capture_file", "helper_protocol",
               "trace", "async", "base"},
}
GLUE = re.compile(r"^(module|py_.*)\.(cpp|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    bad = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        allowed = MAY_USE.get(folder.name)
        if allowed is None:
            bad.append(f"{folder.name}/: folder missing from the layering table")
            continue
        for path in sorted(folder.rglob("*.[ch]pp")):
            glue = folder.name == "native" and GLUE.match(path.name)
            for include in INCLUDE.findall(path.read_text(encoding="utf-8")):
                top = include.split("/", 1)[0]
                if (top in ("nanobind", "Python.h") or include == "Python.h") and not glue:
                    bad.append(f"{path.relative_to(src)}: includes {include}")
                elif "/" in include and top in MAY_USE and top != folder.name \
                        and top not in allowed:
                    bad.append(f"{path.relative_to(src)}: includes {include}")
    for line in bad:
        print(f"layering: {line}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
