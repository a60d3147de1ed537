#!/usr/bin/env bash
# Formats the project's C++ sources with clang-format-16 (Debian's, the
# version of the fuzz clang). With --check, changes nothing and fails when a
# file differs from its formatted form.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' \
  'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' 'tools/*.cpp' 'tools/*.hpp')
if [[ ${1:-} == --check ]]; then
  clang-format-16 --dry-run --Werror "${files[@]}"
else
  clang-format-16 -i "${files[@]}"
fi
