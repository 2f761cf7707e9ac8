#!/usr/bin/env bash
# Sets up .venv and builds the package; idempotent and quick when nothing changed.
#
# Interpreter choice (recorded here and only here): .venv runs on the newest CPython with the GIL
# present, preferring in this order 3.14, 3.13, 3.12 (a free-threaded interpreter found under one
# of those names is passed over: pyscipopt has no wheel for it). The free-threaded interpreter
# gets its own environment, .venv-ft, below. VOVIRIDE_PYTHON overrides the search.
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
  for want in 3.14 3.13 3.12; do
    for d in "${dirs[@]}"; do
      local exe="$d/python$want"
      if [[ -x "$exe" ]] && "$exe" -c 'import sys, venv; sys.exit(not getattr(sys, "_is_gil_enabled", lambda: True)())' \
          >/dev/null 2>&1; then echo "$exe"; return; fi
    done
  done
  echo "setup: no CPython 3.12 or newer found" >&2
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
  "$VPY" -m pip install -q --disable-pip-version-check "${PIP_PINS[@]}"
  echo "$PINS_HASH" > .venv/.pins
fi

# HiGHS is built here from its source release with our own compiler: the prebuilt library of the
# highsbox wheel (GCC 10) runs the same presolve measurably slower than this build does. The
# source comes as the sdist of the Python package that carries HiGHS's whole C++ tree and CMake
# build; version and checksum are pinned, and the archive is checked against the checksum
# before anything in it is unpacked or run. It is built once into .venv/opt/highs, and again
# only when the pin or the build options below change; CMake finds it there.
HIGHS_VERSION=1.15.1
HIGHS_SDIST_SHA256=20ed2fbf1cb64bf3044ee6632364b7e2653d93e6901e2b19fd3d5df10702e8c5
HIGHS_PREFIX="$ROOT/.venv/opt/highs"
# HiGHS's own defaults (Release, LTO where the compiler has it, no -march=native: the library
# must run on other machines), as one shared library without the programs, tests and examples.
HIGHS_CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DBUILD_SHARED_EXTRAS_LIB=OFF
                  -DBUILD_CXX_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DZLIB=ON
                  -DCMAKE_INSTALL_LIBDIR=lib)
HIGHS_PIN="highspy-$HIGHS_VERSION sha256:$HIGHS_SDIST_SHA256 $(printf '%s ' "${HIGHS_CMAKE_ARGS[@]}")"

build_highs() {
  local work="$ROOT/.venv/opt/highs-build"
  rm -rf "$work" "$HIGHS_PREFIX"
  mkdir -p "$work"
  echo "setup: building HiGHS $HIGHS_VERSION from source (once per pin)"
  # pip refuses an archive whose hash differs before it unpacks or prepares it ...
  printf 'highspy==%s --hash=sha256:%s\n' "$HIGHS_VERSION" "$HIGHS_SDIST_SHA256" > "$work/pin.txt"
  "$VPY" -m pip download -q --disable-pip-version-check --no-deps --no-binary :all: \
    --no-build-isolation --require-hashes -r "$work/pin.txt" -d "$work"
  local sdist="$work/highspy-$HIGHS_VERSION.tar.gz"
  # ... and the file is checked once more here, where it is unpacked.
  if ! echo "$HIGHS_SDIST_SHA256  $sdist" | sha256sum --check --status; then
    echo "setup: $sdist does not match its pinned sha256; not building it" >&2
    exit 1
  fi
  tar -xzf "$sdist" -C "$work"
  local src="$work/highspy-$HIGHS_VERSION"
  # The sdist leaves out the command-line program's folder and the pkg-config template, which
  # the top-level CMake file names unconditionally; empty stand-ins let it configure.
  mkdir -p "$src/app"
  : > "$src/app/CMakeLists.txt"
  : > "$src/highs.pc.in"
  "$ROOT/.venv/bin/cmake" -S "$src" -B "$work/build" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" -DCMAKE_INSTALL_PREFIX="$HIGHS_PREFIX" \
    "${HIGHS_CMAKE_ARGS[@]}" > "$work/configure.log" \
    || { cat "$work/configure.log" >&2; exit 1; }
  "$ROOT/.venv/bin/cmake" --build "$work/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    > "$work/build.log" || { tail -n 60 "$work/build.log" >&2; exit 1; }
  "$ROOT/.venv/bin/cmake" --install "$work/build" > /dev/null
  rm -rf "$HIGHS_PREFIX/lib/pkgconfig"
  echo "$HIGHS_PIN" > "$HIGHS_PREFIX/.pin"
  rm -rf "$work"
}
if [[ "$(cat "$HIGHS_PREFIX/.pin" 2>/dev/null)" != "$HIGHS_PIN" ]]; then build_highs; fi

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
  local dirs=(/usr/local/bin /usr/bin)
  if command -v pyenv >/dev/null 2>&1; then
    local root; root=$(pyenv root)
    for d in "$root"/versions/*/bin; do dirs+=("$d"); done
  fi
  for want in 3.14t 3.13t; do
    for d in "${dirs[@]}"; do
      local exe="$d/python$want"
      if [[ -x "$exe" ]] && "$exe" -c 'import sys, venv; sys.exit(sys._is_gil_enabled())' \
          >/dev/null 2>&1; then echo "$exe"; return; fi
    done
  done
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
  echo "setup:   compiling with $(nproc) jobs (a few minutes)"
  make -C "$src" -j "$(nproc)" > "$work/build.log" 2>&1 || { tail -n 60 "$work/build.log" >&2; exit 1; }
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
  local fpy="$ROOT/.venv-ft/bin/python"
  if [[ "$(cat .venv-ft/.built 2>/dev/null)" != "$SRC_HASH" ]] || ! "$fpy" -c 'import voviride._util' 2>/dev/null; then
    echo "setup: building voviride for the free-threaded interpreter"
    "$fpy" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
      --config-settings=build-dir=build/ft \
      --config-settings=cmake.define.VOVIRIDE_WERROR="$WERROR" .
    echo "$SRC_HASH" > .venv-ft/.built
  fi
  echo "setup: free-threaded interpreter $("$fpy" -c 'import sys; print(sys.executable, sys.version.split()[0], "GIL disabled" if not sys._is_gil_enabled() else "GIL ENABLED")')"
}

# For scripts/sanitize.sh ft-thread: the free-threaded interpreter built with ThreadSanitizer and
# its environment .venv-ft-tsan (the package itself is built there by the sanitizer script).
setup_ft_tsan() {
  build_cpython "$ROOT/.venv/opt/cpython-ft-tsan" --disable-gil --with-thread-sanitizer
  setup_venv .venv-ft-tsan "$ROOT/.venv/opt/cpython-ft-tsan/bin/python${FT_VERSION%.*}t"
}

# Rebuild only when a build input changed.
# (Files deleted but not yet committed are still listed by git; only existing ones are hashed.)
SRC_HASH=$( git ls-files -co --exclude-standard -- CMakeLists.txt pyproject.toml cmake include lib src \
              standins tests/runtime | sort | while IFS= read -r f; do if [[ -f "$f" ]]; then sha1sum "$f"; fi; done \
            | { cat; echo "werror=$WERROR"; echo "highs=$HIGHS_PIN"; } | sha1sum | cut -c1-16)
if [[ "$(cat .venv/.built 2>/dev/null)" != "$SRC_HASH" ]] || ! "$VPY" -c 'import voviride._util' 2>/dev/null; then
  echo "setup: building voviride"
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  "$VPY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    --config-settings=cmake.define.VOVIRIDE_WERROR="$WERROR" .
  echo "$SRC_HASH" > .venv/.built
fi

case "${VOVIRIDE_PYTHONS:-gil}" in
  gil) ;;
  ft | both) setup_ft ;;
  ft-tsan) setup_ft_tsan ;;
  *) echo "setup: VOVIRIDE_PYTHONS is gil, ft, both or ft-tsan, not '${VOVIRIDE_PYTHONS}'" >&2; exit 1 ;;
esac
