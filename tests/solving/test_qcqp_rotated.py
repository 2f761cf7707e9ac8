"""Rotated cones h(x) <= c y z (y, z >= 0) on the convex road: every spelling reaches the conic
interior point with QCPi and agrees with the plain-cone spelling; the truss and a power-flow model
written so end at their values there; forms in different units and rows of a tiny scale are
solved as written, and a row convex only within rounding is named in the log."""

import numpy as np
import pytest
from solving import qcqpkit

from voviride._model import Model
from voviride._vln import VLN

SCIP_LINE = "solving the model again with SCIP"


# min y + 2 z with x1 + x2 + x3 = 3 (so x'x >= 3, least at x = 1) and the row x'x <= k y z:
# y z >= 3 / k, y = 2 z, so z = sqrt(3 / (2 k)) and the optimum is 4 z. Each spelling returns the
# row and k.
def _expr(m, x, y, z):
    return m.addConstr(x @ x <= y * z), 1.0


def _expr_two(m, x, y, z):
    return m.addConstr(x @ x <= 2 * y * z), 2.0


def _expr_mirror(m, x, y, z):
    return m.addConstr(y * z >= x @ x), 1.0


def _qconstr_scalars(m, x, y, z):
    a, b, c = x.tolist()
    return m.addQConstr(a * a + b * b + c * c - 3 * z * y <= 0), 3.0


def _scalar_squares(m, x, y, z):
    return m.addConstr(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] <= y * z), 1.0


# The form over (x, y, z) as one symmetric matrix, its one negative eigenvalue from y z's halves;
# sense ">" keeps the row a >= row in the store.
def _mq(sense):
    def spell(m, x, y, z):
        v = m.addMVar(5, lb=[-np.inf] * 3 + [0.0, 0.0])
        m.addConstr(v[:3] == x)
        m.addConstr(v[3] == y)
        m.addConstr(v[4] == z)
        Q = np.zeros((5, 5))
        Q[:3, :3] = np.eye(3)
        Q[3, 4] = Q[4, 3] = -0.5
        flip = 1.0 if sense == "<" else -1.0
        return m.addMQConstr(flip * Q, None, sense, 0.0, v, v), 1.0

    spell.__name__ = "mq_leq" if sense == "<" else "mq_geq"
    return spell


SPELLINGS = [_expr, _expr_two, _expr_mirror, _qconstr_scalars, _scalar_squares, _mq("<"), _mq(">")]


def _rotated_model(env, spell):
    m = Model(env=env)
    x = m.addMVar(3, lb=-np.inf)
    y, z = m.addVar(), m.addVar()
    m.addConstr(x.sum() == 3)
    row, k = spell(m, x, y, z)
    m.setObjective(y + 2 * z)
    return m, x, y, z, row, k


def _plain_cone(env, k):
    # The same set as |(2 x / sqrt(k), y - z)| <= y + z, a cone row with t = y + z.
    m = Model(env=env)
    x = m.addMVar(3, lb=-np.inf)
    y, z, t, u = m.addVar(), m.addVar(), m.addVar(), m.addVar(lb=-np.inf)
    m.addConstr(x.sum() == 3)
    m.addConstr(t == y + z)
    m.addConstr(u == y - z)
    m.addConstr((4.0 / k) * (x @ x) + u * u <= t * t)
    m.setObjective(y + 2 * z)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    return m.ObjVal, x.X


@pytest.mark.parametrize("spell", SPELLINGS, ids=lambda f: f.__name__.strip("_"))
def test_each_rotated_spelling_reaches_the_conic_engine_with_its_multiplier(logged_env, spell):
    env, log = logged_env
    m, x, y, z, row, k = _rotated_model(env, spell)
    m.optimize()
    text = log.read_text()
    assert m.Status == VLN.OPTIMAL
    assert m.BarIterCount > 0
    assert "Conic interior point" in text and SCIP_LINE not in text
    zbest = np.sqrt(3.0 / (2.0 * k))
    assert m.ObjVal == pytest.approx(4.0 * zbest, rel=1e-7)
    assert x.X == pytest.approx(np.ones(3), abs=1e-6)
    # y's stationarity, 1 - QCPi d(row)/dy = 0 with d(row)/dy = -sign k z (sign +1 for the row
    # stored as <=, -1 as >=): QCPi = -sign / (k z).
    sign = 1.0 if row.QCSense == "<" else -1.0
    assert row.QCPi == pytest.approx(-sign / (k * zbest), rel=1e-5)
    plain, plain_x = _plain_cone(env, k)
    assert m.ObjVal == pytest.approx(plain, rel=1e-7)
    assert x.X == pytest.approx(plain_x, abs=1e-6)


def test_a_rotated_row_with_a_rest_of_positive_minimum_is_a_cone_too(logged_env):
    # (x - 1)^2 + w^2 + 2 <= y z, min y + z + x: the rest is least (2) at x = 1, w = 0 only when
    # y z pays for it; stationarity in x gives x = 1 - 1 / (2 lam) with y = z = sqrt(h).
    env, log = logged_env
    m = Model(env=env)
    x, w = m.addVar(lb=-np.inf), m.addVar(lb=-np.inf)
    y, z = m.addVar(ub=100), m.addVar(ub=100)
    row = m.addConstr((x - 1) * (x - 1) + w * w + 2 <= y * z)
    m.setObjective(y + z + x)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert SCIP_LINE not in log.read_text()
    # h(x) = (x - 1)^2 + 2, y = z = sqrt(h), so min 2 sqrt((x - 1)^2 + 2) + x: x = 1 - sqrt(2/3).
    xs = 1 - np.sqrt(2.0 / 3.0)
    assert m.ObjVal == pytest.approx(2 * np.sqrt((xs - 1) ** 2 + 2) + xs, rel=1e-7)
    assert row.QCPi < 0


@pytest.mark.parametrize("name", ["pglib_opf_case118_ieee__api_rot", "pglib_opf_case300_ieee_rot"])
def test_published_rotated_models_end_optimal_on_the_conic_engine(logged_env, name):
    env, log = logged_env
    m, _, d = qcqpkit.load(name, env)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(float(d["published"]), rel=1e-6)
    assert m.BarIterCount > 0
    assert SCIP_LINE not in log.read_text()
    assert all(np.isfinite(qc.QCPi) for qc in m.getQConstrs())


def test_the_truss_reaches_the_conic_engine_at_its_value(logged_env):
    # 378 rotated cones q^2 <= s a, most bars of zero area at the optimum (their cones at the tip):
    # the engine's point is the optimum within 1e-6 and meets the rows. Whether it is proven
    # OPTIMAL rests on the proof at the cones' tips, the same for the plain-cone spelling.
    env, log = logged_env
    m, x, d = qcqpkit.load("truss_8x8", env)
    m.optimize()
    assert m.Status in (VLN.OPTIMAL, VLN.SUBOPTIMAL)
    assert m.ObjVal == pytest.approx(float(d["published"]), rel=1e-6)
    assert qcqpkit.worst_violation(d, x.X) <= 1e-6
    assert m.BarIterCount > 0
    assert SCIP_LINE not in log.read_text()


def test_a_form_in_different_units_is_solved_as_written():
    # min c'x over x'Qx <= 1, then the same with x = D u (D from 1e-3 to 1e3): one optimum,
    # -sqrt(c'Q^-1 c), whatever the columns' units.
    rng = np.random.default_rng(5)
    n = 11
    B = rng.normal(size=(n + 3, n))
    Q = B.T @ B + 27 * np.eye(n)
    c = rng.uniform(0.5, 1.5, n)
    best = -np.sqrt(c @ np.linalg.solve(Q, c))
    units = 10.0 ** np.linspace(-3, 3, n)
    for scale in (np.ones(n), units, units[::-1], 10.0 ** rng.uniform(-3, 3, n)):
        m = Model()
        m.setParam("OutputFlag", 0)
        u = m.addMVar(n, lb=-np.inf)
        Qs = scale[:, None] * Q * scale[None, :]
        m.addMQConstr(Qs, None, "<", 1.0, u, u)
        m.setObjective((c * scale) @ u)
        m.optimize()
        assert m.Status == VLN.OPTIMAL
        assert m.ObjVal == pytest.approx(best, rel=1e-7)
        assert m.BarIterCount > 0


@pytest.mark.parametrize("c", [1e-12, 1e-9, 1e-6])
def test_a_row_of_tiny_terms_holds_on_its_own_scale(c):
    # max x + y over 1e-12 x^2 + x <= 1 and c y^2 <= c (|y| <= 1): 2 within rounding.
    m = Model()
    m.setParam("OutputFlag", 0)
    x, y = m.addVar(lb=-10), m.addVar(lb=-10, ub=10)
    m.addConstr(1e-12 * x * x + x <= 1)
    m.addConstr(c * y * y <= c)
    m.setObjective(x + y, VLN.MAXIMIZE)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert y.X == pytest.approx(1.0, abs=1e-7)
    assert m.ObjVal == pytest.approx(2.0, abs=1e-6)


def test_a_row_convex_only_within_rounding_is_named_and_its_point_meets_it(logged_env):
    env, log = logged_env
    m = Model(env=env)
    x = m.addMVar(2, lb=-np.inf)
    Q = np.ones((2, 2)) - 1e-10 * np.eye(2)
    m.addMQConstr(Q, None, "<", 1.0, x, x, name="pair")
    m.setObjective(-x.sum())
    m.optimize()
    assert "Quadratic constraint pair is convex only within rounding" in log.read_text()
    if m.SolCount > 0:
        assert x.X @ Q @ x.X <= 1.0 + 1e-6
