"""What ends a continuous QP's roads: an engine that gives up of its own accord (its own iteration
cap, a stall) hands over to the next road, so that an infeasible or unbounded QP gets the status
an engine proves, on every order of the roads; ITERATION_LIMIT comes only from the user's
IterationLimit; where both QP engines fail, the conic interior point proves the optimum, with SCIP
or without."""

import pytest

from _support import child_output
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


# min -y + z + z^2/2 over x + a y <= 1, x >= 0, y free, -1 <= z <= 1: bounded, the optimum
# -1/a - 1/2 at y = 1/a, z = -1. PIQP takes the tiny a for a direction of unbounded descent, which
# the model does not bear, and HiGHS's active set stalls short of the optimum: the conic interior
# point has to prove it, on both orders of the roads, where SCIP cannot be loaded.
_SMALL_ROW_CHILD = """
    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN
    env = Env(); env.setParam("OutputFlag", 0)
    for a in (1e-8, 3e-9, 1e-6):
        for threads in (0, 1):
            m = Model(env=env)
            m.Params.Threads = threads
            x, y, z = m.addVar(), m.addVar(lb=-VLN.INFINITY), m.addVar(lb=-1, ub=1)
            m.addConstr(x + a * y <= 1)
            m.setObjective(-y + z + z * z / 2)
            m.optimize()
            print(a, threads, m.Status, m.ObjVal if m.SolCount else "nan")
"""


@pytest.fixture(scope="module")
def small_row_without_scip(tmp_path_factory):
    missing = tmp_path_factory.mktemp("no_scip") / "libscip.so"
    out = child_output(_SMALL_ROW_CHILD, {"VLN_SCIP_LIBRARY": str(missing)}, 120)
    rows = (line.split() for line in out.splitlines())
    return {(float(a), int(t)): (int(status), float(value)) for a, t, status, value in rows}


@pytest.mark.parametrize("threads", [0, 1], ids=["race", "one after the other"])
@pytest.mark.parametrize("a", [1e-8, 3e-9, 1e-6])
def test_without_scip_an_optimum_far_along_a_tiny_coefficient_is_proven(
    small_row_without_scip, a, threads
):
    status, value = small_row_without_scip[(a, threads)]
    optimum = -1 / a - 0.5
    assert status == VLN.OPTIMAL
    # Within OptimalityTol as the library measures an optimum: relative to 1 + |value|.
    assert abs(value - optimum) <= 1e-6 * (1 + abs(optimum))
