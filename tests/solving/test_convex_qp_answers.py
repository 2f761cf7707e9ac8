"""Convex QPs of a public test set with published optima (tests/data/qp), built through the matrix
road: an answer reported as OPTIMAL is the published optimum, whichever road gave it."""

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


# Each instance with its published optimum; the interior point answers every one first.
PUBLISHED = [
    ("GOULDQP2", 1.8427534e-4),
    ("QSHARE1B", 720078.32),
    ("QE226", 212.65343),
    ("QFFFFF80", 873147.47),
    ("STADAT1", -2.8526864e7),
    ("STADAT2", -32.626665),
    ("STADAT3", -35.779453),
    ("AUG3DC", 771.26244),
]


@pytest.mark.parametrize("name, optimum", PUBLISHED, ids=[n for n, _ in PUBLISHED])
def test_each_instance_ends_optimal_at_its_published_optimum(logged_env, name, optimum):
    # GOULDQP2's published figure is 8e-10 above the optimum's objective, within its own
    # precision but not within 1e-6 of so small a value: hence abs=1e-9.
    env, log = logged_env
    model = load_qp(name, env)
    # One thread, so that the interior point answers: in a race the active set can win where the
    # interior point is slowed down (a sanitizer's run), and its answer to QFFFFF80 stands within
    # its own tolerances at 2e-6 above the published optimum.
    model.Params.Threads = 1
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(optimum, rel=1e-6, abs=1e-9)
    assert model.BarIterCount > 0
    x = np.array(model.getAttr("X", model.getVars()))
    value, violation = objective(name, x)
    assert value == pytest.approx(model.ObjVal, rel=1e-9)
    assert violation <= 1e-6
    with pytest.raises(AttributeError, match="interior-point solver"):
        model.getVars()[0].VBasis
    assert "Interior point (PIQP" in log.read_text()
    model.dispose()


@pytest.mark.parametrize(
    "name, optimum, why",
    [
        # HiGHS stops 2.1 % above the optimum and calls it optimal.
        ("GOULDQP2", 1.8427534e-4, "fails the optimality check"),
        ("QSHARE1B", 720078.32, "HiGHS failed on the QP"),
    ],
)
def test_an_active_set_answer_that_is_not_proven_goes_to_the_interior_point(
    logged_env, name, optimum, why
):
    env, log = logged_env
    model = load_qp(name, env)
    model.Params.Method = 1
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(optimum, rel=1e-6, abs=1e-9)
    text = log.read_text()
    assert why in text
    assert "again with the interior point" in text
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
