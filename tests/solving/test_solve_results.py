"""Solutions of LPs, MIPs and QPs against SciPy on the same data, the solve statuses, and the
solution attributes that are read back."""

import math

import numpy as np
import pytest

scipy_optimize = pytest.importorskip("scipy.optimize")


def random_instance(seed, n, m, integer=False):
    """A bounded, feasible instance: max c'x s.t. A x <= b, 0 <= x <= u (A >= 0, b > 0)."""
    rng = np.random.default_rng(seed)
    A = rng.integers(0, 10, size=(m, n)).astype(float)
    A[rng.random((m, n)) < 0.4] = 0.0
    b = rng.integers(10, 40, size=m).astype(float)
    c = rng.integers(1, 20, size=n).astype(float)
    u = rng.integers(1, 6, size=n).astype(float)
    return c, A, b, u


@pytest.mark.parametrize("seed", range(6))
def test_lp_matches_linprog(models, VLN, seed):
    c, A, b, u = random_instance(seed, n=12, m=8)
    m = models(c, A, "<" * len(b), b, ub=u, maximize=True)
    m.optimize()
    ref = scipy_optimize.linprog(-c, A_ub=A, b_ub=b, bounds=list(zip([0] * len(u), u)))
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(-ref.fun, rel=1e-7, abs=1e-7)
    x = np.array(m.X)
    assert np.all(A @ x <= b + 1e-6) and c @ x == pytest.approx(m.ObjVal, rel=1e-9)
    # Duals: strong duality on the rows and the active bounds.
    pi, rc = np.array(m.Pi), np.array(m.RC)
    assert pi @ b + np.sum(np.where(rc > 1e-9, rc * u, 0.0)) == pytest.approx(m.ObjVal, rel=1e-6)
    assert np.allclose(np.array(m.Slack), b - A @ x, atol=1e-6)


@pytest.mark.parametrize("seed", range(6))
def test_mip_matches_milp(models, VLN, seed):
    c, A, b, u = random_instance(100 + seed, n=15, m=6)
    m = models(c, A, "<" * len(b), b, ub=u, vtype="I" * len(c), maximize=True)
    m.Params.MIPGap = 0.0
    m.optimize()
    ref = scipy_optimize.milp(
        -c,
        integrality=np.ones(len(c)),
        bounds=scipy_optimize.Bounds(0, u),
        constraints=scipy_optimize.LinearConstraint(A, -np.inf, b),
    )
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(-ref.fun, abs=1e-6)
    assert m.ObjBound == pytest.approx(m.ObjVal, abs=1e-6) and m.MIPGap <= 1e-9
    x = np.array(m.X)
    assert np.allclose(x, np.round(x)) and m.SolCount >= 1 and m.NodeCount >= 0


@pytest.mark.parametrize("seed", range(4))
def test_convex_qp_matches_scipy(models, VLN, seed):
    # min x'Px/2 + c'x  s.t.  sum(x) >= 1, A x <= b, x >= 0, with P positive definite.
    rng = np.random.default_rng(200 + seed)
    n = 6
    F = rng.normal(size=(n, n))
    P = F @ F.T + 0.5 * np.eye(n)
    c = rng.normal(size=n)
    A = np.vstack([np.ones(n), rng.random((2, n))])
    b = np.array([1.0, 2.0, 2.0])
    m = models(c, A, "><<", b, P=P)
    m.optimize()
    ref = scipy_optimize.minimize(
        lambda x: 0.5 * x @ P @ x + c @ x,
        np.full(n, 1.0 / n),
        jac=lambda x: P @ x + c,
        method="SLSQP",
        bounds=[(0, None)] * n,
        constraints=[
            {"type": "ineq", "fun": lambda x: A[0] @ x - 1, "jac": lambda x: A[0]},
            {"type": "ineq", "fun": lambda x: b[1:] - A[1:] @ x, "jac": lambda x: -A[1:]},
        ],
        options={"ftol": 1e-12, "maxiter": 500},
    )
    assert ref.success and m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(ref.fun, abs=1e-5)


@pytest.mark.parametrize(
    "case, status",
    [
        # x + y <= 1 and x + y >= 3
        (dict(c=[1.0, 1.0], A=[[1, 1], [1, 1]], sense="<>", rhs=[1.0, 3.0]), "INFEASIBLE"),
        # max x + y with x - y <= 1 only
        (dict(c=[1.0, 1.0], A=[[1, -1]], sense="<", rhs=[1.0], maximize=True), "UNBOUNDED"),
        # the same with integer columns
        (
            dict(c=[1.0, 1.0], A=[[1, -1]], sense="<", rhs=[1.0], vtype="II", maximize=True),
            "UNBOUNDED",
        ),
    ],
)
def test_statuses_without_solution(models, VLN, VelnorError, case, status):
    m = models(**case)
    m.optimize()
    assert m.Status in (getattr(VLN, status), VLN.INF_OR_UNBD)
    assert m.SolCount == 0
    for name in ("ObjVal", "X"):
        with pytest.raises((AttributeError, VelnorError)) as info:
            m.getAttr(name)
        assert str(info.value)


def test_reads_before_any_solve_fail_clearly(lp, VLN, VelnorError):
    assert lp.Status == VLN.LOADED
    for name in ("ObjVal", "X"):
        with pytest.raises(
            AttributeError,
            match=f"^Unable to retrieve attribute '{name}': no solution information is available$",
        ):
            getattr(lp, name)


def test_solution_attributes_of_a_known_lp(lp, VLN):
    lp.optimize()
    assert (lp.Status, lp.ObjVal) == (VLN.OPTIMAL, pytest.approx(11.0))
    assert lp.X == pytest.approx([3.0, 1.0])
    assert lp.Pi == pytest.approx([2.0, 0.0]) and lp.RC == pytest.approx([1.0, 0.0])
    assert lp.Slack == pytest.approx([0.0, 1.0])
    assert lp.Runtime >= 0.0 and lp.IterCount >= 0 and lp.SolCount == 1
    x = lp.getVars()
    assert lp.getAttr("X", [x[1], x[0]]) == pytest.approx([1.0, 3.0])
    assert [v.X for v in x] == pytest.approx([3.0, 1.0])
    got = lp.getAttr("X", {("b", 1): x[1], ("a", 0): x[0]})
    assert list(got.keys()) == [("b", 1), ("a", 0)] and list(got.values()) == pytest.approx([1, 3])
    assert math.isinf(lp.getAttr("UB", x)[1])


def test_refused_reads_of_solution_attributes(lp, models, VelnorError, VLN):
    lp.optimize()
    x, row = lp.getVars(), lp.getConstrs()[0]
    other = models([1.0])
    other.optimize()
    for objs, error, text in [
        ([row], AttributeError, "^'voviride.Constr' object has no attribute 'X'$"),
        ({"r": row}, AttributeError, "^'voviride.Constr' object has no attribute 'X'$"),
        ([x[0], other.getVars()[0]], VelnorError, "^Var not in model$"),
        (x[0], VelnorError, "^Unrecognized argument to getAttr$"),
        (3, VelnorError, "^Unrecognized argument to getAttr$"),
    ]:
        with pytest.raises(error, match=text):
            lp.getAttr("X", objs)
    with pytest.raises(AttributeError, match="^'voviride.Var' object has no attribute 'ObjVal'$"):
        lp.getAttr("ObjVal", x)
    with pytest.raises(AttributeError, match="^'voviride.Model' object has no attribute 'Nope'$"):
        lp.Nope


def test_knapsack_and_reset(knapsack, VLN):
    knapsack.optimize()
    assert knapsack.ObjVal == pytest.approx(21.0)
    assert knapsack.X == pytest.approx([0, 1, 1, 1])
    knapsack.reset()
    assert knapsack.Status == VLN.LOADED
    knapsack.optimize()
    assert knapsack.ObjVal == pytest.approx(21.0)


@pytest.mark.parametrize("kind", ["lp", "qp", "qcqp"])
@pytest.mark.parametrize("feasible", [True, False], ids=["start-meets-rows", "start-breaks-rows"])
def test_a_run_out_of_time_before_any_answer_reports_a_start_that_meets_the_model(kind, feasible):
    # TimeLimit 0 ends the run before an engine answers: a start that meets every row stands as
    # the run's point (a loaded machine can spend a short limit on the set-up alone).
    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN

    env = Env()
    env.setParam("OutputFlag", 0)
    m = Model(env=env)
    x = m.addMVar(3, lb=-1, ub=1)
    m.addConstr(x.sum() <= 1)
    if kind == "qcqp":
        m.addConstr(x @ x <= 0.5)
    m.setObjective(x.sum() + (x @ x if kind != "lp" else 0))
    x.Start = np.array([0.5, 0.0, 0.0]) if feasible else np.array([1.0, 1.0, 1.0])
    m.Params.TimeLimit = 0
    m.optimize()
    assert m.Status == VLN.TIME_LIMIT
    if not feasible:
        assert m.SolCount == 0
    elif kind != "lp":  # HiGHS's simplex answers with a vertex of its own
        assert m.SolCount == 1
        assert m.ObjVal == pytest.approx(0.75)
        assert x.X.tolist() == [0.5, 0.0, 0.0]
