#!/usr/bin/env bash
# Sets everything up, then runs the library's C++ tests once and the Python tests on the
# interpreter with the GIL and on the free-threaded one.
#
#   bash scripts/test.sh [pytest arguments...]
#
# VOVIRIDE_PYTHONS=gil (or ft) runs the Python tests on one interpreter only; the default, both,
# builds the free-threaded interpreter first when the machine has none (see scripts/setup.sh).
# Each interpreter is also started VOVIRIDE_STARTUP_STARTS times (20) on two busy cores, bare and
# importing the package, and a start that hangs fails the run (scripts/startup_check.py).
set -euo pipefail
cd "$(dirname "$0")/.."
export VOVIRIDE_PYTHONS=${VOVIRIDE_PYTHONS:-both}
# The package alone leaves out the library's C++ tests and the test-only modules; these runs
# need them.
export VOVIRIDE_BUILD_TESTS=ON
bash scripts/setup.sh
echo "== library tests"
.venv/bin/ctest --test-dir build/py --output-on-failure -j "$(nproc)"
status=0
if [[ $VOVIRIDE_PYTHONS != ft ]]; then
  echo "== python tests (GIL: $(.venv/bin/python -c 'import sys; print(sys.version.split()[0])'))"
  .venv/bin/python -m pytest -q "$@" || status=1
fi
if [[ $VOVIRIDE_PYTHONS != gil ]]; then
  echo "== python tests (free-threaded: $(.venv-ft/bin/python -c 'import sys; print(sys.version.split()[0])'))"
  # pyscipopt has no free-threaded wheel: the free-threaded run loads the GIL environment's
  # libscip, and its own build tree holds the test modules.
  scip=$(.venv/bin/python -c 'import glob, os, pyscipopt; print((glob.glob(os.path.join(os.path.dirname(pyscipopt.__file__) + ".libs", "libscip-*.so.10*")) or [""])[0])')
  VLN_SCIP_LIBRARY=${VLN_SCIP_LIBRARY:-$scip} VOVIRIDE_BUILD_DIR="$PWD/build/ft" \
    .venv-ft/bin/python -m pytest -q -p no:cacheprovider "$@" || status=1
fi
# 20: on two busy cores every start of the free-threaded 3.13 stalls (9 s bare, 15 s importing the
# package: its thread spins with sched_yield on the type lock it holds itself until it parks), so
# that 200 starts of it take some 40 minutes.
starts=${VOVIRIDE_STARTUP_STARTS:-20}
if ((starts > 0)); then
  echo "== start-up check ($starts starts each, two busy cores)"
  pythons=()
  if [[ $VOVIRIDE_PYTHONS != ft ]]; then pythons+=(.venv/bin/python); fi
  if [[ $VOVIRIDE_PYTHONS != gil ]]; then pythons+=(.venv-ft/bin/python); fi
  for py in "${pythons[@]}"; do
    .venv/bin/python scripts/startup_check.py --starts "$starts" --timeout 120 "$py" "import typing" \
      "import voviride._model" || status=1
  done
fi
exit $status
