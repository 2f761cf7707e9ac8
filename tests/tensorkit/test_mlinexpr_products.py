"""Matrix linear expressions: matrix products with arrays, sparse matrices, matrix variables and
expressions, with the expression on either side, checked by value against NumPy."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from .conftest import quad_value

RNG = np.random.default_rng(7)
WARNING = (
    "Chained matrix multiplications of MVars is inefficient, collect numeric terms first "
    "when building expressions"
)


def split_vars(tk, fixed, *arrays):
    """MVars of the shapes of `arrays`, over variables of one model fixed to their values."""
    flat = fixed(np.concatenate([np.ravel(a) for a in arrays]))._vararr
    out, start = [], 0
    for a in arrays:
        n = np.size(a)
        out.append(tk.MVar(flat[start : start + n].reshape(np.shape(a))))
        start += n
    return out


def expr_of(tk, fixed, vals, form, scale=2.0, shift=1.0):
    """scale * x + shift over variables fixed to `vals`, in the requested form."""
    x = fixed(vals)
    e = scale * x + shift
    if form == "full":
        e = e._to_full()
    assert e._is_compact == (form == "compact")
    return e, scale * np.asarray(vals) + shift


# (side, expression shape, matrix shape): "left" is e @ M, "right" is M @ e.
NUMBER_PRODUCTS = [
    ("left", (4,), (4,)),
    ("left", (4,), (4, 3)),
    ("left", (1, 4), (4, 2)),
    ("left", (3, 1), (1, 1)),
    ("left", (3, 1), (1, 2)),
    ("left", (1, 1), (1, 3)),
    ("right", (4,), (4,)),
    ("right", (4,), (3, 4)),
    ("right", (1, 1), (3, 1)),
    ("right", (1, 4), (1, 1)),
    ("right", (1, 4), (3, 1)),
    ("right", (3, 1), (2, 3)),
]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("side, shape, mshape", NUMBER_PRODUCTS)
@pytest.mark.parametrize("kind", ["dense", "sparse"])
def test_products_with_numbers(tk, fixed, form, side, shape, mshape, kind):
    vals = RNG.normal(size=shape)
    e, ev = expr_of(tk, fixed, vals, form)
    M = RNG.normal(size=mshape)
    operand = M if kind == "dense" or len(mshape) == 1 else sp.csr_matrix(M)
    out, expected = (e @ operand, ev @ M) if side == "left" else (operand @ e, M @ ev)
    assert isinstance(out, tk.MLinExpr) and out.shape == expected.shape
    assert out.getValue() == pytest.approx(expected)
    compact_shape = tk.MLinExpr._allows_compact(expected.shape)
    assert out._is_compact == (form == "compact" and compact_shape)
    assert e._is_compact == (form == "compact")


def test_compact_product_parts(tk, fixed):
    x = fixed([1.0, 2.0, 3.0])
    e = 2.0 * x + 1.0
    assert (e @ np.ones(3)).shape == () and len((e @ np.ones(3))._matmulparts[0][0].toarray()) == 1
    M = sp.csr_matrix(RNG.normal(size=(3, 2)))
    out = e @ M
    A, _ = e._matmulparts[0]
    assert sp.isspmatrix_csr(out._matmulparts[0][0])
    assert np.allclose(out._matmulparts[0][0].toarray(), M.T.toarray() @ A.toarray())
    assert out._matmulparts[0][1] is not e._matmulparts[0][1]
    const_only = tk.MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0]))
    prod = np.array([[1.0, 1.0]]) @ const_only
    assert prod._is_compact and prod._matmulparts == [] and prod.getValue() == pytest.approx([3.0])
    with pytest.raises(ValueError):
        e @ np.ones((3, 3, 3))
    with pytest.raises(ValueError, match="Mismatching inner dimensions"):
        e @ np.ones(4)
    tk.MLinExpr._keep_compact = 0
    try:
        out = e @ np.ones(3)
        assert not e._is_compact and not out._is_compact
    finally:
        tk.MLinExpr._keep_compact = 1
    for bad in (2, [1.0, 2.0], x._vararr[0]):
        with pytest.raises(TypeError):
            e @ bad
    assert e.__rmatmul__(2) is NotImplemented and e.__rmatmul__(e) is NotImplemented


def test_empty_products(tk, fixed):
    e = tk.MLinExpr._zeros_full((2, 0))
    z = e @ np.ones((0, 3))
    assert not z._is_compact and z.shape == (2, 3) and (z.getValue() == 0).all()
    z1 = tk.MLinExpr._zeros_full((1, 0)) @ np.ones((0, 3))
    assert z1._is_compact and z1.shape == (1, 3)
    zr = np.ones((3, 0)) @ tk.MLinExpr._zeros_full((0,))
    assert zr.shape == (3,)
    zq = e @ fixed(np.ones((0, 2)))
    assert isinstance(zq, tk.MQuadExpr) and zq.shape == (2, 2)
    zrq = fixed(np.ones((2, 0))) @ tk.MLinExpr._zeros_full((0, 2))
    assert isinstance(zrq, tk.MQuadExpr) and zrq.shape == (2, 2)


def test_chained_product_warning(tk, fixed):
    def warns(op):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            op()
        return [str(w.message) for w in seen if w.category is RuntimeWarning]

    big = 1.0 * fixed(np.ones((26, 2)))
    edge = 1.0 * fixed(np.ones((25, 2)))
    assert warns(lambda: big @ np.ones((2, 2))) == [WARNING]
    assert warns(lambda: edge @ np.ones((2, 25))) == []
    assert warns(lambda: np.ones((2, 26)) @ big) == [WARNING]
    assert warns(lambda: np.ones((25, 25)) @ edge) == []
    other = 1.0 * fixed(np.ones((2, 2)))
    assert warns(lambda: big @ other) == [WARNING]
    assert warns(lambda: edge @ (1.0 * fixed(np.ones((2, 25))))) == []
    assert warns(lambda: big @ fixed(np.ones((2, 2)))) == []
    assert warns(lambda: tk.MLinExpr._zeros_full((26, 0)) @ (1.0 * fixed(np.ones((0, 2))))) == []


@pytest.mark.parametrize("left_form", ["compact", "full"])
@pytest.mark.parametrize("right", ["mvar", "compact", "full"])
@pytest.mark.parametrize(
    "lshape, rshape",
    [((3,), (3,)), ((1, 3), (3, 1)), ((3,), (3, 2)), ((2, 3), (3,)), ((3, 1), (1, 1))],
)
def test_quadratic_products_by_value(tk, fixed, left_form, right, lshape, rshape):
    lv = RNG.normal(size=lshape)
    rv = RNG.normal(size=rshape)
    x, y = split_vars(tk, fixed, lv, rv)
    e, ev = 2.0 * x + 1.0, 2.0 * lv + 1.0
    if left_form == "full" or not tk.MLinExpr._allows_compact(lshape):
        e = e._to_full() if e._is_compact else e
        left_form = "full"
    if right == "mvar":
        operand, value = y, rv
    else:
        operand = 0.5 * y - 2.0
        value = 0.5 * rv - 2.0
        if right == "full" and operand._is_compact:
            operand = operand._to_full()
    q = e @ operand
    assert isinstance(q, tk.MQuadExpr) and q.shape == (ev @ value).shape
    assert quad_value(q) == pytest.approx(ev @ value)
    expect_compact = (
        left_form == "compact"
        and right != "full"
        and tk.MQuadExpr._allows_compact((ev @ value).shape)
    )
    assert q._is_compact == expect_compact
    if right == "mvar" and len(rshape) == 1 and rshape[0] == lshape[0]:
        rq = y @ e  # the variable on the left
        assert isinstance(rq, tk.MQuadExpr) and quad_value(rq) == pytest.approx(rv @ ev)


def test_compact_quadratic_parts(tk, fixed):
    x, y, lv, rv = split_vars(tk, fixed, [1.0, 2.0], [3.0, 4.0], [[1.0, 2.0]], [[3.0], [4.0]])
    left = 1.0 * lv  # compact (1, 2)
    right = 2.0 * rv + 1.0  # compact (2, 1)
    q = left @ right
    assert q._is_compact and len(q._quadparts) == 1
    assert len(q._ndle._matmulparts) == 2
    assert quad_value(q) == pytest.approx(np.array([[25.0]]))
    only_left = left @ tk.MLinExpr._from_compact_affine_expr(b=np.array([[2.0], [1.0]]))
    assert only_left._quadparts == [] and len(only_left._ndle._matmulparts) == 1
    none = tk.MLinExpr._from_compact_affine_expr(
        b=np.array([1.0, 2.0])
    ) @ tk.MLinExpr._from_compact_affine_expr(b=np.array([3.0, 4.0]))
    assert none._quadparts == [] and none._ndle._matmulparts == [] and quad_value(none) == 11.0
    col = 1.0 * fixed(np.ones((3, 1)))
    one = 1.0 * fixed(np.ones((1, 1)))
    out = col @ one
    assert not out._is_compact and not col._is_compact and not one._is_compact
    c = 1.0 * x
    full = (1.0 * y)._to_full()
    c @ full
    assert not c._is_compact
    f = (1.0 * x)._to_full()
    g = 1.0 * y
    f @ g
    assert not g._is_compact
    const_only = tk.MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0]))
    qm = const_only @ y
    assert qm._quadparts == [] and quad_value(qm) == pytest.approx(11.0)
    qr = y @ const_only
    assert qr._is_compact and qr._quadparts == [] and quad_value(qr) == pytest.approx(11.0)


# Products (A x - b) @ (C y - d) large enough for dense algebra (120 * 100 * 90 multiply-adds),
# each beside SciPy's sparse product A.T @ C of the same part matrices: the same entries in the
# same order. A with a zero or an infinity keeps SciPy's product.
DENSE_FACTORS = ["same", "other", "half-stored", "zero-column", "sparse-left", "infinite"]


@pytest.mark.parametrize("case", DENSE_FACTORS)
def test_dense_affine_products_keep_the_sparse_products_terms(tk, fixed, case):
    rows, n1, n2 = 120, 100, 90
    rng = np.random.default_rng(3)
    v, w = rng.normal(size=n1), rng.normal(size=n2)
    x, y = split_vars(tk, fixed, v, w)
    a, b = rng.normal(size=(rows, n1)), rng.normal(size=rows)
    c, d = rng.normal(size=(rows, n2)), rng.normal(size=rows)
    if case == "half-stored":
        c[rng.random(c.shape) < 0.4] = 0.0
    elif case == "zero-column":
        c[:, 7] = 0.0
    elif case == "sparse-left":
        a[5, 9] = 0.0
    elif case == "infinite":
        a[5, 9], c[5, 3] = np.inf, 0.0  # a dense product would make inf * 0 a NaN
    left = a @ x - b
    right = left if case == "same" else c @ y - d
    q = left @ right
    assert q._is_compact and len(q._quadparts) == 1
    _, Q, _ = q._quadparts[0]
    A, C = left._matmulparts[0][0], right._matmulparts[0][0]
    expected = sp.coo_matrix(A.T @ C)
    assert Q.row.tolist() == expected.row.tolist() and Q.col.tolist() == expected.col.tolist()
    assert Q.row.dtype == expected.row.dtype and Q.col.dtype == expected.col.dtype
    np.testing.assert_allclose(Q.data, expected.data, rtol=1e-12, atol=1e-12)
    if case != "infinite":
        at = (a @ v - b) @ ((a @ v - b) if case == "same" else (c @ w - d))
        assert quad_value(q) == pytest.approx(at, rel=1e-10)
