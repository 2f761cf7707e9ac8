"""The objective bound of a SCIP solve cut short before its bound became finite: the trivial bound
of the sense, read like any other value."""

import pytest

from voviride._vln import VLN


@pytest.mark.parametrize("sense", [VLN.MINIMIZE, VLN.MAXIMIZE])
def test_an_infinite_bound_is_read_as_infinity(model, sense):
    from voviride import nlfunc as nl

    # x * exp(x) over a free x leaves SCIP without a finite bound, though points come at once.
    x = model.addVar(lb=-VLN.INFINITY)
    y = model.addVar(lb=-VLN.INFINITY)
    z = model.addVar(lb=1)
    f = x * nl.exp(x) + nl.cos(y) + z**3 - z**2
    model.setObjective(f if sense == VLN.MINIMIZE else -f, sense)
    model.Params.TimeLimit = 1
    model.optimize()
    assert model.Status == VLN.TIME_LIMIT and model.SolCount > 0
    infinity = -sense * float("inf")
    assert model.ObjBound == model.ObjBoundC == infinity
    assert model.MIPGap == float("inf")
