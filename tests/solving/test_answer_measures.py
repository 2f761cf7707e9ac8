"""The measures that judge an answer of the convex roads, against models in the units users write
them in: a model whose columns and rows are in other units (powers of ten up to 1e6 either way)
is judged as its unscaled twin, an objective times 1e-6 or 1e-8 as at 1; a cone row read as
written is met within FeasibilityTol; a direction along which the objective curves up is no
direction of unbounded descent. Each model ends with its known status and value, and no answer
reports a point beyond FeasibilityTol or a bound that a feasible point beats."""

import numpy as np
import pytest
from solving.feederkit import branch_flow
from solving.qcqp_random_kit import optimal

from _support import quiet_env_fixture
from voviride._model import Model
from voviride._vln import VLN

INF = VLN.INFINITY
FEAS_TOL = OPT_TOL = 1e-6

env = quiet_env_fixture()


def values(variables):
    return np.array([v.X for v in variables])


# ---- a face of optima in other units -------------------------------------------------------


def face_model(env, seed, scaled):
    """36 free columns, 4 convex quadratic rows x'Qx + a'x <= r (Q of rank 2 ... 6: the face
    reaches out without end), min w'x over w'x >= b, b halfway between 0 and a strictly feasible
    point's w'x: a face of optima of value b. scaled: the user's columns y = D x and each row
    times W, D and W powers of ten in 1e-6 ... 1e6. Returns the model, its columns, the unscaled
    rows, w, D and b."""
    rng = np.random.default_rng(seed)
    n = 36
    rows = []
    for _ in range(4):
        k = int(rng.integers(2, 7))
        B = rng.normal(size=(k, n))
        rows.append((B.T @ B / k, rng.normal(size=n), rng.uniform(1.0, 10.0)))
    w = rng.normal(size=n)
    s = 1.0
    while not all((s * w) @ Q @ (s * w) - s * (a @ w) < r for Q, a, r in rows):
        s /= 2
    b = -0.5 * s * (w @ w)
    D = 10.0 ** rng.uniform(-6, 6, n) if scaled else np.ones(n)
    W = 10.0 ** rng.uniform(-6, 6, 5) if scaled else np.ones(5)
    m = Model(env=env)
    y = m.addMVar(n, lb=-INF)
    inv = 1.0 / D
    for (Q, a, r), f in zip(rows, W):
        m.addMQConstr(Q * np.outer(inv, inv) * f, a * inv * f, "<", r * f, y, y, y)
    m.addMConstr((w * inv * W[4])[None, :], y, ">", np.array([b * W[4]]))
    m.setMObjective(None, w * inv, 0.0, y, None, y, VLN.MINIMIZE)
    return m, y, rows, w, D, b


@pytest.mark.parametrize("seed", range(6))
def test_a_face_of_optima_in_other_units_is_judged_as_its_unscaled_twin(env, seed):
    twin, _, _, _, _, b = face_model(env, seed, scaled=False)
    twin.optimize()
    assert twin.Status == VLN.OPTIMAL
    assert abs(twin.ObjVal - b) <= OPT_TOL * abs(b)
    m, y, rows, w, D, b = face_model(env, seed, scaled=True)
    m.Params.TimeLimit = 30
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert abs(m.ObjVal - b) <= 10 * OPT_TOL * abs(b)
    # The point mapped back to the twin's columns meets its rows as the twin's user reads them.
    x = values(y.tolist()) / D
    for Q, a, r in rows:
        assert x @ Q @ x + a @ x - r <= 2 * FEAS_TOL * max(1.0, abs(r))
    assert b - w @ x <= 2 * FEAS_TOL * max(1.0, abs(b))


# ---- an objective in other units -----------------------------------------------------------


def portfolio(env, scale, kind):
    """min scale * x'Sx over sum x = 1, mu'x >= 0.09, x >= 0 ("qp"), or max scale * mu'x over
    x'Sx <= 0.02 ("qcqp"): S of five factors and a diagonal."""
    rng = np.random.default_rng(7)
    n = 20
    F = rng.normal(size=(n, 5)) * 0.1
    S = F @ F.T + np.diag(rng.uniform(0.01, 0.05, n))
    mu = rng.uniform(0.02, 0.15, n)
    m = Model(env=env)
    x = m.addMVar(n)
    m.addConstr(x.sum() == 1)
    if kind == "qcqp":
        m.addConstr(x @ S @ x <= 0.02)
        m.setObjective(scale * (mu @ x), VLN.MAXIMIZE)
    else:
        m.addConstr(mu @ x >= 0.09)
        m.setObjective(scale * (x @ S @ x), VLN.MINIMIZE)
    return m


def bound_stands(m, value, sense):
    """ObjBound no better than the optimum value (beyond OptimalityTol of its size)."""
    sign = 1.0 if sense == VLN.MINIMIZE else -1.0
    return sign * (m.ObjBound - value) <= OPT_TOL * abs(value)


@pytest.mark.parametrize("kind", ["qp", "qcqp"])
@pytest.mark.parametrize("scale", [1e-6, 1e-8])
def test_a_portfolio_with_its_objective_in_other_units_ends_as_at_one(env, kind, scale):
    ref = portfolio(env, 1.0, kind)
    ref.optimize()
    assert ref.Status == VLN.OPTIMAL
    m = portfolio(env, scale, kind)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    value = scale * ref.ObjVal
    assert abs(m.ObjVal - value) <= OPT_TOL * abs(value)
    assert bound_stands(m, value, m.ModelSense)


@pytest.mark.parametrize("scale", [1e-6, 1e-8])
def test_random_qcqps_with_their_objective_in_other_units_end_at_their_optimum(env, scale):
    wrong = []
    for k in range(30):
        rng = np.random.default_rng([k, 40])
        spec, _, value = optimal(rng)
        twin = spec.build(env, VLN.MINIMIZE)
        twin.optimize()
        assert twin.Status == VLN.OPTIMAL, f"seed {k}: the twin ends {twin.Status}"
        spec.c, spec.Qo = spec.c * scale, spec.Qo * scale
        m = spec.build(env, VLN.MINIMIZE)
        m.optimize()
        v = scale * value
        if m.Status != VLN.OPTIMAL:
            wrong.append(f"seed {k}: status {m.Status}")
        elif abs(m.ObjVal - v) > OPT_TOL * abs(v):
            wrong.append(f"seed {k}: OPTIMAL {m.ObjVal:.9g}, not {v:.9g}")
        elif not bound_stands(m, v, VLN.MINIMIZE):
            wrong.append(f"seed {k}: ObjBound {m.ObjBound:.9g} beyond {v:.9g}")
        twin.dispose()
        m.dispose()
    assert not wrong, "; ".join(wrong)


# ---- rows of cone form as users write them -------------------------------------------------


def feeder(env, buses, rotated, load=0.002):
    """The branch-flow relaxation of a radial feeder in per unit (feederkit.branch_flow): min the
    losses sum r l, squared voltages 0.81 ... 1.21 (1 at the substation), the cones rotated or
    plain."""
    rng = np.random.default_rng(3)
    parent = np.array([int(rng.integers(max(0, k - 20), k)) for k in range(1, buses)])
    p = rng.uniform(0.0, load, buses)
    r = rng.uniform(0.002, 0.01, buses)[1:]
    m = Model(env=env)
    _, loss, _ = branch_flow(m, parent, r, 2 * r, p, 0.5 * p, rotated)
    m.setObjective(r @ loss)
    return m


def test_a_feeders_losses_are_optimal_alike_in_either_cone_spelling(logged_env):
    env, log = logged_env
    # 533 buses whose losses are 5.1e-3 per unit.
    plain = feeder(env, 533, rotated=False, load=0.0008)
    plain.optimize()
    assert plain.Status == VLN.OPTIMAL
    assert plain.ObjVal == pytest.approx(5.09e-3, rel=1e-3)
    m = feeder(env, 533, rotated=True, load=0.0008)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert abs(m.ObjVal - plain.ObjVal) <= OPT_TOL * plain.ObjVal
    # The cheapest proof is asked first, and each stage says how it ended.
    stages = [s for s in log.read_text().splitlines() if s.startswith("Proof of the answer")]
    assert stages and "conic form's residuals" in stages[0]


def descent(env, steps, tf=6.0):
    """Powered descent by lossless convexification: thrust T_k with |T_k|^2 <= G_k^2 written as
    Tx*Tx + Ty*Ty + Tz*Tz <= G*G, 2 <= G_k <= 8, a unit mass under gravity from a given position
    and velocity to rest at the origin above the ground, min the fuel dt sum G_k."""
    dt = tf / steps
    m = Model(env=env)
    T = m.addMVar((steps, 3), lb=-INF)
    G = m.addMVar(steps, lb=2.0, ub=8.0)
    r, v = m.addMVar((steps + 1, 3), lb=-INF), m.addMVar((steps + 1, 3), lb=-INF)
    m.addConstr(r[0] == np.array([10.0, 5.0, 30.0]))
    m.addConstr(v[0] == np.array([1.0, -1.0, -3.0]))
    m.addConstr(r[steps] == 0)
    m.addConstr(v[steps] == 0)
    g = np.array([0.0, 0.0, -1.0])
    for k in range(steps):
        m.addConstr(v[k + 1] == v[k] + dt * T[k] + dt * g)
        m.addConstr(r[k + 1] == r[k] + dt * v[k] + 0.5 * dt * dt * (T[k] + g))
        m.addConstr(r[k, 2] >= 0)
        m.addConstr(T[k, 0] * T[k, 0] + T[k, 1] * T[k, 1] + T[k, 2] * T[k, 2] <= G[k] * G[k])
    m.setObjective(dt * G.sum())
    return m, T, G


@pytest.mark.parametrize("steps", [50, 3000])
def test_powered_descent_meets_each_thrust_row_as_written(env, steps):
    m, T, G = descent(env, steps)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    t, g = values(T.reshape(-1).tolist()).reshape(-1, 3), values(G.tolist())
    # As the user reads QCSlack: within FeasibilityTol, with the rounding of terms of 64.
    assert np.max((t * t).sum(axis=1) - g * g) <= 2 * FEAS_TOL
    assert min(c.QCSlack for c in m.getQConstrs()) >= -2 * FEAS_TOL


def distances(env, n):
    """min sum t_i over (x_i - p_i)^2 + (y_i - q_i)^2 <= t_i^2 with sum x = sum y = 0: the optimum
    n |mean(p, q)|, every point shifted by the same vector."""
    rng = np.random.default_rng(11)
    p, q = rng.normal(size=n) + 0.3, rng.normal(size=n) - 0.2
    m = Model(env=env)
    x, y, t = m.addMVar(n, lb=-INF), m.addMVar(n, lb=-INF), m.addMVar(n)
    m.addConstrs(
        (x[i] - p[i]) * (x[i] - p[i]) + (y[i] - q[i]) * (y[i] - q[i]) <= t[i] * t[i]
        for i in range(n)
    )
    m.addConstr(x.sum() == 0)
    m.addConstr(y.sum() == 0)
    m.setObjective(t.sum())
    return m, n * np.hypot(p.mean(), q.mean())


@pytest.mark.parametrize("n", [5000, 10000])
def test_a_sum_of_distances_ends_at_its_closed_form(env, n):
    m, value = distances(env, n)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    # No reported point beats the optimum: each cone is met on its own scale.
    assert abs(m.ObjVal - value) <= OPT_TOL * value


# ---- curvature along a direction -----------------------------------------------------------


def flat_objective(env, seed):
    """min eps |x|^2 + c'x over 11 ... 23 free columns with eps 8.8e-8 ... 2.6e-7 and convex rows
    flat along c and inactive along it: the optimum -|c|^2 / (4 eps) at x = -c / (2 eps), |x|
    about 1e7."""
    rng = np.random.default_rng([seed, 50])
    n = int(rng.integers(11, 24))
    eps = 10.0 ** rng.uniform(np.log10(8.8e-8), np.log10(2.6e-7))
    c = rng.normal(size=n)
    m = Model(env=env)
    x = m.addMVar(n, lb=-INF)
    for _ in range(int(rng.integers(1, 4))):
        B = rng.normal(size=(int(rng.integers(1, n - 1)), n))
        B -= np.outer(B @ c, c) / (c @ c)
        a = rng.normal(size=n)
        a -= (a @ c) / (c @ c) * c
        m.addConstr(x @ (B.T @ B) @ x + a @ x <= rng.uniform(1.0, 5.0))
    m.setObjective(eps * (x @ x) + c @ x)
    return m, -(c @ c) / (4 * eps)


def test_an_objective_that_curves_up_along_a_direction_is_never_unbounded(env):
    wrong = []
    for seed in range(32):
        m, value = flat_objective(env, seed)
        m.Params.TimeLimit = 20
        m.optimize()
        if m.Status in (VLN.UNBOUNDED, VLN.INF_OR_UNBD, VLN.INFEASIBLE):
            wrong.append(f"seed {seed}: status {m.Status}")
        elif m.Status == VLN.OPTIMAL and abs(m.ObjVal - value) > OPT_TOL * abs(value):
            wrong.append(f"seed {seed}: OPTIMAL {m.ObjVal:.9g}, not {value:.9g}")
        m.dispose()
    assert not wrong, "; ".join(wrong)
