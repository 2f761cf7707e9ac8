"""Object-array matrix-product kernels and _all_refs_match, driven by recording callables."""

import numpy as np
import pytest
import scipy.sparse as sp

import voviride._util as util


class Recorder:
    """f_multiply records each pair and returns it; f_sum records each list and returns a tag."""

    def __init__(self):
        self.products = []
        self.sums = []

    def multiply(self, a, b):
        self.products.append((a, b))
        return (a, b)

    def sum(self, terms):
        self.sums.append(list(terms))
        return ("sum", len(self.sums) - 1)


def objects(shape, start=0):
    arr = np.empty(shape, dtype=object)
    for i, idx in enumerate(np.ndindex(*shape)):
        arr[idx] = f"o{start + i}"
    return arr


def test_dense_order_and_terms():
    left, right = objects((2, 3)), objects((3, 2), 10)
    r = Recorder()
    out = util._dense_matmul_kernel(left, right, f_multiply=r.multiply, f_sum=r.sum)
    assert out.shape == (2, 2) and out.dtype == object
    # Elements completed row-major; each term list holds k increasing.
    order = [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert [out[i, j] for i, j in order] == [("sum", n) for n in range(4)]
    assert r.sums[1] == [(left[0, k], right[k, 1]) for k in range(3)]
    assert all(p[0] is left[0, 0] for p in r.products[:1])


@pytest.mark.parametrize(
    "lshape,rshape,oshape,nsum,nmul",
    [
        ((3,), (3, 2), (2,), 2, 6),
        ((2, 3), (3,), (2,), 2, 6),
        ((3,), (3,), (), 1, 3),
        ((2, 0), (0, 3), (2, 3), 6, 0),
        ((0, 3), (3, 2), (0, 2), 0, 0),
    ],
)
def test_dense_shapes(lshape, rshape, oshape, nsum, nmul):
    r = Recorder()
    out = util._dense_matmul_kernel(objects(lshape), objects(rshape, 50), r.multiply, r.sum)
    assert isinstance(out, np.ndarray) and out.shape == oshape
    assert (len(r.sums), len(r.products)) == (nsum, nmul)
    if nmul == 0 and nsum:
        assert all(s == [] for s in r.sums)


def test_sparse_right_visits_stored_entries_column_by_column():
    left = objects((2, 3))
    # Column 0 stores rows 0 and 2 (one an explicit zero); column 1 stores nothing.
    right = sp.csc_matrix(
        (np.array([5.0, 0.0]), np.array([0, 2]), np.array([0, 2, 2])), shape=(3, 2)
    )
    r = Recorder()
    out = util._sparse_right_matmul_kernel(left, right, r.multiply, r.sum)
    assert out.shape == (2, 2)
    order = [(0, 0), (1, 0), (0, 1), (1, 1)]
    assert [out[i, j] for i, j in order] == [("sum", n) for n in range(4)]
    assert r.sums == [
        [(left[0, 0], 5.0), (left[0, 2], 0.0)],
        [(left[1, 0], 5.0), (left[1, 2], 0.0)],
        [],
        [],
    ]
    assert isinstance(r.products[0][1], np.float64)


def test_sparse_right_keeps_duplicates_and_one_dimensional_left():
    # Two stored entries for position (1, 0): each gives its own product.
    right = sp.csc_matrix((np.array([1, 2]), np.array([1, 1]), np.array([0, 2])), shape=(2, 1))
    left = objects((2,))
    r = Recorder()
    out = util._sparse_right_matmul_kernel(left, right, r.multiply, r.sum)
    assert out.shape == (1,)
    assert r.sums == [[(left[1], 1), (left[1], 2)]]


def test_sparse_left_row_by_row():
    left = sp.csr_matrix(np.array([[0.0, 2.0], [3.0, 0.0], [0.0, 0.0]]))
    right = objects((2, 2))
    r = Recorder()
    out = util._sparse_left_matmul_kernel(left, right, r.multiply, r.sum)
    assert out.shape == (3, 2)
    assert r.sums == [
        [(2.0, right[1, 0])],
        [(2.0, right[1, 1])],
        [(3.0, right[0, 0])],
        [(3.0, right[0, 1])],
        [],
        [],
    ]
    r = Recorder()
    out = util._sparse_left_matmul_kernel(sp.csc_matrix(left), objects((2,)), r.multiply, r.sum)
    assert out.shape == (3,) and len(r.sums) == 3


@pytest.mark.parametrize(
    "kernel,lhs,rhs,text",
    [
        (
            "_dense_matmul_kernel",
            objects((2, 3)),
            objects((4, 2)),
            "Mismatching inner dimensions 3 vs. 4",
        ),
        (
            "_dense_matmul_kernel",
            np.array(1, dtype=object),
            objects((2,)),
            "Left operand has not enough dimensions (0)",
        ),
        (
            "_sparse_right_matmul_kernel",
            objects((1, 2, 3)),
            sp.eye(3, format="csc"),
            "Left operand has too many dimensions (3)",
        ),
        (
            "_sparse_left_matmul_kernel",
            sp.eye(3, format="csr"),
            objects((2,)),
            "Mismatching inner dimensions 3 vs. 2",
        ),
    ],
)
def test_shape_errors_come_before_any_callback(kernel, lhs, rhs, text):
    r = Recorder()
    with pytest.raises(ValueError) as info:
        getattr(util, kernel)(lhs, rhs, r.multiply, r.sum)
    assert str(info.value) == text and r.products == r.sums == []


def test_callback_errors_propagate_unchanged():
    class Stop(Exception):
        pass

    calls = []

    def multiply(a, b):
        calls.append((a, b))
        if len(calls) == 2:
            raise Stop
        return 0

    with pytest.raises(Stop):
        util._dense_matmul_kernel(objects((2, 2)), objects((2, 2)), multiply, sum)
    assert len(calls) == 2
    with pytest.raises(AttributeError):
        util._sparse_right_matmul_kernel(objects((2, 2)), np.eye(2), multiply, sum)


def test_kernels_use_the_module_matmul_shape(monkeypatch):
    seen = []
    original = util._matmul_shape

    def spy(*args, **kwargs):
        seen.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(util, "_matmul_shape", spy)
    util._dense_matmul_kernel(objects((1, 1)), objects((1, 1)), lambda a, b: 0, sum)
    assert seen == [(((1, 1), (1, 1)), {"do_raise": True})]


def test_all_refs_match():
    a, b = object(), object()
    same = np.array([a, b, a], dtype=object)
    assert util._all_refs_match(same, same.copy()) is True
    assert util._all_refs_match(same, np.array([a, b, b], dtype=object)) is False
    # Equal but distinct objects differ.
    x, y = [1], [1]
    assert (
        util._all_refs_match(
            np.array([x, None], dtype=object)[:1], np.array([y, None], dtype=object)[:1]
        )
        is False
    )
    assert util._all_refs_match(np.array(a, dtype=object), np.array(a, dtype=object)) is True
    assert util._all_refs_match(np.empty((0,), object), np.empty((2,), object)) is False
    # Equal shapes without elements: nothing differs.
    assert util._all_refs_match(np.empty((0, 3), object), np.empty((0, 3), object)) is True
    big = np.array([a] * 20000, dtype=object)
    other = big.copy()
    other[-1] = b
    assert util._all_refs_match(big, big.copy()) is True
    assert util._all_refs_match(big.reshape(100, 200), other.reshape(100, 200)) is False
    with pytest.raises(TypeError):
        util._all_refs_match(left=same)
