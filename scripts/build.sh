#!/usr/bin/env bash
# Configures and builds one C++ tree.
# Usage: scripts/build.sh DIR [cmake args...] [--target NAME]
# Without -DCMAKE_BUILD_TYPE a new tree (or one configured without a type) is
# built RelWithDebInfo: optimised, with debug information; a tree keeps the
# type it was configured with.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
args=(); target=(); typed=0
while (($#)); do
  if [[ $1 == --target ]]; then target=(--target "$2"); shift 2; continue; fi
  [[ $1 == -DCMAKE_BUILD_TYPE=* || $1 == -DCMAKE_BUILD_TYPE:*=* ]] && typed=1
  args+=("$1"); shift
done
if ((!typed)) && ! grep -qE '^CMAKE_BUILD_TYPE:[A-Z]+=.+' "$dir/CMakeCache.txt" 2>/dev/null; then
  args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$PWD/.venv/bin/python" "${launcher[@]}" "${args[@]}" >/dev/null
cmake --build "$dir" "${target[@]}"
