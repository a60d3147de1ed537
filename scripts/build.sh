#!/usr/bin/env bash
# Configures and builds one C++ tree.
# Usage: scripts/build.sh DIR [cmake args...] [--target NAME]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
args=(); target=()
while (($#)); do
  if [[ $1 == --target ]]; then target=(--target "$2"); shift 2; else args+=("$1"); shift; fi
done
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$PWD/.venv/bin/python" "${launcher[@]}" "${args[@]}" >/dev/null
cmake --build "$dir" "${target[@]}"
