"""By default a convex QP goes to the interior point and HiGHS's active set at once, where two
threads are allowed and the process has two cores: the first proven answer wins and the other
engine is stopped. Threads 1 keeps them one after the other, the interior point first."""

import os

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
