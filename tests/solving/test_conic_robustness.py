"""The conic interior point on models whose data used to stop it: power-flow relaxations whose
thermal limits are cones of constant rows, answered by the engine at their published values."""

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
    d = qcqpkit.arrays(name)
    model = Model(name, env=env)
    qcqpkit.build(model, d)
    model.optimize()
    # The engine's own answer, at the published value and within the rows, whatever the proof says.
    assert model.Status in (VLN.OPTIMAL, VLN.SUBOPTIMAL)
    assert model.ObjVal == pytest.approx(float(d["published"]), rel=1e-6)
    assert 0 < model.BarIterCount <= 50
    assert "solving the model again with SCIP" not in log.read_text()
    assert qcqpkit.worst_violation(d, np.array(model.X)) <= 1e-6
    assert model.Status == VLN.OPTIMAL
