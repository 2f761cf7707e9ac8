"""Matrix linear expressions: addition, subtraction, in-place addition and scaling, element-wise
products, division, unary operators, powers and comparisons. Values are read with getValue() on
variables fixed by their bounds and compared with NumPy doing the same on the arrays."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from .conftest import quad_value

XV = np.array([1.5, -2.0, 3.0])
A = np.array([[1.0, 2.0, 0.0], [0.0, -1.0, 4.0], [3.0, 0.0, 1.0]])
B = np.array([0.5, -1.0, 2.0])


@pytest.fixture
def x(fixed):
    return fixed(XV)


def forms(tk, expr):
    """The same expression in the compact form and in the full form."""
    assert expr._is_compact
    return {"compact": expr, "full": expr._to_full()}


@pytest.fixture(params=["compact", "full"])
def form(request):
    return request.param


def make(tk, x, form):
    e = A @ x + B
    return e if form == "compact" else e._to_full()


BASE = A @ XV + B


def operands(tk, core, x):
    """(operand, its value) pairs of every kind addition takes."""
    v = x._vararr
    return [
        (2, 2.0),
        (np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 3.0])),
        (sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])), np.array([[1.0, 0.0, 2.0]])),
        (v[0], XV[0]),
        (core.LinExpr([2.0, 1.0], [v[1], v[2]]) + 1.0, 2 * XV[1] + XV[2] + 1.0),
        (x, XV),
        (2.0 * x, 2.0 * XV),
        ((2.0 * x)._to_full(), 2.0 * XV),
    ]


def test_addition_and_subtraction(tk, core, x, form):
    for other, value in operands(tk, core, x):
        for op, expect in [
            (lambda a, b: a + b, BASE + value),
            (lambda a, b: b + a, value + BASE),
            (lambda a, b: a - b, BASE - value),
            (lambda a, b: b - a, value - BASE),
        ]:
            e = make(tk, x, form)
            out = op(e, other)
            assert isinstance(out, tk.MLinExpr) and out is not e
            assert out.getValue() == pytest.approx(expect)
            assert e.getValue() == pytest.approx(BASE)


def test_addition_forms(tk, fixed):
    x = fixed([1.0, 2.0, 3.0])
    e = np.eye(3) @ x
    f = 2.0 * x
    s = e + f
    assert s._is_compact and len(s._matmulparts) == 1
    A_, xs = s._matmulparts[0]
    assert A_.shape == (3, 6) and list(xs._vararr) == list(x._vararr) * 2
    col = fixed(np.ones((3, 1)))
    row = fixed(np.ones((1, 3)))
    assert not ((1.0 * col) + (1.0 * row))._is_compact
    one = 1.0 * fixed([4.0])
    for other, shape in [(one, (3,)), (tk.MLinExpr.zeros((1, 1)), (1, 3))]:
        out = e + other
        assert out._is_compact and out.shape == shape
    sp_row = e + sp.csr_matrix(np.array([[1.0, 2.0, 3.0]]))
    assert sp_row._is_compact and sp_row.shape == (1, 3)
    assert not (e + np.ones((2, 3)))._is_compact
    full = f._to_full()
    mixed = e + full
    assert not mixed._is_compact and e._is_compact
    assert (full + e).getValue() == pytest.approx([3.0, 6.0, 9.0]) and e._is_compact
    zero_d = tk.MLinExpr._zeros_full(()) + tk.MLinExpr._zeros_full(())
    assert isinstance(zero_d, tk.MLinExpr) and zero_d.shape == ()
    with pytest.raises(ValueError):
        e + fixed([1.0, 2.0]) * 1.0
    tk.MLinExpr._keep_compact = 0
    try:
        assert e.__add__("text") is NotImplemented
        assert not e._is_compact
    finally:
        tk.MLinExpr._keep_compact = 1
    with pytest.raises(TypeError):
        f + "text"
    with pytest.raises(TypeError):
        f - "text"


@pytest.mark.parametrize(
    "a,b",
    [
        (np.array([1.0, 2.0, 3.0]), np.array([0.5, -1.0, 2.0])),
        (np.array(1.5), np.array(-0.25)),
        (np.array([1.0, 2.0, 3.0]), np.array([4.0])),
        (np.array([[1.0, 2.0]]), np.array([[3.0]])),
        (np.arange(6.0)[::2], np.array([np.inf, np.nan, -0.0])),
        (np.array([1.0, 2.0], dtype=np.float32), np.array([0.1, 0.2])),
        (np.array([np.inf, 1e308]), np.array([-np.inf, 1e308])),
    ],
    ids=["same-shape", "zero-d", "widened", "row-and-one", "strided-inf-nan", "float32", "flags"],
)
def test_compact_sum_constants_follow_numpy(tk, a, b):
    with warnings.catch_warnings(record=True) as got_warnings:
        warnings.simplefilter("always")
        out = tk.MLinExpr(matmulparts=[], b=a) + tk.MLinExpr(matmulparts=[], b=b)
    with warnings.catch_warnings(record=True) as want_warnings:
        warnings.simplefilter("always")
        want = np.asarray(a + b)
    assert [str(w.message) for w in got_warnings] == [str(w.message) for w in want_warnings]
    assert type(out._const) is np.ndarray and out._const.dtype == want.dtype
    assert out._const.shape == want.shape
    np.testing.assert_array_equal(out._const, want)
    assert not np.shares_memory(out._const, a) and not np.shares_memory(out._const, b)


def test_nonlinear_and_quadratic_roads_reach_their_classes(tk, core, x):
    e = A @ x
    nl = core.NLExpr(core._ExprTree._from_constant(2))
    for op in (
        lambda: e + nl,
        lambda: nl + e,
        lambda: e - nl,
        lambda: e / x._vararr[0],
        lambda: 2 / e,
        lambda: e**3,
        lambda: 2**e,
        lambda: e * (x._vararr[0] * x._vararr[1]),
    ):
        result = op()
        assert isinstance(result, tk.MNLExpr) and result.shape == e.shape
    r = e + x._vararr[0] * x._vararr[1]
    assert isinstance(r, tk.MQuadExpr) and r.shape == e.shape and not r._is_compact
    assert all(qe.size() == 1 for qe in r._qearr.flat)
    q = tk.MQuadExpr.zeros(3)
    assert e.__add__(q) is NotImplemented and e.__mul__(q) is NotImplemented
    assert e.__pow__(sp.eye(3)) is NotImplemented and e.__rpow__(x) is NotImplemented


def test_inplace_addition(tk, core, x, form):
    for other, value in operands(tk, core, x):
        if np.ndim(value) == 2:
            continue  # a (1, 3) operand would need a larger shape
        for op, expect in [("+=", BASE + value), ("-=", BASE - value)]:
            e = make(tk, x, form)
            keep = e
            if op == "+=":
                e += other
            else:
                e -= other
            assert e is keep and e.getValue() == pytest.approx(expect)
            full_operand = isinstance(other, tk.MLinExpr) and not other._is_compact
            assert e._is_compact == (form == "compact" and not full_operand)


def test_inplace_addition_compact_details(tk, core, fixed):
    x = fixed([1.0, 2.0])
    y = fixed([5.0, 7.0, 11.0])
    v = x._vararr
    e = tk.MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0, 3.0]))
    e += v[0]
    A0, x0 = e._matmulparts[0]
    assert A0.toarray().tolist() == [[1.0]] * 3 and list(x0._vararr) == [v[0]]
    e += core.LinExpr([2.0, 3.0], [v[0], v[1]]) + 5.0
    assert e._matmulparts[1][0].toarray().tolist() == [[2.0, 3.0]] * 3
    assert (e._const == [6.0, 7.0, 8.0]).all()
    e += core.LinExpr(4.0)
    e += 0
    assert len(e._matmulparts) == 2 and (e._const == [10.0, 11.0, 12.0]).all()
    with pytest.raises(ValueError):
        e += np.ones(4)
    with pytest.raises(ValueError):
        e += 1.0 * y[:2]
    with pytest.raises(ValueError):
        e += 1.0 * fixed(np.ones((2, 3)))
    assert e._is_compact and (e._const == [10.0, 11.0, 12.0]).all()
    one = tk.MLinExpr.zeros(1) + 2.0 * v[1]
    e += one
    assert e._matmulparts[-1][0].shape == (3, 1) and one._is_compact
    twice = 1.0 * y
    twice += twice
    assert twice.getValue() == pytest.approx([10.0, 14.0, 22.0])
    with pytest.raises(TypeError):
        twice += "2"
    q = tk.MQuadExpr.zeros(3)
    assert twice.__iadd__(q) is NotImplemented
    c = 1.0 * y
    tk.MLinExpr._keep_compact = 0
    try:
        assert c._is_compact
        c += v[0]
        assert not c._is_compact
    finally:
        tk.MLinExpr._keep_compact = 1


@pytest.mark.parametrize("case", ["shift", "element", "reverse", "self"])
def test_inplace_addition_of_overlapping_operands_follows_numpy(tk, fixed, case):
    vals = np.array([1.0, 2.0, 4.0, 8.0])
    x = fixed(vals)
    e = x + 0.0
    e._convert_to_full()
    ref = vals.copy()
    if case == "shift":
        e[1:] += e[:-1]
        ref[1:] += ref[:-1]
    elif case == "element":
        e += e[0]
        ref += ref[0]
    elif case == "reverse":
        e += e[::-1]
        ref += ref[::-1]
    else:
        e += e
        ref += ref
    assert e.getValue() == pytest.approx(ref)


def test_full_inplace_addition_walk(tk, fixed):
    x = fixed(np.arange(6.0).reshape(2, 3))
    e = 1.0 * x
    ids = [id(le) for le in e._learr.flat]
    e += np.array([1, 2, 3])
    e += np.array([[10.0], [20.0]])
    assert e.getValue() == pytest.approx(
        np.arange(6.0).reshape(2, 3) + [1, 2, 3] + [[10.0], [20.0]]
    )
    for bad in (np.ones((3, 2)), np.ones((1, 2, 3))):
        with pytest.raises(ValueError):
            e += bad
    with pytest.raises(TypeError):
        e += np.ones(3, dtype=complex)
    with pytest.raises(TypeError):
        e += "2"
    assert [id(le) for le in e._learr.flat] == ids
    f = 1.0 * fixed([1.0, 2.0, 3.0])
    f._convert_to_full()
    before = [le.size() for le in f._learr]
    e += f
    assert [le.size() for le in f._learr] == before
    empty = tk.MLinExpr._zeros_full((0, 3))
    empty += np.ones(3)
    empty += 1.0


def test_inplace_scaling(tk, x, form):
    cases = [
        (2, 2.0),
        (np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 3.0])),
        (np.array([2.0]), 2.0),
        (sp.csr_matrix(np.array([[1.0, 0.5, 2.0]])), None),
    ]
    for mult, value in cases:
        if value is None:
            continue  # a (1, 3) multiplier would need a larger shape
        for op in ("*=", "/="):
            e = make(tk, x, form)
            keep = e
            if op == "*=":
                e *= mult
                expect = BASE * value
            else:
                e /= mult
                expect = BASE / value
            assert e is keep and e.getValue() == pytest.approx(expect)
            assert e._is_compact == (form == "compact")


def test_compact_scaling_details(tk, VelnorError, VLN, fixed):
    x = fixed([1.0, 2.0, 3.0])
    e = tk.MLinExpr.zeros(3)
    for k in range(3):
        e += (k + 1.0) * x
    e *= 1
    assert len(e._matmulparts) == 3
    parts = list(e._matmulparts)
    for bad in (np.array([1.0, np.inf, 2.0]), np.array([np.nan, 1.0, 1.0])):
        with pytest.raises(VelnorError) as info:
            e *= bad
        assert (info.value.errno, info.value.message) == (
            VLN.ERROR_INVALID_ARGUMENT,
            "Multiplier is infinite or NaN",
        )
    with (
        pytest.raises(VelnorError, match="Multiplier is infinite or NaN"),
        np.errstate(divide="ignore"),
    ):
        e /= np.array([2.0, 0.0, 4.0])
    with pytest.raises(ValueError):
        e *= np.ones((2, 3))
    assert e._matmulparts == parts
    e *= np.array([1.0, 2.0, 3.0])
    A_ = e._matmulparts[0][0]
    assert len(e._matmulparts) == 1
    assert e.getValue() == pytest.approx(6.0 * np.array([1.0, 4.0, 9.0]))
    e *= "2"
    assert e.getValue() == pytest.approx(12.0 * np.array([1.0, 4.0, 9.0]))
    with pytest.raises(ZeroDivisionError):
        e /= 0
    # row pointers of the wider integer type are read as they are
    A_.indptr = A_.indptr.astype(np.int64)
    A_.indices = A_.indices.astype(np.int64)
    e *= np.array([1.0, 0.5, 1.0 / 3.0])
    assert e.getValue() == pytest.approx([12.0, 24.0, 36.0])
    # corrupt row pointers are refused before anything changes
    const = e._const.copy()
    data = A_.data.copy()
    A_.indptr = np.array([0, 2, 1, len(A_.data)], dtype=np.int64)
    with pytest.raises(ValueError):
        e *= np.array([2.0, 2.0, 2.0])
    assert (e._const == const).all() and (A_.data == data).all()
    nan = 1.0 * x
    nan *= float("nan")
    assert np.isnan(nan.getValue()).all()


def test_full_scaling_details(tk, fixed):
    x = fixed(np.arange(6.0).reshape(2, 3) + 1.0)
    e = 1.0 * x
    view = e[1:]
    e *= np.array([[2.0], [3.0]])
    assert view.getValue() == pytest.approx(3.0 * np.array([[4.0, 5.0, 6.0]]))
    with pytest.raises(ValueError):
        e *= np.ones((3, 2))
    with pytest.raises(TypeError):
        e *= "2"
    e /= "2"
    with np.errstate(divide="ignore"):
        e /= np.array([2.0, 0.0, 4.0])
    assert all(np.isinf(le.getCoeff(0)) for le in e._learr[:, 1])
    # without elements any multiplier that broadcasts is taken, as in NumPy
    empty = tk.MLinExpr._zeros_full((0,))
    empty *= 2.0
    empty *= np.ones(0)
    empty *= np.ones(1)
    with pytest.raises(ValueError):
        empty *= np.ones(2)
    c = 1.0 * fixed([1.0, 2.0])
    tk.MLinExpr._keep_compact = 0
    try:
        c *= 2
        assert not c._is_compact and c.getValue() == pytest.approx([2.0, 4.0])
    finally:
        tk.MLinExpr._keep_compact = 1


def test_elementwise_products_with_numbers_and_arrays(tk, x, form):
    for other, value in [
        (2, 2.0),
        (np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 3.0])),
        (np.array([[1.0], [2.0]]), np.array([[1.0], [2.0]])),
        (sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])), np.array([[1.0, 0, 2]])),
    ]:
        for out in ((make(tk, x, form) * other), (other * make(tk, x, form))):
            assert isinstance(out, tk.MLinExpr)
            assert out.getValue() == pytest.approx(BASE * value)
            compact_shape = np.ndim(value) < 2 or np.shape(value)[0] == 1
            assert out._is_compact == (form == "compact" and compact_shape)
    assert (make(tk, x, form) / 4).getValue() == pytest.approx(BASE / 4)
    assert (make(tk, x, form) / np.array([1.0, 2.0, 4.0])).getValue() == pytest.approx(
        BASE / [1.0, 2.0, 4.0]
    )
    assert (
        make(tk, x, form) / sp.csr_matrix(np.array([[2.0, 4.0, 8.0]]))
    ).getValue() == pytest.approx(BASE / [[2.0, 4.0, 8.0]])
    assert (make(tk, x, form) / "2").getValue() == pytest.approx(BASE / 2)
    with pytest.raises(ZeroDivisionError):
        make(tk, x, form) / 0
    for bad in ([1.0], None, "text"):
        with pytest.raises(TypeError):
            make(tk, x, form) * bad
    with pytest.raises(TypeError):
        make(tk, x, form) / [1.0]


def test_compact_products_keep_the_instance(tk, VelnorError, fixed):
    x = fixed([1.0, 2.0, 3.0])
    e = 1.0 * x
    e += 2.0 * x
    assert len(e._matmulparts) == 2
    out = e * np.array([1.0, 2.0, 3.0])
    assert len(e._matmulparts) == 1 and e.getValue() == pytest.approx([3.0, 6.0, 9.0])
    assert out._is_compact and out.getValue() == pytest.approx([3.0, 12.0, 27.0])
    zero_d = np.array([1.0, 1.0, 1.0]) @ x
    spread = zero_d * np.array([1.0, 2.0, 3.0])
    assert spread._is_compact and spread.getValue() == pytest.approx(6.0 * np.arange(1, 4))
    with pytest.raises(VelnorError):
        e * np.array([1.0, np.nan, 2.0])
    full = e._to_full() * np.array([1.0, np.nan, 2.0])
    assert np.isnan(full.getValue()[1])
    single = (1.0 * fixed([2.0]))._to_full()
    four = single * np.ones(4)
    assert len({id(le) for le in four._learr}) == 4 and single._learr[0] not in list(four._learr)
    with pytest.raises(ValueError):
        e._to_full() * np.ones(2)


@pytest.mark.parametrize("left_form", ["compact", "full"])
def test_quadratic_products_by_value(tk, fixed, left_form):
    vals = np.array([1.5, -2.0, 3.0])
    x = fixed(vals)
    e = 2.0 * x + 1.0
    if left_form == "full":
        e = e._to_full()
    other = 1.0 * x - 0.5
    for operand, value in [
        (x, vals),
        (x._vararr[1], vals[1]),
        (other, vals - 0.5),
        (other._to_full(), vals - 0.5),
    ]:
        q = e * operand
        assert isinstance(q, tk.MQuadExpr) and not q._is_compact
        assert quad_value(q) == pytest.approx((2.0 * vals + 1.0) * value)
        assert (operand * e if not hasattr(operand, "_colno") else e * operand) is not None
    sq = e**2
    for same in (e * e, e**2.0, e ** np.float64(2.0), e ** np.array(2.0), e ** np.array([2.0])):
        assert quad_value(same) == pytest.approx(quad_value(sq))
    zero_d = np.ones(3) @ x
    if left_form == "full":
        zero_d = zero_d._to_full()
    grown = zero_d ** np.array([2.0])
    assert grown.shape == (1,) and quad_value(grown) == pytest.approx([vals.sum() ** 2])
    q0 = zero_d * zero_d
    assert q0.shape == () and quad_value(q0) == pytest.approx(vals.sum() ** 2)
    for p in (3, 1, 0, 0.5, True):  # beyond quadratic: power nodes over the element trees
        power = e**p
        assert isinstance(power, tk.MNLExpr) and power.shape == e.shape
        assert power._nlearr.flat[0]._root.opcode == 12


def test_split_lin_quad(tk, core, fixed):
    x = fixed([1.0, 2.0, 3.0])
    a, b, c = x._vararr
    qe = a * b + 2.0 * a + 3.0
    le = core.LinExpr(c)
    mix = np.array([qe, le], dtype=object)
    lin = tk.MLinExpr._split_lin_quad(mix)
    assert mix[0] is qe and qe.getLinExpr().size() == 0 and qe.size() == 1
    assert lin[0].getValue() == 5.0 and lin[1] is le
    assert isinstance(mix[1], core.QuadExpr) and mix[1].size() == 0


def test_unary_operators_and_comparisons(tk, core, VelnorError, VLN, x, form):
    e = make(tk, x, form)
    plus, minus = +e, -e
    assert plus is not e and plus._is_compact == e._is_compact
    assert plus.getValue() == pytest.approx(BASE) and minus.getValue() == pytest.approx(-BASE)
    assert e.getValue() == pytest.approx(BASE)
    b = np.array([1.0, 2.0, 3.0])
    for tc, sense, rhs in [
        (e <= b, VLN.LESS_EQUAL, b),
        (e >= 2.0, VLN.GREATER_EQUAL, 2.0),
        (e == x, VLN.EQUAL, XV),
        (3.0 >= e, VLN.LESS_EQUAL, 3.0),
        (b <= e, VLN.GREATER_EQUAL, b),
        (e == e, VLN.EQUAL, BASE),
    ]:
        assert isinstance(tc, core.TempConstr) and tc._sense == sense
        assert tc._rhs == 0.0
        assert tc._lhs.getValue() == pytest.approx(BASE - rhs)
    for rhs in (1.0, e, None):
        with pytest.raises(VelnorError) as info:
            e != rhs
        assert (info.value.errno, info.value.message) == (0, "Inequality constraints not supported")
    with pytest.raises(TypeError):
        hash(e)
    with pytest.raises(TypeError):
        pow(e, 2, 3)
    pending = x == None  # noqa: E711
    assert isinstance(pending, core.TempConstr) and not pending
    with pytest.raises(TypeError):
        pending._lhs
