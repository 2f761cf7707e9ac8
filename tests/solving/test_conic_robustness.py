"""The conic interior point on models whose data used to stop it: power-flow relaxations whose
thermal limits are cones of constant rows, answered by the engine at their published values, and
total variation whose optimum puts cones at their tip."""

import numpy as np
import pytest
from solving import qcqpkit

from voviride._model import Model
from voviride._vln import VLN


# These gave up at the engine's first step (118 and 300 buses), then ended short of the
# tolerances, SUBOPTIMAL (200 and 300), or gave up after some 50 iterations (1354): near the
# optimum the dense scaling blocks of their small cones lost their small eigenvalues.
@pytest.mark.parametrize(
    "name",
    [
        "pglib_opf_case118_ieee__api_soc",
        "pglib_opf_case300_ieee_soc",
        "pglib_opf_case200_activ_soc",
        "pglib_opf_case1354_pegase_soc",
    ],
)
def test_power_flow_relaxations_end_optimal_by_the_engine(logged_env, name):
    env, log = logged_env
    model, _, d = qcqpkit.load(name, env)
    model.optimize()
    # The engine's own answer, at the published value and within the rows, whatever the proof says.
    assert model.Status in (VLN.OPTIMAL, VLN.SUBOPTIMAL)
    assert model.ObjVal == pytest.approx(float(d["published"]), rel=1e-6)
    assert 0 < model.BarIterCount <= 50
    assert "solving the model again with SCIP" not in log.read_text()
    assert qcqpkit.worst_violation(d, np.array(model.X)) <= 1e-6
    assert model.Status == VLN.OPTIMAL


def test_total_variation_with_cones_at_their_tip_ends_solved_by_the_engine(logged_env):
    # Half of the pixels' cones end at their tip: the iterate falls off the central path there,
    # the steps shrink to nothing with mu in place, and the engine used to stop at reduced
    # tolerances (the road then proved the answer by other means).
    env, log = logged_env
    k, lam = 30, 0.5
    image = np.zeros((k, k))
    image[k // 4 : 3 * k // 4, k // 4 : 3 * k // 4] = 1.0
    y = image + 0.3 * np.random.default_rng(0).standard_normal((k, k))
    model = Model("tv", env=env)
    x = model.addMVar((k, k), lb=-np.inf)
    t = model.addMVar((k - 1, k - 1), lb=0)
    down = x[1:, :-1] - x[:-1, :-1]
    right = x[:-1, 1:] - x[:-1, :-1]
    model.addConstr(down * down + right * right <= t * t)
    r = x.reshape(-1) - y.ravel()
    model.setObjective(t.sum() + lam / 2 * (r @ r))
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert "Conic interior point: solved after" in log.read_text()
