#!/usr/bin/env bash
# The main job on a local default: sets up, builds and installs the package,
# shows the installed helper, runs a real live capture with it on lo, then
# decodes a stored capture into the stand-in SDK: the project's sample capture
# (a frame of every link type and protocol the dissector knows), or the
# capture CORPUS_FILE names.
set -euo pipefail
# CORPUS_FILE is taken relative to where the script was called from.
if [[ -n "${CORPUS_FILE:-}" && "$CORPUS_FILE" != /* ]]; then CORPUS_FILE=$PWD/$CORPUS_FILE; fi
cd "$(dirname "$0")/.."
CORPUS_FILE=${CORPUS_FILE:-$PWD/tools/sample_capture/every_label.pcapng}
# Checked before the minutes of building, not after.
if [[ ! -f $CORPUS_FILE ]]; then
  echo "run.sh: CORPUS_FILE names no capture file: $CORPUS_FILE" >&2
  exit 1
fi
scripts/setup.sh

# What scripts/install.sh does, with the build's steps shown as they go: the
# first build takes minutes and would otherwise look like a hang.
echo "== building and installing the package (a few minutes on a fresh machine)"
command -v ccache >/dev/null && export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
if ! .venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps . 2>&1 |
    tee "$build_log" | sed -un 's/^ *\(\*\*\* .*\|\[[0-9]*\/[0-9]*\] .*\)$/  \1/p'; then
    tail -n 60 "$build_log"
    echo "the build failed; the end of its output is above" >&2
    exit 1
fi
root=$PWD
cd /tmp
helper=$("$root/.venv/bin/python" - <<'PY'
import subprocess, tavro_packet, tavro_packet._native
path = tavro_packet.helper_path()
print("helper:", path, file=__import__("sys").stderr)
subprocess.run([path, "--version"], check=True, stdout=__import__("sys").stderr)
print(path)
PY
)

# ---- Live capture on lo ------------------------------------------------------
# The stand-in agent on loopback, the installed helper capturing on lo for a
# few seconds while UDP, TCP and ICMP go to 127.0.0.1, a SIGTERM stop, and
# what the agent received: rows per protocol and a few rows as a table.
echo
echo "== live capture on lo"
"$root/.venv/bin/python" "$root/scripts/live_capture_demo.py" "$helper" --seconds 3
# ---- end of live capture -----------------------------------------------------

# ---- Decode a stored capture into the stand-in SDK -------------------------
# Bring-your-own-bytes: PacketDecoder converts the capture in-process and the
# stand-in tavro_sdk (installed by setup) keeps the rows; a preview of the
# packet table follows.
echo
echo "== decode a stored capture into the stand-in SDK"
"$root/.venv/bin/python" - "$CORPUS_FILE" <<'PY'
import sys

import pyarrow as pa
import tavro_sdk
import tavro_sdk.standin
from tavro_packet import _native

path = sys.argv[1]
decoder = _native.PacketDecoder(name="demo")
count = decoder.convert_file(path)
tables = tavro_sdk.standin.tables()
packets = tables["demo/packets"]
print(f"decoded {count} packets of {path}")
print(decoder.metrics())
columns = ["frame_no", "iface", "link_type", "proto", "src_ip", "dst_ip", "src_port", "dst_port", "info"]
# A small capture whole; of a larger one every n-th row, so that the preview
# spans the whole capture.
rows = 60 if packets.num_rows <= 60 else 12
step = max(1, packets.num_rows // rows)
preview = packets.select(columns).take(list(range(0, packets.num_rows, step))[:rows]).to_pylist()
widths = {c: max(len(c), *(len(str(r[c] if r[c] is not None else "")) for r in preview)) for c in columns}
widths["info"] = min(widths["info"], 72)
widths["src_ip"] = min(widths["src_ip"], 24)
widths["dst_ip"] = min(widths["dst_ip"], 24)
print("  ".join(c.ljust(widths[c]) for c in columns))
for r in preview:
    print("  ".join(str(r[c] if r[c] is not None else "")[:widths[c]].ljust(widths[c]) for c in columns))
protos = packets.group_by("proto").aggregate([("frame_no", "count")]).sort_by([("frame_no_count", "descending")])
print("packets by protocol:", ", ".join(f"{p} {n}" for p, n in zip(protos["proto"].to_pylist(),
                                                                    protos["frame_no_count"].to_pylist())))
print("stats rows:", tables["demo/stats"].num_rows)
PY
