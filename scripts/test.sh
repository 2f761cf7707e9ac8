#!/usr/bin/env bash
# Sets everything up, then runs the library's C++ tests and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "== library tests"
.venv/bin/ctest --test-dir build/py --output-on-failure -j "$(nproc)"
echo "== python tests"
exec .venv/bin/python -m pytest -q "$@"
