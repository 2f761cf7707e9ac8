#!/usr/bin/env bash
# Formats the tree in place: clang-format over the tracked C/C++ sources, then ruff's formatter
# and its fixable lint over the Python files. scripts/lint.sh checks what this applies.
#
#   bash scripts/format.sh [file...]   (no files: every tracked file of those kinds)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=.venv/bin
for tool in clang-format ruff; do
  if [[ ! -x $BIN/$tool ]]; then
    echo "format: $BIN/$tool missing; run scripts/setup.sh first" >&2
    exit 1
  fi
done

if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -co --exclude-standard)
fi
cxx=()
py=()
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  case $f in
    *.c | *.cc | *.cpp | *.h | *.hpp) cxx+=("$f") ;;
    *.py) py+=("$f") ;;
  esac
done

if [[ ${#cxx[@]} -gt 0 ]]; then "$BIN/clang-format" -i "${cxx[@]}"; fi
if [[ ${#py[@]} -gt 0 ]]; then
  "$BIN/ruff" check --fix-only --quiet "${py[@]}"  # what it cannot fix, lint.sh reports
  "$BIN/ruff" format --quiet "${py[@]}"
fi
