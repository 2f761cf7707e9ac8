"""The demo's models, built with the Model's own building methods, against SciPy on the same
data."""

import importlib.util
import pathlib

import numpy as np
import pytest

from _support import quiet_env_fixture

scipy_optimize = pytest.importorskip("scipy.optimize")


@pytest.fixture(scope="module")
def demo():
    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"
    spec = importlib.util.spec_from_file_location("voviride_demo", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


env = quiet_env_fixture()


def test_production_plan(demo, env):
    profit, plan, prices = demo.production_plan(env)
    products, resources = list(demo.PRODUCTS), list(demo.CAPACITY)
    A = np.array([[demo.HOURS[r][p] for p in products] for r in resources])
    b = np.array([demo.CAPACITY[r] for r in resources])
    c = np.array([demo.PRODUCTS[p] for p in products])
    ref = scipy_optimize.linprog(
        -c, A_ub=A, b_ub=b, bounds=[(0, demo.MAX_DEMAND[p]) for p in products]
    )
    assert profit == pytest.approx(-ref.fun, rel=1e-9)
    x = np.array([plan[p] for p in products])
    assert c @ x == pytest.approx(profit) and np.all(A @ x <= b + 1e-6)
    assert [prices[r] for r in resources] == pytest.approx(-ref.ineqlin.marginals, abs=1e-7)


def test_facility_location(demo, env):
    cost, opened, shipped, incumbents = demo.facility_location(env)
    sites, customers = list(demo.SITES), list(demo.DEMAND)
    ns, nc = len(sites), len(customers)
    # Columns: open flags, then shipments site-major.
    c = np.array(
        [demo.SITES[s][0] for s in sites] + [demo.UNIT_COST[s][k] for s in sites for k in customers]
    )
    rows, lower, upper = [], [], []
    for j, k in enumerate(customers):
        row = np.zeros(ns + ns * nc)
        row[[ns + i * nc + j for i in range(ns)]] = 1.0
        rows.append(row), lower.append(demo.DEMAND[k]), upper.append(demo.DEMAND[k])
    for i, s in enumerate(sites):
        row = np.zeros(ns + ns * nc)
        row[ns + i * nc : ns + (i + 1) * nc] = 1.0
        row[i] = -demo.SITES[s][1]
        rows.append(row), lower.append(-np.inf), upper.append(0.0)
    ref = scipy_optimize.milp(
        c,
        integrality=np.r_[np.ones(ns), np.zeros(ns * nc)],
        bounds=scipy_optimize.Bounds(0, np.r_[np.ones(ns), np.full(ns * nc, np.inf)]),
        constraints=scipy_optimize.LinearConstraint(rows, lower, upper),
    )
    assert cost == pytest.approx(ref.fun, rel=1e-9)
    assert incumbents >= 1
    for k, amount in demo.DEMAND.items():
        assert sum(v for (s, kk), v in shipped.items() if kk == k) == pytest.approx(amount)
    assert all(s in opened for s, _ in shipped)


def test_portfolio(demo, env):
    variance, weights = demo.portfolio(env)
    S, mu = np.array(demo.COVARIANCE), np.array(demo.RETURNS)
    w = np.array([weights[a] for a in demo.ASSETS])
    assert w.sum() == pytest.approx(1.0) and mu @ w >= demo.TARGET_RETURN - 1e-7
    assert w @ S @ w == pytest.approx(variance, rel=1e-6)
    n = len(mu)
    ref = scipy_optimize.minimize(
        lambda x: x @ S @ x,
        np.full(n, 1.0 / n),
        jac=lambda x: 2 * S @ x,
        method="SLSQP",
        bounds=[(0, 1)] * n,
        constraints=[
            {"type": "eq", "fun": lambda x: x.sum() - 1},
            {"type": "ineq", "fun": lambda x: mu @ x - demo.TARGET_RETURN},
        ],
        options={"ftol": 1e-14, "maxiter": 1000},
    )
    assert ref.success and variance == pytest.approx(ref.fun, rel=1e-5)


def test_demo_prints_all_three_reports(demo, capsys):
    demo.main()
    out = capsys.readouterr().out
    for title in ("Production plan (LP)", "Facility location (MIP)", "Minimum-risk portfolio (QP)"):
        assert title in out
