"""Convex QPs of a public test set with published optima (tests/data/qp), built through the matrix
road: an answer reported as OPTIMAL is the published optimum, whichever engine gave it."""

import pathlib

import numpy as np
import pytest
import scipy.sparse as sp

from voviride._model import Model
from voviride._vln import VLN

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "qp"


def load_qp(name, env):
    """min offset + c'x + x'Qx/2 over the file's rows and bounds (Q from its lower triangle)."""
    d = np.load(DATA / f"{name}.npz")
    m_rows, n = (int(v) for v in d["shape"])
    big = VLN.INFINITY

    def finite(a):
        return np.clip(a, -big, big)

    model = Model(name, env=env)
    x = model.addMVar(n, lb=finite(d["lb"]), ub=finite(d["ub"]))
    A = sp.csc_matrix((d["value"], d["index"], d["start"]), shape=(m_rows, n)).tocsr()
    rl, ru = d["rl"], d["ru"]
    for rows, sense, rhs in (
        (rl == ru, "=", rl),
        ((rl != ru) & np.isfinite(rl), ">", rl),
        ((rl != ru) & np.isfinite(ru), "<", ru),
    ):
        if rows.any():
            model.addMConstr(A[rows], x, sense, rhs[rows])
    L = sp.csc_matrix((d["qvalue"], d["qindex"], d["qstart"]), shape=(n, n))
    # x'Qx / 2 is x'Mx with M the lower triangle whose diagonal is halved.
    M = L - 0.5 * sp.diags(L.diagonal())
    model.setMObjective(M, d["c"], float(d["offset"]), x, x, x, VLN.MINIMIZE)
    return model


def test_an_optimum_that_fails_the_check_is_not_reported_as_one(logged_env):
    # HiGHS stops 2.1 % above the optimum and calls it optimal; solved again without its
    # regularisation of the Hessian, it reaches a point that the linearization proves optimal.
    # The published figure is 8e-10 above that point's objective (a feasible one), which is
    # within its own precision but not within 1e-6 of so small a value: hence abs=1e-9.
    env, log = logged_env
    model = load_qp("GOULDQP2", env)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(1.8427534e-4, rel=1e-6, abs=1e-9)
    text = log.read_text()
    assert "fails the optimality check" in text
    assert "again with HiGHS without regularising the Hessian" in text
    model.dispose()


@pytest.mark.parametrize("name, optimum", [("QSHARE1B", 720078.32), ("QE226", 212.65343)])
def test_a_qp_highs_fails_on_is_solved_by_scip(logged_env, scip, name, optimum):
    if not scip:
        pytest.skip("SCIP cannot be loaded: HiGHS's solve error stays an error without it")
    env, log = logged_env
    model = load_qp(name, env)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(optimum, rel=1e-6)
    assert "again with SCIP" in log.read_text()
    model.dispose()


def objective(name, x):
    """offset + c'x + x'Qx/2 of a file's QP at x, and the largest violation of its rows and bounds,
    each relative to 1 + the size of the bound."""
    d = np.load(DATA / f"{name}.npz")
    m_rows, n = (int(v) for v in d["shape"])
    A = sp.csc_matrix((d["value"], d["index"], d["start"]), shape=(m_rows, n))
    L = sp.csc_matrix((d["qvalue"], d["qindex"], d["qstart"]), shape=(n, n))
    Q = L + L.T - sp.diags(L.diagonal())
    ax = A @ x
    with np.errstate(invalid="ignore"):  # inf - inf where a side is infinite
        violation = max(
            np.nanmax(np.append((bound - value) * side / (1 + np.abs(bound)), 0.0))
            for value, bound, side in (
                (x, d["lb"], 1),
                (x, d["ub"], -1),
                (ax, d["rl"], 1),
                (ax, d["ru"], -1),
            )
        )
    return float(d["offset"] + d["c"] @ x + 0.5 * x @ (Q @ x)), violation


def test_a_road_that_takes_over_never_ends_worse(logged_env, scip):
    # HiGHS ends 2.1e-6 above the optimum 873147.47, a point the check rightly does not prove;
    # solved again it fails, and SCIP, started from that point, closes the rest of the gap only
    # slowly. Whatever road ends the solve, the point reported is no worse than HiGHS's first,
    # and it is OPTIMAL only at the optimum.
    env, log = logged_env
    model = load_qp("QFFFFF80", env)
    model.Params.TimeLimit = 20
    model.optimize()
    if model.Status == VLN.OPTIMAL:
        assert model.ObjVal == pytest.approx(873147.47, rel=1e-6)
    else:
        assert model.Status in (VLN.TIME_LIMIT, VLN.SUBOPTIMAL)
        assert model.ObjVal <= 873149.3
    # The attributes belong to the point reported.
    x = np.array(model.getAttr("X", model.getVars()))
    value, violation = objective("QFFFFF80", x)
    assert model.ObjVal == pytest.approx(value, rel=1e-9)
    assert violation <= 1e-6
    if scip:
        assert "SCIP starts from the best point found so far" in log.read_text()
        assert model.ObjBound <= model.ObjVal
        gap = (model.ObjVal - model.ObjBound) / model.ObjVal
        assert model.MIPGap == pytest.approx(gap, rel=1e-9, abs=1e-15)
    if model.Status != VLN.OPTIMAL:
        with pytest.raises(AttributeError, match="'Pi'"):
            model.getConstrs()[0].Pi
        # Solved again, it starts from that point and cannot end behind it.
        best = model.ObjVal
        model.Params.TimeLimit = 2
        model.optimize()
        assert model.SolCount > 0 and model.ObjVal <= best
    model.dispose()
