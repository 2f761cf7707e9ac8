"""A dense matrix times a one-axis MVar, and the sum of two such products, made step by step as
users write A @ x[t] + B @ u[t]: the compact expressions equal, member for member, what the
class's own builders make of the same operands."""

import numpy as np
import pytest


def state(expr):
    """Everything a compact MLinExpr holds: its attributes in order, its constant and its parts
    (each matrix's arrays and the variables it spans, by identity)."""
    parts = []
    for A, x in expr._matmulparts:
        parts.append(
            (
                type(A).__name__,
                A.shape,
                A.data.dtype.str,
                A.data.tobytes(),  # NaN and -0.0 told bit for bit
                A.indices.tolist(),
                A.indptr.tolist(),
                type(x).__name__,
                x.shape,
                [id(v) for v in x._vararr.tolist()],
                x._cmodel is x._vararr.flat[0]._cmodel,
            )
        )
    b = expr._const
    return (
        type(expr).__name__,
        list(vars(expr)),
        expr._learr,
        (b.dtype.str, b.shape, b.tobytes()),
        parts,
    )


@pytest.fixture
def operands(model, tk):
    X = model.addMVar((3, 3))
    U = model.addMVar((2, 2))
    return tk, X, U


A = np.array([[1.0, 0.0, 2.0], [np.nan, -0.0, 0.5], [0.0, 0.0, 0.0]])
B = np.array([[1.0, -1.0], [0.0, 0.25], [3.0, 0.0]])


@pytest.mark.parametrize(
    "case",
    [
        "row of a matrix variable",
        "column view (strided handles)",
        "transposed matrix (strided values)",
        "one-axis variable",
    ],
)
def test_products_equal_the_affine_builder(model, operands, case):
    tk, X, _ = operands
    M, x = {
        "row of a matrix variable": (A, X[1]),
        "column view (strided handles)": (A, X[:, 2]),
        "transposed matrix (strided values)": (A.T, X[0]),
        "one-axis variable": (B.T, model.addMVar(3)),
    }[case]
    built = tk.MLinExpr._from_compact_affine_expr(A=M, x_right=x)
    assert state(M @ x) == state(built)


def test_sums_equal_the_compact_sum_body(operands):
    tk, X, U = operands
    c = np.array([0.5, -0.0, 2.0])
    cases = {
        "two products": (A @ X[0], B @ U[1]),
        "products with constants": (A @ X[0] + c, B @ U[0] - c),
        "a constant-only side": (tk.MLinExpr.zeros((3,)) + c, B @ U[1]),
        "the same variables twice": (A @ X[2], A @ X[2]),
    }
    for name, (left, right) in cases.items():
        expected = tk.MLinExpr._add_compact_mlinexpr_compact(left, right)
        assert state(left + right) == state(expected), name


def test_products_follow_the_compact_switch(operands, monkeypatch):
    tk, X, U = operands
    monkeypatch.setattr(tk.MLinExpr, "_keep_compact", 0)
    expr = A @ X[0] + B @ U[0]
    assert not expr._is_compact
    assert [le.size() for le in expr._learr.tolist()] == [5, 5, 5]
