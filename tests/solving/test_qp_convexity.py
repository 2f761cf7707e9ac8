"""A nonconvex quadratic objective never reaches HiGHS as convex, however its variables are scaled
and however dense its Hessian: it is solved by SCIP, or refused without it. A verdict of
convexity that rests on the search for negative curvature alone says so in the log."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from voviride._core import Env
from voviride._model import Model
from voviride._vln import VLN


def badly_scaled(env):
    # [[2e9, 8e4], [8e4, 2]] has a negative determinant and a positive diagonal: at (-0.04, 1000)
    # the objective is -600000, where HiGHS, taking it as convex, stops at 0.
    m = Model(env=env)
    x = m.addVar(lb=-1, ub=1)
    y = m.addVar(lb=-1000, ub=1000)
    m.setObjective(1e9 * x * x + 8e4 * x * y + y * y)
    return m


def dense_indefinite(env, n=1000, seed=3):
    # min x'Hx/2 over the box, H = V diag(-10, geometric 1e-3 .. 3e6) V' for a random orthogonal
    # V: HiGHS, taking it as convex, stops at the origin, while the eigenvector of -10 scaled into
    # the box is worth some -490.
    rng = np.random.default_rng(seed)
    V, _ = np.linalg.qr(rng.standard_normal((n, n)))
    lam = np.concatenate([[-10.0], np.geomspace(1e-3, 3e6, n - 1)])
    H = (V * lam) @ V.T
    H = (H + H.T) / 2
    m = Model(env=env)
    x = m.addMVar(n, lb=-1.0, ub=1.0)
    m.setMObjective(sp.coo_matrix(0.5 * H), np.zeros(n), 0.0, x, x, x)
    return m


@pytest.fixture
def env():
    e = Env()
    e.setParam("OutputFlag", 0)
    yield e
    e.close()


def test_nonconvex_blocks_are_refused_without_scip(tmp_path):
    # The dense block stays out of the test with SCIP: SCIP's start-up on it runs far beyond any
    # time limit.
    script = textwrap.dedent("""
        from voviride._core import Env
        from test_qp_convexity import badly_scaled, dense_indefinite
        env = Env(); env.setParam("OutputFlag", 0)
        for name, m in (("scaled", badly_scaled(env)), ("dense", dense_indefinite(env))):
            try:
                m.optimize()
                print(name, "SOLVED", m.Status, m.ObjVal, flush=True)
            except Exception as exc:
                print(name, "REFUSED", "a nonconvex quadratic objective" in str(exc))
    """)
    run = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        env={
            **os.environ,
            "VLN_SCIP_LIBRARY": str(tmp_path / "libscip.so"),
            "OPENBLAS_NUM_THREADS": "1",
            "PYTHONPATH": os.pathsep.join([os.path.dirname(__file__), *sys.path]),
        },
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:2] == ["scaled REFUSED True", "dense REFUSED True"]


def test_a_badly_scaled_nonconvex_objective_is_solved_by_scip(env, scip):
    if not scip:
        pytest.skip("SCIP cannot be loaded")
    m = badly_scaled(env)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(-600000, rel=1e-6)
    m.dispose()


def test_a_verdict_that_rests_on_the_search_says_so_each_time(tmp_path):
    # B'B for a random square B of five entries a row: convex, but its factor fills in too much
    # to be computed within the test's budget, so the search alone stands for it.
    n = 4000
    rng = np.random.default_rng(5)
    cols = np.column_stack([np.arange(n), rng.integers(0, n, size=(n, 4))])
    B = sp.csr_matrix((rng.uniform(-1, 1, 5 * n), cols.ravel(), np.arange(0, 5 * n + 1, 5)))
    Q = (B.T @ B).tocoo()
    log = tmp_path / "solve.log"
    e = Env()
    e.setParam("OutputFlag", 0)
    e.setParam("LogToConsole", 0)
    e.setParam("LogFile", str(log))
    e.setParam("OutputFlag", 1)
    m = Model(env=e)
    x = m.addMVar(n, lb=0.0, ub=1.0)
    m.addConstr(x.sum() <= n / 20)
    m.setMObjective(0.5 * Q, rng.uniform(-0.05, 1.0, n), 0.0, x, x, x)
    for _ in range(2):
        m.optimize()
        assert m.Status == VLN.OPTIMAL
    lines = [s for s in log.read_text().splitlines() if "rests on a search" in s]
    assert len(lines) == 2
    assert "block of 4000 columns" in lines[0] and "found none" in lines[0]
    m.dispose()
    e.close()
