#!/usr/bin/env bash
# The main job on a local default: sets up, builds and installs the package,
# shows the installed helper, then runs a real live capture with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install.sh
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
