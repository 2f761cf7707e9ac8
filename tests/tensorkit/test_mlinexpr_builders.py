"""MLinExpr builders: matrix products in both forms, the compact affine builder, from variables."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

RNG = np.random.default_rng(7)


def _dense(shape):
    a = RNG.integers(-2, 3, size=shape).astype(float)
    return a


def _units(shape):
    """The unit arrays e_k of the given shape, k in C order."""
    n = int(np.prod(shape, dtype=int))
    return [np.eye(n)[k].reshape(shape) for k in range(n)]


# (matrix shape, variable shape, product side) with the form the dispatcher must choose.
CASES = [
    ((2, 3), (3,), "right", True),
    ((2, 3), (3, 1), "right", True),
    ((3,), (3,), "right", True),
    ((2, 3), (3, 4), "right", False),
    ((1, 3), (3, 4), "right", False),
    ((3,), (3, 2), "right", False),
    ((1, 1), (1, 4), "right", True),
    ((3, 2), (3,), "left", True),
    ((3,), (3,), "left", True),
    ((1, 1), (4, 1), "left", True),
    ((3, 2), (4, 3), "left", False),
    ((3,), (2, 3), "left", False),
]


@pytest.mark.parametrize("keep", [1, 0])
@pytest.mark.parametrize(
    "ashape,xshape,side,compact,sparse",
    # One-axis sparse arrays are checked in test_one_axis_sparse_and_stored_zeros.
    [c + (s,) for c in CASES for s in (False, True) if not (s and len(c[0]) == 1)],
)
def test_products_equal_values_in_both_forms(
    tk, make_vars, helpers, ashape, xshape, side, compact, sparse, keep
):
    x, arr = make_vars(xshape)
    A = _dense(ashape)
    A[0] = 0.0 if A.ndim == 1 else A[0]
    operand = sp.csr_matrix(A) if sparse else A
    tk.MLinExpr._keep_compact = keep
    try:
        if side == "right":
            e = tk.MLinExpr._from_matmul_right(A=operand, x=x)
            ref = [np.matmul(A, unit) for unit in _units(xshape)]
        else:
            e = tk.MLinExpr._from_matmul_left(x=x, A=operand)
            ref = [np.matmul(unit, A) for unit in _units(xshape)]
    finally:
        tk.MLinExpr._keep_compact = 1
    coef = np.stack(ref, axis=-1)
    assert e._is_compact is (compact and keep == 1)
    assert e.shape == coef.shape[:-1]
    assert helpers.nonzero(helpers.values(e)) == helpers.expected(coef, list(arr.flat))
    if e._is_compact:
        A_, x_, b_ = e._extract_Axb()
        assert A_.dtype == np.float64 and A_.shape == (b_.size, x_.size) and not b_.any()


def test_one_axis_sparse_and_stored_zeros(tk, make_vars, helpers):
    x, arr = make_vars((3, 2))
    S = sp.csr_matrix((np.array([0.0, 2.0]), np.array([1, 0]), np.array([0, 1, 2])), shape=(2, 3))
    e = tk.MLinExpr._from_matmul_right_spmatrix(S, x)
    assert e.shape == (2, 2)
    assert [helpers.term_list(le) for le in e._learr.flat] == [
        [(0.0, arr[1, 0])],
        [(0.0, arr[1, 1])],
        [(2.0, arr[0, 0])],
        [(2.0, arr[0, 1])],
    ]
    y, yarr = make_vars((2, 3))
    unsorted = sp.csc_matrix(
        (np.array([1.0, 5.0]), np.array([2, 0]), np.array([0, 2])), shape=(3, 1)
    )
    before = unsorted.indices.copy()
    le = tk.MLinExpr._from_matmul_left_spmatrix(y, unsorted)
    assert le.shape == (2, 1) and helpers.term_list(le._learr[1, 0]) == [
        (5.0, yarr[1, 0]),
        (1.0, yarr[1, 2]),
    ]
    assert (unsorted.indices == before).all()
    # On the right of an MVar the rows are not sorted: each keeps its stored order.
    row = tk.MLinExpr._from_matmul_right_spmatrix(unsorted.T.tocsr(copy=True), x)
    assert helpers.term_list(row._learr[0, 1]) == [(1.0, arr[2, 1]), (5.0, arr[0, 1])]

    class Sub(tk.MLinExpr):
        pass

    assert type(Sub._from_matmul_left_ndarray(y, np.ones(3))) is Sub
    assert type(Sub._from_matmul_left_spmatrix(y, sp.csc_matrix(np.ones((3, 1))))) is tk.MLinExpr


def test_sparse_array_of_one_axis_on_the_right_of_a_vector(tk, make_vars, helpers):
    import scipy

    try:
        one_axis = sp.coo_array(np.array([1.0, 0.0, 2.0]))
    except (AttributeError, TypeError, ValueError) as exc:
        pytest.skip(f"SciPy {scipy.__version__} makes no sparse array of one axis: {exc}")
    if one_axis.ndim != 1:
        pytest.skip(f"SciPy {scipy.__version__} makes a {one_axis.shape} array of a vector")
    z, zarr = make_vars((3,))
    r = tk.MLinExpr._from_matmul_left_spmatrix(z, one_axis)
    assert r.shape == ()
    assert helpers.nonzero(helpers.values(r))[1][0][0] == {id(zarr[0]): 1.0, id(zarr[2]): 2.0}


def test_empty_products(tk, make_vars):
    x, _ = make_vars((3,))
    z = tk.MLinExpr._from_matmul_right(A=np.ones((0, 3)), x=x)
    assert z._is_compact and z.shape == (0,)
    e, _ = make_vars((0,))
    z = tk.MLinExpr._from_matmul_left(x=e, A=np.ones((0, 3)))
    assert z.shape == (3,) and z._matmulparts == [] and not z._const.any()
    z = tk.MLinExpr._from_matmul_right(A=np.ones((3, 0)), x=e)
    assert z._is_compact and z.shape == (3,) and z._extract_Axb()[0].shape == (3, 0)


def test_product_errors(tk, core, cmodel, make_vars):
    x, _ = make_vars((4,))
    v = core.Var(cmodel, 0)
    cases = [
        (
            lambda: tk.MLinExpr._from_matmul_right(A=[[1, 2]], x=x),
            ValueError,
            "^Cannot construct MLinExpr from \\[\\[1, 2\\]\\]$",
        ),
        (
            lambda: tk.MLinExpr._from_matmul_right(A=np.ones((2, 2)), x=v),
            ValueError,
            "^" + re.escape("Cannot construct MLinExpr from " + str(v)) + "$",
        ),
        (
            lambda: tk.MLinExpr._from_matmul_left(x=x, A=3),
            ValueError,
            "^Cannot construct MLinExpr from 3$",
        ),
        (lambda: np.ones((2, 3)) @ x, ValueError, "^Mismatching inner dimensions 3 vs. 4"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text) as info:
            call()
    with pytest.raises(ValueError) as info:
        tk.MLinExpr._from_matmul_right(A=[[1, 2]], x=x)
    assert isinstance(info.value.__context__, AttributeError)


def test_compact_affine_builder(tk, make_vars, helpers):
    f = tk.MLinExpr._from_compact_affine_expr
    e = f()
    assert e.shape == () and e._matmulparts == [] and e._const == 0.0
    b = np.arange(6.0).reshape(2, 3)
    for const in ([1, 2], 4.5, b):
        e = f(b=const)
        assert e._matmulparts == [] and np.array_equal(e._const, np.asarray(const, float))
        assert e._const.dtype == np.float64 and e._const is not const
    x, arr = make_vars((3,))
    e = f(A=np.ones((2, 3)), x_right=x, b=7.0)
    assert e.shape == (2,) and e._const.tolist() == [7.0, 7.0]
    A = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    e = f(x_left=x, A=A)
    part = e._matmulparts[0][0]
    assert part.shape == (2, 3) and part.has_sorted_indices
    A[0, 0] = 100.0  # the caller's matrix is copied
    assert e._matmulparts[0][0][0, 0] == 1.0
    row, rarr = make_vars((1, 4))
    d = f(A=np.array([[2.5]]), x_right=row)
    assert d.shape == (1, 4) and (d._matmulparts[0][0].toarray() == 2.5 * np.eye(4)).all()
    assert f(A=np.array([2.5]), x_right=row).shape == (4,)
    col, _ = make_vars((4, 1))
    assert f(x_left=col, A=np.array([[2.0]])).shape == (4, 1)
    with pytest.raises(AssertionError):
        f(A=np.ones((3, 1)), x_right=row)
    texts = [
        (dict(x_left=x, A=np.ones(3), x_right=x), "^Matmul expression has too many variables$"),
        (dict(A=np.ones(3)), "^Matmul expression has no variables$"),
        (
            dict(A=np.ones((3, 3)), x_right=x, b=np.ones((2, 1))),
            "^Compact state cannot have shape \\(2, 3\\)$",
        ),
        (
            dict(A=np.ones((2, 2)), x_right=make_vars((2, 3))[0]),
            "^Right variable's shape \\(2, 3\\) is not compact$",
        ),
        (
            dict(x_left=make_vars((3, 2))[0], A=np.ones((2, 2))),
            "^Left variable's shape \\(3, 2\\) is not compact$",
        ),
        (dict(A=np.ones((1, 3)), x_right=x, b=np.ones(5)), "would widen"),
    ]
    for kwargs, text in texts:
        with pytest.raises(ValueError, match=text):
            f(**kwargs)
    widened = f(A=np.ones((3, 3)), x_right=x, b=np.ones((1, 3)))
    assert widened.shape == (1, 3) and widened._matmulparts[0][0].shape == (3, 3)


def test_from_mvar_family(tk, core, cmodel, make_vars, helpers):
    for shape, compact in [
        ((), True),
        ((3,), True),
        ((1, 3), True),
        ((3, 1), True),
        ((1, 1), True),
        ((2, 3), False),
        ((0,), True),
        ((0, 5), True),
        ((3, 0), True),
        ((2, 0, 2), False),
    ]:
        x, arr = make_vars(shape)
        before = x._vararr
        for e, is_compact in [
            (x._toexpr(), compact),
            (tk.MLinExpr._from_mvar(x, force_full=True), False),
        ]:
            assert e._is_compact is is_compact and e.shape == shape
            assert helpers.values(e) == helpers.expected(
                np.eye(arr.size).reshape(shape + (arr.size,)), list(arr.flat)
            )
        assert x._vararr is before
    v = core.Var(cmodel, 0)
    le = core.LinExpr(v)
    assert helpers.values(tk.MLinExpr._from_var(v)) == ((), [({id(v): 1.0}, 0.0)])
    copied = tk.MLinExpr._from_linexpr(le)
    le += 5.0
    assert helpers.values(copied) == ((), [({id(v): 1.0}, 0.0)])
    for call, arg in [(tk.MLinExpr._from_var, le), (tk.MLinExpr._from_linexpr, v)]:
        with pytest.raises(Exception, match="^Wrong type$") as info:
            call(arg)
        assert type(info.value) is Exception
    many = tk.MLinExpr._from_linexprs([le, v, 2.0])
    assert many.shape == (3,) and not many._is_compact
    assert tk.MLinExpr._from_linexprs([[v, v], [le, 1]]).shape == (2, 2)
    with pytest.raises(ValueError):
        tk.MLinExpr._from_linexprs([])
    with pytest.raises(AssertionError):
        tk.MLinExpr._from_mvar_compact(make_vars((2, 3))[0])
