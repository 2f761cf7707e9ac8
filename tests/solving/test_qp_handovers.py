"""A convex QP's engine whose answer the check refuses, or that spends its budget of iterations,
hands over at once and says why in the log: the solve ends without a TimeLimit, on every Method.

The fixture is a minimum-variance portfolio in a daily variance (an objective of about 1e-6): the
interior point's absolute tolerances are loose beside it, so that its first answer is refused
and its second run, with the objective scaled, is proven; HiGHS's active set cycles on it."""

import textwrap

import numpy as np
import pytest

from _support import child_output
from voviride._vln import VLN


def daily_portfolio(env, k, n=12, seed=0, with_return=True):
    from voviride._model import Model

    rng = np.random.default_rng(seed)
    B = rng.standard_normal((n, n))
    S = B @ B.T / 12 + 0.1 * np.eye(n)
    mu = 0.005 + 0.01 * rng.standard_normal(n)
    m = Model(env=env)
    x = m.addMVar(n, lb=0.0)
    m.addConstr(x.sum() == 1)
    if with_return:
        m.addConstr(mu @ x >= 0)
    m.setObjective(k * (x @ S @ x))
    return m


@pytest.fixture(scope="module")
def unit_optimum():
    from voviride._core import Env

    with Env() as env:
        env.setParam("OutputFlag", 0)
        m = daily_portfolio(env, 1.0)
        m.Params.Method = 2
        m.optimize()
        assert m.Status == VLN.OPTIMAL
        yield m.ObjVal


@pytest.mark.parametrize("method", [-1, 0, 1, 2])
@pytest.mark.parametrize("k", [1e-4, 1e-5, 1e-6])
def test_a_daily_variance_is_answered_on_every_method(logged_env, unit_optimum, k, method):
    env, log = logged_env
    m = daily_portfolio(env, k)
    m.Params.Method = method
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(k * unit_optimum, rel=1e-6)
    assert m.ObjBound == pytest.approx(k * unit_optimum, rel=1e-6)
    text = log.read_text()
    # Wherever the interior point's answer was refused, the log says by which measure.
    for line in text.splitlines():
        if line.startswith("Interior point: its answer"):
            assert "fails the optimality check (primal violation" in line


_CHILD = """
import numpy as np
from voviride._core import Env
from voviride._model import Model
from voviride._vln import VLN
env = Env()
env.setParam("OutputFlag", 0)
rng = np.random.default_rng(0)
B = rng.standard_normal((12, 12))
S = B @ B.T / 12 + 0.1 * np.eye(12)
for method in (-1, 0, 2):
    m = Model(env=env)
    x = m.addMVar(12, lb=0.0)
    m.addConstr(x.sum() == 1)
    m.setObjective(x @ S @ x)
    m.Params.Method = method
    m.Params.LogFile = LOG
    m.Params.LogToConsole = 0
    m.Params.OutputFlag = 1
    m.optimize()
    print(method, m.Status, repr(m.ObjVal))
"""


def test_a_refused_interior_point_and_a_stalled_active_set_hand_over(tmp_path):
    # Forced: every interior-point answer refused, the active set's budget one iteration. Each
    # Method ends at the optimum (the conic engine's), with no TimeLimit, and the log says why
    # each engine was left.
    log = tmp_path / "solve.log"
    out = child_output(
        f"LOG = {str(log)!r}\n" + textwrap.dedent(_CHILD),
        {"VLN_TEST_SWITCHES": "refuse_interior_point,stall_active_set"},
        timeout=300,
    )
    from voviride._core import Env

    with Env() as env:
        env.setParam("OutputFlag", 0)
        m = daily_portfolio(env, 1.0, with_return=False)
        m.optimize()
        expected = m.ObjVal
    rows = [line.split() for line in out.splitlines()]
    assert [int(r[0]) for r in rows] == [-1, 0, 2]
    for _, status, value in rows:
        assert int(status) == VLN.OPTIMAL
        assert float(value) == pytest.approx(expected, rel=1e-6)
    text = log.read_text()
    assert "Interior point: its answer fails the optimality check (VLN_TEST_SWITCHES" in text
    assert "Interior point: running again with the objective scaled" in text
    assert "HiGHS's active set spent its budget of 1 iterations" in text
