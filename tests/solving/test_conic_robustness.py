"""The conic interior point on models whose data used to stop it: power-flow relaxations whose
thermal limits are cones of constant rows, answered by the engine at their published values;
total variation whose optimum puts cones at their tip; an objective times 1e-8 or 1e8; a ball
written about the origin cut to a thin cap; 5000 cones whose small breaches added up to beat the
optimum; thrust rows held to the tolerance as written; a feeder with one line of extreme
admittance; and a large model the engine cannot finish, which ends with its point, not in SCIP."""

import numpy as np
import pytest
import scipy.sparse as sp
from solving import qcqpkit
from solving.feederkit import branch_flow, radial_power_flow

from voviride._model import Model
from voviride._vln import VLN


# These gave up at the engine's first step (118 and 300 buses), then ended short of the
# tolerances, SUBOPTIMAL (200 and 300), or gave up after some 50 iterations (1354): near the
# optimum the dense scaling blocks of their small cones lost their small eigenvalues. The 588-bus
# one ended its first run at a single short step after centring, while it was still converging,
# and its geometric run stalled at reduced tolerances: SUBOPTIMAL.
@pytest.mark.parametrize(
    "name",
    [
        "pglib_opf_case118_ieee__api_soc",
        "pglib_opf_case300_ieee_soc",
        "pglib_opf_case200_activ_soc",
        "pglib_opf_case1354_pegase_soc",
        "pglib_opf_case588_sdet_soc",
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


def test_the_rotated_feeder_relaxation_ends_optimal_by_the_engine(logged_env):
    # Its lines without current hold l within 1e-13 of zero beside v = 1, and their cones, written
    # with v + l and v - l, keep l only to a rounding of v: from about mu 3e-8 on, every
    # factorisation of its KKT system but the one with eps grown replaced pivots, that one's solves
    # were refined only to 7e-7, the steps shortened and the run gave up. The run with the far
    # cones balanced where they stood ended at reduced tolerances, its cones of l 1e-4 to 1e-2 of v
    # and one of l a rounding below zero left as written, and the check refused its duals:
    # SUBOPTIMAL 2e-8 off after 179 iterations. With every rotated cone balanced there, that run
    # solves it and the cones' duals prove it.
    env, log = logged_env
    model, _, d = qcqpkit.load("matpower_case533mt_lo_distflow_rot", env)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(float(d["published"]), rel=1e-6)
    assert 0 < model.BarIterCount <= 100
    assert "solving the model again with SCIP" not in log.read_text()
    assert qcqpkit.worst_violation(d, np.array(model.X)) <= 1e-6


def test_the_rotated_1354_bus_relaxation_ends_in_the_engine_s_first_run(logged_env):
    # Its scaled factorisation, with its regularisation grown, left solves off by 1e-2 while the
    # steps stayed long; the iterate then left its cones, and the run ended at reduced tolerances
    # that the check did not accept, for a rerun of 58 more iterations. The plain factorisation
    # solves that system exactly, and the first run goes on to the optimum.
    env, log = logged_env
    d = qcqpkit.rotated_spelling(qcqpkit.arrays("pglib_opf_case1354_pegase_soc"))
    model = Model("rot1354", env=env)
    qcqpkit.build(model, d)
    model.optimize()
    text = log.read_text()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(float(d["published"]), rel=1e-6)
    assert "once more" not in text
    assert 0 < model.BarIterCount <= 50
    assert qcqpkit.worst_violation(d, np.array(model.X)) <= 1e-6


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


def small_qcqp(seed):
    """36 columns, 4 convex rows (one of full rank) and 12 linear rows (3 equalities) about a
    point inside them all, some bounds; the objective linear along a linear row (a face of optima)
    or general, with a convex quadratic part half the time."""
    rng = np.random.default_rng(seed)
    n = 36
    x0 = rng.uniform(-1, 1, n)
    quads = []
    for k in range(4):
        rank = n if k == 0 else int(rng.integers(2, 10))
        F = rng.normal(size=(rank, n)) * (rng.random((rank, n)) < 0.4)
        Q, a = F.T @ F / rank, rng.normal(size=n)
        quads.append((Q, a, x0 @ Q @ x0 + a @ x0 + rng.uniform(0.1, 2.0)))
    A = rng.normal(size=(12, n)) * (rng.random((12, n)) < 0.3)
    sense = np.array(["<"] * 9 + ["="] * 3)
    b = A @ x0 + np.where(sense == "<", rng.uniform(0.0, 1.0, 12), 0.0)
    lb = np.where(rng.random(n) < 0.5, -3.0, -np.inf)
    ub = np.where(rng.random(n) < 0.5, 3.0, np.inf)
    P = None
    if rng.random() < 0.4:
        c = -A[int(rng.integers(0, 9))]
    else:
        c = rng.normal(size=n)
        G = rng.normal(size=(4, n))
        P = G.T @ G / 4 if rng.random() < 0.5 else None
    return dict(quads=quads, A=A, sense=sense, b=b, lb=lb, ub=ub, c=c, P=P)


def solve_small(env, d, objective_scale=1.0):
    m = Model(env=env)
    x = m.addMVar(len(d["c"]), lb=d["lb"], ub=d["ub"])
    for Q, a, r in d["quads"]:
        m.addMQConstr(sp.csr_matrix(Q), a, "<", float(r), x, x, x)
    m.addMConstr(sp.csr_matrix(d["A"]), x, list(d["sense"]), d["b"])
    objective = (objective_scale * d["c"]) @ x
    if d["P"] is not None:
        objective = objective + x @ sp.csr_matrix(objective_scale * d["P"]) @ x
    m.setObjective(objective)
    m.optimize()
    return m.Status, m.ObjVal / objective_scale


# The engine brings the objective to a unit size and states its gap on that scale: an objective
# times 1e8 used to make its first iterate a direction of descent (9 of 40 such models ended
# SUBOPTIMAL), and one times 1e-8 left the gap's room at 1e-8 of the model's own units.
@pytest.mark.parametrize("seed", range(5))
def test_an_objective_times_1e8_or_1e_minus_8_ends_at_the_same_optimum(logged_env, seed):
    env, log = logged_env
    d = small_qcqp(seed)
    status, value = solve_small(env, d)
    assert status == VLN.OPTIMAL
    for scale in (1e-8, 1e8):
        assert solve_small(env, d, scale) == (VLN.OPTIMAL, pytest.approx(value, rel=1e-6))
    assert log.read_text().count("Conic interior point: solved after") == 3


def cap_minimum(g, a, depth):
    """min g'y over |y| <= 1, a'y >= 1 - depth (a a unit vector)."""
    y = -g / np.linalg.norm(g)
    if a @ y >= 1.0 - depth:
        return float(g @ y)
    h = 1.0 - depth
    return float(h * (g @ a) - np.sqrt(1.0 - h * h) * np.linalg.norm(g - (g @ a) * a))


# A ball (x - c)'(x - c) <= 1 written x'x - 2c'x <= 1 - c'c, c in [-1, 1]^n: its cone as written
# holds |x|^2 (some n / 3) where the ball's room is 1, and a cap cut from it 1e-3 deep stopped the
# engine after 30 iterations; it now takes the ball about its centre. A ball about the origin cut
# 1e-5 deep (24 columns, max) stands beside it.
@pytest.mark.parametrize(
    "n, depth, about_origin", [(200, 1e-3, False), (500, 1e-5, False), (24, 1e-5, True)]
)
def test_a_ball_cut_to_a_thin_cap_is_solved_by_the_engine(logged_env, n, depth, about_origin):
    env, log = logged_env
    rng = np.random.default_rng(n)
    c = np.zeros(n) if about_origin else rng.uniform(-1.0, 1.0, n)
    a, g = rng.normal(size=n), rng.normal(size=n)
    a /= np.linalg.norm(a)
    m = Model(env=env)
    x = m.addMVar(n, lb=-10.0, ub=10.0)
    m.addMQConstr(sp.identity(n, format="csr"), -2.0 * c, "<", 1.0 - c @ c, x, x, x)
    m.addConstr(a @ x >= a @ c + 1.0 - depth)
    m.setObjective(g @ x)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(g @ c + cap_minimum(g, a, depth), rel=1e-6)
    assert "Conic interior point: solved after" in log.read_text()


def test_the_sum_of_5000_distances_ends_at_its_closed_form(logged_env):
    # sum |(x_i, y_i) - (p_i, q_i)| with sum x = sum y = 0: N |mean of the points|. Each cone's
    # breach was within its own tolerance, 1e-6 of a t of 0.01, and their sum put the reported
    # point 2e-4 below the optimum; the engine now holds the residuals' sum against the gap.
    env, _ = logged_env
    n = 5000
    rng = np.random.default_rng(9)
    p, q = rng.normal(size=n), rng.normal(size=n)
    m = Model(env=env)
    x, y = m.addMVar(n, lb=-np.inf), m.addMVar(n, lb=-np.inf)
    t = m.addMVar(n, lb=0)
    m.addConstr((x - p) * (x - p) + (y - q) * (y - q) <= t * t)
    m.addConstr(x.sum() == 0)
    m.addConstr(y.sum() == 0)
    m.setObjective(t.sum())
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(n * np.hypot(p.mean(), q.mean()), rel=1e-8)


def test_thrust_rows_of_a_powered_descent_hold_as_written(logged_env):
    # |T_k|^2 <= G_k^2, 2 <= G_k <= 8, in 50 steps from 1500 m to rest: each thrust row's residual
    # was measured against the positions' terms (2400), 2e-5 as written, and the answer ended
    # SUBOPTIMAL; each cone is now held to its own terms.
    env, _ = logged_env
    k, dt = 50, 60.0 / 50
    g = np.tile([0.0, 0.0, -3.71], (k, 1))
    m = Model(env=env)
    thrust, G = m.addMVar((k, 3), lb=-np.inf), m.addMVar(k, lb=2.0, ub=8.0)
    r = m.addMVar((k + 1, 3), lb=np.tile([-np.inf, -np.inf, 0.0], (k + 1, 1)))
    v = m.addMVar((k + 1, 3), lb=-np.inf)
    m.addConstr(v[1:] == v[:-1] + dt * thrust + dt * g)
    m.addConstr(r[1:] == r[:-1] + dt / 2 * (v[:-1] + v[1:]))
    m.addConstr(r[0] == np.array([400.0, -300.0, 1500.0]))
    m.addConstr(v[0] == np.array([-20.0, 30.0, -75.0]))
    m.addConstr(r[k] == 0)
    m.addConstr(v[k] == 0)
    tx, ty, tz = thrust[:, 0], thrust[:, 1], thrust[:, 2]
    m.addConstr(tx * tx + ty * ty + tz * tz <= G * G)
    m.addConstr(r[:, 0] * r[:, 0] + r[:, 1] * r[:, 1] <= 3.0 * (r[:, 2] * r[:, 2]))
    m.setObjective(dt * G.sum())
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    T, lengths = np.array(thrust.X), np.array(G.X)
    assert np.max(np.sum(T * T, axis=1) - lengths**2) <= 1e-6


def far_point_model(env, n):
    """n columns of a separable convex quadratic in a box, of closed-form optimum, beside a rotated
    cone c*c <= x*y with c = 1 and y <= 1e-5, met only from x = 1e5 on, on which the engine gives
    up."""
    g = np.random.default_rng(1).normal(size=n)
    model = Model("far", env=env)
    p = model.addMVar(n, lb=-1, ub=1)
    x, y, c = model.addVar(), model.addVar(ub=1e-5), model.addVar(lb=1, ub=1)
    model.addConstr(c * c <= x * y)
    model.setObjective(p @ p + g @ p)
    at = np.clip(-g / 2, -1, 1)
    return model, (x, y, c), float(at @ at + g @ at)


@pytest.mark.parametrize("n, to_scip", [(10, True), (3000, False)])
def test_a_large_model_the_engine_cannot_finish_ends_with_its_best_point(logged_env, n, to_scip):
    # The engine's best point, which meets the rows, is proven where it can be; where not, SCIP
    # still proves the small model's optimum after the engine gives up, and on a large one, where
    # its search would not end in time, that point answers.
    env, log = logged_env
    model, (x, y, c), optimum = far_point_model(env, n)
    model.optimize()
    text = log.read_text()
    assert model.Status in (VLN.OPTIMAL, VLN.SUBOPTIMAL)
    assert model.ObjVal >= optimum - 1e-9 * abs(optimum)
    if model.Status == VLN.OPTIMAL:
        assert model.ObjVal == pytest.approx(optimum, rel=1e-6)
    assert c.X * c.X - x.X * y.X <= 1e-6
    if "Proof of the best point the engine met: proven" in text:
        assert model.Status == VLN.OPTIMAL
        assert "solving the model again with SCIP" not in text
    elif "Conic interior point: gave up" in text:
        assert ("solving the model again with SCIP" in text) == to_scip
        assert ("too large for SCIP's search" in text) != to_scip


def test_a_feeder_with_an_extreme_admittance_ends_optimal_by_the_engine(logged_env):
    # The branch-flow relaxation of an 80-bus radial feeder (317 columns) with one line of
    # admittance 8e4 per unit beside lines of about 1e2: its rows' terms span ten orders.
    env, log = logged_env
    rng = np.random.default_rng(76)
    n = 80
    parent = np.array([rng.integers(0, j) for j in range(1, n)])
    r = rng.uniform(0.5, 1.5, n - 1) * 1e-2
    x = r * rng.uniform(1.0, 2.0, n - 1)
    r[n // 2], x[n // 2] = 0.7e-5, 1e-5
    pd = np.append(0.0, rng.uniform(0.5, 1.5, n - 1) * 0.01)
    qd = 0.4 * pd
    m = Model(env=env)
    power, _, rows = branch_flow(m, parent, r, x, pd, qd)
    m.setObjective(power)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(radial_power_flow(parent, r, x, pd, qd), rel=1e-8)
    assert np.all(np.isfinite(rows.QCPi))
    text = log.read_text()
    assert "Conic interior point: solved after" in text
    assert "solving the model again with SCIP" not in text


def test_a_feeder_s_losses_in_per_unit_end_at_their_optimum(logged_env):
    # A 533-bus feeder in per unit whose objective is its losses (2.4e-2): the rotated spelling
    # ended OPTIMAL 1e-4 above the optimum, which the backward-forward sweep gives.
    env, _ = logged_env
    rng = np.random.default_rng(0)
    n = 533
    parent = np.array([rng.integers(max(0, j - 5), j) for j in range(1, n)])
    r = rng.uniform(0.5, 1.5, n - 1) * 1e-3
    x = r * rng.uniform(1.0, 2.0, n - 1)
    pd = np.append(0.0, rng.uniform(0.5, 1.5, n - 1) * 1e-3)
    qd = 0.4 * pd
    m = Model(env=env)
    _, loss, rows = branch_flow(m, parent, r, x, pd, qd)
    m.setObjective(r @ loss)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    losses = radial_power_flow(parent, r, x, pd, qd) - pd.sum()
    assert m.ObjVal == pytest.approx(losses, rel=1e-6)
    assert np.all(np.isfinite(rows.QCPi))


# A hanging chain of springs, its optimum far out (the springs stretched by the weight, 1.7e8 and
# 4.2e7): the engine's iterates run out along a direction of descent that the rows allow only to
# 1e-5 of its size (a stretch e with e @ e <= 2 s grows slower than s), and its runs that stopped
# there ended "dual infeasible" at reduced tolerances, which the road refused; the engine answers
# the model itself, no run ending in a certificate. A first run that ends short out there (it gives
# up at 500 and 3000 springs, meets only the reduced tolerances at 2000) is followed by the run
# with the cones balanced where it went, not by the geometric scales' run, which went as far again;
# a start put back is not taken after the central one that went out (at 500 springs 43 iterations
# more), and the balance is taken where the run ended, not at its best iterate, which at 3000
# springs stood near where it set out and had the cones balanced nowhere.
@pytest.mark.parametrize(
    "n, k, span",
    [(500, 3.0, 0.5), (1000, 100.0, 0.8), (2000, 100.0, 0.8), (3000, 100.0, 0.8)],
)
def test_a_hanging_chain_whose_optimum_lies_far_out_is_answered_by_the_engine(
    logged_env, n, k, span
):
    env, log = logged_env
    m = Model(env=env)
    qcqpkit.build_hanging_chain(m, n, k, span)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(qcqpkit.hanging_chain_optimum(n, k, span), rel=1e-6)
    assert m.BarIterCount <= 75
    text = log.read_text()
    assert "Conic interior point: solved" in text
    assert "dual infeasible" not in text
    assert "geometric means" not in text
    assert "solving the model again with SCIP" not in text
