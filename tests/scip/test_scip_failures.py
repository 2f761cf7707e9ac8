"""A failure code of SCIP's own ends the solve with status NUMERIC and a log line naming the call
and the code, never with an error of optimize(); the best point known before SCIP stays. Each in a
child process whose convex model goes to SCIP at once (VLN_TEST_SWITCHES=skip_engines), as where
the conic interior point gives up."""

import json

from _support import child_output
from voviride._vln import VLN

_CHILD = """
import json
import numpy as np
import scipy.sparse as sp
import voviride as vv

VLN = vv.VLN

def balls(gap, col=1e8, row=1e7, obj=1e9):
    # |y - a|^2 <= 1 and |y - b|^2 <= 1 with |a - b| = 2 + gap, in units: y = col * x, each row
    # times `row`, the objective sum(y) times `obj`. The squares' coefficients, 1e23, lie beyond
    # SCIP's infinity, and SCIP refuses the rows.
    m = vv.Model()
    m.Params.OutputFlag = 1
    m.Params.LogToConsole = 0
    x = m.addMVar(3, lb=-VLN.INFINITY)
    for c in (np.zeros(3), np.array([2.0 + gap, 0.0, 0.0])):
        m.addMQConstr(sp.diags(np.full(3, row * col**2)), -2 * row * col * c, "<",
                      -row * (c @ c - 1.0), x, x, x)
    m.setObjective(obj * col * x.sum())
    return m, x

def run(gap, start=None):
    m, x = balls(gap)
    if start is not None:
        x.Start = start
    lines = []

    def cb(model, where):
        if where == VLN.Callback.MESSAGE:
            lines.append(model.cbGet(VLN.Callback.MSG_STRING))

    m.optimize(cb)
    out = dict(status=m.Status, solcount=m.SolCount, x=x.X.tolist() if m.SolCount else None,
               log=[line for line in lines if "SCIP code" in line])
    # The model stays usable.
    m.addVar()
    m.update()
    return out

print(json.dumps(dict(
    apart=run(1e-5),
    # Overlapping balls: the point between their centres, in the model's units, meets both.
    overlapping=run(-0.5, start=[0.75e-8, 0.0, 0.0]),
)))
"""


def test_scip_refusing_a_row_ends_with_numeric_and_the_best_point():
    out = json.loads(child_output(_CHILD, {"VLN_TEST_SWITCHES": "skip_engines"}).splitlines()[-1])
    for case in out.values():
        assert case["status"] == VLN.NUMERIC
        assert any(
            "failed on a quadratic constraint (SCIP code -9)" in line and "NUMERIC" in line
            for line in case["log"]
        ), case["log"]
    # Two balls apart: no point is known.
    assert out["apart"]["solcount"] == 0
    # The start meets the model: it is the run's point.
    assert out["overlapping"]["solcount"] == 1
    assert out["overlapping"]["x"] == [0.75e-8, 0.0, 0.0]
