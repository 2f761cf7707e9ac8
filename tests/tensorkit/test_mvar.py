"""MVar: construction, representation, shape and indexing, index arrays, sum, operator routing."""

import numpy as np
import pytest
import scipy.sparse as sp


def test_construction_and_fromlist(tk, core, cmodel, make_vars):
    x0, x1, x2, x3 = (core.Var(cmodel, i) for i in range(4))
    for arg, shape in [
        ([], (0,)),
        ([x0, x1, x2, x3], (4,)),
        ([[x0, x1], [x2, x3]], (2, 2)),
        ((x0, x1), (2,)),
    ]:
        m = tk.MVar.fromlist(arg)
        assert m.shape == shape and m.size == int(np.prod(shape)) and m.ndim == len(shape)
        assert m._cmodel is (None if not arg else cmodel)
    assert repr(tk.MVar.fromlist([])) == "<MVar (0,)>\narray([])"
    with pytest.raises(
        ValueError, match=r"^MVar.fromlist expects a list of Vars, '5' is not valid input$"
    ):
        tk.MVar.fromlist([x0, 5])
    v = tk.MVar.fromvar(x0)
    assert v.shape == () and v.size == 1 and v.tolist() is x0 and v.item() is x0
    arr = np.array([x0, x1], dtype=object)
    m = tk.MVar(arr)
    assert m._vararr is arr and m.copy()._vararr is arr and m.copy() is not m
    assert m.tolist() == [x0, x1] or m.tolist()[0] is x0
    with pytest.raises(AttributeError):
        tk.MVar(np.array([1.5]))
    assert tk.MVar(np.empty((0, 2), dtype=object))._cmodel is None


def test_element_is_a_0d_array_as_numpy_makes_it(tk, core, cmodel):
    class Tagged(core.Var):
        pass

    x0, x1 = core.Var(cmodel, 0), core.Var(cmodel, 1)
    t = Tagged(cmodel, 2)
    m = tk.MVar(np.array([x0, x1, t], dtype=object))
    for k, v in [(0, x0), (-2, x1), (2, t)]:
        arr = m[k]._vararr
        ref = np.array(v)
        assert (arr.shape, arr.dtype, arr.base, arr.flags.writeable) == (
            ref.shape,
            ref.dtype,
            None,
            True,
        )
        assert arr.item() is v and m[k]._cmodel is cmodel
    assert not np.shares_memory(m[0]._vararr, m._vararr)


@pytest.mark.parametrize(
    "index", [[1, 3], [3, 1, 3], [-1, 0], [True, False, True, False], [2, True], [], [5], [-6]]
)
def test_list_indexing_as_numpy_indexes(tk, core, cmodel, index):
    arr = np.array([core.Var(cmodel, i) for i in range(5)], dtype=object)
    m = tk.MVar(arr)
    try:
        expected = arr[index]
    except IndexError as e:
        with pytest.raises(IndexError, match=f"^{e}$"):
            m[index]
        return
    got = m[index]._vararr
    assert (got.shape, got.dtype, got.base, got.flags.c_contiguous, got.flags.writeable) == (
        expected.shape,
        expected.dtype,
        None,
        True,
        True,
    )
    assert [v is w for v, w in zip(got.tolist(), expected.tolist())] == [True] * expected.size
    assert not np.shares_memory(got, arr)


def test_repr_flags(tk, core, cmodel):
    vs = [core.Var(cmodel, i) for i in (0, -1, -2)]
    assert repr(tk.MVar.fromlist(vs[:1])).splitlines()[0] == "<MVar (1,)>"
    assert (
        repr(tk.MVar.fromlist(vs)).splitlines()[0] == "<MVar (3,) *awaiting update* (some removed)>"
    )
    assert repr(tk.MVar.fromvar(vs[0])).splitlines()[0] == "<MVar ()>"


def test_private_attributes_never_reach_the_library(tk, make_vars):
    x, _ = make_vars((2,))
    x._mine = 3
    assert x.__dict__["_mine"] == 3
    with pytest.raises(AttributeError, match=r"^'voviride.MVar' object has no attribute '_nope'$"):
        x._nope
    assert x._typename == "MVar" and x._typeenum == 1


def same(a, b):
    """The two lists hold the very same handles, in order (== on handles builds constraints)."""
    return len(a) == len(b) and all(p is q for p, q in zip(a, b))


def test_shape_operations_share_handles(tk, make_vars):
    x, arr = make_vars((3,))
    cases = [
        (x[1], ()),
        (x[1:], (2,)),
        (x[[2, 0]], (2,)),
        (x[None], (1, 3)),
        (x[...], (3,)),
    ]
    for sub, shape in cases:
        assert isinstance(sub, tk.MVar) and sub.shape == shape
    assert x[1].item() is arr[1] and same(x[[2, 0]].tolist(), [arr[2], arr[0]])
    assert x[[2, 0]]._vararr[0] is arr[2]
    assert x[1][()].item() is arr[1]
    assert same([m.item() for m in x], list(arr))
    y, yarr = make_vars((4, 1))
    assert y.T.shape == (1, 4) and y.transpose()._vararr[0, 3] is yarr[3, 0]
    z, zarr = make_vars((8, 8))
    assert [z.diagonal().shape, z.diagonal(1).shape, z.diagonal(-2).shape] == [(8,), (7,), (6,)]
    assert z.diagonal()._vararr.flags.writeable
    w, warr = make_vars((2, 3))
    for r, shape in [(w.reshape(-1), (6,)), (w.reshape((6,)), (6,)), (w.reshape(3, 2), (3, 2))]:
        assert r.shape == shape
    assert [v for v in w.reshape(-1, order="F")._vararr] == [
        warr[0, 0],
        warr[1, 0],
        warr[0, 1],
        warr[1, 1],
        warr[0, 2],
        warr[1, 2],
    ]
    assert w.reshape(-1)._vararr[4] is warr[1, 1]
    with pytest.raises(ValueError):
        w.reshape(4)
    with pytest.raises(ValueError):
        x.item()
    assert y._squeeze().shape == (4,)


def test_idxarr_and_indexed_data(tk, core, cmodel, make_vars):
    vs = [core.Var(cmodel, i) for i in (2, 0)]
    m = tk.MVar.fromlist(vs)
    idx = m._idxarr()
    assert idx.dtype == np.int32 and idx.tolist() == [2, 0]
    assert tk.MVar(np.empty((0, 3), dtype=object))._idxarr().shape == (0, 3)
    assert m._indexed_data([10.0, 20.0, 30.0], float).tolist() == [30.0, 10.0]
    vs[1]._colno = 5
    assert m._idxarr().tolist() == [2, 5]  # read fresh on every call
    pending = tk.MVar.fromlist([core.Var(cmodel, 1), core.Var(cmodel, -1)])
    with pytest.raises(tk.VelnorError) as info:
        pending._indexed_data([1.0, 2.0], float)
    assert info.value.errno == tk.VLN.ERROR_NOT_IN_MODEL
    assert str(info.value) == "Variable not in model"


def _sum_terms(e):
    return [[(le.getCoeff(i), le.getVar(i)) for i in range(le.size())] for le in e._learr.flat]


def test_sum(tk, make_vars):
    x, a = make_vars((2, 3))
    cases = [
        (None, (), [[a[0, 0], a[0, 1], a[0, 2], a[1, 0], a[1, 1], a[1, 2]]]),
        (0, (3,), [[a[0, j], a[1, j]] for j in range(3)]),
        (1, (2,), [[a[i, j] for j in range(3)] for i in range(2)]),
        (-1, (2,), [[a[i, j] for j in range(3)] for i in range(2)]),
        ((0, 1), (), [list(a.flat)]),
        ((0, 0), (3,), [[a[0, j], a[1, j]] for j in range(3)]),
    ]
    for axis, shape, expect in cases:
        e = x.sum(axis) if axis is not None else x.sum()
        assert not e._is_compact and e.shape == shape
        got = _sum_terms(e)
        assert [[v for _, v in t] for t in got] == expect
        assert all(c == 1.0 and type(c) is float for t in got for c, _ in t)
        assert all(le.getConstant() == 0.0 for le in e._learr.flat)
    for axis, text in [(2, "2"), ((0, 5), "(0, 5)")]:
        with pytest.raises(
            tk.VelnorError,
            match=r"^Invalid axis specifications: "
            + text.replace("(", r"\(").replace(")", r"\)")
            + "$",
        ) as info:
            x.sum(axis=axis)
        assert info.value.errno == -1 and isinstance(info.value.__context__, IndexError)
    with pytest.raises(TypeError):
        x.sum([0, 1])
    empty, _ = make_vars((0, 3))
    assert empty.sum(0).shape == (3,) and empty.sum(1).shape == (0,)
    e = tk.MVar(np.empty((0,), dtype=object)).sum()
    assert e.shape == () and _sum_terms(e) == [[]]
    zero_d, z = make_vars(())
    assert _sum_terms(zero_d.sum()) == [[(1.0, z.item())]]
    with pytest.raises(tk.VelnorError, match="specifications: 0$"):
        zero_d.sum(0)
    twice = tk.MVar(np.array([a[0, 0], a[0, 0]], dtype=object))
    assert len(_sum_terms(twice.sum())[0]) == 2


def test_comparisons_and_fixed_errors(tk, make_vars):
    x, _ = make_vars((3,))
    for result, _sense, _rhs in [
        (x <= 0, "<", 0),
        (x >= 2, ">", 2),
        (x == 1, "=", 1),
        (0 <= x, ">", 0),
    ]:
        assert isinstance(result, tk.TempConstr)
    with pytest.raises(tk.VelnorError, match="^Inequality constraints not supported$") as info:
        x != 0
    assert info.value.errno == -1
    with pytest.raises(tk.VelnorError):
        0 != x
    with pytest.raises(TypeError):
        x < 1
    for op in (lambda: x @ 2, lambda: 2 @ x):
        with pytest.raises(ValueError, match="^Input operand does not have enough dimensions$"):
            op()
    assert x.__pos__() is x
    assert x.__pow__(tk.MNLExpr.__new__(tk.MNLExpr)) is NotImplemented
    assert x.__rmatmul__("text") is NotImplemented and x.__rtruediv__(object()) is NotImplemented


def test_products_with_matrices_reach_the_builders(tk, make_vars, helpers):
    x, arr = make_vars((3,))
    A = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]])
    for expr in (A @ x, x.__rmatmul__(sp.csr_matrix(A))):
        assert expr._is_compact and expr.shape == (2,)
        assert helpers.nonzero(helpers.values(expr)) == helpers.expected(A, arr)
    left = x @ A.T
    assert left._is_compact and helpers.nonzero(helpers.values(left)) == helpers.expected(A, arr)
    full = A @ make_vars((3, 2))[0]
    assert not full._is_compact and full.shape == (2, 2)
    # A broadcast shape the compact form cannot hold is built element by element here.
    B = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    for prod in (x * B, B * x):
        assert not prod._is_compact and prod.shape == (2, 3)
        assert helpers.nonzero(helpers.values(prod)) == helpers.expected(
            B[..., None] * np.eye(3), arr
        )
    with pytest.raises(ValueError):
        x * np.ones(2)
    # Compact shapes and plain operands are handed to the linear expression's own operators.
    eye = np.eye(3)
    for op, coef, const in [
        (lambda: np.ones(3) * x, eye, 0.0),
        (lambda: x * 3, 3 * eye, 0.0),
        (lambda: x + 1, eye, 1.0),
        (lambda: 1 - x, -eye, 1.0),
        (lambda: x / 2, eye / 2, 0.0),
    ]:
        out = op()
        assert isinstance(out, tk.MLinExpr) and out._is_compact
        assert helpers.nonzero(helpers.values(out)) == helpers.expected(coef, arr, const)


def test_constructor_keeps_writable_object_arrays_and_reads_the_first_in_c_order(tk, core, cmodel):
    from _support import make_capsule

    other = make_capsule()
    handles = np.array([core.Var(cmodel, 0), core.Var(other, 1), core.Var(other, 2)], dtype=object)
    reversed_view = handles[::-1]  # negative stride: element 0 is the last one stored
    frozen = handles.copy()
    frozen.flags.writeable = False
    cases = [
        (handles, True, cmodel),
        (reversed_view, True, other),
        (handles.reshape(3, 1)[1:], True, other),
        (frozen, False, cmodel),  # numpy.require copies it into a writable array
        (np.array(handles.tolist(), dtype=object).view(np.ndarray), True, cmodel),
    ]
    for arr, kept, first in cases:
        m = tk.MVar(arr)
        assert (m._vararr is arr) == kept and m._vararr.flags.writeable
        assert m._vararr.tolist() == arr.tolist() and m._cmodel is first
