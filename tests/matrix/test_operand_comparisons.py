"""Comparisons of two matrix operands (MVar, compact MLinExpr) handed to addConstr: the rows are
those of the formed difference left - right, and a model-predictive-control build by slices
gives the rows of one stacked addMConstr."""

import numpy as np
import pytest
import scipy.sparse as sp

STATES, INPUTS, STEPS = 3, 2, 4


def rows_of(m, mc):
    """What the model holds for the block `mc`: its matrix, senses, right sides and names."""
    m.update()
    return (
        mc.shape,
        m.getA().toarray(),
        mc.Sense.tolist(),
        mc.RHS.tolist(),
        np.signbit(mc.RHS).tolist(),
        mc.ConstrName.tolist(),
    )


@pytest.mark.parametrize("expr_left", [False, True], ids=["X==expr", "expr==X"])
def test_mpc_rows_equal_the_stacked_block(mm, expr_left):
    A = np.array([[1.0, 0.5, 0.0], [0.0, 1.0, 0.1], [-0.2, 0.0, 1.0]])
    B = np.array([[0.0, 1.0], [0.5, 0.0], [0.0, 0.0]])  # a zero row: only X[t + 1] remains
    by_slices = mm.Model("slices")
    X = by_slices.addMVar((STEPS + 1, STATES), lb=-10.0)
    U = by_slices.addMVar((STEPS, INPUTS), lb=-1.0, ub=1.0)
    blocks = []
    for t in range(STEPS):
        expr = A @ X[t] + B @ U[t]
        blocks.append(by_slices.addConstr(expr == X[t + 1] if expr_left else X[t + 1] == expr))
    assert all(b.shape == (STATES,) for b in blocks)

    stacked = mm.Model("stacked")
    Xs = stacked.addMVar((STEPS + 1, STATES), lb=-10.0)
    Us = stacked.addMVar((STEPS, INPUTS), lb=-1.0, ub=1.0)
    nxt = sp.hstack([sp.csr_matrix((STEPS * STATES, STATES)), sp.eye(STEPS * STATES)])
    now = sp.hstack([sp.kron(sp.eye(STEPS), A), sp.csr_matrix((STEPS * STATES, STATES))])
    M = sp.hstack([nxt - now, -sp.kron(sp.eye(STEPS), B)], format="csr")
    if expr_left:
        M = -M
    x = Xs.reshape(-1).tolist() + Us.reshape(-1).tolist()
    one = stacked.addMConstr(M, stacked._createX(x), "=", np.zeros(STEPS * STATES))

    by_slices.update()
    stacked.update()
    assert by_slices.NumConstrs == stacked.NumConstrs == STEPS * STATES
    assert by_slices.NumNZs == stacked.NumNZs == M.nnz
    assert np.array_equal(by_slices.getA().toarray(), stacked.getA().toarray())
    sense = np.concatenate([b.Sense for b in blocks])
    rhs = np.concatenate([b.RHS for b in blocks])
    assert sense.tolist() == one.Sense.tolist() == ["="] * (STEPS * STATES)
    assert rhs.tolist() == one.RHS.tolist()
    by_slices.dispose()
    stacked.dispose()


def _operands(m, case):
    x = m.addMVar(3)
    y = m.addMVar((1, 3))
    z = m.addMVar((3, 1))
    A = np.array([[1.0, 0.0, 2.0], [0.0, -3.0, 0.0], [1.0, 1.0, 0.0]])
    S = sp.csr_matrix(A)
    return {
        "mvar==mlinexpr": lambda: (x, A @ x),
        "mlinexpr==mvar": lambda: (A @ x + 1.5, x),
        "mvar<=mvar": lambda: (x, x),  # the same variables: the rows merge to 0
        "mlinexpr>=mlinexpr": lambda: (S @ x - np.array([1.0, 0.0, -2.0]), A @ x + 2.0),
        "row": lambda: (y, y @ A),
        "column": lambda: (z, A @ z + 1.0),
        "0-d": lambda: (x[1], A[0] @ x),
        "constant-only side": lambda: (x, sp.csr_matrix((3, 3)) @ x + 0.0),
        "unsorted part": lambda: (
            x,
            sp.csr_matrix(
                (np.array([2.0, 1.0]), np.array([2, 0], dtype=np.int32), np.array([0, 2, 2, 2])),
                shape=(3, 3),
            )
            @ x,
        ),
        "shapes broadcast": lambda: (x, y @ A),
        "sides apart": lambda: (m.addMVar(3), A @ x + S @ z[:, 0]),  # no column on both sides
    }[case]()


@pytest.mark.parametrize(
    "case",
    [
        "mvar==mlinexpr",
        "mlinexpr==mvar",
        "mvar<=mvar",
        "mlinexpr>=mlinexpr",
        "row",
        "column",
        "0-d",
        "constant-only side",
        "unsorted part",
        "shapes broadcast",
        "sides apart",
    ],
)
@pytest.mark.parametrize("sense", ["<=", ">=", "=="])
@pytest.mark.parametrize("name", ["", "c"])
def test_rows_match_the_formed_difference(mm, case, sense, name):
    # A subclass of Model takes the road that forms left - right first.
    Sub = type("Sub", (mm.Model,), {})
    rows = []
    for cls in (mm.Model, Sub):
        m = cls("m")
        left, right = _operands(m, case)
        tc = {"<=": left <= right, ">=": left >= right, "==": left == right}[sense]
        rows.append(rows_of(m, m.addConstr(tc, name=name)))
        m.dispose()
    assert rows[0][0] == rows[1][0]
    assert np.array_equal(rows[0][1], rows[1][1])
    assert rows[0][2:] == rows[1][2:]


@pytest.mark.parametrize("case", ["mvar<=mvar", "mvar==mlinexpr"])
def test_rows_follow_the_compact_switch(mm, tk, monkeypatch, case):
    # With the compact form off, an MVar operand is formed into one LinExpr per element.
    monkeypatch.setattr(tk.MLinExpr, "_keep_compact", 0)
    rows = []
    for cls in (mm.Model, type("Sub", (mm.Model,), {})):
        m = cls("m")
        left, right = _operands(m, case)
        rows.append(rows_of(m, m.addConstr(left <= right, name="c")))
        m.dispose()
    assert rows[0][0] == rows[1][0]
    assert np.array_equal(rows[0][1], rows[1][1])
    assert rows[0][2:] == rows[1][2:]


@pytest.mark.parametrize(
    "fault", ["foreign variable", "nan coefficient", "nan, sides apart", "corrupt part"]
)
def test_refusals_match_the_formed_difference(mm, fault):
    refusals = []
    for cls in (mm.Model, type("Sub", (mm.Model,), {})):
        m, other = cls("m"), mm.Model("other")
        x = m.addMVar(2)
        right = np.array([[1.0, np.nan], [0.0, 1.0]]) @ x
        if fault == "nan, sides apart":  # no column on both sides, the left's after the right's
            x = m.addMVar(2)
        if fault == "foreign variable":
            right = np.eye(2) @ other.addMVar(2)
        elif fault == "corrupt part":
            right = np.eye(2) @ x
            bad = sp.csr_matrix(  # a position beyond the part's two variables
                (np.ones(2), np.array([0, 7], dtype=np.int32), np.array([0, 1, 2], dtype=np.int32)),
                shape=(2, 2),
            )
            right._matmulparts[0] = (bad, right._matmulparts[0][1])
        with pytest.raises(Exception) as caught:
            m.addConstr(x == right)
        m.update()
        assert m.NumConstrs == 0
        refusals.append((type(caught.value), str(caught.value)))
        m.dispose()
        other.dispose()
    assert refusals[0] == refusals[1]
