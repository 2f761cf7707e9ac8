#!/usr/bin/env bash
# Formats in place what scripts/lint.sh checks: clang-format over the tracked C/C++ sources, then
# ruff's fixable lint and its formatter over the Python files.
#
#   bash scripts/format.sh [file...]   (no files: every tracked file of those kinds)
set -euo pipefail
exec bash "$(dirname "$0")/lint.sh" --fix "$@"
