"""Piecewise-linear objectives, convex and not, under minimisation and maximisation, against an
exact enumeration of the vertices; the read-back and its refusals."""

import numpy as np
import pytest


def pwl(xs, ys, t):
    """The function through the points, its end segments extended."""
    if t <= xs[0]:
        k = 0
    elif t >= xs[-1]:
        k = len(xs) - 2
    else:
        k = max(i for i in range(len(xs) - 1) if xs[i] <= t)
    return ys[k] + (ys[k + 1] - ys[k]) * (t - xs[k]) / (xs[k + 1] - xs[k])


CASES = [
    ("convex", [0.0, 2.0, 4.0, 6.0], [4.0, 1.0, 0.5, 3.0]),
    ("concave", [0.0, 2.0, 4.0, 6.0], [0.0, 3.0, 4.0, 4.5]),
    ("non-convex", [0.0, 1.0, 3.0, 5.0, 6.0], [2.0, 0.0, 3.0, -1.0, 1.0]),
]


@pytest.mark.parametrize("maximize", [False, True])
@pytest.mark.parametrize("label, xs, ys", CASES, ids=[c[0] for c in CASES])
def test_pwl_matches_vertex_enumeration(new_model, VLN, label, xs, ys, maximize):
    # x in [-1, 7] (beyond the points), y in [0, 3], x + y <= 8, objective f(x) + 0.5 y.
    m = new_model()
    x = m.addVar(lb=-1, ub=7, name="x")
    y = m.addVar(ub=3, name="y")
    m.update()
    m.addConstr(x + y <= 8)
    m.setObjective(0.5 * y, VLN.MAXIMIZE if maximize else VLN.MINIMIZE)
    m.setPWLObj(x, xs, ys)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    # Vertices: every breakpoint and bound of x, and where x + y = 8 meets a bound of y, with
    # every feasible end of y.
    best = None
    for t in set(xs) | {-1.0, 7.0, 5.0}:
        for s in {0.0, 3.0, 8.0 - t}:
            if -1 <= t <= 7 and 0 <= s <= 3 and t + s <= 8 + 1e-9:
                v = pwl(xs, ys, t) + 0.5 * s
                best = v if best is None else (max(best, v) if maximize else min(best, v))
    assert m.ObjVal == pytest.approx(best, abs=1e-6)
    assert pwl(xs, ys, x.X) + 0.5 * y.X == pytest.approx(best, abs=1e-6)


def test_read_back_and_refusals(new_model, mm, VelnorError, VLN):
    m = new_model()
    x = m.addVar(name="x")
    m.update()
    m.setPWLObj(x, np.array([0, 1, 2]), (0, 2, 3))
    assert m.getPWLObj(x) == [(0.0, 0.0), (1.0, 2.0), (2.0, 3.0)]
    assert all(type(v) is float for p in m.getPWLObj(x) for v in p)
    m.setPWLObj(x, [], [])
    assert m.getPWLObj(x) == []
    with pytest.raises(VelnorError, match="Arguments x and y must have the same length") as info:
        m.setPWLObj(x, [0, 1], [0])
    assert info.value.errno == -1
    with pytest.raises(TypeError):
        m.setPWLObj(x, ["0", "1"], [0, 1])
    other = new_model()
    w = other.addVar()
    other.update()
    pending = m.addVar()
    # A variable added since the last update is read back only once committed.
    for var in (w, pending):
        with pytest.raises(VelnorError, match="Variable not in model"):
            m.getPWLObj(var)
    with pytest.raises(VelnorError, match="Variable not in model"):
        m.setPWLObj(w, [0, 1], [0, 1])
    with pytest.raises(VelnorError) as info:
        m.setPWLObj(x, [1, 0], [0, 1])  # the library refuses decreasing x
    assert info.value.errno == VLN.ERROR_INVALID_PIECEWISE_OBJ
