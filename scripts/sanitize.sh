#!/usr/bin/env bash
# Builds with sanitizers in build/asan (or build/tsan) and runs the library's tests and pytest.
#
#   bash scripts/sanitize.sh [address|thread|ft-thread] [pytest arguments...]
#
# address (the default): AddressSanitizer + UndefinedBehaviorSanitizer; leak checking in the
# library's tests.
# thread: ThreadSanitizer over the library's C++ tests and the Python tests that start threads.
# ft-thread: the same Python tests on a free-threaded CPython that is itself built with
# ThreadSanitizer (scripts/setup.sh builds it once, into .venv/opt/cpython-3.14t-tsan or, where
# 3.14's source is out of reach, .venv/opt/cpython-3.13t-tsan, and its environment .venv-ft-tsan), so that races between threads running Python code without a GIL
# are seen too; the library's C++ tests are left to the thread mode.
# Any sanitizer report fails the run. Needs the .venv that scripts/setup.sh makes. Builds and
# runs with CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set (else one a core).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

MODE=address
if [[ $# -gt 0 && ( $1 == address || $1 == thread || $1 == ft-thread ) ]]; then MODE=$1; shift; fi

VPY="$ROOT/.venv/bin/python"
if [[ $MODE == ft-thread ]]; then
  VOVIRIDE_PYTHONS=ft-tsan bash scripts/setup.sh
  VPY="$ROOT/.venv-ft-tsan/bin/python"
fi
if [[ ! -x $VPY ]]; then
  echo "sanitize: no .venv; run scripts/setup.sh first" >&2
  exit 1
fi
CXX=${CXX:-g++}
if [[ $MODE == address ]]; then
  BUILD=build/asan
  SANITIZE="address;undefined"
  # The interpreter itself is not instrumented, so the runtimes must be loaded before it.
  PRELOAD="$("$CXX" -print-file-name=libasan.so) $("$CXX" -print-file-name=libubsan.so)"
elif [[ $MODE == thread ]]; then
  BUILD=build/tsan
  SANITIZE=thread
  PRELOAD="$("$CXX" -print-file-name=libtsan.so)"
else
  BUILD=build/ft-tsan
  SANITIZE=thread
  PRELOAD=""  # the interpreter carries the runtime itself
fi
for lib in $PRELOAD; do
  if [[ ! -e $lib ]]; then
    echo "sanitize: $CXX has no sanitizer runtime $lib" >&2
    exit 1
  fi
done

echo "== configure and build $BUILD ($SANITIZE)"
.venv/bin/cmake -S . -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
  -DPython_EXECUTABLE="$VPY" -DVOV_PIP_PYTHON="$ROOT/.venv/bin/python" -DCMAKE_BUILD_TYPE=Debug \
  "-DVOVIRIDE_SANITIZE=$SANITIZE" >/dev/null
.venv/bin/cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

LOGS="$ROOT/$BUILD/sanitizer-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"

# Reports also go to files, so a report from a subprocess whose output a test swallows, or one
# printed after pytest's summary, still fails the run.
if [[ $MODE == address ]]; then
  LIB_ENV=(ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$LOGS/ctest"
           UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ctest")
  # Leaks are checked in the library's tests only. At exit CPython keeps its interned strings
  # and the objects of modules still alive, and SciPy and NumPy keep the ufuncs and constants
  # they made; the interpreter is built without frame pointers, so those stacks end inside it
  # and cannot be told from ours without a full unwind that takes the run from one minute to
  # many. PYTHONMALLOC=malloc sends small objects to ASan instead of pymalloc's arenas, so a
  # use after free of a Python object is caught.
  PY_ENV=(PYTHONMALLOC=malloc LD_PRELOAD="$PRELOAD"
          ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1:log_path=$LOGS/py"
          UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOGS/py")
  PYTEST_ARGS=(tests)
else
  # The thread tests compiled into the library tests already run under TSan in a normal build;
  # here every target is instrumented. The Python tests run where threads are started.
  LIB_ENV=(TSAN_OPTIONS="halt_on_error=1:suppressions=$ROOT/lib/rirerevov140/tests/tsan_highs.supp:log_path=$LOGS/ctest")
  PY_ENV=(LD_PRELOAD="$PRELOAD"
          TSAN_OPTIONS="halt_on_error=1:suppressions=$ROOT/lib/rirerevov140/tests/tsan_highs.supp:log_path=$LOGS/py")
  mapfile -t PYTEST_ARGS < <(grep -rlE 'threading|Thread\(|run_threads' tests --include='test_*.py' | sort)
fi
if [[ $MODE == ft-thread ]]; then
  supp="$ROOT/$BUILD/tsan-suppressions.txt"
  # The interpreter's prefix, from the path of the interpreter the environment was made with.
  prefix=$(dirname "$(dirname "$(cat "$ROOT/.venv-ft-tsan/.base")")")
  cat lib/rirerevov140/tests/tsan_highs.supp tests/tsan_ft.supp "$prefix/share/tsan/suppressions_free_threading.txt" > "$supp"
  PY_ENV=(TSAN_OPTIONS="halt_on_error=1:suppressions=$supp:log_path=$LOGS/py")
  # pyscipopt has no free-threaded wheel: the GIL environment's libscip serves.
  PY_ENV+=(VLN_SCIP_LIBRARY="$(ls "$ROOT"/.venv/lib/python3.*/site-packages/pyscipopt.libs/libscip-*.so.10* | head -n 1)")
fi
if [[ $# -gt 0 ]]; then PYTEST_ARGS=("$@"); fi

status=0
if [[ $MODE != ft-thread ]]; then
  echo "== library tests"
  env "${LIB_ENV[@]}" .venv/bin/ctest --test-dir "$BUILD" --output-on-failure -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" || status=1
fi
echo "== python tests"
env "${PY_ENV[@]}" PYTHONPATH="$ROOT/$BUILD/pkg" VOVIRIDE_BUILD_DIR="$ROOT/$BUILD" \
  "$VPY" -m pytest -q -p no:cacheprovider "${PYTEST_ARGS[@]}" || status=1

shopt -s nullglob
reports=("$LOGS"/*)
if [[ ${#reports[@]} -gt 0 ]]; then
  echo "== sanitizer reports (${#reports[@]} files in $LOGS)"
  for f in "${reports[@]}"; do
    echo "-- $f"
    head -n 60 "$f"
  done
  status=1
fi
if [[ $status -ne 0 ]]; then
  echo "sanitize: FAILED ($MODE)" >&2
else
  echo "sanitize: clean ($MODE)"
fi
exit $status
