"""The interior point's answers to a continuous convex QP: its multipliers against a hand-derived
optimum, and its run stopped by Ctrl-C, terminate() and TimeLimit, whether it iterates or still
sets up and factorises (which of the two, a busy machine decides)."""

import inspect
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from _support import SANITIZED
from voviride._core import Env
from voviride._model import Model
from voviride._vln import VLN


def quiet_env():
    env = Env()
    env.setParam("OutputFlag", 0)
    return env


def hand_derived(env, sense):
    """min x^2 + y^2 + z^2 - 2x - 4z + w^2 + w (or the max of its negation) over [0, 10]^3 and
    w >= 1, s.t. x + y >= 3, y + z <= 1, x - 2z = 1.5, x + y + z <= 10. At the optimum (2.5, 0.5,
    0.5, 1) the gradient (3, 1, -3, 3) is the rows' multipliers (2, -1, 1, 0) through A' and the
    reduced cost 3 of w at its bound; a maximisation has every multiplier negated."""
    model = Model(env=env)
    x, y, z = (model.addVar(ub=10, name=n) for n in "xyz")
    w = model.addVar(lb=1, name="w")
    model.addConstr(x + y >= 3)
    model.addConstr(y + z <= 1)
    model.addConstr(x - 2 * z == 1.5)
    model.addConstr(x + y + z <= 10)
    f = x * x + y * y + z * z - 2 * x - 4 * z + w * w + w
    model.setObjective(f if sense == VLN.MINIMIZE else -f, sense)
    return model


@pytest.mark.parametrize("sense", [VLN.MINIMIZE, VLN.MAXIMIZE], ids=["min", "max"])
@pytest.mark.parametrize("method", [-1, 1], ids=["interior point", "active set"])
def test_multipliers_and_slacks_match_the_hand_derived_answer(sense, method):
    # The active set (Method 1) gives the same answer in the same convention.
    sign = 1.0 if sense == VLN.MINIMIZE else -1.0
    model = hand_derived(quiet_env(), sense)
    model.Params.Method = method
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(sign * 1.75, abs=1e-6)
    vs, cs = model.getVars(), model.getConstrs()
    assert model.getAttr("X", vs) == pytest.approx([2.5, 0.5, 0.5, 1.0], abs=1e-6)
    assert model.getAttr("RC", vs) == pytest.approx([0, 0, 0, sign * 3], abs=1e-6)
    assert model.getAttr("Pi", cs) == pytest.approx([sign * 2, -sign, sign, 0], abs=1e-6)
    assert model.getAttr("Slack", cs) == pytest.approx([0, 0, 0, 6.5], abs=1e-6)
    if method == -1:
        assert model.BarIterCount > 0 and model.IterCount == 0
        with pytest.raises(AttributeError, match="interior-point solver"):
            cs[0].CBasis
    else:
        model.getAttr("VBasis", vs)  # HiGHS's active set gives one


def dense_qp(env, rows=800, cols=1500):
    """A QP whose interior point runs for some seconds, each iteration well under one: dense rows
    over columns in [0, 1] and a separable objective; the factorisation of its KKT system fills
    in completely."""
    import numpy as np

    rng = np.random.default_rng(1)
    model = Model(env=env)
    x = model.addMVar(cols, lb=0, ub=1)
    model.addMConstr(rng.uniform(-1, 1, (rows, cols)), x, "<", rng.uniform(0, 1, rows))
    model.setObjective(x @ x - rng.uniform(0, 2, cols) @ x)
    return model


def check_stopped_point(model, status):
    """The status, and a point (where the run had one) that satisfies the rows and bounds."""
    assert model.Status == status
    if model.SolCount:
        assert all(-1e-6 <= v <= 1 + 1e-6 for v in model.getAttr("X", model.getVars()))
        assert min(model.getAttr("Slack", model.getConstrs())) >= -1e-5


# A sanitizer's build runs the interior point's set-up for minutes on this QP: the times that
# these tests allow are a plain build's.
stop_timed = pytest.mark.skipif(SANITIZED, reason="under a sanitizer the times are the sanitizer's")


@stop_timed
def test_terminate_stops_the_interior_point():
    model = dense_qp(quiet_env())
    model.Params.TimeLimit = 120
    timer = threading.Timer(1.5, model.terminate)
    start = time.monotonic()
    timer.start()
    model.optimize()
    took = time.monotonic() - start
    timer.join()
    check_stopped_point(model, VLN.INTERRUPTED)
    assert took < 1.5 + 5, took


@stop_timed
def test_time_limit_stops_the_interior_point():
    model = dense_qp(quiet_env())
    model.Params.TimeLimit = 2
    model.optimize()
    check_stopped_point(model, VLN.TIME_LIMIT)
    assert model.Runtime < 2 + 5, model.Runtime


_CHILD = (
    "from voviride._model import Model\n"
    + inspect.getsource(dense_qp)
    + textwrap.dedent("""
    from voviride._core import Env
    from voviride._vln import VLN
    env = Env()
    env.setParam("OutputFlag", 0)
    model = dense_qp(env)
    model.Params.TimeLimit = 120
    print("READY", flush=True)
    model.optimize()
    print("STOPPED", model.Status == VLN.INTERRUPTED, flush=True)
""")
)


@stop_timed
def test_ctrl_c_stops_the_interior_point():
    child = subprocess.Popen(
        [sys.executable, "-c", _CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().startswith("READY"), child.stderr.read()
        time.sleep(1.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        returned = time.monotonic() - sent
        child.wait(60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, child.stderr.read()
    assert line.split() == ["STOPPED", "True"], line
    assert returned < 5.0, returned
