"""Models that SCIP solves, each against an independent answer: the same model built through
pyscipopt's own Python API, SciPy, or brute force over the integers and a grid."""

import itertools
import math

import numpy as np
import pytest

from voviride._helpers import quicksum
from voviride._vln import VLN

pyscipopt = pytest.importorskip("pyscipopt")
scipy_optimize = pytest.importorskip("scipy.optimize")


def reference(build):
    """Objective of the model build(m) makes in pyscipopt, solved there."""
    m = pyscipopt.Model()
    m.hideOutput()
    build(m)
    m.optimize()
    assert m.getStatus() == "optimal"
    return m.getObjVal()


def test_nonconvex_qp_objective_is_solved_globally(model):
    # min x*y on [-1, 2]^2: -2 at a corner (HiGHS alone reported 0.0 as optimal).
    x, y = model.addVar(lb=-1, ub=2), model.addVar(lb=-1, ub=2)
    model.setObjective(x * y)
    model.optimize()
    grid = np.linspace(-1, 2, 31)
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(min(a * b for a in grid for b in grid), abs=1e-6)
    assert x.X * y.X == pytest.approx(model.ObjVal, abs=1e-6)


def test_dense_boxqp_closes_at_pyscipopt_s_optimum(model):
    # max x'Qx/2 + c'x over [0, 1]^30, Q and c with integer entries in [-50, 50]: SCIP closes it in
    # seconds given the whole objective as one row; with c'x in its objective apart from the row
    # bounding x'Qx/2, it ended at the time limit with a bound 15 % away.
    n = 30
    rng = np.random.default_rng(1)
    Q = np.triu(rng.integers(-50, 51, (n, n))).astype(float)
    Q = Q + np.triu(Q, 1).T
    c = rng.integers(-50, 51, n).astype(float)
    x = model.addMVar(n, ub=1.0)
    model.setObjective(0.5 * x @ Q @ x + c @ x, VLN.MAXIMIZE)
    model.Params.TimeLimit = 60
    model.optimize()

    def build(m):
        v = [m.addVar(ub=1) for _ in range(n)]
        z = m.addVar(lb=None)
        half = pyscipopt.quicksum(
            Q[i, j] * (0.5 if i == j else 1.0) * v[i] * v[j] for i in range(n) for j in range(i, n)
        )
        m.addCons(z <= half + pyscipopt.quicksum(c[i] * v[i] for i in range(n)))
        m.setObjective(z, "maximize")

    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(reference(build), rel=1e-4)
    assert model.ObjVal == pytest.approx(0.5 * x.X @ Q @ x.X + c @ x.X, abs=1e-6)


def test_nonconvex_miqcp_against_pyscipopt(model):
    # max x*y + z  s.t.  x^2 + y^2 <= 5,  z <= x - y + 1,  x integer
    x = model.addVar(lb=-3, ub=3, vtype=VLN.INTEGER)
    y = model.addVar(lb=-3, ub=3)
    z = model.addVar(lb=0, ub=2)
    model.addQConstr(x * x + y * y <= 5)
    model.addConstr(z <= x - y + 1)
    model.setObjective(x * y + z, VLN.MAXIMIZE)
    model.optimize()

    def build(m):
        a = m.addVar(lb=-3, ub=3, vtype="I")
        b = m.addVar(lb=-3, ub=3)
        c = m.addVar(lb=0, ub=2)
        t = m.addVar(lb=None)
        m.addCons(a * a + b * b <= 5)
        m.addCons(c <= a - b + 1)
        m.addCons(t <= a * b + c)
        m.setObjective(t, "maximize")

    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(reference(build), abs=1e-6)
    assert x.X**2 + y.X**2 <= 5 + 1e-6


def test_convex_qcp_against_scipy(model):
    # min -x - y  s.t.  x^2 + 2 y^2 <= 3
    x, y = model.addVar(lb=-5, ub=5), model.addVar(lb=-5, ub=5)
    model.addQConstr(x * x + 2 * y * y <= 3)
    model.setObjective(-x - y)
    model.optimize()
    ref = scipy_optimize.minimize(
        lambda v: -v[0] - v[1],
        [0.0, 0.0],
        method="SLSQP",
        constraints=[{"type": "ineq", "fun": lambda v: 3 - v[0] ** 2 - 2 * v[1] ** 2}],
        options={"ftol": 1e-12},
    )
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(ref.fun, abs=1e-5)


def test_integer_qp_against_enumeration(model):
    target = [1.4, 2.7, 0.6]
    xs = [model.addVar(ub=4, vtype=VLN.INTEGER) for _ in target]
    model.addConstr(quicksum(xs) <= 6)
    model.setObjective(
        quicksum((v - t) * (v - t) for v, t in zip(xs, target)) + xs[0] * xs[1] - 2 * xs[1] * xs[2]
    )
    model.optimize()

    def f(p):
        return sum((a - t) ** 2 for a, t in zip(p, target)) + p[0] * p[1] - 2 * p[1] * p[2]

    best = min(f(p) for p in itertools.product(range(5), repeat=3) if sum(p) <= 6)
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(best, abs=1e-6)


def test_nlp_with_exp_log_sin_against_pyscipopt(model, vlib):
    # min (x-2)^2 + exp(0.5 y) - log(x y) + 2 sin(z)  s.t.  exp(x) + log(y) + cos(z) <= 8
    x = model.addVar(lb=0.5, ub=4)
    y = model.addVar(lb=0.5, ub=4)
    z = model.addVar(lb=-2, ub=2)
    model.update()
    vlib.set_nl_objective(
        model,
        [
            *vlib.SMALL_NLP,
            ("MULTIPLY", 0, 0),
            ("CONSTANT", 2, 14),
            ("SIN", 0, 14),
            ("VARIABLE", 2, 16),
        ],
    )
    vlib.add_nl_constr(
        model,
        [
            ("PLUS", 0, -1),
            ("EXP", 0, 0),
            ("VARIABLE", 0, 1),
            ("LOG", 0, 0),
            ("VARIABLE", 1, 3),
            ("COS", 0, 0),
            ("VARIABLE", 2, 5),
        ],
        "<",
        8.0,
    )
    model.optimize()

    def build(m):
        a, b = m.addVar(lb=0.5, ub=4), m.addVar(lb=0.5, ub=4)
        c, t = m.addVar(lb=-2, ub=2), m.addVar(lb=None)
        m.addCons(
            (a - 2) ** 2 + pyscipopt.exp(0.5 * b) - pyscipopt.log(a * b) + 2 * pyscipopt.sin(c) <= t
        )
        m.addCons(pyscipopt.exp(a) + pyscipopt.log(b) + pyscipopt.cos(c) <= 8)
        m.setObjective(t)

    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(reference(build), abs=1e-5)
    vx, vy, vz = x.X, y.X, z.X
    assert model.ObjVal == pytest.approx(
        (vx - 2) ** 2 + math.exp(0.5 * vy) - math.log(vx * vy) + 2 * math.sin(vz), abs=1e-7
    )


def test_logic_constraints_against_enumeration(model, vlib):
    # b0 = 1 -> z <= 1;  b1 = 0 -> z >= 2;  r = b0 AND b2;  s = b1 OR b2;  w = max(z, 1.5);
    # SOS1 over (b0, b1);  max 3 b0 + 2 b1 - b2 + z + 2 r - s - 0.5 w
    b = [model.addVar(vtype=VLN.BINARY) for _ in range(3)]
    z = model.addVar(ub=3)
    r, s = model.addVar(vtype=VLN.BINARY), model.addVar(vtype=VLN.BINARY)
    w = model.addVar(lb=-10, ub=10)
    model.setObjective(3 * b[0] + 2 * b[1] - b[2] + z + 2 * r - s - 0.5 * w, VLN.MAXIMIZE)
    model.update()
    vlib.add_indicator(model, 0, 1, [3], [1.0], "<", 1.0)
    vlib.add_indicator(model, 1, 0, [3], [1.0], ">", 2.0)
    vlib.add_and_or(model, "And", 4, [0, 2])
    vlib.add_and_or(model, "Or", 5, [1, 2])
    vlib.add_max_min(model, "Max", 6, [3], 1.5)
    vlib.add_sos(model, 1, [0, 1], [1.0, 2.0])
    model.optimize()
    best = -math.inf
    for b0, b1, b2 in itertools.product((0, 1), repeat=3):
        if b0 and b1:
            continue
        hi = 1.0 if b0 else 3.0
        lo = 0.0 if b1 else 2.0
        for zz in np.linspace(lo, hi, 61) if lo <= hi else []:
            v = 3 * b0 + 2 * b1 - b2 + zz + 2 * (b0 & b2) - (b1 | b2) - 0.5 * max(zz, 1.5)
            best = max(best, v)
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(best, abs=1e-6)
    assert w.X == pytest.approx(max(z.X, 1.5), abs=1e-6)


@pytest.mark.parametrize(
    "xs, ys, slope",
    [
        ([0, 1, 2, 4], [0, 2, 3, 3.5], 0.8),  # concave
        ([-1, 0, 0.5, 2, 3], [2, -1, 0, -2, 1], -0.4),  # neither
    ],
)
def test_pwl_against_interpolation(model, vlib, xs, ys, slope):
    x = model.addVar(lb=xs[0], ub=xs[-1])
    y = model.addVar(lb=-100, ub=100)
    model.setObjective(y - slope * x)
    model.update()
    vlib.add_pwl(model, 0, 1, xs, ys)
    model.optimize()
    grid = np.unique(np.r_[np.linspace(xs[0], xs[-1], 2001), xs])
    assert model.ObjVal == pytest.approx(np.min(np.interp(grid, xs, ys) - slope * grid), abs=1e-6)
    assert y.X == pytest.approx(np.interp(x.X, xs, ys), abs=1e-6)
