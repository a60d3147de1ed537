#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the formatting check, the C++
# tests in a normal and an ASan+UBSan build, the fuzz targets for a bounded
# time, then pytest against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
status=0
echo "== clang-format"
scripts/format.sh --check || status=1
echo "== layering"
scripts/check_layering.py || status=1

echo "== C++ build (RelWithDebInfo)"
# The extension is built once, by the package install below.
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_PYTHON=OFF
echo "== C++ build (ASan+UBSan)"
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON \
  -DTAVRO_BUILD_PYTHON=OFF -DTAVRO_BUILD_BENCH=OFF

echo "== ctest (RelWithDebInfo)"
ctest --test-dir build/release --output-on-failure -j "$jobs" || status=1
echo "== ctest (ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" || status=1

echo "== fuzz targets"
scripts/fuzz.sh || status=1

echo "== Python package"
scripts/install.sh
echo "== pytest"
set +e
(cd tests/python && ../../.venv/bin/python -m pytest -q -p no:cacheprovider)
rc=$?
set -e
# pytest exits 5 when it collected nothing; that is not a pass.
[[ $rc -eq 0 ]] || status=1
exit $status
