"""What ends a continuous QP's roads: an engine that gives up of its own accord (its own iteration
cap, a stall) hands over to the next road, so that an infeasible or unbounded QP gets the status
an engine proves, on every order of the roads; ITERATION_LIMIT comes only from the user's
IterationLimit."""

import pytest

from voviride._core import Env
from voviride._model import Model
from voviride._vln import VLN


def nearly_touching_rows(env):
    """x + y >= 1 and x + y <= 1 - 1e-5: infeasible by less than the interior point resolves, so
    that it runs into its own iteration cap instead of proving it."""
    m = Model(env=env)
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.addConstr(x + y >= 1)
    m.addConstr(x + y <= 1 - 1e-5)
    m.setObjective(x * x + y * y)
    return m


def unbounded(env):
    """min x^2 - y with y free upwards: a direction of unbounded descent."""
    m = Model(env=env)
    x, y = m.addVar(lb=-5, name="x"), m.addVar(name="y")
    m.addConstr(x - y <= 3)
    m.setObjective(x * x - y)
    return m


# (model, the status an engine proves): Method 2 leaves the active set out, so that the
# interior point hands over to SCIP; Threads 1 puts the roads one after the other.
CASES = [(nearly_touching_rows, VLN.INFEASIBLE), (unbounded, VLN.UNBOUNDED)]
SETTINGS = {"default": {}, "threads 1": {"Threads": 1}, "method 1": {"Method": 1}}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
@pytest.mark.parametrize("build, status", CASES, ids=[c[0].__name__ for c in CASES])
def test_an_engine_giving_up_hands_over_and_the_proof_decides(build, status, settings):
    env = Env()
    env.setParam("OutputFlag", 0)
    m = build(env)
    for name, value in settings.items():
        m.setParam(name, value)
    m.optimize()
    assert m.Status == status
    env.close()


@pytest.mark.parametrize("method", [-1, 2], ids=["default", "interior point"])
def test_iteration_limit_only_from_the_users_parameter(method):
    env = Env()
    env.setParam("OutputFlag", 0)
    m = nearly_touching_rows(env)
    m.Params.Method = method
    m.Params.Threads = 1
    m.Params.IterationLimit = 3
    m.optimize()
    assert m.Status == VLN.ITERATION_LIMIT
    env.close()
