"""The gap that proves an optimum of the convex QCQP road, in the user's units: a point at a cone's
tip reached only to rounding, whose rounding a large objective coefficient carries into the value,
and a point that breaks equality rows of large sides within FeasibilityTol, whose breach times the
rows' multipliers moves the value, are never OPTIMAL off the optimum nor with an ObjBound the
optimum beats. Each model is judged against its twin in natural units (the optimum), and the
multipliers of an OPTIMAL answer (Pi, QCPi, RC) meet stationarity on the model as written."""

import numpy as np
import pytest
import scipy.sparse as sp
from solving import qcqp_random_kit as kit
from solving import qcqpkit

from _support import quiet_env_fixture
from voviride._model import Model
from voviride._vln import VLN

INF = VLN.INFINITY
OPT_TOL = 1e-6

env = quiet_env_fixture()


def judge(m, optimum, factor=1.0):
    """The answer of minimisation m against its optimum (in the units of the twin; the model's
    objective is the twin's times factor): OPTIMAL within OptimalityTol of the optimum, relative to
    1 + |optimum|, or SUBOPTIMAL without a bound; a bound never beyond the optimum."""
    slack = OPT_TOL * (1.0 + abs(optimum))
    assert m.Status in (VLN.OPTIMAL, VLN.SUBOPTIMAL), m.Status
    if m.Status == VLN.OPTIMAL:
        assert abs(m.ObjVal / factor - optimum) <= slack, (m.ObjVal / factor, optimum)
        assert m.ObjBound / factor <= optimum + slack, (m.ObjBound / factor, optimum)
    else:
        with pytest.raises(Exception):  # noqa: B017 - no bound to read
            m.ObjBound  # noqa: B018


# ---- a cone's tip reached to rounding -----------------------------------------------------------


def tip_model(env, seed, k, units=0.0):
    """min k t over (A x - b)'(A x - b) <= c t^2, t >= 0, with A x == b solvable (A 4 x 8, b =
    A x0): the optimum is 0, at the cone's tip. units e: the columns, the row and the objective each
    times 10**U(-e, e)."""
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(4, 8))
    b = A @ rng.normal(size=8)
    c = rng.uniform(0.5, 2.0)
    cols = 10.0 ** rng.uniform(-units, units, 9)
    row, objective = 10.0 ** rng.uniform(-units, units, 2)
    m = Model(env=env)
    y = m.addMVar(9, lb=np.where(np.arange(9) < 8, -INF, 0.0))
    x, t = y[:8] * cols[:8], y[8] * cols[8]
    r = A @ x - b
    m.addConstr(row * (r @ r) <= row * c * t * t)
    m.setObjective(objective * k * t)
    return m, objective


@pytest.mark.parametrize("k", [1.0, 1.8e7])
def test_a_cone_tip_reached_to_rounding_is_never_optimal_off_it(env, k):
    for seed in range(10):
        m, _ = tip_model(env, seed, k)
        m.optimize()
        judge(m, 0.0)
        m.dispose()


def test_a_cone_tip_in_units_far_apart_is_never_optimal_off_it(env):
    for seed in range(10):
        m, factor = tip_model(env, seed, 1.0, units=7.0)
        m.optimize()
        judge(m, 0.0, factor)
        m.dispose()


# ---- equality rows of large sides ---------------------------------------------------------------


def distances(env, n, shift, seed=0):
    """min the sum of n distances |(x_i, y_i) - (p_i, q_i)| written u == x - p, v == y - q,
    u^2 + v^2 <= t^2, with x.sum() == y.sum() == n * shift, every point moved by shift: the same
    optimum at any shift."""
    rng = np.random.default_rng(seed)
    p, q = rng.normal(size=n) + shift, rng.normal(size=n) + shift
    m = Model(env=env)
    x, y, u, v = (m.addMVar(n, lb=-INF) for _ in range(4))
    t = m.addMVar(n)
    m.addConstr(u == x - p)
    m.addConstr(v == y - q)
    for i in range(n):
        m.addConstr(u[i] * u[i] + v[i] * v[i] <= t[i] * t[i])
    m.addConstr(x.sum() == n * shift)
    m.addConstr(y.sum() == n * shift)
    m.setObjective(t.sum())
    return m


@pytest.mark.parametrize(("n", "shift"), [(200, 1e8), (1000, 1e7), (1000, 1e8), (2000, 1e8)])
def test_a_sum_of_distances_far_from_the_origin_is_never_optimal_off_its_twin(env, n, shift):
    twin = distances(env, n, 0.0)
    twin.optimize()
    assert twin.Status == VLN.OPTIMAL
    m = distances(env, n, shift)
    m.optimize()
    judge(m, twin.ObjVal)


# ---- the multipliers of an optimum --------------------------------------------------------------


def stationarity(spec, m, sense):
    """The worst column's residual of grad f - A'Pi - sum QCPi grad g - RC at the answer,
    relative to that column's own terms, and relative to the largest entry of the gradient."""
    sign = 1.0 if sense == VLN.MINIMIZE else -1.0
    x = np.array(m.getAttr("X", m.getVars()))
    rc = np.array(m.getAttr("RC", m.getVars()))
    pi = m.getAttr("Pi", m.getConstrs()) if spec.linear else []
    qcpi = m.getAttr("QCPi", m.getQConstrs()) if spec.quadratic else []
    Qo = sign * (spec.Qo + spec.Qo.T)
    g = sign * spec.c + Qo @ x
    r, own = g - rc, np.abs(sign * spec.c) + np.abs(Qo) @ np.abs(x) + np.abs(rc)
    for (a, _, _), w in zip(spec.linear, pi):
        r, own = r - w * a, own + np.abs(w * a)
    for (Q, a, _, _), w in zip(spec.quadratic, qcpi):
        r = r - w * ((Q + Q.T) @ x + a)
        own = own + abs(w) * (np.abs(Q + Q.T) @ np.abs(x) + np.abs(a))
    r = np.abs(r)
    return np.max(r / np.maximum(own, 1e-300)), np.max(r) / max(np.max(np.abs(g)), 1e-300)


# The kit's random convex QCQPs (linear rows of each sense, cones, fixed columns, both senses),
# seeds and streams as in test_qcqp_random. An optimum at a cone's tip (cone_tip) has no
# multipliers of the rows as written and is left out. At a thin cap's rim (the row's normal and
# the cap's nearly one) and on rotated cones the interior point's multipliers were off by up to
# 5e-5 at optima whose values were right; with rows semidefinite only to rounding, a column that
# only the rounding's 1e-15 squares name sent Newton's steps to 1e8 (seed 94, 4.4e-5 off).
@pytest.mark.parametrize(
    ("make", "count", "stream"),
    [
        (kit.optimal, 200, 0),
        (kit.thin_cap, 150, 11),
        (kit.rotated, 150, 14),
        (kit.psd_rounding, 100, 15),
    ],
    ids=["optimal", "thin_cap", "rotated", "psd_rounding"],
)
def test_the_multipliers_of_an_optimum_meet_stationarity(env, make, count, stream):
    env.setParam("TimeLimit", 1.0)
    bad = []
    for k in range(count):
        rng = np.random.default_rng([k, stream])
        sense = VLN.MINIMIZE if k % 2 == 0 else VLN.MAXIMIZE
        spec, _, _ = make(rng)
        m = spec.build(env, sense)
        m.optimize()
        if m.Status == VLN.OPTIMAL:
            own, whole = stationarity(spec, m, sense)
            if min(own, whole) > OPT_TOL:
                bad.append(f"seed {k}: {own:.2e} of its terms, {whole:.2e} of the gradient")
        m.dispose()
    assert not bad, f"{len(bad)} of {count}: " + "; ".join(bad[:10])


def file_stationarity(d, m, x):
    """stationarity() for an instance of tests/data/qcqp built by qcqpkit.build: relative to the
    largest entry of the gradient."""
    n, sign = int(d["n"]), 1.0 if d["sense"] == 1 else -1.0
    X = np.array(m.getAttr("X", x.tolist()))
    g = sign * d["c"]
    if "p_val" in d:
        P = sp.coo_matrix((d["p_val"], (d["p_i"], d["p_j"])), shape=(n, n)).tocsr()
        g = g + sign * ((P + P.T) @ X)
    # The linear rows went in by sense, in qcqpkit.SENSES' order.
    order = np.concatenate([np.flatnonzero(d["row_sense"] == s) for s in qcqpkit.SENSES])
    A = qcqpkit.rows_matrix(d)[order]
    r = g - np.array(m.getAttr("RC", x.tolist())) - A.T @ np.array(m.getAttr("Pi", m.getConstrs()))
    rows = len(d["q_rhs"])
    terms, linear = qcqpkit.by_row(d["q_row"], rows), qcqpkit.by_row(d["qa_row"], rows)
    for k, w in enumerate(m.getAttr("QCPi", m.getQConstrs())):
        t, u = terms[k], linear[k]
        Q = sp.coo_matrix((d["q_val"][t], (d["q_i"][t], d["q_j"][t])), shape=(n, n)).tocsr()
        a = np.zeros(n)
        np.add.at(a, d["qa_j"][u], d["qa_val"][u])
        r = r - w * ((Q + Q.T) @ X + a)
    return np.max(np.abs(r)) / np.max(np.abs(g))


# The 588-bus relaxation's interior point leaves a generator's bound 2e-5 of its size away, its
# multiplier 1e-6 of the gradient: Newton's steps without that bound ran 0.24 past it along a
# direction the objective hardly changes on, and the engine's multipliers stayed, 1.3e-5 off.
def test_the_multipliers_of_a_power_flow_relaxations_optimum_meet_stationarity(env):
    model, x, d = qcqpkit.load("pglib_opf_case588_sdet_soc", env)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(float(d["published"]), rel=1e-6)
    assert file_stationarity(d, model, x) <= OPT_TOL
