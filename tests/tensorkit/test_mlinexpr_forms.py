"""MLinExpr state: constructor checks, the compact shape rule, zeros, merging and conversions."""

import numpy as np
import pytest
import scipy.sparse as sp


def test_allows_compact(tk):
    table = [
        ((), True),
        ((5,), True),
        ((1, 5), True),
        ((5, 1), True),
        ((0, 7), True),
        ((7, 0), True),
        ((1, 1), True),
        ([3], True),
        ((2, 3), False),
        ((1, 1, 1), False),
    ]
    assert [tk.MLinExpr._allows_compact(s) for s, _ in table] == [r for _, r in table]


def test_constructor_assertions(tk, make_vars):
    x, _ = make_vars((3,))
    A = sp.csr_matrix(np.ones((2, 3)))
    ok = tk.MLinExpr(matmulparts=[(A, x)], b=np.zeros(2))
    assert ok._is_compact and ok._matmulparts[0][0] is A and ok.shape == (2,)
    arr = np.empty(2, dtype=object)
    assert tk.MLinExpr(arr)._learr is arr
    assert tk.MLinExpr(matmulparts=[], b=np.zeros(0)).size == 0
    bad = [
        dict(wraponly=arr, b=np.zeros(2)),
        dict(wraponly=[1]),
        dict(matmulparts=[(A, x)], b=np.zeros(0)),
        dict(matmulparts=[(A.tocsc(), x)], b=np.zeros(2)),
        dict(matmulparts=[(sp.csr_matrix(np.ones((2, 3), dtype=np.int64)), x)], b=np.zeros(2)),
        dict(matmulparts=[(A, x._vararr)], b=np.zeros(2)),
        dict(matmulparts=[(sp.csr_matrix(np.ones((2, 4))), x)], b=np.zeros(2)),
        dict(matmulparts=[], b=[0.0]),
        dict(b=np.zeros(2)),
    ]
    for kwargs in bad:
        with pytest.raises(AssertionError) as info:
            tk.MLinExpr(**kwargs)
        assert str(info.value) == ""
    with pytest.raises(ValueError, match="not enough values to unpack"):
        tk.MLinExpr(matmulparts=[(A,)], b=np.zeros(2))


def test_zeros(tk):
    cases = [
        (3, True, (3,)),
        ((2, 3), False, (2, 3)),
        ((), True, ()),
        ((0, 5), True, (0, 5)),
        ((2, 0, 2), False, (2, 0, 2)),
    ]
    for shape, compact, result in cases:
        z = tk.MLinExpr.zeros(shape)
        assert z._is_compact is compact and z.shape == result
        if compact:
            assert z._matmulparts == [] and z._const.dtype == np.float64
    full = tk.MLinExpr.zeros((2, 3))
    assert len({id(le) for le in full._learr.flat}) == 6
    assert all(le.size() == 0 and le.getConstant() == 0.0 for le in full._learr.flat)
    tk.MLinExpr._keep_compact = 0
    try:
        assert not tk.MLinExpr.zeros(3)._is_compact
    finally:
        tk.MLinExpr._keep_compact = 1
    with pytest.raises(ValueError):
        tk.MLinExpr.zeros(-1)


def test_extract_and_to_full(tk, make_vars, helpers):
    b0 = np.zeros(())
    empty = tk.MLinExpr(matmulparts=[], b=b0)
    A_, x_, b_ = empty._extract_Axb()
    assert A_ is None and x_ is None and b_ is b0
    full = empty._to_full()
    assert full.shape == () and helpers.values(full) == ((), [({}, 0.0)])

    x, arr = make_vars((3,))
    A1 = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]]))
    one = tk.MLinExpr(matmulparts=[(A1, x)], b=np.array([5.0, 6.0]))
    parts = one._matmulparts
    A_, x_, b_ = one._extract_Axb()
    assert A_ is A1 and x_ is x and one._matmulparts is parts

    # Two parts over the same variables merge into 6 columns; an explicit zero stays a term.
    A2 = sp.csr_matrix((np.array([0.0, 4.0]), np.array([1, 2]), np.array([0, 1, 2])), shape=(2, 3))
    two = tk.MLinExpr(matmulparts=[(A1, x)], b=np.array([5.0, 6.0]))
    two._add_matmul_part(A2, x)
    vals = helpers.values(two)
    assert vals == (
        (2,),
        [
            ({id(arr[0]): 1.0, id(arr[2]): 2.0, id(arr[1]): 0.0}, 5.0),
            ({id(arr[1]): 3.0, id(arr[2]): 4.0}, 6.0),
        ],
    )
    assert len(two._matmulparts) == 1 and two._is_compact
    A_, x_, b_ = two._extract_Axb()
    assert A_.shape == (2, 6) and x_.shape == (6,) and list(x_._vararr) == list(arr) * 2
    assert two._to_full()._learr[0].getCoeff(2) == 0.0

    two._convert_to_full()
    assert not two._is_compact and two._matmulparts is None and two._const is None
    assert helpers.values(two) == vals
    two._convert_to_full()  # already full: nothing changes
    with pytest.raises(AssertionError):
        two._extract_Axb()


def test_add_matmul_part(tk, make_vars):
    x, _ = make_vars((3,))
    e = tk.MLinExpr.zeros(2)
    e._add_matmul_part(np.ones((2, 3)), x)
    assert isinstance(e._matmulparts[0][0], sp.csr_matrix)
    A = sp.csr_matrix(np.ones((2, 3)))
    e._add_matmul_part(A, x)
    stored = e._matmulparts[1][0]
    assert stored.data is A.data or np.shares_memory(stored.data, A.data)
    for A_bad, x_bad, target in [
        (np.ones(3), x, e),
        (np.ones((3, 3)), x, e),
        (np.ones((2, 2)), x, e),
        (np.ones((0, 3)), x, tk.MLinExpr.zeros(0)),
    ]:
        with pytest.raises(AssertionError):
            target._add_matmul_part(A_bad, x_bad)
