"""Matrix linear expressions: text form, shape, element reading and assignment, clearing, copies,
sums, constants and values, in both forms."""

import ctypes

import numpy as np
import pytest

# Offset of LinExpr.cont_ref in the C layout: object header, constant, coeffs, vars.
_CONT_REF = object.__basicsize__ + 3 * 8


def set_cont_ref(le, other):
    """Gives a LinExpr a deferred addend, as _core's own operations may (no Python face)."""
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(other))
    slot = ctypes.c_void_p.from_address(id(le) + _CONT_REF)
    old = ctypes.cast(slot.value, ctypes.py_object).value
    slot.value = id(other)
    ctypes.pythonapi.Py_DecRef(ctypes.py_object(old))


def cont_ref_is_none(le):
    return ctypes.c_void_p.from_address(id(le) + _CONT_REF).value == id(None)


@pytest.fixture
def vals():
    return np.array([1.5, -2.0, 3.0, 0.5])


@pytest.fixture
def xv(fixed, vals):
    return fixed(vals)


def compact_three_pairs(tk, x):
    e = tk.MLinExpr.zeros(2)
    for k in range(3):
        e += np.array([[1.0 + k, 0.0, 2.0, 0.0], [0.0, 1.0, 0.0, k]]) @ x
    assert len(e._matmulparts) == 3
    return e


def test_repr_markers_and_shape_properties(tk, xv, vals):
    A = np.array([[1.0, 2.0, 0.0, 1.0], [0.0, 1.0, 1.0, 0.0]])
    none = tk.MLinExpr.zeros(2)
    one = A @ xv
    three = compact_three_pairs(tk, xv)
    for e, marker in [(none, " "), (one, "  "), (three, "   ")]:
        assert repr(e).splitlines()[0] == "<MLinExpr (2,)" + marker + ">"
        assert e._is_compact
    # the first display merged the three pairs into one
    assert repr(three).splitlines()[0] == "<MLinExpr (2,)  >"
    assert three.getValue() == pytest.approx(
        sum(np.array([[1.0 + k, 0, 2, 0], [0, 1, 0, k]]) @ vals for k in range(3))
    )
    full = tk.MLinExpr._zeros_full(())
    text = repr(full)
    assert text.splitlines()[0] == "<MLinExpr ()>" and "dtype" not in text
    assert repr(tk.MLinExpr._zeros_full((0,))) == "<MLinExpr (0,)>\narray([])"
    for e in (one, one._to_full()):
        assert (e.ndim, e.shape, e.size) == (1, (2,), 2)
    for name, doc in [
        ("ndim", "The number of dimensions of this expression"),
        ("shape", "The shape of the expression, as a tuple of ints"),
        ("size", "The number of elements in this expression"),
    ]:
        assert getattr(tk.MLinExpr, name).__doc__ == doc
    assert "item()" in tk.MLinExpr.item.__doc__ and "ValueError" in tk.MLinExpr.item.__doc__


def test_item(tk, core, xv, vals):
    e = np.array([[2.0, 0.0, 0.0, 1.0]]) @ xv + 1.0
    le = e.item()
    assert isinstance(le, core.LinExpr) and le.getValue() == pytest.approx(4.5)
    assert e._is_compact
    e._convert_to_full()
    assert e.item() is not e._learr.item() and e.item().getValue() == pytest.approx(4.5)
    with pytest.raises(ValueError):
        (np.eye(4)[:3] @ xv).item()


def test_indexing_views_and_copies(tk, fixed):
    x = fixed(np.arange(6.0).reshape(2, 3))
    e = 1.0 * x
    assert not e._is_compact
    elem = e[0, 1]
    assert elem.shape == () and elem._learr.item() is e._learr[0, 1]
    elem += 5.0
    assert e.getValue()[0, 1] == 6.0
    view = e[1:]
    assert all(a is b for a, b in zip(view._learr.flat, e._learr[1:].flat))
    # advanced indexing, also mixed with slices, Ellipsis or None, gives an independent copy
    for index in ([0, 1], (slice(None), [0, 1]), (Ellipsis, [2]), (None, [1])):
        sub = e[index]
        before = e.getValue().copy()
        sub += 100.0
        assert (e.getValue() == before).all(), index
        assert not any(a is b for a in sub._learr.flat for b in e._learr.flat)
    c = 2.0 * fixed([1.0, 2.0, 3.0])
    assert c._is_compact
    c[0]
    assert not c._is_compact


def test_assignment_rows(tk, core, fixed):
    x = fixed([1.0, 2.0, 3.0, 4.0])
    e = 1.0 * x
    e._convert_to_full()
    ids = [id(le) for le in e._learr.flat]
    le = core.LinExpr(2.0, x._vararr[3])
    e[0] = le
    e[1] = x._vararr[0]
    e[2:] = np.array([7.0, 8.0])
    assert e.getValue() == pytest.approx([8.0, 1.0, 7.0, 8.0])
    e[[0, 2]] = 1.0
    e[...] += 0.0
    e[1:3] = 2.0 * x[:2]
    assert e.getValue() == pytest.approx([1.0, 2.0, 4.0, 8.0])
    e[...] = 0.5
    assert e.getValue() == pytest.approx([0.5] * 4)
    assert [id(le) for le in e._learr.flat] == ids
    # every element receives lists of its own
    e[:] = le
    e._learr[0].addConstant(1.0)
    assert e.getValue() == pytest.approx([9.0, 8.0, 8.0, 8.0]) and le.getValue() == 8.0
    # shift: as if the right side had been copied first
    f = 1.0 * x
    f._convert_to_full()
    f[1:] = f[:-1]
    assert f.getValue() == pytest.approx([1.0, 1.0, 2.0, 3.0])
    g = 1.0 * x
    g._convert_to_full()
    same = g[1]
    g[1] = g[1]
    assert g._learr[1] is same._learr.item()
    compact = 3.0 * x
    g[:] = compact
    assert compact._is_compact and g.getValue() == pytest.approx(3.0 * np.arange(1, 5))


def test_assignment_failures_leave_the_selection(tk, core, fixed):
    x = fixed([1.0, 2.0, 3.0])
    e = 2.0 * x + 1.0
    assert e._is_compact
    for value, text in [
        ("abc", "Cannot assign <class 'str'> to MLinExpr"),
        ({}, "Cannot assign <class 'dict'> to MLinExpr"),
    ]:
        with pytest.raises(ValueError, match="^" + text + "$"):
            e[0] = value
    assert not e._is_compact
    before = e.getValue().copy()
    for value in (np.ones(2), np.ones((2, 3)), 2.0 * fixed([1.0, 2.0])):
        with pytest.raises(ValueError):
            e[:] = value
        assert (e.getValue() == before).all()
    # an empty selection takes what broadcasts onto it and changes nothing, as in NumPy
    for value in (core.LinExpr(), 1.0, np.ones(1)):
        e[0:0] = value
    assert (e.getValue() == before).all()
    with pytest.raises(IndexError):
        e[5] = 1.0


def test_deferred_addends_are_folded_into_targets(tk, core, fixed):
    x = fixed([1.0, 2.0])
    v = x._vararr
    deferred = core.LinExpr(1.0, v[0])
    set_cont_ref(deferred, core.LinExpr(3.0, v[1]))
    assert deferred.getValue() == pytest.approx(7.0) and not cont_ref_is_none(deferred)
    target = tk.MLinExpr._zeros_full((2,))
    target[:] = tk.MLinExpr(np.array([deferred, core.LinExpr(4.0)], dtype=object))
    assert all(cont_ref_is_none(le) for le in target._learr)
    assert target.getValue() == pytest.approx([7.0, 4.0])
    assert not cont_ref_is_none(deferred) and deferred.getValue() == pytest.approx(7.0)
    total = tk.MLinExpr._zeros_full((2,))
    total += tk.MLinExpr(np.array([deferred, deferred], dtype=object))
    assert total.getValue() == pytest.approx([7.0, 7.0])
    single = tk.MLinExpr._zeros_full((1,))
    single[0] = deferred
    assert not cont_ref_is_none(single._learr[0]) and single.getValue() == pytest.approx([7.0])


def test_clear_copy_flatten_normalize(tk, core, fixed):
    x = fixed([1.0, 2.0, 3.0, 4.0])
    e = compact_three_pairs(tk, x)
    old_parts, old_const = e._matmulparts, e._const
    e.clear()
    assert e._is_compact and e._matmulparts == [] and e._const is old_const
    assert len(old_parts) == 3 and (e.getValue() == 0).all()
    e = compact_three_pairs(tk, x)
    value = e.getValue()
    c = e.copy()
    assert len(e._matmulparts) == 1 and len(c._matmulparts) == 1
    assert c._matmulparts[0][0] is not e._matmulparts[0][0] and c._const is not e._const
    c += 2.0
    assert (e.getValue() == value).all() and (c.getValue() == value + 2.0).all()
    full = e._to_full()
    view = full[:1]
    fc = full.copy()
    assert all(a is not b for a, b in zip(fc._learr.flat, full._learr.flat))
    full.clear()
    assert view._learr[0].getConstant() == 0.0 and (fc.getValue() == value).all()
    tk.MLinExpr._keep_compact = 0
    try:
        e.clear()
        assert e._is_compact
        c = e.copy()
        assert not e._is_compact and not c._is_compact
    finally:
        tk.MLinExpr._keep_compact = 1
    empty = tk.MLinExpr._zeros_full((0, 2))
    assert empty.copy().shape == (0, 2) and empty._flatten() is None
    for op in (empty.clear, empty._normalize):
        with pytest.raises(ValueError):
            op()
    le = core.LinExpr([1.0, 2.0, 0.0], [x._vararr[0], x._vararr[0], x._vararr[1]])
    f = tk.MLinExpr(np.array([le], dtype=object))
    f._normalize()
    assert le.size() == 1 and le.getCoeff(0) == 3.0
    assert tk.MLinExpr.zeros(2)._flatten() is None and tk.MLinExpr.zeros(2)._normalize() is None


@pytest.mark.parametrize("axis", [None, 0, 1, -1, (0, 1), (0, 0)])
def test_sum_against_numpy(tk, fixed, axis):
    vals = np.arange(6.0).reshape(2, 3) + 1.0
    x = fixed(vals)
    e = 2.0 * x + np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    s = e.sum(axis) if axis is not None else e.sum()
    assert not s._is_compact and not e._is_compact
    np_axis = 0 if axis == (0, 0) else axis
    expect = (2.0 * vals + np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])).sum(axis=np_axis)
    assert s.getValue() == pytest.approx(expect) and s.shape == np.shape(expect)


def test_sum_terms_and_errors(tk, core, VelnorError, fixed):
    x = fixed([1.0, 2.0, 3.0])
    e = x + 0.0
    total = e.sum()
    le = total._learr.item()
    assert [le.getVar(i) for i in range(le.size())] == list(x._vararr)
    for axis, text in [(2, "2"), ((0, 5), "(0, 5)")]:
        with pytest.raises(VelnorError) as info:
            e.sum(axis)
        assert (info.value.errno, info.value.message) == (
            -1,
            "Invalid axis specifications: " + text,
        )
    for axis in ([0], 1.5):
        with pytest.raises(TypeError):
            e.sum(axis)
    z = tk.MLinExpr._zeros_full((0, 3)).sum(0)
    assert z.shape == (3,) and all(le.size() == 0 for le in z._learr)
    with pytest.raises(VelnorError, match="0$"):
        tk.MLinExpr._zeros_full(()).sum(0)


def test_constants_and_values(tk, fixed, VelnorError):
    x = fixed([2.0, 3.0])
    b = np.array([1.0, -1.0])
    e = np.array([[1.0, 1.0], [0.0, 2.0]]) @ x + b
    c = e.getConstant()
    c[0] = 99.0
    assert (e.getConstant() == b).all()
    assert e.getValue() == pytest.approx([6.0, 5.0])
    full = e._to_full()
    assert full.getConstant() == pytest.approx(b) and full.getValue() == pytest.approx([6.0, 5.0])
    zero_d = full[0]
    assert zero_d.getValue().shape == () and zero_d.getValue().dtype == np.float64
    empty = tk.MLinExpr._zeros_full((0,))
    assert empty.getValue().shape == (0,)
    with pytest.raises(ValueError):
        empty.getConstant()
    from voviride._model import Model

    m = Model("unsolved")
    v = [m.addVar() for _ in range(2)]
    m.update()
    arr = np.empty(2, dtype=object)
    arr[:] = v
    unsolved = np.eye(2) @ tk.MVar(arr) + b
    with pytest.raises(VelnorError):
        unsolved.getValue()
    assert (tk.MLinExpr._from_compact_affine_expr(b=b).getValue() == b).all()
    m.dispose()
