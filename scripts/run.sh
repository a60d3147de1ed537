#!/usr/bin/env bash
# The main job on a local default: sets up, builds and installs the package,
# then shows the installed helper.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install.sh
cd /tmp
"$OLDPWD/.venv/bin/python" - <<'PY'
import subprocess, tavro_packet, tavro_packet._native
path = tavro_packet.helper_path()
print("helper:", path)
subprocess.run([path, "--version"], check=True)
PY
