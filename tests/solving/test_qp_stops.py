"""A continuous QP stops when asked, whichever step its engine is in: by Ctrl-C, by terminate()
from another thread and by TimeLimit, each within about a second, with the engine's last point
where it has one. Each case runs in a child process that builds the model, prints READY and
solves it: Ctrl-C comes one second after READY, terminate() one second after the engine's first
call of the callback, TimeLimit is one second."""

import json
import signal
import textwrap
import time

import pytest

from _support import ready_child
from voviride._vln import VLN

_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    import numpy as np
    import scipy.sparse as sp
    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN

    model_name, stop, method = sys.argv[1], sys.argv[2], int(sys.argv[3])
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
    m.Params.TimeLimit = 1.0 if stop == "TimeLimit" else 300.0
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

    print("READY", flush=True)
    # Ctrl-C comes without a callback: one running on the main thread would take it as a
    # KeyboardInterrupt.
    m.optimize(first_poll) if stop == "terminate()" else m.optimize()
    late = time.monotonic() - asked[0] if asked else m.Runtime - 1.0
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
    # Within a few seconds of the stop, where the solve would run for a minute or more.
    assert found["late"] < 5.0, found
    if model == "separable":
        assert found["solcount"] == 1 and found["violation"] <= 1e-6, found
    else:
        assert found["solcount"] == 0, found
