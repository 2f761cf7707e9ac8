"""Large quadratic rows on SCIP's road: the run ends at TimeLimit whatever the row's size (SCIP
tested the curvature of such a row densely, with no limit checked: a row of 10^4 squares never
returned), and a point reported meets the rows as the model states them, whichever form SCIP got.
Each run is a child process with a hard timeout, as a run that never returns would hang the
suite. Each model is nonconvex (one diagonal term negated) so that it stays on SCIP's road."""

import json
import textwrap

import pytest

from _support import SANITIZED, child_output
from voviride._vln import VLN

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="under a sanitizer the time left is all the sanitizer's"
)

_PRELUDE = """\
import json
import numpy as np, scipy.sparse as sp
import voviride as vv

def model():
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    return vv.Model(env=env)

def portfolio(n, factors=10, sense="<"):
    # x'Sx <= s2 (">": >= s2), S = FF' + D dense with S[0, 0] negated, x >= 0 and sum x = 1;
    # max mu'x under "<", min mu'x under ">" (x <= 1 there).
    rng = np.random.default_rng(7)
    f = rng.standard_normal((n, factors)) * 0.1
    s = f @ f.T + np.diag(rng.uniform(0.01, 0.05, n))
    s[0, 0] = -s[0, 0]
    mu = rng.uniform(0.01, 0.1, n)
    m = model()
    x = m.addMVar(n, ub=1.0)
    s2 = 0.03 if sense == "<" else 0.2
    m.addMQConstr(s, None, sense, s2, x, x)
    if sense == "<":
        m.addConstr(x.sum() == 1)
    m.setObjective(mu @ x, vv.VLN.MAXIMIZE if sense == "<" else vv.VLN.MINIMIZE)
    return m, x, s, s2, mu

def factor_form(n, factors=20):
    # y = F'x and y'y + x'diag(d)x <= s2 with d[0] negated: n + 20 squares, no cross term.
    rng = np.random.default_rng(7)
    f = rng.standard_normal((n, factors)) * 0.1
    d = rng.uniform(0.01, 0.05, n)
    d[0] = -d[0]
    mu = rng.uniform(0.01, 0.1, n)
    m = model()
    z = m.addMVar(n + factors, lb=np.r_[np.zeros(n), np.full(factors, -vv.VLN.INFINITY)])
    m.addMConstr(sp.hstack([sp.csr_matrix(f.T), -sp.eye(factors)]).tocsr(), z, "=",
                 np.zeros(factors))
    q = sp.diags(np.r_[d, np.ones(factors)])
    m.addMQConstr(q, None, "<", 0.05, z, z)
    m.addConstr(z[:n].sum() == 1)
    mu = np.r_[mu, np.zeros(factors)]
    m.setObjective(mu @ z, vv.VLN.MAXIMIZE)
    return m, z, q.toarray(), 0.05, mu

def report(m, x, q, mu, **more):
    found = m.SolCount > 0
    xs = x.X if found else None
    print(json.dumps(dict(
        status=m.Status, solcount=m.SolCount, obj=m.ObjVal if found else None,
        at_x=float(mu @ xs) if found else None,
        activity=float(xs @ q @ xs) if found else None,
        total=float(xs.sum()) if found else None, **more)))
"""


def run_child(code, timeout=60):
    out = child_output(_PRELUDE + textwrap.dedent(code), timeout=timeout)
    return json.loads(out.splitlines()[-1])


def check_point(out, rhs, sense):
    """The reported point meets the row, and the objective is the model's at it."""
    if not out["solcount"]:
        return
    tol = 1e-6 * max(1.0, abs(rhs))
    assert out["activity"] <= rhs + tol if sense == "<" else out["activity"] >= rhs - tol
    assert out["obj"] == pytest.approx(out["at_x"], rel=1e-9, abs=1e-9)


@pytest.mark.parametrize(
    "make",
    [
        # 10,020 squares: SCIP's dense curvature test of the row alone took minutes.
        "factor_form(10_000)",
        # 125,250 products: SCIP's presolve of the row took longer than TimeLimit.
        "portfolio(500)",
    ],
)
def test_large_nonconvex_row_returns_at_time_limit(make):
    out = run_child(
        f"""
        m, x, q, rhs, mu = {make}
        m.Params.TimeLimit = 5
        m.optimize()
        report(m, x, q, mu)
        """
    )
    assert out["status"] in (VLN.TIME_LIMIT, VLN.OPTIMAL)
    check_point(out, 0.05 if make.startswith("factor") else 0.03, "<")
    if out["solcount"] and make.startswith("portfolio"):
        assert out["total"] == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("sense", ["<", ">"])
def test_row_given_by_rows_keeps_its_feasible_points(sense):
    # 20,100 products do not fit their share of 10 s: the row goes to SCIP as sum x_i y_i with
    # y_i = sum_j S_ij x_j, its pieces under a right-hand side (<) or a left-hand side (>). A
    # start that meets the row is kept or bettered.
    out = run_child(
        f"""
        m, x, q, rhs, mu = portfolio(200, sense="{sense}")
        start = np.zeros(200)
        start[0] = 1.0
        if "{sense}" == ">":
            start[:] = 1.0
        x.Start = start
        m.Params.TimeLimit = 10
        m.optimize()
        report(m, x, q, mu, at_start=float(mu @ start), bound=m.ObjBound)
        """
    )
    assert out["status"] in (VLN.TIME_LIMIT, VLN.OPTIMAL)
    assert out["solcount"] >= 1
    check_point(out, 0.03 if sense == "<" else 0.2, sense)
    sign = 1.0 if sense == "<" else -1.0  # maximising under "<"
    assert sign * out["obj"] >= sign * out["at_start"] - 1e-9
    assert sign * out["bound"] >= sign * out["obj"] - 1e-6
