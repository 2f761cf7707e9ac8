"""The part and quadratic matrices built from their arrays equal SciPy's own conversions: same
entries in the same order, same index types, sorted where SciPy sorts, independent of the source."""

import numpy as np
import pytest
import scipy.sparse as sp

from .conftest import fresh_output

RNG = np.random.default_rng(11)


def _random(shape, density=0.4):
    a = RNG.integers(-3, 4, size=shape).astype(float)
    a[RNG.random(shape) > density] = 0.0
    return a


def _with_stored_zero_and_duplicate():
    # Row 0 holds a stored zero; row 1 holds column 2 twice, the second entry first unsorted.
    data = np.array([0.0, 4.0, 1.5, -2.0, 3.0])
    indices = np.array([1, 3, 2, 0, 2], dtype=np.int32)
    indptr = np.array([0, 2, 5, 5], dtype=np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(3, 4))


def _int64(m):
    m = m.copy()
    m.indices = m.indices.astype(np.int64)
    m.indptr = m.indptr.astype(np.int64)
    return m


def _unsorted_csc():
    return sp.csc_matrix(
        (np.array([1.0, 5.0, 2.0]), np.array([2, 0, 1]), np.array([0, 2, 3])), shape=(3, 2)
    )


A = _random((5, 4))
# Fresh operands per test, since the tests change them afterwards.
OPERANDS = {
    "dense": lambda: A.copy(),
    "dense-fortran": lambda: np.asfortranarray(A),
    "dense-strided": lambda: np.random.default_rng(1).random((10, 8))[::2, ::2],
    "dense-float32": lambda: A.astype(np.float32),
    "dense-nan-negzero": lambda: np.array([[np.nan, -0.0, 1.0], [0.0, 2.0, 0.0]]),
    "csr": lambda: sp.csr_matrix(A),
    "csr-int64": lambda: _int64(sp.csr_matrix(A)),
    "csr-zero-duplicate": _with_stored_zero_and_duplicate,
    "csr-int-data": lambda: sp.csr_matrix(A.astype(np.int64)),
    "csc": lambda: sp.csc_matrix(A),
    "csc-unsorted": _unsorted_csc,
    "csr_array": lambda: sp.csr_array(A),
    "coo": lambda: sp.coo_matrix(A),
    "empty": lambda: sp.csr_matrix((3, 4)),
}


def assert_as_constructed(got, full_check=True):
    """A matrix assembled from its arrays holds what SciPy's constructor makes of the same
    arrays: the same attributes of the same types, flags that SciPy's own scans confirm, and it
    passes SciPy's full check of its format."""
    if type(got) is sp.coo_matrix:
        want = sp.coo_matrix((got.data, (got.row, got.col)), shape=got.shape)
        got._check()
    else:
        want = sp.csr_matrix((got.data, got.indices, got.indptr), shape=got.shape)
        got.check_format(full_check=full_check)
        rescanned = got.copy()
        for flag in ["_has_sorted_indices", "_has_canonical_format"]:
            vars(rescanned).pop(flag, None)
            if vars(got).get(flag):
                assert getattr(rescanned, flag[1:])
    flags = {"_has_sorted_indices", "_has_canonical_format", "has_canonical_format"}
    assert sorted(set(vars(got)) - flags) == sorted(set(vars(want)) - flags)
    for name, value in vars(want).items():
        assert name in flags or type(vars(got)[name]) is type(value), name
    assert got.maxprint == want.maxprint and got.shape == want.shape
    assert all(type(d) is int for d in got.shape)


def assert_same_csr(got, want, full_check=True):
    assert type(got) is sp.csr_matrix and got.shape == want.shape
    assert got.indices.dtype == want.indices.dtype and got.indptr.dtype == want.indptr.dtype
    assert got.data.dtype == np.float64
    np.testing.assert_array_equal(got.indptr, want.indptr)
    np.testing.assert_array_equal(got.indices, want.indices)
    np.testing.assert_array_equal(got.data, want.data)
    assert_as_constructed(got, full_check)


@pytest.mark.parametrize("name", OPERANDS)
@pytest.mark.parametrize("side", ["left", "right"])
def test_part_matrix_equals_scipy_conversion(tk, make_vars, name, side):
    M = OPERANDS[name]()
    rows, cols = M.shape
    if side == "right":
        x, _ = make_vars((cols,))
        e = tk.MLinExpr._from_compact_affine_expr(A=M, x_right=x)
        want = sp.csr_matrix(M, dtype=np.float64, copy=True)
    else:
        x, _ = make_vars((rows,))
        e = tk.MLinExpr._from_compact_affine_expr(x_left=x, A=M)
        want = sp.csr_matrix(M.T, dtype=np.float64, copy=True)
        want.sort_indices()
    got = e._matmulparts[0][0]
    assert_same_csr(got, want)
    if side == "left":
        assert got.has_sorted_indices
    before = got.copy()
    (M.data if sp.issparse(M) else M)[...] = 99  # the part matrix is a copy of the operand
    assert_same_csr(got, before)


def test_corrupt_index_arrays(tk, make_vars):
    """The affine builder refuses an operand with corrupt arrays on either side, before it copies
    them; the COO copy of a stored part walks the pointers and addresses by the indices, so it
    refuses corrupt ones too."""
    x, _ = make_vars((3,))

    def bad_index(M):
        M.indices[1] = 7

    def falling(M):
        M.indptr[1:3] = [2, 1]

    for corrupt, text, copy_text in [
        (bad_index, "indices must be < 3", "index out of range"),
        (falling, "indptr must be a non-decreasing sequence", "corrupt index pointers"),
    ]:
        M = sp.csr_matrix(np.eye(3))
        corrupt(M)
        for side in (dict(x_left=x), dict(x_right=x)):
            with pytest.raises(ValueError, match=text):
                tk.MLinExpr._from_compact_affine_expr(A=M, **side)
        e = tk.MLinExpr._from_compact_affine_expr(A=sp.csr_matrix(np.eye(3)), x_right=x)
        part = e._matmulparts[0][0]
        # The stored part's index arrays refuse writes; copies put in their place are walked.
        with pytest.raises(ValueError, match="read-only"):
            corrupt(part)
        part.indices, part.indptr = part.indices.copy(), part.indptr.copy()
        corrupt(part)
        with pytest.raises(IndexError, match=copy_text):
            e @ x  # the quadratic part's COO copy walks the pointers


# A small matrix and one of some megabytes.
@pytest.mark.parametrize("n,per_row", [(50, 5), (700, 400)])
def test_quadratic_part_is_a_coo_copy(tk, make_vars, n, per_row):
    Q = sp.random(n, n, density=per_row / n, random_state=RNG, format="csr")
    x, _ = make_vars((n,))
    left = x @ Q
    A = left._matmulparts[0][0]
    q = left @ x
    (u, K, v) = q._quadparts[0]
    want = sp.coo_matrix(A, copy=True)
    assert type(K) is sp.coo_matrix and K.shape == (n, n) and not K.has_canonical_format
    assert_as_constructed(K)
    for got_arr, want_arr in [(K.row, want.row), (K.col, want.col), (K.data, want.data)]:
        assert got_arr.dtype == want_arr.dtype
        np.testing.assert_array_equal(got_arr, want_arr)
    A.data[:] = 0.0  # the triple holds a copy of the part matrix
    assert K.data.any()
    # q + 1 copies the triple again; the copy keeps the entries, index types and flag.
    r = q + 1.0
    K2 = r._quadparts[0][1]
    assert K2 is not K and K2.has_canonical_format == K.has_canonical_format
    assert_as_constructed(K2)
    for a, b in [(K2.row, K.row), (K2.col, K.col), (K2.data, K.data)]:
        assert a.dtype == b.dtype and not np.shares_memory(a, b)
        np.testing.assert_array_equal(a, b)


def test_coo_copy_keeps_int64_coordinates(tk, make_vars):
    x, _ = make_vars((3,))
    K = sp.coo_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 3.0], [4.0, 0.0, 0.0]]))
    K.coords = (K.row.astype(np.int64), K.col.astype(np.int64))
    K.has_canonical_format = True
    q = tk.MQuadExpr(quadparts=[(x, K, x)], ndle=tk.MLinExpr.zeros(()))
    copied = q._copy_quadparts()[0][1]
    want = sp.coo_matrix(K, copy=True)
    assert copied.row.dtype == want.row.dtype == np.int64 and copied.has_canonical_format
    np.testing.assert_array_equal(copied.toarray(), K.toarray())
    K.col[0] = 9  # out of range: the copy refuses it
    with pytest.raises(IndexError, match="index out of range"):
        q._copy_quadparts()


@pytest.mark.parametrize(
    "blocks",
    [
        [sp.csr_matrix(_random((1, 4))), sp.csr_matrix(_random((1, 3)))],
        [sp.csr_matrix(_random((3, 2))), _with_stored_zero_and_duplicate(), sp.csr_matrix((3, 0))],
        [_int64(sp.csr_matrix(_random((2, 2)))), sp.csr_matrix(_random((2, 3)))],
    ],
    ids=["one-row", "stored-zero-duplicate-empty", "mixed-index-types"],
)
def test_merged_pairs_equal_scipy_hstack(tk, make_vars, blocks):
    rows = blocks[0].shape[0]
    parts = []
    for B in blocks:
        parts.append((B.copy(), make_vars((B.shape[1],))[0]))
    e = tk.MLinExpr(matmulparts=parts, b=np.zeros(rows) if rows > 1 else np.zeros(()))
    e._concat_matmulparts()
    got = e._matmulparts[0][0]
    assert_same_csr(got, sp.hstack(blocks, format="csr"))


# A sparse matrix and one of some megabytes.
@pytest.mark.parametrize("n,per_row", [(1000, 10), (2000, 200)], ids=["10-a-row", "10-percent"])
def test_quadratic_objective_holds_scipy_conversions(tk, make_vars, n, per_row):
    """x @ Q @ x + c @ x holds what SciPy's own conversions give: the quadratic part is the COO
    copy of Q's transpose with sorted rows, the affine part the side-by-side CSR of b = 0 and c;
    the transposed part passes SciPy's checks and keeps its arrays through SciPy's pruning."""
    rng = np.random.default_rng(5)
    Q = sp.random(n, n, density=per_row / n, random_state=rng, format="csr")
    c = rng.uniform(-1.0, 1.0, n)
    x, arr = make_vars((n,))
    left = x @ Q
    e = left @ x + c @ x
    [(u, K, v)] = e._quadparts
    QT = sp.csr_matrix(Q.T, dtype=np.float64, copy=True)
    QT.sort_indices()
    [(T, _)] = left._matmulparts
    addresses = [a.__array_interface__["data"][0] for a in (T.data, T.indices, T.indptr)]
    assert_same_csr(T, QT)  # SciPy's full check prunes the arrays, which keeps them in place
    assert [a.__array_interface__["data"][0] for a in (T.data, T.indices, T.indptr)] == addresses
    want = sp.coo_matrix(QT, copy=True)
    assert type(K) is sp.coo_matrix and K.shape == (n, n) and not K.has_canonical_format
    for got_arr, want_arr in [(K.row, want.row), (K.col, want.col), (K.data, want.data)]:
        assert got_arr.dtype == want_arr.dtype
        np.testing.assert_array_equal(got_arr, want_arr)
    assert_as_constructed(K)
    for handle in (u, v):
        assert all(a is b for a, b in zip(handle._vararr, arr))
    [(A, z)] = e._ndle._matmulparts
    parts = [sp.csr_matrix(np.zeros((1, n))), sp.csr_matrix(c.reshape(1, -1))]
    assert_same_csr(A, sp.hstack(parts, format="csr"))
    assert all(a is b for a, b in zip(z._vararr, np.concatenate([arr, arr])))
    assert e._ndle._const.shape == () and e._ndle._const == 0.0


def test_assembled_matrices_take_maxprint_from_an_empty_matrix_without_its_module():
    """Should SciPy's module holding the default move, an empty matrix tells what to store."""
    code = (
        "import sys, numpy as np, scipy.sparse as sp\n"
        "sys.modules['scipy.sparse._base'] = None\n"
        "from voviride._model import Model\n"
        "m = Model()\n"
        "m.Params.OutputFlag = 0\n"
        "A = (np.eye(3) @ m.addMVar(3))._matmulparts[0][0]\n"
        "print(type(A).__name__, A.maxprint == sp.csr_matrix((1, 1)).maxprint)\n"
    )
    assert fresh_output(code) == ["csr_matrix", "True"]
