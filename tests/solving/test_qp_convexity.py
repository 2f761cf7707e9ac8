"""A nonconvex quadratic objective never reaches HiGHS as convex, however its variables are scaled
and however dense its Hessian: it is solved by SCIP, or refused without it, and so is one whose
convexity the test cannot prove. A verdict of convexity that rests on the search for negative
curvature alone says so in the log."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from _support import random_gram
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


def unproven_gram(env):
    # Square, so that its search does not settle, and too large for the factorisation that an
    # unsettled search may still have (its factor fills in to some 8000 dense columns).
    return random_gram(env, n=8000, rows=8000)


@pytest.fixture
def env():
    e = Env()
    e.setParam("OutputFlag", 0)
    yield e
    e.close()


def test_nonconvex_and_unproven_objectives_are_refused_without_scip(tmp_path):
    # The dense block stays out of the test with SCIP: SCIP's start-up on it runs far beyond any
    # time limit.
    script = textwrap.dedent("""
        from voviride._core import Env
        from test_qp_convexity import badly_scaled, dense_indefinite, unproven_gram
        env = Env(); env.setParam("OutputFlag", 0)
        for name, build in (("scaled", badly_scaled), ("dense", dense_indefinite),
                            ("unproven", unproven_gram)):
            m = build(env)
            try:
                m.optimize()
                print(name, "SOLVED", m.Status, m.ObjVal, flush=True)
            except Exception as exc:
                print(name, "REFUSED", str(exc), flush=True)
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
    found = dict(line.split(" ", 1) for line in run.stdout.splitlines())
    for name in ("scaled", "dense"):
        assert (
            found[name].startswith("REFUSED") and "a nonconvex quadratic objective" in found[name]
        )
    assert found["unproven"].startswith(
        "REFUSED Unable to solve the model: the convexity of its quadratic objective could not be "
        "proven"
    ), found["unproven"]
    assert "the SCIP library could not be loaded" in found["unproven"]


def test_a_badly_scaled_nonconvex_objective_is_solved_by_scip(env, scip):
    if not scip:
        pytest.skip("SCIP cannot be loaded")
    m = badly_scaled(env)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(-600000, rel=1e-6)
    m.dispose()


def test_a_verdict_that_rests_on_the_search_says_so_each_time(logged_env):
    e, log = logged_env
    m = random_gram(e, rows=3000)
    for _ in range(2):
        m.optimize()
        assert m.Status == VLN.OPTIMAL
    lines = [s for s in log.read_text().splitlines() if "rests on a search" in s]
    assert len(lines) == 2
    assert "block of" in lines[0] and "found none" in lines[0] and "settled)" in lines[0]
    m.dispose()


def test_an_objective_not_proven_convex_is_solved_by_scip(logged_env, scip):
    if not scip:
        pytest.skip("SCIP cannot be loaded: the model is refused without it")
    e, log = logged_env
    m = unproven_gram(e)
    # SCIP's first point, from its trivial heuristic, ends the run: it would not close its gap on
    # this model within minutes.
    m.Params.SolutionLimit = 1
    m.optimize()
    assert m.Status == VLN.SOLUTION_LIMIT
    text = log.read_text()
    assert "block of 8000 columns is not proven" in text and "not settled" in text
    assert "SCIP Status" in text and "HiGHS run time" not in text
    m.dispose()


def test_a_block_whose_search_does_not_settle_is_factorised_when_that_stays_affordable(logged_env):
    e, log = logged_env
    m = random_gram(e)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    text = log.read_text()
    assert "block of 4000 columns is tested by its factorisation after all" in text
    assert "not settled" in text and "SCIP" not in text
    m.dispose()
