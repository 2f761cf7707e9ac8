#!/usr/bin/env bash
# Sets everything up, then runs the demo model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
exec .venv/bin/python examples/demo.py "$@"
