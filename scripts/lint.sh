#!/usr/bin/env bash
# Checks formatting and lint without changing a file: clang-format over the tracked C/C++ sources,
# ruff's formatter and linter over the Python files. Exits non-zero on any finding.
#
#   bash scripts/lint.sh [file...]         (no files: every tracked file of those kinds)
#   bash scripts/lint.sh --fix [file...]   applies the fixes instead (what scripts/format.sh runs)
#
# Needs the .venv that scripts/setup.sh makes, which pins both tools.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=.venv/bin
FIX=0
if [[ ${1:-} == --fix ]]; then FIX=1; shift; fi
for tool in clang-format ruff; do
  if [[ ! -x $BIN/$tool ]]; then
    echo "lint: $BIN/$tool missing; run scripts/setup.sh first" >&2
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

if [[ $FIX -eq 1 ]]; then
  if [[ ${#cxx[@]} -gt 0 ]]; then "$BIN/clang-format" -i "${cxx[@]}"; fi
  if [[ ${#py[@]} -gt 0 ]]; then
    "$BIN/ruff" check --fix-only --quiet "${py[@]}"  # what it cannot fix, a check reports
    "$BIN/ruff" format --quiet "${py[@]}"
  fi
  exit 0
fi

status=0
if [[ ${#cxx[@]} -gt 0 ]]; then
  echo "== clang-format (${#cxx[@]} files)"
  "$BIN/clang-format" --dry-run -Werror "${cxx[@]}" || status=1
fi
if [[ ${#py[@]} -gt 0 ]]; then
  echo "== ruff format (${#py[@]} files)"
  "$BIN/ruff" format --check "${py[@]}" || status=1
  echo "== ruff check"
  "$BIN/ruff" check "${py[@]}" || status=1
fi
if [[ $status -ne 0 ]]; then
  echo "lint: findings above; bash scripts/format.sh fixes formatting and the fixable lint" >&2
fi
exit $status
