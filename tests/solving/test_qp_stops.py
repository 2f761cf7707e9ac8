"""A continuous QP stops when asked, whichever step its engine is in: by Ctrl-C, by terminate()
from another thread and by TimeLimit, each within about a second, with the engine's last point
where it has one. Each case runs in a child process that builds the model, prints READY and
solves it: Ctrl-C comes one second after READY (or, where the child says ENGINE at the engine's
first call of the callback, one second after that), terminate() one second after the engine's
first call of the callback, TimeLimit is one second (three for the interior point's set-up). The
stops in the presolve of the active set's start point run in a child of their own, under a hard
timeout, which times optimize() and dispose() itself."""

import json
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from _support import SANITIZED, child_output, ready_child
from voviride._vln import VLN

_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    import numpy as np
    import scipy.sparse as sp
    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN

    model_name, stop, method = sys.argv[1], sys.argv[2], int(sys.argv[3])
    limit = 1.0
    env = Env()
    env.setParam("OutputFlag", 0)
    m = Model(env=env)
    rng = np.random.default_rng(1)
    if model_name == "separable":
        # min sum x_i^2 - 2 t_i x_i over [0, 1]^n with sum x = n/3: the active set's work grows
        # with the columns strictly inside their bounds; at n = 4000 it runs for over a minute.
        n = 4000
        x = m.addMVar(n, lb=0.0, ub=1.0)
        m.addConstr(x.sum() == n / 3)
        m.setMObjective(sp.identity(n, format="csr"), -2 * rng.uniform(0, 1, n), 0.0, x, x, x)
        row_violation = lambda v: abs(v.sum() - n / 3)
    elif model_name == "gram":
        # A random sparse B'B, n = 10^4: the interior point's set-up and first factorisation,
        # which fill in, take over ten seconds before its first iteration.
        n, rows = 10000, 8000
        cols = np.column_stack([np.arange(rows) % n, rng.integers(0, n, size=(rows, 4))])
        B = sp.csr_matrix((rng.uniform(-1, 1, 5 * rows), cols.ravel(),
                           np.arange(0, 5 * rows + 1, 5)), shape=(rows, n))
        x = m.addMVar(n, lb=0.0, ub=1.0)
        m.addConstr(x.sum() <= n / 20)
        m.setMObjective(0.5 * (B.T @ B).tocoo(), rng.uniform(-0.05, 1.0, n), 0.0, x, x, x)
        row_violation = lambda v: max(0.0, v.sum() - n / 20)
        limit = 3.0
    else:
        # A dense convex Hessian and bounds alone: HiGHS's QP solver factorises the Hessian
        # densely for its start point, over ten seconds at 1500 columns, before it has any point.
        n = 1500
        g = rng.standard_normal((n, n))
        x = m.addMVar(n, lb=-1.0, ub=1.0)
        m.setMObjective(sp.coo_matrix(g.T @ g / (2 * n)), n * rng.standard_normal(n), 0.0,
                        x, x, x)
        row_violation = lambda v: 0.0
    m.Params.Method = method
    m.Params.TimeLimit = limit if stop == "TimeLimit" else 300.0
    m.update()
    timer, asked = [], []

    def terminate():
        asked.append(time.monotonic())
        m.terminate()

    def first_poll(model, where):
        # The engine runs: the convexity test before it, which is not stopped, is over.
        if where == VLN.Callback.POLLING and not timer:
            timer.append(threading.Timer(1.0, terminate))
            timer[0].start()

    def say_engine(model, where):
        # The engine's calls come from its own thread, which Ctrl-C leaves alone.
        if where == VLN.Callback.POLLING and not timer:
            timer.append(None)
            print("ENGINE", flush=True)

    print("READY", flush=True)
    # Ctrl-C comes without a callback on the active set: HiGHS's first call comes late.
    if stop == "terminate()":
        m.optimize(first_poll)
    elif stop == "Ctrl-C" and model_name == "gram":
        m.optimize(say_engine)
    else:
        m.optimize()
    late = time.monotonic() - asked[0] if asked else m.Runtime - limit
    out = {"status": m.Status, "runtime": m.Runtime, "solcount": m.SolCount, "late": late}
    if m.SolCount:
        v = x.X
        out["violation"] = max(np.max(x.LB - v), np.max(v - x.UB), row_violation(v))
    print("STOPPED", json.dumps(out), flush=True)
""")


def solve_and_stop(model, stop, method):
    """Runs the child; Ctrl-C is sent one second after READY. Returns its findings, with "late"
    the seconds from the stop to the solve's end."""
    with ready_child(_CHILD, model, stop, str(method)) as (child, ready):
        if stop == "Ctrl-C" and model == "gram":
            line = child.stdout.readline()
            assert line.startswith("ENGINE"), line + child.stderr.read()
            ready = time.monotonic()
        if stop == "Ctrl-C":
            time.sleep(max(0.0, ready + 1.0 - time.monotonic()))
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
        line = child.stdout.readline()
        if stop == "Ctrl-C":
            late = time.monotonic() - sent
        child.wait(60)
    assert line.startswith("STOPPED"), line + child.stderr.read()
    assert child.returncode == 0, child.stderr.read()
    found = json.loads(line.split(" ", 1)[1])
    if stop == "Ctrl-C":
        found["late"] = late
    return found


# (model, stop, status): the separable QP stops inside HiGHS's iterations, with its last iterate;
# the dense one inside the factorisation of its start, before HiGHS has a point.
CASES = [
    ("separable", "Ctrl-C", VLN.INTERRUPTED),
    ("separable", "terminate()", VLN.INTERRUPTED),
    ("separable", "TimeLimit", VLN.TIME_LIMIT),
    ("dense", "terminate()", VLN.INTERRUPTED),
]


@pytest.mark.parametrize("model, stop, status", CASES)
def test_the_active_set_solver_stops_when_asked(model, stop, status):
    found = solve_and_stop(model, stop, method=1)
    assert found["status"] == status, found
    # Within a few seconds of the stop, where the solve would run for a minute or more (an
    # instrumented build is many times slower).
    assert SANITIZED or found["late"] < 5.0, found
    if model == "separable":
        assert found["solcount"] == 1 and found["violation"] <= 1e-6, found
    else:
        assert found["solcount"] == 0, found


@pytest.mark.parametrize(
    "stop, status",
    [("Ctrl-C", VLN.INTERRUPTED), ("terminate()", VLN.INTERRUPTED), ("TimeLimit", VLN.TIME_LIMIT)],
)
def test_the_interior_point_stops_in_its_set_up_and_factorisation(stop, status):
    # Method 2: the interior point alone, which spends its first seconds ordering and factorising
    # before any iteration; there it used to answer only once its first factorisation was done.
    found = solve_and_stop("gram", stop, method=2)
    assert found["status"] == status, found
    # An instrumented build runs the convexity test before the engine, which asks only once a
    # panel, many times slower: there the status alone is checked.
    assert SANITIZED or found["late"] < 5.0, found


_PRESOLVE_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    import numpy as np
    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN

    stop = sys.argv[1]
    env = Env()
    env.setParam("OutputFlag", 0)
    m = Model(env=env)
    rng = np.random.default_rng(1)
    # Dense rows under a separable objective: the convexity test is quick, and HiGHS's QP solver
    # spends its first seconds presolving the LP of its start point (9 million nonzeros).
    x = m.addMVar(6000, lb=0.0, ub=1.0)
    m.addMConstr(rng.uniform(-1, 1, (1500, 6000)), x, "<", rng.uniform(0, 1, 1500))
    m.setObjective(x @ x - rng.uniform(0, 2, 6000) @ x)
    m.Params.Method = 1
    if stop == "TimeLimit":
        m.Params.TimeLimit = 1.0
    m.update()
    polled = []

    def first_poll_after_a_second(model, where):
        # HiGHS asks at its interrupt points only: this stop lands at the first one a second in.
        if where == VLN.Callback.POLLING and time.monotonic() >= start + 1.0 and not polled:
            polled.append(time.monotonic())
            model.terminate()

    start = time.monotonic()
    if stop == "terminate()":
        threading.Timer(1.0, m.terminate).start()
    if stop == "callback":
        m.optimize(first_poll_after_a_second)
    else:
        m.optimize()
    stopped = time.monotonic()
    status = m.Status
    m.dispose()
    out = {"status": status, "late": stopped - start - 1.0, "dispose": time.monotonic() - stopped}
    print(json.dumps(out), flush=True)
""")


@pytest.mark.parametrize(
    "stop, status",
    [
        ("TimeLimit", VLN.TIME_LIMIT),
        ("terminate()", VLN.INTERRUPTED),
        ("callback", VLN.INTERRUPTED),
    ],
)
def test_the_active_set_solver_stops_in_the_presolve_of_its_start(stop, status):
    # A stop one second in lands in the presolve of the LP that finds the QP solver's start point,
    # which used to ask nothing: optimize() returned at the stop, but the solver ran on to the end
    # of that presolve (and the callback was first called there), and dispose() waited for it.
    child = subprocess.run(
        [sys.executable, "-c", _PRESOLVE_CHILD, stop], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    found = json.loads(child.stdout.strip().splitlines()[-1])
    assert found["status"] == status, found
    assert SANITIZED or (found["late"] < 5.0 and found["dispose"] < 5.0), found


_HELD_CHILD = """\
import json
import numpy as np
from voviride._core import Env
from voviride._model import Model
from voviride._vln import VLN

out = {}
for method in (1, 2, -1):
    env = Env()
    env.setParam("OutputFlag", 0)
    m = Model(env=env)
    x = m.addMVar(50, lb=0.0, ub=1.0)
    m.addConstr(x.sum() == 10)
    m.setObjective(x @ x - np.linspace(0, 2, 50) @ x)
    m.Params.Method = method
    polls = []

    def cb(model, where):
        if where == VLN.Callback.POLLING:
            polls.append(where)
            if len(polls) == 3:
                model.terminate()

    m.optimize(cb)
    out[method] = {"status": m.Status, "polls": len(polls)}
    m.dispose()
print(json.dumps(out))
"""


def test_the_solve_calls_polling_while_its_engines_ask_nothing():
    # The engines wait before they start (VLN_TEST_SWITCHES=hold_lanes), as they do while HiGHS
    # loads a large model: the solve calls the POLLING callback itself meanwhile, and the stop
    # that callback asks ends the run.
    out = child_output(_HELD_CHILD, {"VLN_TEST_SWITCHES": "hold_lanes"}, timeout=120)
    found = json.loads(out.splitlines()[-1])
    for method, run in found.items():
        assert run["status"] == VLN.INTERRUPTED and run["polls"] >= 3, (method, run)
