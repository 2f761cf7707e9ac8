"""Convex quadratic rows answered by the conic interior point of the convex road: optima against
closed forms and published values, QCPi against hand-derived multipliers, cone rows h(z) <= c t^2
in their spellings, rows of every rank around a made optimum, an unbounded model, rows not proven
convex left to SCIP, a large factor-form row that returns within its TimeLimit, no point beyond
FeasibilityTol at an iteration limit; stops end the interior point within about a second."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from solving import qcqpkit

from _support import SANITIZED, child_output, ready_child
from voviride._core import Env
from voviride._model import Model
from voviride._vln import VLN


def quiet_env():
    env = Env()
    env.setParam("OutputFlag", 0)
    return env


def quiet_model():
    return Model(env=quiet_env())


def _data(n=6, k=2, seed=3):
    rng = np.random.default_rng(seed)
    F = rng.normal(size=(n, k))
    d = rng.uniform(0.5, 1.5, n)
    return rng.uniform(0.5, 2.0, n), F, d


# Each builder returns (model, closed-form optimum of a minimisation of its objective): the
# largest return mu'x over a risk row x'Sx <= r is sqrt(r mu'S^-1 mu), in every form the row takes.
def risk_row(model):
    mu, F, d = _data()
    S = F @ F.T + np.diag(d)
    x = model.addMVar(len(mu), lb=-np.inf)
    model.addConstr(x @ S @ x <= 0.25)
    return -mu @ x, -np.sqrt(0.25 * mu @ np.linalg.solve(S, mu))


def mq_row(model):
    mu, F, d = _data()
    S = F @ F.T + np.diag(d)
    x = model.addMVar(len(mu), lb=-np.inf)
    model.addMQConstr(S, None, "<", 0.25, x, x)
    return -mu @ x, -np.sqrt(0.25 * mu @ np.linalg.solve(S, mu))


def factor_row(model):
    mu, F, d = _data()
    x = model.addMVar(len(mu), lb=-np.inf)
    y = model.addMVar(F.shape[1], lb=-np.inf)
    model.addConstr(y == F.T @ x)
    model.addConstr(y @ y + x @ np.diag(d) @ x <= 0.25)
    S = F @ F.T + np.diag(d)
    return -mu @ x, -np.sqrt(0.25 * mu @ np.linalg.solve(S, mu))


def least_squares_row(model):
    # min t over (Ax - b)'(Ax - b) <= t: the least-squares residual.
    rng = np.random.default_rng(5)
    A, b = rng.normal(size=(12, 4)), rng.normal(size=12)
    x = model.addMVar(4, lb=-np.inf)
    t = model.addVar(lb=-np.inf)
    r = A @ x - b
    model.addConstr(r @ r <= t)
    res = b - A @ np.linalg.lstsq(A, b, rcond=None)[0]
    return 1.0 * t, res @ res


def _lsq_data(m=12, n=4, seed=5):
    rng = np.random.default_rng(seed)
    A, b = rng.normal(size=(m, n)), rng.normal(size=m)
    res = b - A @ np.linalg.lstsq(A, b, rcond=None)[0]
    return A, b, np.sqrt(res @ res)


def cone_row(model):
    # min t over (Ax - b)'(Ax - b) <= t^2, t >= 0: the norm of the least-squares residual.
    A, b, best = _lsq_data()
    x = model.addMVar(A.shape[1], lb=-np.inf)
    t = model.addVar()
    model.addConstr((A @ x - b) @ (A @ x - b) <= t * t)
    return 1.0 * t, best


def cone_columns_row(model):
    # The same with the residual as columns r = Ax - b and the row r'r <= t't.
    A, b, best = _lsq_data()
    x = model.addMVar(A.shape[1], lb=-np.inf)
    r = model.addMVar(A.shape[0], lb=-np.inf)
    t = model.addMVar(1)
    model.addConstr(r == A @ x - b)
    model.addConstr(r @ r <= t @ t)
    return t.sum(), best


def robust_row(model):
    # max c'x over ||Px||^2 <= s^2, s a constant: s sqrt(c'(P'P)^-1 c).
    rng = np.random.default_rng(7)
    P, c = rng.normal(size=(8, 5)), rng.uniform(1, 2, 5)
    x = model.addMVar(5, lb=-np.inf)
    model.addConstr((P @ x) @ (P @ x) <= 4.0)
    return -c @ x, -2.0 * np.sqrt(c @ np.linalg.solve(P.T @ P, c))


@pytest.mark.parametrize("sense", [VLN.MINIMIZE, VLN.MAXIMIZE], ids=["min", "max"])
@pytest.mark.parametrize(
    "build",
    [risk_row, mq_row, factor_row, least_squares_row, robust_row, cone_row, cone_columns_row],
    ids=lambda f: f.__name__,
)
def test_convex_rows_reach_the_closed_form_optimum_with_multipliers(build, sense):
    model = quiet_model()
    obj, best = build(model)
    sign = 1.0 if sense == VLN.MINIMIZE else -1.0
    model.setObjective(sign * obj, sense)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(sign * best, rel=1e-6)
    assert model.BarIterCount > 0
    # Each convex row is active with a multiplier of the sign its sense and the objective's give.
    for qc in model.getQConstrs():
        assert qc.QCSlack == pytest.approx(0.0, abs=1e-6)
        assert sign * qc.QCPi < 0


def _shifted_cone(model):
    """min t over x'x - 1 <= t^2, x_0 >= 2, t >= 0: the rest x'x - 1 goes below zero, so the set
    is not convex; t^2 >= 4 - 1 at the optimum."""
    x, t = model.addMVar(2, lb=-5, ub=5), model.addVar()
    model.addConstr(x @ x - 1 <= t * t)
    model.addConstr(x[0] >= 2)
    return t, np.sqrt(3.0)


def _negative_t(model):
    """min t over r'r <= t^2, t >= -1, with a residual larger than 1: t <= -|res| is cut off by
    t's bound, so t = |res|, but the set allows t < 0."""
    A, b, best = _lsq_data(6, 3)
    x, t = model.addMVar(3, lb=-np.inf), model.addVar(lb=-1)
    r = A @ x - 2 * b
    model.addConstr(r @ r <= t * t)
    return t, 2 * best


@pytest.mark.parametrize("case", [_shifted_cone, _negative_t], ids=["min h < 0", "t lb < 0"])
def test_rows_not_of_convex_cone_form_go_to_scip(case):
    # SCIP answers them, without multipliers.
    model = quiet_model()
    t, best = case(model)
    assert best > 1.0
    model.setObjective(1.0 * t)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(best, rel=1e-5)
    with pytest.raises(AttributeError, match="SCIP"):
        model.getQConstrs()[0].QCPi


def test_cone_with_its_optimum_at_t_zero_is_not_misreported():
    # A square system has a zero residual: the row's gradient vanishes at the optimum (no
    # multiplier exists for it), so an OPTIMAL answer there must come with a right value.
    rng = np.random.default_rng(2)
    A, b = rng.normal(size=(3, 3)), rng.normal(size=3)
    model = quiet_model()
    x, t = model.addMVar(3, lb=-np.inf), model.addVar()
    model.addConstr((A @ x - b) @ (A @ x - b) <= t * t)
    model.setObjective(1.0 * t)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(0.0, abs=1e-5)
    assert model.getAttr("X", model.getVars())[:3] == pytest.approx(np.linalg.solve(A, b), abs=1e-3)


def leq_case(model):
    """min -x - 2y s.t. x^2 + y^2 <= 5, x + y <= 2.5: both rows active at x = (2.5 - w) / 2,
    y = (2.5 + w) / 2 with w = sqrt(3.75); (-1, -2) = pi (1, 1) + q (2x, 2y) gives q = -1 / (2w)
    and pi = -1 - 2 q x."""
    x, y = model.addVar(lb=-10, name="x"), model.addVar(lb=-10, name="y")
    model.addQConstr(x * x + y * y <= 5)
    model.addConstr(x + y <= 2.5)
    w = np.sqrt(3.75)
    px, py = (2.5 - w) / 2, (2.5 + w) / 2
    q = -1 / (2 * w)
    return -x - 2 * y, [px, py], -px - 2 * py, q, -1 - 2 * q * px


def geq_case(model):
    """min z - x - y s.t. z - x^2 - y^2 >= 0, x + z >= 0: the optimum (1/2, 1/2, 1/2) leaves the
    linear row inactive; (-1, -1, 1) = q (-2x, -2y, 1) gives q = 1."""
    x, y, z = (model.addVar(lb=-10, name=n) for n in "xyz")
    model.addQConstr(z - x * x - y * y >= 0)
    model.addConstr(x + z >= 0)
    return z - x - y, [0.5, 0.5, 0.5], -0.5, 1.0, 0.0


def cone_leq_case(model):
    """min 2t - x s.t. (x - 1)^2 + 3 <= t^2, x + t <= 10: minimising 2 sqrt((x - 1)^2 + 3) - x
    gives x = 2, t = 2; (-1, 2) = q (2(x - 1), -2t) gives q = -1/2, and the linear row is
    inactive."""
    x, t = model.addVar(lb=-10, name="x"), model.addVar(name="t")
    model.addQConstr((x - 1) * (x - 1) + 3 <= t * t)
    model.addConstr(x + t <= 10)
    return 2 * t - x, [2.0, 2.0], 2.0, -0.5, 0.0


def cone_geq_case(model):
    """The same cone written t^2 - (x - 1)^2 >= 3: its gradient changes sign, so q = 1/2."""
    x, t = model.addVar(lb=-10, name="x"), model.addVar(name="t")
    model.addQConstr(t * t - (x - 1) * (x - 1) >= 3)
    model.addConstr(x + t <= 10)
    return 2 * t - x, [2.0, 2.0], 2.0, 0.5, 0.0


@pytest.mark.parametrize("sense", [VLN.MINIMIZE, VLN.MAXIMIZE], ids=["min", "max"])
@pytest.mark.parametrize(
    "case",
    [leq_case, geq_case, cone_leq_case, cone_geq_case],
    ids=["<=", ">=", "cone <=", "cone >="],
)
def test_multipliers_match_the_hand_derived_case(case, sense):
    model = quiet_model()
    obj, point, best, q, pi = case(model)
    sign = 1.0 if sense == VLN.MINIMIZE else -1.0
    model.setObjective(sign * obj, sense)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(sign * best, abs=1e-6)
    assert model.getAttr("X", model.getVars()) == pytest.approx(point, abs=1e-6)
    qc, c = model.getQConstrs()[0], model.getConstrs()[0]
    assert qc.QCPi == pytest.approx(sign * q, abs=1e-6)
    assert c.Pi == pytest.approx(sign * pi, abs=1e-6)
    assert model.getAttr("RC", model.getVars()) == pytest.approx([0.0] * len(point), abs=1e-6)
    assert qc.QCSlack == pytest.approx(0.0, abs=1e-6)
    with pytest.raises(AttributeError, match="quadratic constraints has no basis"):
        model.getVars()[0].VBasis


_FACTOR_CHILD = textwrap.dedent("""
    import time
    import numpy as np
    import scipy.sparse as sp
    from voviride._core import Env
    from voviride._model import Model
    n, k = 10_000, 20
    rng = np.random.default_rng(0)
    F = rng.normal(size=(n, k)) / np.sqrt(n)
    d = rng.uniform(0.01, 0.05, n)
    mu = rng.uniform(0.0, 0.1, n)
    env = Env(); env.setParam("OutputFlag", 0)
    m = Model(env=env)
    x = m.addMVar(n, lb=0)
    y = m.addMVar(k, lb=-np.inf)
    m.addConstr(x.sum() == 1)
    m.addConstr(y == F.T @ x)
    m.addConstr(y @ y + x @ sp.diags(d) @ x <= 0.02 ** 2)
    m.setObjective(mu @ x, -1)
    m.Params.TimeLimit = 20
    start = time.monotonic()
    m.optimize()
    print(m.Status, time.monotonic() - start, flush=True)
""")


def test_large_factor_form_row_returns_within_its_time_limit():
    run = subprocess.run(
        [sys.executable, "-c", _FACTOR_CHILD],
        capture_output=True,
        text=True,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    status = int(run.stdout.split()[0])
    assert status in (VLN.OPTIMAL, VLN.TIME_LIMIT), run.stdout


_NO_SCIP_CHILD = textwrap.dedent("""
    from voviride._core import Env
    from voviride._model import Model
    env = Env(); env.setParam("OutputFlag", 0)
    for name, sense in (("convex", "<"), ("nonconvex", ">")):
        m = Model(env=env)
        x, y = m.addVar(lb=-2), m.addVar(lb=-2)
        m.addQConstr(x * x + y * y <= 1 if sense == "<" else x * x + y * y >= 1)
        m.setObjective(x + y)
        try:
            m.optimize()
            print(name, "SOLVED", m.Status, round(m.ObjVal, 6), flush=True)
        except Exception as exc:
            print(name, "REFUSED", str(exc), flush=True)
""")


def test_without_scip_convex_rows_solve_and_others_are_refused(tmp_path):
    out = child_output(_NO_SCIP_CHILD, {"VLN_SCIP_LIBRARY": str(tmp_path / "libscip.so")}, 120)
    found = dict(line.split(" ", 1) for line in out.splitlines())
    assert found["convex"] == f"SOLVED {VLN.OPTIMAL} {round(-np.sqrt(2), 6)}"
    assert found["nonconvex"].startswith(
        "REFUSED Unable to solve the model: it has quadratic constraints, which need the SCIP "
        "solver, and the SCIP library could not be loaded"
    ), found["nonconvex"]


def dense_robust(model):
    """max c'x over 1000 dense rows and ||Px||^2 <= 1 (P dense, 500 columns): the interior point
    iterates for seconds, each iteration well under one."""
    rng = np.random.default_rng(11)
    A, P = rng.uniform(0.0, 1.0, (1000, 500)), rng.normal(size=(500, 500)) / np.sqrt(500)
    x = model.addMVar(500, lb=0)
    model.addConstr(A @ x <= rng.uniform(1.0, 2.0, 1000) * 125)
    px = P @ x
    model.addConstr(px @ px <= 1.0)
    model.setObjective(rng.uniform(0.5, 1.5, 500) @ x, VLN.MAXIMIZE)


@pytest.mark.skipif(SANITIZED, reason="under a sanitizer the times are the sanitizer's")
@pytest.mark.parametrize("how", ["terminate", "TimeLimit"])
def test_stops_end_the_interior_point(how):
    # The stop lands at the interior point's first question, however fast the machine: terminate()
    # from the callback of that question, or a callback that outlasts TimeLimit there.
    model = quiet_model()
    dense_robust(model)
    if how == "TimeLimit":
        model.Params.TimeLimit = 0.5
    polls = []

    def first_poll(m, where):
        if where == VLN.Callback.POLLING and not polls:
            polls.append(time.monotonic())
            if how == "terminate":
                m.terminate()
            else:
                time.sleep(0.6)

    start = time.monotonic()
    model.optimize(first_poll)
    took = time.monotonic() - start
    assert polls
    assert model.Status == (VLN.INTERRUPTED if how == "terminate" else VLN.TIME_LIMIT)
    assert took < 0.6 + 5, took
    if model.SolCount:
        assert min(qc.QCSlack for qc in model.getQConstrs()) >= -1e-5


# The location model holds many rows at their cone's tip (a facility at a customer's place), where
# a row's form has no gradient: its optimum is proven on the conic form, QCPi read from the cones.
@pytest.mark.parametrize("name", ["QPLIB_2482", "fdesign10", "emfl050_3_3"])
def test_published_instances_end_optimal_at_their_published_value(logged_env, name):
    env, log = logged_env
    model, _, d = qcqpkit.load(name, env)
    published = float(d["published"])
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(published, rel=1e-6)
    assert model.BarIterCount <= 40
    assert all(np.isfinite(q.QCPi) for q in model.getQConstrs())
    assert "solving the model again with SCIP" not in log.read_text()


# fdesign10 takes 19 iterations: the first ones have no point within FeasibilityTol, later ones do.
@pytest.mark.parametrize("limit", [3, 12, 18, 30])
def test_an_iteration_limit_reports_no_point_beyond_the_feasibility_tolerance(limit):
    model, _, _ = qcqpkit.load("fdesign10", quiet_env())
    model.Params.IterationLimit = limit
    model.optimize()
    assert model.Status in (VLN.ITERATION_LIMIT, VLN.OPTIMAL)
    assert model.BarIterCount <= limit
    if model.SolCount:
        x = np.array(model.getAttr("X", model.getVars()))
        assert qcqpkit.worst_violation(qcqpkit.arrays("fdesign10"), x) <= 1e-6


def _ranked_rows(seed):
    """A convex QCQP of 25 free columns, a linear objective and three quadratic rows of rank 25,
    14 and 5, the last two written as concave >= rows, made around a chosen optimum x*: each row
    active there with multiplier lam_k, and c = -sum lam_k grad G_k(x*). The first row's form is
    definite, so x* is the one optimum; the objective's value there is c'x*."""
    rng = np.random.default_rng(seed)
    n = 25
    xs = rng.normal(size=n)
    rows, grads = [], []
    for rank in (25, 14, 5):
        B = rng.normal(size=(rank, n))
        Q, a = B.T @ B / rank, rng.normal(size=n)
        rows.append((Q, a, xs @ Q @ xs + a @ xs))
        grads.append(2 * Q @ xs + a)
    c = -sum(lam * g for lam, g in zip(rng.uniform(0.5, 2.0, 3), grads))
    return rows, c, c @ xs


@pytest.mark.parametrize("seed", [1, 2])
def test_random_rows_of_every_rank_end_optimal_at_the_made_optimum(logged_env, seed):
    env, log = logged_env
    rows, c, best = _ranked_rows(seed)
    model = Model(env=env)
    x = model.addMVar(25, lb=-np.inf)
    for k, (Q, a, r) in enumerate(rows):
        if k == 0:
            model.addMQConstr(Q, a, "<", r, x, x, x)
        else:
            model.addMQConstr(-Q, -a, ">", -r, x, x, x)
    model.setObjective(c @ x)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(best, rel=1e-6)
    assert "solving the model again with SCIP" not in log.read_text()


def test_an_unbounded_model_of_twenty_columns_ends_unbounded(logged_env):
    # Three rows of rank 6 whose forms vanish along a direction dx on which their linear parts
    # fall, bounds open along dx, and an objective that falls along it too.
    env, log = logged_env
    rng = np.random.default_rng(4)
    n = 20
    dx = rng.normal(size=n)
    x0 = rng.normal(size=n)
    model = Model(env=env)
    x = model.addMVar(
        n, lb=np.where(dx >= 0, x0 - 1.0, -np.inf), ub=np.where(dx < 0, x0 + 1, np.inf)
    )
    for sense in "<><":
        B = rng.normal(size=(6, n))
        B -= np.outer(B @ dx, dx) / (dx @ dx)
        Q, a = B.T @ B, rng.normal(size=n)
        a -= (a @ dx / (dx @ dx) + 0.5) * dx
        side = x0 @ Q @ x0 + a @ x0 + 1.0
        if sense == "<":
            model.addMQConstr(Q, a, "<", side, x, x, x)
        else:
            model.addMQConstr(-Q, -a, ">", -side, x, x, x)
    c = rng.normal(size=n)
    model.setObjective((c - (c @ dx / (dx @ dx) + 1.0) * dx) @ x)
    model.optimize()
    assert model.Status == VLN.UNBOUNDED
    assert "solving the model again with SCIP" not in log.read_text()


def test_a_location_model_with_facilities_at_their_customers_is_proven(logged_env):
    # Two facilities f and g: min 10|f| + |f - (1, 0)| + |f - (0, 1)| + 10|f - g| + |g - (1, 0)|,
    # each distance a cone row (p - a)^2 + (q - b)^2 <= t^2. The pull on f at the origin (at most
    # sqrt(2) + 10, its link to g included) and on g there (1) stays within the weights that hold
    # them: the optimum is f = g = (0, 0), value 3, with every row of f and the link at its cone's
    # tip, where a row's form has no gradient and no multiplier of its own.
    env, log = logged_env
    model = Model(env=env)
    f = [model.addVar(lb=-VLN.INFINITY) for _ in range(2)]
    g = [model.addVar(lb=-VLN.INFINITY) for _ in range(2)]
    cost = 0
    for weight, p, a in [
        (10, f, (0, 0)),
        (1, f, (1, 0)),
        (1, f, (0, 1)),
        (10, f, g),
        (1, g, (1, 0)),
    ]:
        t = model.addVar()
        model.addQConstr((p[0] - a[0]) * (p[0] - a[0]) + (p[1] - a[1]) * (p[1] - a[1]) <= t * t)
        cost += weight * t
    model.setObjective(cost)
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert model.ObjVal == pytest.approx(3, abs=1e-6)
    assert [v.X for v in f + g] == pytest.approx([0, 0, 0, 0], abs=1e-6)
    assert "solving the model again with SCIP" not in log.read_text()


_STOP_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    import numpy as np
    import scipy.sparse as sp
    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN

    stop = sys.argv[1]
    env = Env()
    env.setParam("OutputFlag", 0)
    m = Model(env=env)
    # 8000 columns, 5000 sparse rows of 12 random terms and x'x <= n: the engine's ordering and
    # first factorisation, which fill in, take many seconds before its first iteration.
    n, rows = 8000, 5000
    rng = np.random.default_rng(3)
    A = sp.random(rows, n, density=12 / n, random_state=3, format="csr")
    b = rng.uniform(1.0, 2.0, rows)
    x = m.addMVar(n, lb=-np.inf)
    m.addConstr(A @ x <= b)
    m.addConstr(x @ x <= n)
    m.setObjective(rng.normal(size=n) @ x)
    m.Params.TimeLimit = 3.0 if stop == "TimeLimit" else 300.0
    m.update()
    asked = []

    def terminate():
        asked.append(time.monotonic())
        m.terminate()

    def first_poll(model, where):
        if where == VLN.Callback.POLLING and not asked:
            asked.append(None)
            if stop == "terminate()":
                threading.Timer(1.0, terminate).start()
            elif stop == "Ctrl-C":
                print("ENGINE", flush=True)

    print("READY", flush=True)
    start = time.monotonic()
    m.optimize(first_poll)
    took = time.monotonic() - start
    late = took - 3.0 if stop == "TimeLimit" else time.monotonic() - (asked[-1] or start)
    out = {"status": m.Status, "late": late, "solcount": m.SolCount}
    if m.SolCount:
        v = x.X
        out["violation"] = max(0.0, float(np.max((A @ v - b) / (1 + b))), float((v @ v - n) / n))
    print("STOPPED", json.dumps(out), flush=True)
""")


@pytest.mark.parametrize(
    "stop, status",
    [("TimeLimit", VLN.TIME_LIMIT), ("terminate()", VLN.INTERRUPTED), ("Ctrl-C", VLN.INTERRUPTED)],
)
def test_stops_end_the_conic_interior_point_within_a_second_and_a_half(stop, status):
    with ready_child(_STOP_CHILD, stop) as (child, ready):
        if stop == "Ctrl-C":
            line = child.stdout.readline()
            assert line.startswith("ENGINE"), line + child.stderr.read()
            time.sleep(1.0)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
        line = child.stdout.readline()
        arrived = time.monotonic()
        child.wait(60)
    assert line.startswith("STOPPED"), line + child.stderr.read()
    found = json.loads(line.split(" ", 1)[1])
    if stop == "Ctrl-C":
        found["late"] = arrived - sent
    assert found["status"] == status, found
    # An instrumented build runs many times slower: there the status alone is checked.
    assert SANITIZED or found["late"] < 1.5, found
    assert found.get("violation", 0.0) <= 1e-6, found


@pytest.mark.parametrize(
    "Q, rhs, text",
    [
        (np.array([[np.nan, 0.0], [0.0, 1.0]]), 1.0, "Quadratic coefficients include NaN values"),
        (np.array([[np.inf, 0.0], [0.0, 1.0]]), 1.0, "Invalid quadratic coefficient inf"),
        (np.eye(2) * 1e200, 1.0, "Invalid quadratic coefficient 1e+200"),
        (np.eye(2), np.nan, "NaN value for the right-hand side"),
    ],
    ids=["NaN term", "infinite term", "huge term", "NaN side"],
)
def test_rows_the_engine_cannot_take_are_refused_when_added(Q, rhs, text):
    # Nothing the conic form could not hold reaches the engine: such rows never enter the model.
    from voviride._exception import VelnorError

    model = quiet_model()
    x = model.addMVar(2, lb=-1)
    with pytest.raises(VelnorError, match="^" + text.replace("+", r"\+") + "$"):
        model.addConstr(x @ Q @ x <= rhs)
    model.update()
    assert model.NumQConstrs == 0


# x'Qx <= 1 with Q = [[1, 1], [1, 1]] - e I, min -x0 - x1: Q is semidefinite only within rounding
# and its cone holds the part [[1, 1], [1, 1]] (optimum -1). With x free the row as written reaches
# further along x0 = -x1, without end (the model is unbounded): (a, 10 - a) with a = 10 / sqrt(e)
# meets it at -10. Within |x| <= 10 it allows x0 + x1 up to 1 + 1e-8 at most: -1 stands.
@pytest.mark.parametrize("e", [1e-13, 1e-10, 1e-9])
@pytest.mark.parametrize("box", [np.inf, 10.0], ids=["free", "boxed"])
def test_a_row_convex_within_rounding_is_optimal_only_where_its_bounds_keep_it(logged_env, e, box):
    env, log = logged_env
    m = Model(env=env)
    x = m.addMVar(2, lb=-box, ub=box)
    Q = np.ones((2, 2)) - e * np.eye(2)
    m.addMQConstr(Q, None, "<", 1.0, x, x, name="pair")
    m.setObjective(-x.sum())
    m.optimize()
    text = log.read_text()
    assert "Quadratic constraint pair, convex only within rounding: the part of its form" in text
    if box < np.inf:
        assert m.Status == VLN.OPTIMAL
        assert m.ObjVal == pytest.approx(-1.0, abs=1e-6)
        assert "is within FeasibilityTol where its columns' bounds reach" in text
        return
    a = 10.0 / np.sqrt(e)
    beater = np.array([a, 10.0 - a])
    assert beater @ Q @ beater <= 1.0
    assert m.Status == VLN.SUBOPTIMAL
    assert "is not kept within FeasibilityTol by its columns' bounds" in text
    assert "reported as suboptimal, without a bound" in text
    assert x.X @ Q @ x.X <= 1.0 + 1e-6
    with pytest.raises(AttributeError):
        m.ObjBound


def test_cones_of_rows_convex_within_rounding_prove_no_infeasibility(logged_env, scip):
    # The same row over free columns with x0 + x1 >= 1.5: its cone (x0 + x1)^2 <= 1 cannot hold
    # it, the row as written can, far out along x0 = -x1.
    from voviride._exception import VelnorError

    env, log = logged_env
    m = Model(env=env)
    x = m.addMVar(2, lb=-np.inf)
    Q = np.ones((2, 2)) - 1e-10 * np.eye(2)
    m.addMQConstr(Q, None, "<", 1.0, x, x)
    m.addConstr(x.sum() >= 1.5)
    why = "The cones of rows convex only within rounding are infeasible"
    if not scip:  # nothing follows, and the engine met no point: the solve fails, saying why
        with pytest.raises(VelnorError, match=why):
            m.optimize()
        return
    m.optimize()
    assert why in log.read_text()
    # SCIP's point meets the rows on their own terms (far out, the side's share of them is small).
    assert m.Status == VLN.OPTIMAL
    size = 1.0 + np.abs(x.X).max() ** 2
    assert x.X @ Q @ x.X <= 1.0 + 1e-6 * size and x.X.sum() >= 1.5 - 1e-6 * np.sqrt(size)


# Rows convex only within rounding by one rule, whatever their size: a form below zero beyond its
# rounding (32 rounding units of its norm, scaled to a unit diagonal) is measured against how far
# its columns reach, through every row that bounds them.


def _product_row(model, x, seed, e):
    """x'(P - e diag(P))x <= 2 with P = F F' for a sparse F of 100 x 60 (density 0.05): its product
    semidefinite to the last digit for e = 0, below zero by e of its diagonal otherwise."""
    import scipy.sparse as sp

    F = sp.random(100, 60, density=0.05, random_state=seed).toarray()
    P = F @ F.T
    model.addMQConstr(P - e * np.diag(np.diag(P)), None, "<", 2.0, x, x, name="product")


# Seeds that ended SUBOPTIMAL without a bound while a sparse factor's dropped pivots judged the
# form: their products' rounding marked the rows, and their free columns were said to reach
# without end though the ball bounds them.
@pytest.mark.parametrize("seed", [4, 5, 9])
@pytest.mark.parametrize("e", [0.0, 1e-10], ids=["product", "product less 1e-10 of its diagonal"])
def test_a_product_row_beside_a_ball_is_optimal_with_its_multipliers(logged_env, seed, e):
    env, log = logged_env
    m = Model(env=env)
    x = m.addMVar(100, lb=-np.inf)
    _product_row(m, x, seed, e)
    m.addConstr(x @ x <= 10, name="ball")
    m.setObjective(np.random.default_rng(seed).normal(size=100) @ x)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjBound == pytest.approx(m.ObjVal, rel=1e-6)
    pi = m.getAttr("QCPi", m.getQConstrs())
    assert pi[1] < 0  # the ball holds the optimum
    text = log.read_text()
    if e == 0.0:
        assert "convex only within rounding" not in text
    else:
        assert "Quadratic constraint product, convex only within rounding" in text
        assert "is within FeasibilityTol where its columns' bounds reach" in text


# min -sum(x) over x'(J - e I)x <= 1, J all ones, x free: the form's semidefinite part J holds the
# optimum -1, and the row as written reaches further without end ((a, 10 - a, 0, ...) with
# a = 10 / sqrt(e) meets it at -10). Every n ends alike: SUBOPTIMAL at -1, without ObjBound.
@pytest.mark.parametrize("n", [200, 250, 400, 401])
@pytest.mark.parametrize("e", [1e-10, 1e-8])
def test_a_row_below_zero_beyond_its_rounding_gets_one_verdict_whatever_its_size(logged_env, n, e):
    env, log = logged_env
    m = Model(env=env)
    x = m.addMVar(n, lb=-np.inf)
    Q = np.ones((n, n)) - e * np.eye(n)
    m.addMQConstr(Q, None, "<", 1.0, x, x, name="ones")
    m.setObjective(-x.sum())
    m.optimize()
    beater = np.zeros(n)
    beater[:2] = 10 / np.sqrt(e), 10 - 10 / np.sqrt(e)
    assert beater @ Q @ beater <= 1.0 and -beater.sum() == pytest.approx(-10)
    assert m.Status == VLN.SUBOPTIMAL
    assert m.ObjVal == pytest.approx(-1.0, abs=1e-6)
    with pytest.raises(AttributeError):
        m.ObjBound
    assert "is not kept within FeasibilityTol by its columns' bounds" in log.read_text()


# Rows convex only within rounding, 400 and 401 columns each, in the box: each row's part below
# zero is within FeasibilityTol there, so that the model ends as its semidefinite twin does (the
# cost of many such rows is bench/bench_rounding.py's).
@pytest.mark.parametrize("n", [400, 401])
def test_many_rows_convex_within_rounding_end_as_their_semidefinite_twin(logged_env, n):
    env, log = logged_env
    values = []
    for e in (0.0, 1e-10):
        rng = np.random.default_rng(n)
        m = Model(env=env)
        x = m.addMVar(n, lb=-1.0, ub=1.0)
        for _ in range(10):
            B = rng.normal(size=(20, n))
            m.addMQConstr(B.T @ B / 20 - e * np.eye(n), None, "<", 1.0, x, x)
        m.setObjective(rng.normal(size=n) @ x, VLN.MAXIMIZE)
        m.optimize()
        assert m.Status == VLN.OPTIMAL
        values.append(m.ObjVal)
    assert values[1] == pytest.approx(values[0], rel=1e-6)
    assert log.read_text().count("is within FeasibilityTol where its columns' bounds reach") == 10


# The pair row above over free columns, kept by other rows: linear ones (x >= 0 and a sum), a ball,
# a definite form. Its part below zero (1e-10 of its diagonal) is then within FeasibilityTol: -1.
@pytest.mark.parametrize(
    "bound",
    [
        lambda m, x: (m.addConstr(x >= 0), m.addConstr(x.sum() <= 5)),
        lambda m, x: m.addConstr(x @ x <= 50),
        lambda m, x: m.addConstr(x @ np.array([[2.0, 1.0], [1.0, 2.0]]) @ x <= 50),
    ],
    ids=["linear rows", "a ball", "a definite form"],
)
def test_a_row_convex_within_rounding_is_optimal_where_other_rows_bound_it(logged_env, bound):
    env, log = logged_env
    m = Model(env=env)
    x = m.addMVar(2, lb=-np.inf)
    m.addMQConstr(np.ones((2, 2)) - 1e-10 * np.eye(2), None, "<", 1.0, x, x, name="pair")
    bound(m, x)
    m.setObjective(-x.sum())
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(-1.0, abs=1e-6)
    assert "is within FeasibilityTol where its columns' bounds reach" in log.read_text()


# Rows whose rounding reaches columns without a square of their own: 1e-13 of the form's norm less
# on every square (more on a >= row's), so that a zero diagonal entry and the columns outside a cone
# row's cone carry tiny negative squares, or a column without a square holds a product of 1e-13.
# Over x0, x1 in [-3, 3], x2 in [-1, 1], t (or y) in [0, 2], z in [0, 4], min -x0 - x1 + x2 (a
# rotated row's: -x0 + x2); each ends OPTIMAL on the convex road, in these units and in others.
ROUNDED_ROWS = [
    "a zero diagonal entry",
    "a column of rounding beside a square",
    "a cone row's mirror",
    "a rotated row",
]


def _rounded_row(row):
    """(Q, sense, rhs, the objective's coefficient of x1, the optimum)."""
    e, Q = 1e-13, np.zeros((5, 5))
    if row == "a zero diagonal entry":  # x0^2 + x1^2 <= 1
        Q[0, 0] = Q[1, 1] = 1.0
        return Q - e * np.eye(5), "<", 1.0, -1.0, -np.sqrt(2) - 1
    if row == "a column of rounding beside a square":  # x0^2 + x1^2 + 2e x0 x2 <= 1
        Q[0, 0] = Q[1, 1] = 1.0
        Q[0, 2] = Q[2, 0] = e
        return Q, "<", 1.0, -1.0, -np.sqrt(2) - 1
    if row == "a cone row's mirror":  # t^2 - x0^2 - x1^2 >= 0
        Q[0, 0] = Q[1, 1] = -1.0
        Q[3, 3] = 1.0
        return Q + e * np.eye(5), ">", 0.0, -1.0, -2 * np.sqrt(2) - 1
    Q[0, 0], Q[3, 4] = 1.0, -1.0  # x0^2 <= y z
    return Q - e * np.eye(5), "<", 0.0, 0.0, -np.sqrt(8) - 1


@pytest.mark.parametrize("units", [0, 5], ids=["as written", "columns in units 1e-5 to 1e5"])
@pytest.mark.parametrize("row", ROUNDED_ROWS)
def test_rows_whose_rounding_reaches_columns_without_a_square_take_the_convex_road(
    logged_env, row, units
):
    env, log = logged_env
    Q, sense, rhs, c1, optimum = _rounded_row(row)
    lb, ub = np.array([-3.0, -3, -1, 0, 0]), np.array([3.0, 3, 1, 2, 4])
    c = np.array([-1.0, c1, 1, 0, 0])
    # x = D u: the same model in columns u, each in units D_j.
    D = 10.0 ** np.random.default_rng(7).uniform(-units, units, 5)
    m = Model(env=env)
    u = m.addMVar(5, lb=lb / D, ub=ub / D)
    m.addMQConstr(D[:, None] * Q * D, None, sense, rhs, u, u)
    m.setObjective((c * D) @ u)
    m.optimize()
    text = log.read_text()
    assert "Conic interior point" in text and "solving the model again with SCIP" not in text
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(optimum, abs=1e-6 * (1 + abs(optimum)))


# The random kit's psd_rounding family (its rows less 1e-16 to 1e-13 of their size times the
# identity: zero diagonal entries, and the columns outside a cone row's cone, turned negative by as
# much; every column boxed), as made and with columns and rows in units 1e-4 to 1e4: every model
# answered by the convex road, OPTIMAL at its known optimum; in other units one in a hundred may
# end SUBOPTIMAL, at a point no better than the optimum, where the engine stops short of its
# tolerances.
@pytest.mark.parametrize("units", [0, 4], ids=["as made", "in units 1e-4 to 1e4"])
def test_the_psd_rounding_family_is_answered_by_the_convex_road(logged_env, units):
    from solving.qcqp_random_kit import psd_rounding

    env, log = logged_env
    wrong, short = [], []
    for k in range(100):
        rng = np.random.default_rng([k, 15])  # test_qcqp_random's seeds of the family
        spec, status, value = psd_rounding(rng)
        if units:
            rows = len(spec.linear) + len(spec.quadratic)
            spec = spec.scaled(
                10.0 ** rng.uniform(-units, units, spec.n), 10.0 ** rng.uniform(-units, units, rows)
            )
        sense = VLN.MINIMIZE if k % 2 == 0 else VLN.MAXIMIZE
        start = log.stat().st_size if log.exists() else 0
        m = spec.build(env, sense)
        m.optimize()
        text = log.read_text()[start:]
        sign = 1.0 if sense == VLN.MINIMIZE else -1.0
        off = abs(sign * m.ObjVal - value) > 1e-6 * (1 + abs(value)) if m.SolCount else True
        if "Conic interior point" not in text or "solving the model again with SCIP" in text:
            wrong.append(f"seed {k}: not the convex road alone")
        elif m.Status == VLN.SUBOPTIMAL and units and m.SolCount:
            if sign * m.ObjVal < value - 1e-6 * (1 + abs(value)):
                wrong.append(f"seed {k}: SUBOPTIMAL {sign * m.ObjVal} beats the optimum {value}")
            else:
                short.append(k)
        elif m.Status != VLN.OPTIMAL or off:
            wrong.append(f"seed {k}: status {m.Status}, objective {sign * m.ObjVal}, not {value}")
        m.dispose()
    assert not wrong, f"{len(wrong)} of 100: " + "; ".join(wrong[:10])
    assert len(short) <= 1, f"SUBOPTIMAL on seeds {short}"


# The same rows in units 1e-6 to 1e6, the row's own too (x = D u, the row times r): the verdict on
# their convexity does not turn with the units (each is convex only within rounding, and the conic
# interior point takes it first, as its unscaled twin), and an OPTIMAL answer is the twin's, the
# row's multiplier its QCPi over r. (Whether the interior point converges in such units is the
# engine's own matter: where it does not, the answer is SUBOPTIMAL or SCIP's after a hand-over.)
@pytest.mark.parametrize("seed", [1, 4, 7])
@pytest.mark.parametrize("row", ROUNDED_ROWS)
def test_rounded_rows_in_units_1e6_keep_their_verdict_and_their_twins_answer(logged_env, row, seed):
    env, log = logged_env
    Q, sense, rhs, c1, optimum = _rounded_row(row)
    lb, ub = np.array([-3.0, -3, -1, 0, 0]), np.array([3.0, 3, 1, 2, 4])
    c = np.array([-1.0, c1, 1, 0, 0])
    rng = np.random.default_rng(seed)
    D, r = 10.0 ** rng.uniform(-6, 6, 5), 10.0 ** rng.uniform(-6, 6)
    answers = []
    for cols, factor in ((np.ones(5), 1.0), (D, r)):
        start = log.stat().st_size if log.exists() else 0
        m = Model(env=env)
        u = m.addMVar(5, lb=lb / cols, ub=ub / cols)
        m.addMQConstr(factor * cols[:, None] * Q * cols, None, sense, factor * rhs, u, u)
        m.setObjective((c * cols) @ u)
        m.optimize()
        text = log.read_text()[start:]
        assert "is convex only within rounding" in text
        assert "Conic interior point:" in text.split("SCIP")[0]
        optimal = m.Status == VLN.OPTIMAL
        answers.append((m.ObjVal, factor * m.getQConstrs()[0].QCPi) if optimal else None)
        m.dispose()
    twin, scaled = answers
    assert twin is not None and twin[0] == pytest.approx(optimum, abs=1e-6 * (1 + abs(optimum)))
    if scaled is not None:
        assert scaled[0] == pytest.approx(twin[0], abs=1e-6 * (1 + abs(twin[0])))
        assert scaled[1] == pytest.approx(twin[1], abs=1e-5 * (1 + abs(twin[1])))
