"""A linear program written with matrix linear expressions, its rows added one element at a time
through Model.addConstr, solved to the optimum scipy.optimize.linprog finds for the same arrays."""

import numpy as np
import pytest
from scipy.optimize import linprog


def add_rows(tk, model, tc, counts):
    """Adds every element of a matrix comparison as one linear row and counts them."""
    lhs = tc._lhs  # the left side minus the right side
    assert isinstance(lhs, tk.MLinExpr) and tc._rhs == 0.0
    for i in range(lhs.size):
        le = lhs[np.unravel_index(i, lhs.shape)].item()
        if tc._sense == "<":
            model.addConstr(le <= 0.0)
        elif tc._sense == ">":
            model.addConstr(le >= 0.0)
        else:
            model.addConstr(le == 0.0)
    counts.append(lhs.size)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_lp_from_matrix_comparisons(tk, core, VLN, seed):
    from voviride._model import Model

    rng = np.random.default_rng(seed)
    n, k = 5, 3
    A = rng.uniform(0.1, 2.0, size=(4, n))
    d = rng.uniform(-1.0, 1.0, size=4)
    b = rng.uniform(5.0, 10.0, size=4)
    A2 = rng.uniform(0.0, 1.0, size=(2, n))
    b2 = rng.uniform(2.0, 4.0, size=2)
    ub = rng.uniform(1.0, 3.0, size=n)
    A3 = rng.uniform(0.0, 1.0, size=(2, n))
    B3 = rng.uniform(0.5, 1.5, size=(2, k))
    A4 = rng.uniform(0.0, 1.0, size=(3, n))
    w = rng.uniform(0.5, 2.0, size=3)
    B4 = rng.uniform(0.0, 1.0, size=(3, k))
    b4 = rng.uniform(2.0, 6.0, size=3)
    c = rng.uniform(0.5, 2.0, size=n + k)

    m = Model("lp")
    m.Params.OutputFlag = 0
    xs = [m.addVar(lb=0.0, ub=100.0) for _ in range(n)]
    ys = [m.addVar(lb=0.0, ub=4.0) for _ in range(k)]
    m.update()
    x = tk.MVar(np.array(xs, dtype=object))
    y = tk.MVar(np.array(ys, dtype=object))
    counts = []
    add_rows(tk, m, A @ x + d <= b, counts)
    add_rows(tk, m, b2 >= A2 @ x, counts)
    add_rows(tk, m, x <= ub, counts)
    add_rows(tk, m, A3 @ x == B3 @ y, counts)
    e = A4 @ x
    e *= w
    e += 1.0
    e -= B4 @ y
    add_rows(tk, m, e <= b4, counts)
    m.setObjective(core.LinExpr(list(c), xs + ys), VLN.MAXIMIZE)
    m.optimize()
    assert m.Status == VLN.OPTIMAL and sum(counts) == 4 + 2 + n + 2 + 3

    zk = np.zeros((2, k))
    A_ub = np.vstack(
        [
            np.hstack([A, np.zeros((4, k))]),
            np.hstack([A2, zk]),
            np.hstack([np.eye(n), np.zeros((n, k))]),
            np.hstack([w[:, None] * A4, -B4]),
        ]
    )
    b_ub = np.concatenate([b - d, b2, ub, b4 - 1.0])
    A_eq = np.hstack([A3, -B3])
    bounds = [(0.0, 100.0)] * n + [(0.0, 4.0)] * k
    ref = linprog(
        -c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=np.zeros(2), bounds=bounds, method="highs"
    )
    assert ref.status == 0
    assert m.ObjVal == pytest.approx(-ref.fun, rel=1e-7, abs=1e-7)
    sol = np.concatenate([x.X, y.X])
    assert (A @ x + d).getValue() == pytest.approx(A @ sol[:n] + d)
    assert (A_ub @ sol <= b_ub + 1e-7).all()
    m.dispose()
