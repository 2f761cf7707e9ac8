"""Solves of SOS and general constraints, each cross-checked against SciPy (milp / linprog on an
explicit formulation, or brute force over the binaries). These need the SCIP backend: until it
lands the library refuses such solves. Place under tests/general/ once it does."""

import itertools

import numpy as np
import pytest
from scipy.optimize import Bounds, LinearConstraint, linprog, milp

TOL = 1e-5


@pytest.fixture
def model(mm):
    m = mm.Model("solves")
    m.Params.OutputFlag = 0
    yield m
    m.dispose()


def solve(model, xs):
    model.optimize()
    assert model.Status == 2, model.Status
    return model.ObjVal, np.array(model.getAttr("X", xs))


@pytest.mark.parametrize("seed", range(3))
def test_sos1_against_milp(model, core, VLN, seed):
    rng = np.random.default_rng(seed)
    n = 5
    c, ub = rng.uniform(0.5, 2, n), rng.uniform(1, 3, n)
    xs = [model.addVar(ub=float(ub[i]), obj=-float(c[i])) for i in range(n)]
    model.addLConstr(core.LinExpr([1.0] * n, xs), "<", 2.5)
    model.addSOS(VLN.SOS_TYPE1, xs, list(range(1, n + 1)))
    obj, x = solve(model, xs)
    # x_i <= ub_i z_i, sum z <= 1, sum x <= 2.5
    big = np.hstack([np.eye(n), -np.diag(ub)])
    ref = milp(
        np.concatenate([-c, np.zeros(n)]),
        integrality=np.r_[np.zeros(n), np.ones(n)],
        bounds=Bounds(0, np.r_[ub, np.ones(n)]),
        constraints=[
            LinearConstraint(big, -np.inf, 0),
            LinearConstraint(np.r_[np.zeros(n), np.ones(n)][None], 0, 1),
            LinearConstraint(np.r_[np.ones(n), np.zeros(n)][None], 0, 2.5),
        ],
    )
    assert abs(obj - ref.fun) < TOL and np.count_nonzero(x > TOL) <= 1


@pytest.mark.parametrize("seed", range(3))
def test_sos2_against_brute_force_over_adjacent_pairs(model, core, VLN, seed):
    rng = np.random.default_rng(seed)
    n = 5
    c = rng.uniform(0.5, 2, n)
    xs = [model.addVar(ub=1.0, obj=-float(c[i])) for i in range(n)]
    model.addLConstr(core.LinExpr([1.0] * n, xs), "<", 1.5)
    model.addSOS(VLN.SOS_TYPE2, xs, list(range(1, n + 1)))
    obj, x = solve(model, xs)
    best = np.inf
    for i in range(n - 1):  # only x_i and x_{i+1} may be nonzero
        ub = np.zeros(n)
        ub[i : i + 2] = 1.0
        r = linprog(-c, A_ub=np.ones((1, n)), b_ub=[1.5], bounds=list(zip(np.zeros(n), ub)))
        best = min(best, r.fun)
    nz = np.nonzero(x > TOL)[0]
    assert abs(obj - best) < TOL and (len(nz) <= 1 or (len(nz) == 2 and nz[1] == nz[0] + 1))


def test_max_min_abs_against_linprog(model, core):
    x, y = model.addVar(ub=10), model.addVar(ub=10)
    zmax, zmin = model.addVar(lb=-100), model.addVar(lb=-100)
    u, zabs = model.addVar(lb=-100), model.addVar()
    model.addLConstr(x + y >= 5)
    model.addLConstr(x - y <= 1)
    model.addGenConstrMax(zmax, [x, y, 1.0])
    model.addGenConstrMin(zmin, [x, y], 4.0)
    model.addLConstr(u == x - 3)
    model.addGenConstrAbs(zabs, u)
    model.setObjective(zmax - 0.5 * zmin + zabs)
    obj, _ = solve(model, [x, y])
    # brute force over the pieces of max, min and abs: each choice is an LP
    best = np.inf
    for pmax, pmin, sign in itertools.product(range(3), range(3), (1, -1)):
        # variables (x, y); zmax = [x, y, 1][pmax] dominating, zmin = [x, y, 4][pmin] dominated
        exprs = [np.array([1.0, 0.0, 0.0]), np.array([0.0, 1.0, 0.0])]
        cmax = [exprs[0], exprs[1], np.array([0, 0, 1.0])][pmax]
        cmin = [exprs[0], exprs[1], np.array([0, 0, 4.0])][pmin]
        cabs = sign * np.array([1.0, 0.0, -3.0])
        rows, rhs = [[-1.0, -1.0], [1.0, -1.0]], [-5.0, 1.0]
        for other in (exprs[0], exprs[1], np.array([0, 0, 1.0])):
            rows.append(list(other[:2] - cmax[:2]))
            rhs.append(cmax[2] - other[2])
        for other in (exprs[0], exprs[1], np.array([0, 0, 4.0])):
            rows.append(list(cmin[:2] - other[:2]))
            rhs.append(other[2] - cmin[2])
        rows.append(list(-cabs[:2]))
        rhs.append(cabs[2])
        c = cmax[:2] - 0.5 * cmin[:2] + cabs[:2]
        r = linprog(c, A_ub=rows, b_ub=rhs, bounds=[(0, 10), (0, 10)])
        if r.status == 0:
            best = min(best, r.fun + cmax[2] - 0.5 * cmin[2] + cabs[2])
    assert abs(obj - best) < TOL


def test_and_or_against_brute_force(model):
    w = np.array([3.0, -2.0, 1.5, -1.0])
    bs = [model.addVar(vtype="B") for _ in range(4)]
    r_and, r_or = model.addVar(vtype="B"), model.addVar(vtype="B")
    model.addGenConstrAnd(r_and, bs[:3])
    model.addGenConstrOr(r_or, bs[1:])
    model.addLConstr(bs[0] + bs[1] + bs[2] + bs[3] <= 3)
    model.setObjective(sum(float(w[i]) * bs[i] for i in range(4)) + 4 * r_and - 2 * r_or, sense=-1)
    obj, _ = solve(model, bs)
    best = max(
        float(w @ v) + 4 * min(v[:3]) - 2 * max(v[1:])
        for v in map(np.array, itertools.product((0, 1), repeat=4))
        if v.sum() <= 3
    )
    assert abs(obj - best) < TOL


@pytest.mark.parametrize("which", [1, np.inf])
def test_norm_against_linprog(model, core, VLN, which):
    rng = np.random.default_rng(5)
    a, b = rng.uniform(-1, 1, (3, 4)), rng.uniform(0.5, 1, 3)
    xs = [model.addVar(lb=-10, ub=10) for _ in range(4)]
    z = model.addVar()
    for i in range(3):
        model.addLConstr(core.LinExpr(list(a[i]), xs), ">", float(b[i]))
    model.addGenConstrNorm(z, xs, VLN.INFINITY if which == np.inf else which)
    model.setObjective(z + 0)
    obj, x = solve(model, xs)
    # variables (x, t) with -t <= x <= t (1-norm: minimise sum t; inf-norm: one t for all)
    if which == 1:
        c = np.r_[np.zeros(4), np.ones(4)]
        a_ub = np.vstack(
            [
                np.hstack([np.eye(4), -np.eye(4)]),
                np.hstack([-np.eye(4), -np.eye(4)]),
                np.hstack([-a, np.zeros((3, 4))]),
            ]
        )
        bounds = [(-10, 10)] * 4 + [(0, None)] * 4
    else:
        c = np.r_[np.zeros(4), 1.0]
        a_ub = np.vstack(
            [
                np.hstack([np.eye(4), -np.ones((4, 1))]),
                np.hstack([-np.eye(4), -np.ones((4, 1))]),
                np.hstack([-a, np.zeros((3, 1))]),
            ]
        )
        bounds = [(-10, 10)] * 4 + [(0, None)]
    ref = linprog(c, A_ub=a_ub, b_ub=np.r_[np.zeros(8), -b], bounds=bounds)
    assert abs(obj - ref.fun) < TOL
    assert abs(np.linalg.norm(x, which) - obj) < TOL


@pytest.mark.parametrize("binval", [1, 0])
def test_indicator_both_ways_against_brute_force(model, binval):
    x, y = model.addVar(ub=10), model.addVar(ub=10)
    b = model.addVar(vtype="B")
    model.addGenConstrIndicator(b, binval, x + y <= 4)
    model.addGenConstrIndicator(b, 1 - binval, x - y >= 3)
    model.setObjective(x + 2 * y + 1.5 * b, sense=-1)
    obj, _ = solve(model, [x, y, b])
    best = -np.inf
    for bv in (0, 1):
        a_ub, b_ub = ([[1, 1]], [4]) if bv == binval else ([[-1, 1]], [-3])
        r = linprog([-1, -2], A_ub=a_ub, b_ub=b_ub, bounds=[(0, 10), (0, 10)])
        best = max(best, -r.fun + 1.5 * bv)
    assert abs(obj - best) < TOL


@pytest.mark.parametrize("x0", [-1.0, 0.0, 0.4, 1.0, 2.5, 3.0, 4.0])
def test_pwl_against_interp(model, x0):
    xpts, ypts = [-1.0, 0.0, 1.0, 3.0, 4.0], [2.0, 0.0, 1.5, -1.0, 0.5]
    x, y = model.addVar(lb=-5, ub=5), model.addVar(lb=-5, ub=5)
    model.addGenConstrPWL(x, y, xpts, ypts)
    model.addLConstr(x == x0)
    _, sol = solve(model, [x, y])
    assert abs(sol[1] - np.interp(x0, xpts, ypts)) < TOL
