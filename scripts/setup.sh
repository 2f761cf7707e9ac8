#!/usr/bin/env bash
# Sets up .venv and builds the package; idempotent and quick when nothing changed.
#
# Interpreter choice (recorded here and only here): .venv runs on the newest CPython with the GIL
# present, preferring in this order 3.14, 3.13 (a free-threaded interpreter found under one
# of those names is passed over: pyscipopt has no wheel for it). The free-threaded interpreter
# gets its own environment, .venv-ft, below. VOVIRIDE_PYTHON overrides the search.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
START=$SECONDS

# The time since the set-up started, as 3m05s.
elapsed() {
  local s=$((SECONDS - START))
  printf '%dm%02ds' $((s / 60)) $((s % 60))
}

# Reads a long step's output, keeps all of it in the log file $1 and shows how far it got: the
# build tools' [done/total] counters at every tenth, the steps' own "-- HiGHS ..." lines, and
# otherwise a line every 30 seconds, so that no step runs silently for minutes.
show_progress() {
  local log=$1 line shown=-1 total=0 last=$SECONDS lines=0
  exec {out}>"$log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >&"$out"
    lines=$((lines + 1))
    if [[ $line =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\] ]]; then
      local k=${BASH_REMATCH[1]} n=${BASH_REMATCH[2]}
      if ((n != total)); then total=$n shown=-1; fi
      if ((k > 0 && k * 10 / n > shown)); then
        shown=$((k * 10 / n))
        echo "setup:   [$k/$n] $((k * 100 / n))% ($(elapsed))"
        last=$SECONDS
      fi
    elif [[ $line =~ ^[[:space:]]*--\ (HiGHS.*) ]]; then
      echo "setup:   ${BASH_REMATCH[1]}"
      last=$SECONDS
    elif ((SECONDS - last >= 30)); then
      echo "setup:   ... $lines lines of output so far ($(elapsed))"
      last=$SECONDS
    fi
  done
  exec {out}>&-
}

# run_logged LOG COMMAND...: runs a long step with its output in LOG and its progress shown; when
# it fails, shows the end of LOG and stops.
run_logged() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  local rc=0
  "$@" 2>&1 | show_progress "$log" || rc=$?
  if ((rc != 0)); then
    echo "setup: failed ($rc); the end of $log:" >&2
    tail -n 60 "$log" >&2
    exit "$rc"
  fi
}

# first_python CHECK VERSION...: the first interpreter pythonVERSION, in the order of VERSION...,
# in the system's folders and then pyenv's, for which the Python code CHECK exits with 0.
first_python() {
  local check=$1; shift
  local dirs=(/usr/local/bin /usr/bin)
  if command -v pyenv >/dev/null 2>&1; then
    local root; root=$(pyenv root)
    for d in "$root"/versions/*/bin; do dirs+=("$d"); done
  elif [[ -d "$HOME/.pyenv/versions" ]]; then
    for d in "$HOME"/.pyenv/versions/*/bin; do dirs+=("$d"); done
  fi
  for want in "$@"; do
    for d in "${dirs[@]}"; do
      local exe="$d/python$want"
      if [[ -x "$exe" ]] && "$exe" -c "$check" >/dev/null 2>&1; then echo "$exe"; return; fi
    done
  done
}

find_python() {
  if [[ -n "${VOVIRIDE_PYTHON:-}" ]]; then echo "$VOVIRIDE_PYTHON"; return; fi
  local exe
  exe=$(first_python 'import sys, venv; sys.exit(not getattr(sys, "_is_gil_enabled", lambda: True)())' \
          3.14 3.13)
  if [[ -n "$exe" ]]; then echo "$exe"; return; fi
  echo "setup: no CPython 3.13 or newer found" >&2
  exit 1
}

PIP_PINS=(numpy==2.4.6 scipy==1.17.1 pybind11==3.1.0 scikit-build-core==1.1.2
          pytest==9.2.0 ninja==1.13.0 cmake==4.1.2 hypothesis==6.155.7 pyscipopt==6.3.0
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
  echo "setup: installing the pinned packages into .venv"
  "$VPY" -m pip install -q --disable-pip-version-check "${PIP_PINS[@]}"
  echo "$PINS_HASH" > .venv/.pins
fi

# HiGHS, built once per pin from its pinned, checked source release into .venv/opt/highs, where
# CMake finds it (cmake/PinnedHighs.cmake holds the pin and the build; it returns at once when
# the prefix was built from the same pin).
run_logged "$ROOT/.venv/opt/highs-setup.log" "$ROOT/.venv/bin/cmake" -DPREFIX="$ROOT/.venv/opt/highs" \
  -DPython_EXECUTABLE="$VPY" -DGENERATOR=Ninja -DMAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
  -P cmake/PinnedHighs.cmake

# The free-threaded interpreter, wanted by scripts/test.sh (VOVIRIDE_PYTHONS=ft or both) and by
# CI: one already on the machine (3.14t, then 3.13t) is used first; otherwise CPython 3.13.5 is
# built once per pin from Debian's source package of it, the upstream tarball checked against its
# sha256 before it is unpacked, into .venv/opt/cpython-ft. Its environment is .venv-ft, with the
# same pins but for pyscipopt, which has no free-threaded wheel: libscip is the one of the pinned
# wheel above, found through VLN_SCIP_LIBRARY (scripts/test.sh sets it).
FT_VERSION=3.13.5
FT_ORIG_SHA256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640
FT_DEBIAN_SUITE=trixie
FT_PREFIX="$ROOT/.venv/opt/cpython-ft"

find_ft_python() {
  first_python 'import sys, venv; sys.exit(sys._is_gil_enabled())' 3.14t 3.13t
}

# The Debian mirror this machine's apt already uses, for a deb-src entry of our own (kept in a
# private apt state folder, so the system's own lists are left as they are).
debian_mirror() {
  local uri
  uri=$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list \
          /etc/apt/sources.list.d/*.list 2>/dev/null \
        | grep -oE 'https?://[^ ]*/debian/?' | grep -v security | head -n 1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# Builds CPython $FT_VERSION from the checked upstream tarball of Debian's source package into
# prefix $1 with the configure options that follow (--disable-gil among them); the tarball is
# fetched once into .venv/opt/sources.
build_cpython() {
  local prefix=$1; shift
  local pin="cpython-$FT_VERSION sha256:$FT_ORIG_SHA256 $*"
  if [[ "$(cat "$prefix/.pin" 2>/dev/null)" == "$pin" ]]; then return; fi
  local sources="$ROOT/.venv/opt/sources"
  local orig="$sources/python3.13_$FT_VERSION.orig.tar.xz"
  if ! echo "$FT_ORIG_SHA256  $orig" | sha256sum --check --status 2>/dev/null; then
    local apt="$sources/apt"
    rm -rf "$apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
    cat > "$apt/sources.list" <<SRC
deb-src $(debian_mirror) $FT_DEBIAN_SUITE main
SRC
    local aptopts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                   -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache"
                   -o APT::Sandbox::User=root -q)
    echo "setup: fetching Debian's source package python3.13 ($FT_DEBIAN_SUITE)"
    apt-get "${aptopts[@]}" update > "$apt/apt.log" 2>&1 || { cat "$apt/apt.log" >&2; exit 1; }
    (cd "$sources" && apt-get "${aptopts[@]}" source --download-only python3.13) >> "$apt/apt.log" 2>&1 \
      || { cat "$apt/apt.log" >&2; exit 1; }
    if ! echo "$FT_ORIG_SHA256  $orig" | sha256sum --check --status; then
      echo "setup: $orig is missing or does not match its pinned sha256; not building it" >&2
      rm -f "$orig"
      exit 1
    fi
  fi
  local work="$prefix-build"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  echo "setup: building CPython $FT_VERSION ($*) into $prefix, once per pin"
  tar -xJf "$orig" -C "$work"
  local src="$work/Python-$FT_VERSION"
  echo "setup:   configuring (log: $work/configure.log)"
  (cd "$src" && ./configure --prefix="$prefix" --with-ensurepip=install --disable-test-modules "$@" \
     > "$work/configure.log" 2>&1) || { tail -n 40 "$work/configure.log" >&2; exit 1; }
  echo "setup:   compiling with $(nproc) jobs (log: $work/build.log)"
  run_logged "$work/build.log" make -C "$src" -j "$(nproc)"
  echo "setup:   installing"
  make -C "$src" install > "$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; exit 1; }
  # CPython's own ThreadSanitizer suppressions (races it knows of in its own runtime).
  mkdir -p "$prefix/share/tsan" && cp "$src"/Tools/tsan/*.txt "$prefix/share/tsan/"
  echo "$pin" > "$prefix/.pin"
  rm -rf "$work"
}

# A virtual environment $1 on interpreter $2 with every pin but pyscipopt (no free-threaded wheel).
setup_venv() {
  local venv=$1 base=$2
  if [[ ! -x $venv/bin/python ]] || [[ "$(cat "$venv/.base" 2>/dev/null)" != "$base" ]]; then
    rm -rf "$venv"
    echo "setup: creating $venv with $base"
    "$base" -m venv "$venv"
    echo "$base" > "$venv/.base"
  fi
  local pins=()
  for p in "${PIP_PINS[@]}"; do [[ $p == pyscipopt==* ]] || pins+=("$p"); done
  local hash; hash=$(printf '%s\n' "${pins[@]}" | sha1sum | cut -c1-16)
  if [[ "$(cat "$venv/.pins" 2>/dev/null)" != "$hash" ]]; then
    echo "setup: installing the pinned packages into $venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "${pins[@]}"
    echo "$hash" > "$venv/.pins"
  fi
}

setup_ft() {
  local ftpy
  ftpy=$(find_ft_python)
  if [[ -z $ftpy ]]; then
    build_cpython "$FT_PREFIX" --disable-gil
    ftpy="$FT_PREFIX/bin/python${FT_VERSION%.*}t"
  fi
  setup_venv .venv-ft "$ftpy"
  # The library's C++ tests run once, from build/py; pytest here needs the test modules only.
  build_package "$ROOT/.venv-ft/bin/python" build/ft .venv-ft/.built "the free-threaded interpreter" \
    VOVIRIDE_BUILD_TESTS=OFF VOVIRIDE_BUILD_TEST_MODULES="$TESTS"
  local fpy="$ROOT/.venv-ft/bin/python"
  echo "setup: free-threaded interpreter $("$fpy" -c 'import sys; print(sys.executable, sys.version.split()[0], "GIL disabled" if not sys._is_gil_enabled() else "GIL ENABLED")')"
}

# For scripts/sanitize.sh ft-thread: the free-threaded interpreter built with ThreadSanitizer and
# its environment .venv-ft-tsan (the package itself is built there by the sanitizer script).
setup_ft_tsan() {
  build_cpython "$ROOT/.venv/opt/cpython-ft-tsan" --disable-gil --with-thread-sanitizer
  setup_venv .venv-ft-tsan "$ROOT/.venv/opt/cpython-ft-tsan/bin/python${FT_VERSION%.*}t"
}

# The C++ tests and the test-only modules are built only when asked for (scripts/test.sh and CI
# set VOVIRIDE_BUILD_TESTS=ON); a build with them serves a later run that does not need them.
TESTS=${VOVIRIDE_BUILD_TESTS:-OFF}
if [[ $TESTS != ON && $TESTS != OFF ]]; then
  echo "setup: VOVIRIDE_BUILD_TESTS is ON or OFF, not '$TESTS'" >&2
  exit 1
fi

# Rebuild only when a build input changed.
# (Files deleted but not yet committed are still listed by git; only existing ones are hashed.)
SRC_HASH=$( git ls-files -co --exclude-standard -- CMakeLists.txt pyproject.toml cmake include lib src \
              standins tests/runtime | sort | while IFS= read -r f; do if [[ -f "$f" ]]; then sha1sum "$f"; fi; done \
            | { cat; echo "werror=$WERROR"; } | sha1sum | cut -c1-16)

# build_package PYTHON BUILD_DIR STAMP WHAT NAME=VALUE...: builds the package in BUILD_DIR with
# those CMake definitions and installs it into PYTHON's environment, unless STAMP says that this
# build is there already.
build_package() {
  local py=$1 dir=$2 stamp=$3 what=$4
  shift 4
  local want="$SRC_HASH tests=$TESTS"
  local have; have=$(cat "$stamp" 2>/dev/null || true)
  if [[ $have == "$want" || ( $TESTS == OFF && $have == "$SRC_HASH tests=ON" ) ]] \
      && "$py" -c 'import voviride._util' 2>/dev/null; then
    return
  fi
  local defines=() d
  for d in VOVIRIDE_WERROR="$WERROR" "$@"; do defines+=("--config-settings=cmake.define.$d"); done
  echo "setup: building voviride for $what in $dir (tests $TESTS; log: $dir.log)"
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  run_logged "$ROOT/$dir.log" "$py" -m pip install -v --disable-pip-version-check \
    --no-build-isolation --no-deps --config-settings=build-dir="$dir" "${defines[@]}" .
  echo "$want" > "$stamp"
}

build_package "$VPY" build/py .venv/.built "the interpreter with the GIL" VOVIRIDE_BUILD_TESTS="$TESTS"

case "${VOVIRIDE_PYTHONS:-gil}" in
  gil) ;;
  ft | both) setup_ft ;;
  ft-tsan) setup_ft_tsan ;;
  *) echo "setup: VOVIRIDE_PYTHONS is gil, ft, both or ft-tsan, not '${VOVIRIDE_PYTHONS}'" >&2; exit 1 ;;
esac
echo "setup: ready ($(elapsed))"
