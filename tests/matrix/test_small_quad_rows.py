"""Rows of a few quadratic terms written over MVar elements: the model receives the row that the
same QuadExpr of Var handles gives addQConstr, and the compact parts hold the matrices SciPy's own
constructors would make."""

import numpy as np
import pytest
import scipy.sparse as sp

# Each case builds one side twice: over the MVar X (and the Var v, the 0-d MVar z, the one-element
# MVar o), and over their Var handles.
CASES = {
    "inner": (
        lambda X, v, z, o: X[[0, 1]] @ X[[0, 1]],
        lambda x, v, z, o: x[0] * x[0] + x[1] * x[1],
    ),
    "repeated": (lambda X, v, z, o: X[[2, 2]] @ X[[2, 2]], lambda x, v, z, o: 2 * x[2] * x[2]),
    "crossed": (
        lambda X, v, z, o: X[[1, 2, 3]] @ X[[3, 2, 1]],
        lambda x, v, z, o: 2 * x[1] * x[3] + x[2] * x[2],
    ),
    "negative": (
        lambda X, v, z, o: -2.5 * (X[1] * X[4]) + 3 * X[0] * X[0] - 1.0,
        lambda x, v, z, o: -2.5 * x[1] * x[4] + 3 * x[0] * x[0] - 1.0,
    ),
    "difference": (
        lambda X, v, z, o: X[[0, 1]] @ X[[0, 1]] - X[2] * X[2],
        lambda x, v, z, o: x[0] * x[0] + x[1] * x[1] - x[2] * x[2],
    ),
    "with Var": (
        lambda X, v, z, o: X[1] * X[1] + v * v - X[0] + 2,
        lambda x, v, z, o: x[1] * x[1] + v * v - x[0] + 2,
    ),
    "0-d and 1-element": (
        lambda X, v, z, o: z * z - o @ o + 2 * X[0] * z,
        lambda x, v, z, o: z * z - o * o + 2 * x[0] * z,
    ),
    "linear terms": (
        lambda X, v, z, o: (
            X[[0, 1]] @ X[[0, 1]] + X[0] - 3 * X[0] - np.array([1.0, -0.0]) @ X[[0, 2]]
        ),
        lambda x, v, z, o: x[0] * x[0] + x[1] * x[1] + x[0] - 3 * x[0] - x[0],
    ),
    "caller's matrix with repeated columns": (
        lambda X, v, z, o: (
            X[2] * X[3] + sp.csr_matrix(([1.0, 2.0], [1, 1], [0, 2]), shape=(1, 2)) @ X[[0, 1]]
        ),
        lambda x, v, z, o: x[2] * x[3] + 3 * x[1],
    ),
    "in place": (
        lambda X, v, z, o: _in_place(X[0] * X[0], X[[1, 2]] @ X[[2, 1]], X[3] * X[4]),
        lambda x, v, z, o: x[0] * x[0] + 2 * x[1] * x[2] - 4 * x[3] * x[4],
    ),
}


def _in_place(e, f, g):
    e += f
    e -= 4 * g
    return e


def _row(model, qc):
    """The row's terms as {(a, b): coeff} over variable names (a <= b, linear terms as (a, "")),
    with its sense and right-hand side."""
    q = model.getQCRow(qc)
    terms = {}
    for k in range(q.size()):
        i, j = sorted((q.getVar1(k).VarName, q.getVar2(k).VarName))
        terms[(i, j)] = terms.get((i, j), 0.0) + q.getCoeff(k)
    le = q.getLinExpr()
    for k in range(le.size()):
        key = (le.getVar(k).VarName, "")
        terms[key] = terms.get(key, 0.0) + le.getCoeff(k)
    terms = {key: c for key, c in terms.items() if c != 0.0}
    return terms, qc.QCSense, qc.QCRHS


def _operands(model):
    X = model.addMVar(5, lb=-3, name="X")
    v = model.addVar(name="v")
    z = model.addMVar((), name="z")
    o = model.addMVar(1, name="o")
    model.update()
    return (X, v, z, o), (X.tolist(), v, z.item(), o.tolist()[0])


SENSES = {
    "<=": lambda a, b: a <= b,
    ">=": lambda a, b: a >= b,
    "==": lambda a, b: a == b,
}


@pytest.mark.parametrize("sense", list(SENSES))
@pytest.mark.parametrize("case", list(CASES))
def test_row_matches_the_quadexpr_row(model, case, sense):
    matrix_side, scalar_side = CASES[case]
    mats, vars_ = _operands(model)
    compare = SENSES[sense]
    X, x = mats[0], vars_[0]
    mine = model.addConstr(compare(matrix_side(*mats), X[4] * X[4] + 1))
    theirs = model.addQConstr(compare(scalar_side(*vars_), x[4] * x[4] + 1))
    model.update()
    assert _row(model, mine.item()) == _row(model, theirs)


def _same_coo(mine, theirs):
    assert type(mine) is type(theirs)
    assert mine.shape == theirs.shape
    assert mine.has_canonical_format == theirs.has_canonical_format
    for name in ("data", "row", "col"):
        a, b = getattr(mine, name), getattr(theirs, name)
        assert a.dtype == b.dtype, name
        assert a.tolist() == b.tolist(), name
    assert mine.data.flags.writeable


def test_parts_are_what_scipy_makes(model):
    (X, v, z, o), _ = _operands(model)
    product = X[2] * X[3]
    ((_, Q, _),) = product._quadparts
    _same_coo(Q, sp.coo_matrix(([1.0], ([0], [0]))))

    inner = X[[0, 1]] @ X[[0, 1]]
    blocks = [t[1].copy() for t in inner._quadparts + product._quadparts]
    total = inner + 2.0 * product
    total._concat_quadparts()
    ((_, Q, _),) = total._quadparts
    blocks[1].data *= 2.0
    expected = sp.block_diag(blocks, format="coo")
    _same_coo(Q, sp.coo_matrix(expected, dtype=np.float64, copy=False))

    copied = total.copy()
    ((_, Qc, _),) = copied._quadparts
    _same_coo(Qc, sp.coo_matrix(Q, copy=True))
    assert not np.shares_memory(Qc.data, Q.data)
    Qc.data[0] = 7.0  # a copy's values are its own
    assert Q.data[0] != 7.0


def test_one_part_sum_holds_a_copy(model):
    (X, v, z, o), _ = _operands(model)
    product = X[2] * X[3]
    total = product + (X[0] - X[0])  # affine addend: the quadratic part is copied
    ((_, Q, _),) = total._quadparts
    ((_, P, _),) = product._quadparts
    _same_coo(Q, P.copy())
    assert not np.shares_memory(Q.data, P.data)


def test_corrupt_part_still_refused(model):
    (X, v, z, o), _ = _operands(model)
    e = X[[0, 1]] @ X[[0, 1]]
    ((x, Q, y),) = e._quadparts
    bad = sp.coo_matrix(
        (Q.data.copy(), (np.array([0, 5], dtype=np.int32), Q.col.copy())), shape=(6, 2)
    )
    bad._shape = (2, 2)  # entries that lie outside the shape the matrix claims
    with pytest.raises((ValueError, IndexError)):
        e._add_quadpart(x, bad, y)


def _parts(e):
    """An MQuadExpr's compact parts and affine part, as plain values."""
    ((x, Q, y),) = e._quadparts
    ndle = e._ndle
    affine = [
        (type(A).__name__, A.shape, A.nnz, A.dtype.str, [v.VarName for v in z.tolist()])
        for A, z in ndle._matmulparts
    ]
    const = ndle._const
    return (
        e.shape,
        [v.VarName for v in x.tolist()],
        (Q.shape, Q.data.tolist(), Q.row.tolist(), Q.col.tolist(), Q.row.dtype.str),
        Q.has_canonical_format,
        [v.VarName for v in y.tolist()],
        x._vararr.base is None,
        y._vararr.base is None,
        affine,
        (type(const).__name__, const.dtype.str, const.shape, const.tolist()),
    )


@pytest.mark.parametrize("left, right", [([0, 1], [2, 3]), ([4], [4]), ([3, 3, 1], [0, 2, 2])])
def test_mvar_inner_product_matches_the_expression_road(model, left, right):
    (X, v, z, o), _ = _operands(model)
    x, y = X[left], X[right]
    assert _parts(x @ y) == _parts(x._toexpr() @ y)


def test_mvar_inner_product_of_unequal_lengths_is_refused(model):
    (X, v, z, o), _ = _operands(model)
    with pytest.raises(ValueError) as direct:
        X[[0, 1]] @ X[[0, 1, 2]]
    with pytest.raises(ValueError) as road:
        X[[0, 1]]._toexpr() @ X[[0, 1, 2]]
    assert str(direct.value) == str(road.value)


# Members of the matrix classes that the products of MVars read, each replaced on its class by
# one that records its calls: the products still call the replacement, and build the same parts.
REPLACED = {
    "MVar.copy": ("MVar", "copy", lambda X: X[[0, 1]] @ X[[2, 3]]),
    "MVar.shape": ("MVar", "shape", lambda X: X[0] * X[1]),
    "MLinExpr._allows_compact": ("MLinExpr", "_allows_compact", lambda X: X[0] * X[1]),
    "MQuadExpr._allows_compact": ("MQuadExpr", "_allows_compact", lambda X: X[0] * X[1]),
}


@pytest.mark.parametrize("case", list(REPLACED))
def test_products_call_replaced_members(model, monkeypatch, case):
    import voviride._tensorkit as tk

    class_name, member, build = REPLACED[case]
    cls = getattr(tk, class_name)
    X = model.addMVar(4, name="X")
    model.update()
    expected = _parts(build(X))
    original = cls.__dict__[member]
    calls = []
    if isinstance(original, property):
        replacement = property(lambda self: calls.append(self) or original.fget(self))
    elif isinstance(original, staticmethod):
        replacement = staticmethod(lambda *a: calls.append(a) or original.__func__(*a))
    else:
        replacement = lambda self: calls.append(self) or original(self)  # noqa: E731
    monkeypatch.setattr(cls, member, replacement)
    assert _parts(build(X)) == expected
    assert calls


DIFFERENCES = {
    "inner less product": lambda X, z, o: (X[[0, 1]] @ X[[0, 1]], X[2] * X[2]),
    "affine terms": lambda X, z, o: (X[0] * X[1] + 2, X[[1, 2]] @ X[[3, 4]] - X[0] - 1.5),
    "same operand": lambda X, z, o: (X[3] * X[4],) * 2,
    "broadcast": lambda X, z, o: (z * z - 1, X[[0]] * o),
}


@pytest.mark.parametrize("case", list(DIFFERENCES))
def test_difference_matches_the_negated_sum(model, case):
    (X, v, z, o), _ = _operands(model)
    a, b = DIFFERENCES[case](X, z, o)
    expected = _parts(a + (-1.0 * b))
    assert _parts(a - b) == expected
    assert _parts(a) == _parts(DIFFERENCES[case](X, z, o)[0])  # the operands are left as they were


def _spoil_coordinates(e):
    """e with its one part's matrix holding a row coordinate outside the matrix."""
    ((x, Q, y),) = e._quadparts
    Q.coords = (np.array([7], dtype=np.int32), Q.col)
    return e


def _spoil_affine(e):
    """e with its affine part's matrix holding a column outside the matrix."""
    ((A, x),) = e._ndle._matmulparts
    A.indices = np.array([7], dtype=np.int32)
    return e


# Comparisons the model refuses, or whose parts were changed after they were made, over X and the
# variables W of another model: the comparison as written and the difference formed first
# (left - right <= 0) raise the same error, and no row is added.
REFUSED = {
    "foreign variable": lambda X, W: (X[0] * X[0], W[0] * W[1]),
    "NaN quadratic": lambda X, W: (X[[0, 1]] @ X[[0, 1]], np.nan * (X[2] * X[2])),
    "NaN linear": lambda X, W: (X[1] * X[1] + np.nan * X[0], X[2] * X[2]),
    "spoiled matrix": lambda X, W: (_spoil_coordinates(X[0] * X[1]), X[2] * X[2]),
    "spoiled affine part": lambda X, W: (X[2] * X[2], _spoil_affine(X[0] * X[1] + X[3])),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_rows_raise_as_the_formed_difference(model, case):
    from voviride._model import Model

    other = Model("other")
    try:
        X = model.addMVar(5, lb=-3, name="X")
        W = other.addMVar(2, name="W")
        model.update()
        other.update()
        errors = []
        for form in (lambda a, b: a <= b, lambda a, b: (a - b) <= 0.0):
            with pytest.raises(Exception) as info:
                model.addConstr(form(*REFUSED[case](X, W)))
            errors.append((type(info.value), str(info.value)))
        assert errors[0] == errors[1]
        model.update()
        assert model.NumQConstrs == 0
    finally:
        other.dispose()


def test_named_row_matches_the_formed_difference(model):
    X = model.addMVar(3, name="X")
    model.update()
    mine = model.addConstr(X[[0, 1]] @ X[[0, 1]] >= X[2] * X[2] - 1, name="cone")
    theirs = model.addConstr(X[[0, 1]] @ X[[0, 1]] - (X[2] * X[2] - 1) >= 0.0, name="cone")
    model.update()
    assert (mine.shape, type(mine)) == (theirs.shape, type(theirs))
    assert mine.item().QCName == theirs.item().QCName
    assert _row(model, mine.item()) == _row(model, theirs.item())


def test_row_named_with_a_lone_surrogate_is_refused_as_the_formed_difference(model):
    X = model.addMVar(3, name="X")
    model.update()
    errors = []
    for form in (lambda a, b: a >= b, lambda a, b: (a - b) >= 0.0):
        with pytest.raises(UnicodeEncodeError) as info:
            model.addConstr(form(X[[0, 1]] @ X[[0, 1]], X[2] * X[2]), name="\ud800")
        errors.append(str(info.value))
    assert errors[0] == errors[1]
    model.update()
    assert model.NumQConstrs == 0


def test_row_handle_holds_what_mqconstr_init_sets(model, monkeypatch):
    import voviride._tensorkit as tk

    X = model.addMVar(3, name="X")
    model.update()
    direct = model.addConstr(X[[0, 1]] @ X[[0, 1]] <= X[2] * X[2])
    calls = []
    original = tk.MQConstr.__init__

    def init(self, arr):
        calls.append(arr.shape)
        original(self, arr)

    monkeypatch.setattr(tk.MQConstr, "__init__", init)  # a replaced __init__ is called
    called = model.addConstr(X[[0, 1]] @ X[[0, 1]] <= X[2] * X[2])
    assert calls == [()]
    assert type(direct) is type(called)
    assert list(vars(direct)) == list(vars(called))
    assert direct._cmodel is called._cmodel
    assert (direct.shape, direct._qconstrarr.dtype) == (called.shape, called._qconstrarr.dtype)
