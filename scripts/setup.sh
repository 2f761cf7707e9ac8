#!/usr/bin/env bash
# Sets up .venv and builds the package; idempotent and quick when nothing changed.
#
# Interpreter choice (recorded here and only here): the code targets free-threaded CPython 3.14.
# No registry reachable from our machines carries it, so we build on the newest CPython present,
# preferring in this order 3.14t, 3.14, 3.13t, 3.13, 3.12. The modules stay correct for
# free-threading all the same (no reliance on the GIL). VOVIRIDE_PYTHON overrides the search.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

find_python() {
  if [[ -n "${VOVIRIDE_PYTHON:-}" ]]; then echo "$VOVIRIDE_PYTHON"; return; fi
  local dirs=(/usr/local/bin /usr/bin)
  if command -v pyenv >/dev/null 2>&1; then
    local root; root=$(pyenv root)
    for d in "$root"/versions/*/bin; do dirs+=("$d"); done
  elif [[ -d "$HOME/.pyenv/versions" ]]; then
    for d in "$HOME"/.pyenv/versions/*/bin; do dirs+=("$d"); done
  fi
  for want in 3.14t 3.14 3.13t 3.13 3.12; do
    for d in "${dirs[@]}"; do
      local exe="$d/python$want"
      if [[ -x "$exe" ]] && "$exe" -c 'import venv' >/dev/null 2>&1; then echo "$exe"; return; fi
    done
  done
  echo "setup: no CPython 3.12 or newer found" >&2
  exit 1
}

PIP_PINS=(numpy==2.4.6 scipy==1.17.1 pybind11==3.1.0 scikit-build-core==1.1.2 highsbox==1.15.1
          pytest==9.2.0 ninja==1.13.0 cmake==4.1.2 hypothesis==6.170.15 pyscipopt==6.3.0
          clang-format==23.1.5 ruff==0.17.7)

# Warnings are errors in CI (CI=true, as CI services set it and .ci/run does) or when
# VOVIRIDE_WERROR=ON asks for it; a local build only reports them, so that work in progress with
# a warning still builds and can be tested.
WERROR=${VOVIRIDE_WERROR:-OFF}
if [[ "${CI:-}" == true ]]; then WERROR=ON; fi

if [[ ! -x .venv/bin/python ]]; then
  PY=$(find_python)
  echo "setup: creating .venv with $PY"
  "$PY" -m venv .venv
fi
VPY="$ROOT/.venv/bin/python"
echo "setup: interpreter $("$VPY" -c 'import sys; print(sys.executable, sys.version.split()[0], "free-threaded" if getattr(sys, "_is_gil_enabled", lambda: True)() is False else "GIL")')"

PINS_HASH=$(printf '%s\n' "${PIP_PINS[@]}" | sha1sum | cut -c1-16)
if [[ "$(cat .venv/.pins 2>/dev/null)" != "$PINS_HASH" ]]; then
  "$VPY" -m pip install -q --disable-pip-version-check "${PIP_PINS[@]}"
  echo "$PINS_HASH" > .venv/.pins
fi

# Rebuild only when a build input changed.
# (Files deleted but not yet committed are still listed by git; only existing ones are hashed.)
SRC_HASH=$( git ls-files -co --exclude-standard -- CMakeLists.txt pyproject.toml cmake include lib src \
              standins tests/runtime | sort | while IFS= read -r f; do if [[ -f "$f" ]]; then sha1sum "$f"; fi; done \
            | { cat; echo "werror=$WERROR"; } | sha1sum | cut -c1-16)
if [[ "$(cat .venv/.built 2>/dev/null)" != "$SRC_HASH" ]] || ! "$VPY" -c 'import voviride._util' 2>/dev/null; then
  echo "setup: building voviride"
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  "$VPY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    --config-settings=cmake.define.VOVIRIDE_WERROR="$WERROR" .
  echo "$SRC_HASH" > .venv/.built
fi
