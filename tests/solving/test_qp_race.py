"""By default a convex QP goes to the interior point and HiGHS's active set at once, where two
threads are allowed and the process has two cores: the first proven answer wins and the other
engine is stopped. Threads 1 keeps them one after the other, the interior point first."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from _support import random_gram
from voviride._vln import VLN


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="the race needs two cores")
def test_the_first_proven_answer_wins_and_threads_1_keeps_the_engines_apart(logged_env):
    env, log = logged_env
    found = {}
    for threads in (0, 1):
        m = random_gram(env, rows=3000)
        m.Params.Threads = threads
        m.optimize()
        assert m.Status == VLN.OPTIMAL
        found[threads] = (m.ObjVal, m.IterCount, m.BarIterCount)
        if threads == 0:
            m.getAttr("VBasis", m.getVars())  # the active set's answer comes with its basis
        else:
            with pytest.raises(AttributeError, match="interior-point solver"):
                m.getConstrs()[0].CBasis
        m.dispose()
    (raced, active_set_iterations, _), (alone, after_it, interior_iterations) = found[0], found[1]
    assert raced == pytest.approx(alone, rel=1e-6)
    assert active_set_iterations > 0 and after_it == 0 and interior_iterations > 0
    lines = [s for s in log.read_text().splitlines() if "answered first" in s]
    assert lines == ["HiGHS's active set answered first; the interior point was stopped"]


def banded_rows_qp(env, n):
    """min sum (x_i - t_i)^2 over [0, 1]^n with x_i + x_{i+1} + x_{i+2} <= 1.5: its rows come in
    one large block, and then one coefficient changes, so that the committed row view holds a
    line moved out of place (not packed)."""
    import numpy as np
    import scipy.sparse as sp

    from voviride._model import Model

    rng = np.random.default_rng(3)
    m = Model(env=env)
    x = m.addMVar(n, lb=0.0, ub=1.0)
    band = sp.diags([1.0, 1.0, 1.0], [0, 1, 2], shape=(n - 2, n), format="csr")
    rows = m.addMConstr(band, x, "<", np.full(n - 2, 1.5))
    t = rng.uniform(0, 1, n)
    m.setMObjective(sp.identity(n, format="csr"), -2 * t, float(t @ t), x, x, x)
    m.update()
    m.chgCoeff(rows[0].item(), x[n - 1].item(), 0.5)
    return m


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="the race needs two cores")
def test_the_engines_share_nothing_of_a_model_with_an_unpacked_matrix(logged_env):
    # Both engines run (the active set joins while the interior point is at work, or at once
    # after it), each on what the solve took from the model before they started; the sanitizer
    # builds check that neither reads what the other's set-up changes.
    env, _ = logged_env
    found = []
    for threads in (0, 1):
        m = banded_rows_qp(env, 60000)
        m.Params.Threads = threads
        m.optimize()
        assert m.Status == VLN.OPTIMAL
        found.append(m.ObjVal)
        m.dispose()
    assert found[0] == pytest.approx(found[1], rel=1e-6, abs=1e-6)


_LEFT_RUNNING = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    from _support import random_gram
    from voviride._core import Env
    from voviride._vln import VLN

    env = Env()
    env.setParam("OutputFlag", 0)
    m = random_gram(env, n=10000, rows=8000)
    m.optimize()
    print("SOLVED", m.Status == VLN.OPTIMAL, flush=True)
    if sys.argv[2] == "dispose":
        m.dispose()
        print("DISPOSED", flush=True)
""")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="the race needs two cores")
@pytest.mark.parametrize("end", ["dispose", "exit"])
def test_the_answer_does_not_wait_for_the_loser_and_the_end_does(end):
    # The active set answers in about a second, while the interior point is still ordering and
    # factorising for many more: the call returns with the answer, and dispose() and the
    # program's end wait for the loser, which has been told to stop.
    child = subprocess.run(
        [sys.executable, "-c", _LEFT_RUNNING, str(pathlib.Path(__file__).parents[1]), end],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    lines = child.stdout.split()
    assert lines[:2] == ["SOLVED", "True"], child.stdout + child.stderr
    assert ("DISPOSED" in lines) == (end == "dispose")


def laplacian_qp(env, side, bounded):
    """min x'Lx/2 - b'x with L the 2-D Laplacian of a side x side grid, one row; x free, or within
    [-100, 100]. Free, HiGHS's active set would keep a dense matrix of side^4 entries."""
    import numpy as np
    import scipy.sparse as sp

    from voviride._model import Model

    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(side, side))
    E = sp.identity(side)
    L = (sp.kron(T, E) + sp.kron(E, T)).tocoo()
    n = side * side
    m = Model(env=env)
    x = m.addMVar(n, lb=-100.0 if bounded else -np.inf, ub=100.0 if bounded else np.inf)
    m.addConstr(x.sum() <= n)
    m.setMObjective(0.5 * L, -np.random.default_rng(11).uniform(0.0, 1.0, n), 0.0, x, x, x)
    return m


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="the race needs two cores")
@pytest.mark.parametrize("bounded, kept_out", [(False, True), (True, False)])
def test_the_active_set_stays_out_of_a_race_its_dense_matrices_would_outgrow(
    logged_env, bounded, kept_out
):
    # 4900 free columns: the active set's reduced Hessian would take 2 x 4900^2 doubles (370 MB)
    # where the interior point's factor takes a few. Bounded, no column has to stay free.
    env, log = logged_env
    m = laplacian_qp(env, 70, bounded)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    lines = [s for s in log.read_text().splitlines() if "stays out of the race" in s]
    assert bool(lines) == kept_out
    m.dispose()
