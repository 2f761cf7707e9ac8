#!/usr/bin/env bash
# Sets up .venv and builds the package; idempotent and quick when nothing changed.
#
# Interpreter choice (recorded here and only here). The target is CPython 3.14, free-threaded,
# with a 3.14 with the GIL beside it; both are built once per pin from the checked upstream
# tarball of Debian's source package python3.14 (PY314 below) unless the machine has them
# (python3.14t, python3.14). Where Debian's mirror does not serve that source, set-up says so and
# takes CPython 3.13 instead: the machine's 3.13 with the GIL, and 3.13 free-threaded built from
# its pin (PY313T; a python3.13t on the machine is used only from that release on, as older ones
# can hang at start-up). .venv runs on the interpreter with the GIL (a free-threaded one found
# under a GIL name is passed over); the free-threaded one gets its own environment, .venv-ft.
# VOVIRIDE_PYTHON overrides the search for .venv.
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

# The interpreters' pins: the release, the Debian suite whose source package pythonX.Y carries
# it, and the sha256 of that package's upstream tarball (from the package's signed index).
PY314=(3.14.10 sid de414a57119abef52784d8993e341d53aed635fc2b05c2607d9f98a2c5b72032)
PY313T=(3.13.15 forky 1e66a7945a48390ee4c2a4268a0e4185884059a13c4aab6d148aa208deea4a76)
OPT="$ROOT/.venv/opt"
UNAVAILABLE=75

# Pins of every environment; numpy and scipy by the interpreter's minor version, as each release
# has wheels for some only (numpy 2.5 and scipy 1.18 have none for a free-threaded 3.13).
PIP_PINS=(pybind11==3.1.0 scikit-build-core==1.1.2
          pytest==9.2.0 ninja==1.13.0 cmake==4.1.2 hypothesis==6.155.7 pyscipopt==6.3.0
          clang-format==23.1.5 ruff==0.17.7)
declare -A NUMERIC_PINS=([3.13]="numpy==2.4.6 scipy==1.17.1" [3.14]="numpy==2.5.5 scipy==1.18.1")

# Warnings are errors in CI (CI=true, as CI services set it and .ci/run does) or when
# VOVIRIDE_WERROR=ON asks for it; a local build only reports them, so that work in progress with
# a warning still builds and can be tested.
WERROR=${VOVIRIDE_WERROR:-OFF}
if [[ "${CI:-}" == true ]]; then WERROR=ON; fi

# The Debian mirror this machine's apt already uses, for a deb-src entry of our own (kept in a
# private apt state folder, so the system's own lists are left as they are).
debian_mirror() {
  local uri
  uri=$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list \
          /etc/apt/sources.list.d/*.list 2>/dev/null \
        | grep -oE 'https?://[^ ]*/debian/?' | grep -v security | head -n 1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# cpython_source VERSION SUITE SHA256: fetches the upstream tarball of Debian's source package
# pythonX.Y in SUITE once into .venv/opt/sources and prints its path. Returns $UNAVAILABLE when
# the mirror does not serve it (the caller falls back; asked again after a day); stops when it
# does not match its pinned sha256.
cpython_source() {
  local version=$1 suite=$2 sha=$3
  local minor=${version%.*}
  local sources="$OPT/sources"
  local orig="$sources/python${minor}_$version.orig.tar.xz"
  if echo "$sha  $orig" | sha256sum --check --status 2>/dev/null; then echo "$orig"; return; fi
  local missing="$orig.unavailable"
  if [[ -n $(find "$missing" -mmin -1440 2>/dev/null) ]]; then
    echo "setup: Debian's mirror did not serve python$minor $version ($suite) $(cat "$missing")" >&2
    return "$UNAVAILABLE"
  fi
  local apt="$sources/apt-$suite"
  rm -rf "$apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  echo "deb-src $(debian_mirror) $suite main" > "$apt/sources.list"
  local aptopts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                 -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache"
                 -o APT::Sandbox::User=root -q)
  echo "setup: fetching Debian's source package python$minor $version ($suite)" >&2
  apt-get "${aptopts[@]}" update > "$apt/apt.log" 2>&1 || { cat "$apt/apt.log" >&2; exit 1; }
  # The Debian revision of that release the index lists (the newest, should there be several).
  local revision
  revision=$(apt-cache "${aptopts[@]}" showsrc "python$minor" 2>>"$apt/apt.log" \
               | awk -v v="$version" '$1 == "Version:" && index($2, v "-") == 1 { print $2 }' \
               | sort -V | tail -n 1)
  if [[ -z $revision ]]; then echo "E: no python$minor $version in $suite's index" >> "$apt/apt.log"; fi
  if [[ -z $revision ]] || ! (cd "$sources" && apt-get "${aptopts[@]}" source --download-only \
                                "python$minor=$revision") >> "$apt/apt.log" 2>&1; then
    echo "at $(date -u +%FT%TZ): $(grep -m 1 '^E:' "$apt/apt.log")" > "$missing"
    echo "setup:   the mirror does not serve it: $(cat "$missing")" >&2
    return "$UNAVAILABLE"
  fi
  rm -f "$missing"
  if ! echo "$sha  $orig" | sha256sum --check --status; then
    echo "setup: $orig is missing or does not match its pinned sha256; not building it" >&2
    rm -f "$orig"
    exit 1
  fi
  echo "$orig"
}

# build_cpython PREFIX VERSION SUITE SHA256 CONFIGURE-OPTION...: builds CPython VERSION from the
# checked tarball (cpython_source) into PREFIX, once per pin, and prints its interpreter's path
# (pythonX.Y, or pythonX.Yt with --disable-gil). Returns $UNAVAILABLE when the source cannot be
# fetched; any other failure stops the set-up (in a command substitution, through its status).
build_cpython() {
  local prefix=$1 version=$2 suite=$3 sha=$4
  shift 4
  local exe="$prefix/bin/python${version%.*}"
  if [[ " $* " == *" --disable-gil "* ]]; then exe+=t; fi
  local pin="cpython-$version sha256:$sha $*"
  if [[ "$(cat "$prefix/.pin" 2>/dev/null)" == "$pin" && -x $exe ]]; then echo "$exe"; return; fi
  local orig
  orig=$(cpython_source "$version" "$suite" "$sha") || return
  local work="$prefix-build"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  {
    echo "setup: building CPython $version ($*) into $prefix, once per pin"
    tar -xJf "$orig" -C "$work"
    local src="$work/Python-$version"
    echo "setup:   configuring (log: $work/configure.log)"
    (cd "$src" && ./configure --prefix="$prefix" --with-ensurepip=install --disable-test-modules "$@" \
       > "$work/configure.log" 2>&1) || { tail -n 40 "$work/configure.log"; exit 1; }
    echo "setup:   compiling with $(nproc) jobs (log: $work/build.log)"
    run_logged "$work/build.log" make -C "$src" -j "$(nproc)"
    echo "setup:   installing ($(elapsed))"
    make -C "$src" install > "$work/install.log" 2>&1 || { tail -n 40 "$work/install.log"; exit 1; }
    # CPython's own ThreadSanitizer suppressions (races it knows of in its own runtime).
    mkdir -p "$prefix/share/tsan" && cp "$src"/Tools/tsan/*.txt "$prefix/share/tsan/"
  } >&2
  echo "$pin" > "$prefix/.pin"
  rm -rf "$work"
  echo "$exe"
}

# The interpreter with the GIL for .venv: python3.14 on the machine, else 3.14 built from its pin
# into .venv/opt/cpython-3.14, else (its source out of reach) the machine's python3.13.
find_python() {
  if [[ -n "${VOVIRIDE_PYTHON:-}" ]]; then echo "$VOVIRIDE_PYTHON"; return; fi
  local gil='import sys, venv; sys.exit(not getattr(sys, "_is_gil_enabled", lambda: True)())'
  local exe
  exe=$(first_python "$gil" 3.14)
  if [[ -z $exe ]]; then
    local rc=0
    exe=$(build_cpython "$OPT/cpython-3.14" "${PY314[@]}") || rc=$?
    if ((rc == UNAVAILABLE)); then
      echo "setup: NOTE: no CPython 3.14 with the GIL; using 3.13" >&2
      exe=$(first_python "$gil" 3.13)
    elif ((rc != 0)); then
      exit "$rc"
    fi
  fi
  if [[ -n "$exe" ]]; then echo "$exe"; return; fi
  echo "setup: no CPython 3.13 or newer found" >&2
  exit 1
}

# The free-threaded interpreter (for scripts/test.sh with VOVIRIDE_PYTHONS=ft or both, and CI):
# python3.14t on the machine, else 3.14 built with --disable-gil from its pin into
# .venv/opt/cpython-3.14t, else 3.13 free-threaded: a python3.13t on the machine of release
# PY313T or later, else that release built into .venv/opt/cpython-3.13t. $1 adds configure
# options (and a prefix suffix) for a ThreadSanitizer build, which is always built.
find_ft_python() {
  local tsan=${1:-}
  local ft='import sys, venv; sys.exit(sys._is_gil_enabled())'
  local opts=(--disable-gil) suffix="" exe
  if [[ -n $tsan ]]; then opts+=(--with-thread-sanitizer) suffix=-tsan; fi
  if [[ -z $tsan ]]; then exe=$(first_python "$ft" 3.14t); fi
  if [[ -n ${exe:-} ]]; then echo "$exe"; return; fi
  local rc=0
  exe=$(build_cpython "$OPT/cpython-3.14t$suffix" "${PY314[@]}" "${opts[@]}") || rc=$?
  if ((rc == 0)); then echo "$exe"; return; fi
  if ((rc != UNAVAILABLE)); then exit "$rc"; fi
  echo "setup: NOTE: no free-threaded CPython 3.14; using 3.13 free-threaded (${PY313T[0]})" >&2
  local v=${PY313T[0]}
  if [[ -z $tsan ]]; then
    exe=$(first_python "import sys, venv; sys.exit(sys._is_gil_enabled() or sys.version_info < (${v//./, }))" 3.13t)
    if [[ -n $exe ]]; then echo "$exe"; return; fi
  fi
  rc=0
  build_cpython "$OPT/cpython-3.13t$suffix" "${PY313T[@]}" "${opts[@]}" || rc=$?
  if ((rc != 0)); then echo "setup: no free-threaded CPython could be had" >&2; exit "$rc"; fi
}

# The pins of an environment on interpreter $1.
venv_pins() {
  local minor
  minor=$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  local numeric=${NUMERIC_PINS[$minor]:-${NUMERIC_PINS[3.14]}}
  # shellcheck disable=SC2206
  PINS=($numeric "${PIP_PINS[@]}")
}

# setup_venv VENV BASE [pyscipopt]: a virtual environment on interpreter BASE with its pins, but
# for pyscipopt unless asked for (the free-threaded environments load the GIL environment's
# libscip). Everything in VENV but opt/ is made anew when BASE changes.
setup_venv() {
  local venv=$1 base=$2 scip=${3:-}
  if [[ ! -x $venv/bin/python ]] || [[ "$(cat "$venv/.base" 2>/dev/null)" != "$base" ]]; then
    if [[ -d $venv ]]; then find "$venv" -mindepth 1 -maxdepth 1 ! -name opt -exec rm -rf {} +; fi
    echo "setup: creating $venv with $base"
    "$base" -m venv "$venv"
    echo "$base" > "$venv/.base"
  fi
  venv_pins "$venv/bin/python"
  local pins=()
  for p in "${PINS[@]}"; do [[ $p == pyscipopt==* && -z $scip ]] || pins+=("$p"); done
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
  setup_venv .venv-ft "$ftpy"
  # The library's C++ tests run once, from build/py; pytest here needs the test modules only.
  build_package "$ROOT/.venv-ft/bin/python" build/ft .venv-ft/.built "the free-threaded interpreter" \
    VOVIRIDE_BUILD_TESTS=OFF VOVIRIDE_BUILD_TEST_MODULES="$TESTS"
  local fpy="$ROOT/.venv-ft/bin/python"
  echo "setup: free-threaded interpreter $("$fpy" -c 'import sys; print(sys.executable, sys.version.split()[0], "GIL disabled" if not sys._is_gil_enabled() else "GIL ENABLED")')"
}

# For scripts/sanitize.sh ft-thread: the free-threaded interpreter built with ThreadSanitizer (of
# the release find_ft_python would build) and its environment .venv-ft-tsan (the package itself
# is built there by the sanitizer script, which finds the interpreter's prefix in .venv-ft-tsan/.base).
setup_ft_tsan() {
  local tsanpy
  tsanpy=$(find_ft_python tsan)
  setup_venv .venv-ft-tsan "$tsanpy"
}

PY=$(find_python)
setup_venv .venv "$PY" pyscipopt
VPY="$ROOT/.venv/bin/python"
echo "setup: interpreter $("$VPY" -c 'import sys; print(sys.executable, sys.version.split()[0], "free-threaded" if getattr(sys, "_is_gil_enabled", lambda: True)() is False else "GIL")')"

# HiGHS, built once per pin from its pinned, checked source release into .venv/opt/highs, where
# CMake finds it (cmake/PinnedHighs.cmake holds the pin and the build; it returns at once when
# the prefix was built from the same pin).
run_logged "$ROOT/.venv/opt/highs-setup.log" "$ROOT/.venv/bin/cmake" -DPREFIX="$ROOT/.venv/opt/highs" \
  -DPython_EXECUTABLE="$VPY" -DGENERATOR=Ninja -DMAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
  -P cmake/PinnedHighs.cmake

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
