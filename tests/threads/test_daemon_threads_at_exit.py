"""The end of a program whose daemon threads keep building and solving models: the interpreter's
end catches them anywhere (returning from a solve, waiting for a lock inside a member, in Python
code that a member calls), and the process still exits normally."""

import subprocess
import sys
import sysconfig

import pytest

RUNS = 3

# The free-threaded 3.13 unwinds a daemon thread that its exit catches waiting inside the
# interpreter (for a lock that another thread holds) through whatever native frames the thread is
# in; with eight threads that contend for the interpreter's locks this takes the process down in
# about two runs in a hundred (the README says so). CPython 3.14 holds such threads instead.
FREE_THREADED_313 = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and sys.version_info < (3, 14)
CONTENDED = pytest.mark.skipif(
    FREE_THREADED_313, reason="the free-threaded 3.13 unwinds daemon threads it catches in a wait"
)

# Each worker solves small MIPs for good; the main thread prints and ends after half a second.
SOLVING_WORKERS = """
import sys, threading, time
from voviride._core import Env
from voviride._model import Model

threads, output = int(sys.argv[1]), int(sys.argv[2])
env = Env()
env.setParam("OutputFlag", output)

def worker():
    while True:
        m = Model("w", env=env)
        xs = [m.addVar(vtype="I", ub=9) for _ in range(20)]
        m.addConstr(sum((j % 7 + 1) * v for j, v in enumerate(xs)) <= 97)
        m.setObjective(sum((j % 5 + 1) * v for j, v in enumerate(xs)), -1)
        m.optimize()
        m.dispose()

for _ in range(threads):
    threading.Thread(target=worker, daemon=True).start()
time.sleep(0.5)
print("main thread done", flush=True)
"""


@pytest.mark.parametrize(
    "threads, output",
    [
        pytest.param(1, 0, id="one quiet"),
        pytest.param(1, 1, id="one logging"),
        pytest.param(8, 0, id="eight quiet", marks=CONTENDED),
        pytest.param(8, 1, id="eight logging", marks=CONTENDED),
    ],
)
def test_the_program_exits_normally_while_daemon_threads_solve(threads, output):
    for _ in range(RUNS):
        run = subprocess.run(
            [sys.executable, "-c", SOLVING_WORKERS, str(threads), str(output)],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert run.returncode == 0, run.stderr[-2000:]
        assert "main thread done" in run.stdout
