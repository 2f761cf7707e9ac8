"""The end of a program whose daemon threads keep building and solving models: whatever call of
the package a thread is in, or comes to next (building, solving, writing a log line), the process
exits normally, with nothing on its error stream."""

import subprocess
import sys

import pytest

RUNS = 3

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
        pytest.param(8, 0, id="eight quiet"),
        pytest.param(8, 1, id="eight logging"),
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
        # No worker meets its model freed by the exit's finalisers, or fails otherwise.
        assert run.stderr == "", run.stderr[-2000:]
