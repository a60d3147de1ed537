#!/usr/bin/env bash
# Builds and installs the Python package (extension and helper) into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v ccache >/dev/null && export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
