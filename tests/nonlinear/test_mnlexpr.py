"""MNLExpr against NumPy on random data: element-wise operators in every form, indexing and item
assignment, sums and matrix products (dense and sparse, both sides), and the error texts."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

rng = np.random.default_rng(7)


@pytest.fixture
def data(model, tk):
    X = model.addMVar((2, 3), lb=-5, ub=5, name="X")
    Y = model.addMVar((2, 3), lb=-5, ub=5, name="Y")
    model.update()
    xv = rng.uniform(0.5, 2.0, (2, 3))
    yv = rng.uniform(0.5, 2.0, (2, 3))
    values = dict(zip(X._vararr.flat, xv.flat)) | dict(zip(Y._vararr.flat, yv.flat))
    return tk.MNLExpr._from_mvar(X), X, Y, xv, yv, values


def test_operators_match_numpy(data, nl, ev_array, tk):
    M, X, Y, xv, yv, values = data
    A = rng.uniform(0.5, 2.0, (2, 3))
    row = rng.uniform(0.5, 2.0, 3)
    cases = [
        (-M, -xv),
        (M + Y, xv + yv),
        (Y + M, yv + xv),
        (M - A, xv - A),
        (A - M, A - xv),
        (M * row, xv * row),
        (row * M, row * xv),
        (M / Y, xv / yv),
        (2.0 / M, 2.0 / xv),
        (M**2, xv**2),
        (M**3, xv**3),
        (2**M, 2**xv),
        (M ** np.array(2.0), xv**2),
        (M**M, xv**xv),
        (M - X[0], xv - xv[0]),
        (nl.exp(M) + nl.log(Y), np.exp(xv) + np.log(yv)),
        (nl.sqrt(X + Y + 1), np.sqrt(xv + yv + 1)),
        (nl.signpow(X - 1, 3.0), np.sign(xv - 1) * abs(xv - 1) ** 3),
        (M + Y[0, 0] * 2, xv + 2 * yv[0, 0]),
        (nl.logistic(M) * nl.tanh(Y), 1 / (1 + np.exp(-xv)) * np.tanh(yv)),
    ]
    for expr, want in cases:
        assert isinstance(expr, tk.MNLExpr) and expr.shape == want.shape
        np.testing.assert_allclose(ev_array(expr, values), want)


def test_in_place_operators_rebind_trees(data, ev_array):
    M, X, Y, xv, yv, values = data
    held = M._nlearr.copy()  # the same NLExpr objects
    before = M - 0.0
    for op, f in [
        ("__iadd__", lambda a: a + yv),
        ("__imul__", lambda a: a * 2.0),
        ("__isub__", lambda a: a - xv[0]),
        ("__itruediv__", lambda a: a / yv),
        ("__ipow__", lambda a: a**2),
    ]:
        want = f(ev_array(M, values))
        assert (
            getattr(M, op)(
                Y
                if op == "__iadd__"
                else xv[0]
                if op == "__isub__"
                else 2.0
                if op in ("__imul__", "__ipow__")
                else Y
            )
            is M
        )
        np.testing.assert_allclose(ev_array(M, values), want)
    assert all(a is b for a, b in zip(M._nlearr.flat, held.flat))
    np.testing.assert_allclose(ev_array(before, values), xv)  # earlier results keep their trees
    with pytest.raises(ValueError):
        M[0].__iadd__(Y)  # the receiver is never broadcast


def test_indexing_and_item_assignment(data, ev_array, core, tk):
    M, X, Y, xv, yv, values = data
    cell = M[0, 1]
    assert cell.shape == () and cell._nlearr[()] is M._nlearr[0, 1]
    view = M[0]
    assert view._nlearr.base is not None
    view[1] = 2.0
    assert ev_array(M, values)[0, 1] == 2.0
    copies = M[[0, 1], [2, 2]]
    copies += 1.0
    np.testing.assert_allclose(ev_array(M, values)[:, 2], xv[:, 2])
    M[[0, 1], 0] = Y[:, 0]
    np.testing.assert_allclose(ev_array(M, values)[:, 0], yv[:, 0])
    M[...] = X[0]
    np.testing.assert_allclose(ev_array(M, values), np.broadcast_to(xv[0], (2, 3)))
    item = M[1, 2].item()
    assert type(item) is core.NLExpr and item is not M._nlearr[1, 2]
    for bad, text in [([1, 2], "<class 'list'>"), (None, "<class 'NoneType'>")]:
        with pytest.raises(ValueError, match=f"^Cannot assign {text} to MNLExpr$"):
            M[0] = bad
    with pytest.raises(ValueError):
        M.item()
    assert repr(M[0]).startswith("<MNLExpr (3,)>\narray([ ")


def test_sums_match_numpy(data, ev_array, VelnorError):
    M, X, Y, xv, yv, values = data
    E = M * Y
    for axis in (None, 0, 1, -1, (0, 1)):
        s = E.sum(axis=axis)
        np.testing.assert_allclose(ev_array(s, values), (xv * yv).sum(axis=axis))
    assert M.sum()._nlearr[()]._root.opcode == 2
    with pytest.raises(VelnorError, match="^Invalid axis specifications: 2$") as info:
        M.sum(axis=2)
    assert info.value.errno == -1
    with pytest.raises(TypeError):
        M.sum(axis=[0, 1])
    empty = M[:0]
    assert empty.sum(axis=0).shape == (3,) and empty.sum(axis=1).shape == (0,)


def test_matrix_products_match_numpy(data, ev_array, tk):
    M, X, Y, xv, yv, values = data
    B = rng.uniform(-1, 1, (3, 4))
    C = rng.uniform(-1, 1, (5, 2))
    SB = sp.random(3, 4, density=0.5, random_state=1, format="csr")
    SC = sp.random(5, 2, density=0.5, random_state=2, format="csc")
    cases = [
        (M @ B, xv @ B),
        (C @ M, C @ xv),
        (M @ SB, xv @ SB.toarray()),
        (SC @ M, SC.toarray() @ xv),
        (M @ Y.T, xv @ yv.T),
        (X @ M[0], xv @ xv[0]),
        (M[0] @ M[1], xv[0] @ xv[1]),
    ]
    for expr, want in cases:
        assert isinstance(expr, tk.MNLExpr) and expr.shape == np.shape(want)
        np.testing.assert_allclose(ev_array(expr, values), want)
    eye = M @ sp.eye(3)
    assert all(a._root is b._root for a, b in zip(eye._nlearr.flat, M._nlearr.flat))
    for bad in (3, [[1, 2]]):
        with pytest.raises(TypeError):
            M @ bad
    with pytest.raises(ValueError, match=r"^Mismatching inner dimensions 3 vs\. 2$"):
        M @ np.ones((2, 2))
    with pytest.raises(ValueError, match=r"^Left operand has not enough dimensions \(0\)$"):
        M[0, 0] @ np.ones(2)


def test_conversions_and_comparisons(data, tk, VLN, VelnorError, core):
    M, X, Y, xv, yv, values = data
    trees = tk.MNLExpr._coerce_to_exprtree_array(np.array([1, 2]))
    assert [t.children for t in trees] == [(1.0,), (2.0,)]
    with pytest.raises(ValueError):
        tk.MNLExpr._coerce_to_exprtree_array(np.array(["x"]))
    for bad in (3.0, [1, 2]):
        with pytest.raises(TypeError, match=re.escape(f"Unsupported operand '{bad}'")):
            tk.MNLExpr._coerce_to_exprtree_array(bad)
    assert all(
        a is b._root for a, b in zip(tk.MNLExpr._coerce_to_exprtree_array(M).flat, M._nlearr.flat)
    )
    c = M == 1.5
    assert type(c) is core.TempConstr and c._sense == VLN.EQUAL
    assert (2 <= M)._sense == VLN.GREATER_EQUAL
    with pytest.raises(VelnorError, match="^Inequality constraints not supported$") as info:
        M != 0
    assert info.value.errno == VLN.ERROR_INVALID_ARGUMENT
    with pytest.raises(TypeError):
        hash(M)
    assert tk.MNLExpr._from_mvar(X[:0]).shape == (0, 3)
    assert tk.MNLExpr(arr := np.empty(0, dtype="O"))._nlearr is arr
    with pytest.raises(ValueError):
        -tk.MNLExpr(np.empty(0, dtype="O"))


def test_matrix_variables_on_the_left_and_function_layouts(data, nl, ev_array, tk):
    # An MVar before an MNLExpr defers to the expression's reflected operator; the functions map
    # transposed and strided arguments element by element, and 0-d ones as a single element.
    M, X, Y, xv, yv, values = data
    cases = [
        (Y - M, yv - xv),
        (Y * M, yv * xv),
        (Y / M, yv / xv),
        (Y + M, yv + xv),
        (Y**M, yv**xv),
        (nl.exp(X.T), np.exp(xv.T)),
        (nl.log(M[:, ::2]), np.log(xv[:, ::2])),
        (nl.sin(Y[:, ::-2]) - X[:, ::-2], np.sin(yv[:, ::-2]) - xv[:, ::-2]),
    ]
    for expr, want in cases:
        assert type(expr) is tk.MNLExpr and expr.shape == want.shape
        np.testing.assert_allclose(ev_array(expr, values), want)
    for single, want in [(nl.exp(M[1, 2]), np.exp(xv[1, 2])), (-M[1, 2] - X[1, 2], -2 * xv[1, 2])]:
        assert single.shape == M[1, 2].shape
        np.testing.assert_allclose(ev_array(single, values), want)
    for empty in [lambda: nl.exp(X[:0]), lambda: -M[:0], lambda: M[:0] - X[:0]]:
        with pytest.raises(ValueError, match="size 0"):
            empty()


FUNCTIONS = ["sqrt", "sin", "cos", "tan", "exp", "log", "log2", "log10", "logistic", "tanh"]


def test_functions_of_variables_build_what_the_factories_build(data, nl, tk, core, monkeypatch):
    M = data[1]  # an MVar
    x = M.tolist()[0][1]
    T = core._ExprTree
    for name in FUNCTIONS + ["square"]:
        f, factory = getattr(nl, name), getattr(T, "_from_" + name)
        for arg in [M, M.T[::-1]]:
            got = f(arg)
            want = tk.MNLExpr._from_mvar(arg)._nlearr  # through the element-wise road
            assert type(got) is tk.MNLExpr and got.shape == want.shape
            for g, w in zip(got._nlearr.ravel(), want.ravel()):
                assert g._to_array_repr() == core.NLExpr(factory(w._root))._to_array_repr()
        assert f(x)._to_array_repr() == core.NLExpr(factory(T._from_var(x)))._to_array_repr()
        e = nl.sin(x)
        assert f(e)._to_array_repr() == core.NLExpr(factory(e._root))._to_array_repr()

    # what the builders call through the namespaces is still called once replaced
    seen = []
    apply = nl._apply_nlfunc
    monkeypatch.setattr(nl, "_apply_nlfunc", lambda a, f: seen.append(f) or apply(a, f))
    nl.exp(x)
    monkeypatch.undo()
    coerce = tk.MNLExpr._coerce_to_exprtree_array

    def counting(value):
        seen.append(value)
        return coerce(value)

    monkeypatch.setattr(tk.MNLExpr, "_coerce_to_exprtree_array", staticmethod(counting))
    assert nl.log(M).shape == M.shape
    monkeypatch.undo()
    assert seen == [T._from_exp, M]

    # an expression class the namespace replaces makes the result
    class MyExpr(core.NLExpr):
        pass

    monkeypatch.setattr(nl, "NLExpr", MyExpr)
    assert type(nl.exp(x)) is MyExpr and type(nl.exp(nl.exp(x))) is MyExpr
