"""Matrix quadratic expressions: state and forms, compact quadratic parts, and the builders from a
shape and from one quadratic expression."""

import numpy as np
import pytest
import scipy.sparse as sp

from .conftest import quad_value


@pytest.mark.parametrize(
    "shape, allowed",
    [
        ((), True),
        ((0,), True),
        ((1,), True),
        ((2,), False),
        ((0, 0), True),
        ((1, 1), True),
        ((1, 0), True),
        ((0, 7), False),
        ((1, 1, 1), False),
        ((0, 0, 0), False),
    ],
)
def test_allows_compact(tk, shape, allowed):
    assert tk.MQuadExpr._allows_compact(shape) is allowed


def test_constructor_checks(tk, make_vars):
    x, _ = make_vars((2,))
    ndle = tk.MLinExpr.zeros(())
    Q = sp.coo_matrix(np.ones((2, 2)))
    good = tk.MQuadExpr(quadparts=[(x, Q, x)], ndle=ndle)
    assert good._is_compact and (good.shape, good.ndim, good.size) == ((), 0, 1)
    bad = [
        dict(ndle=ndle),
        dict(),
        dict(qearr=np.empty((), dtype=object), quadparts=[], ndle=ndle),
        dict(qearr=np.empty((2, 3), dtype=object), ndle=tk.MLinExpr.zeros((3, 2))),
        dict(quadparts=[], ndle=tk.MLinExpr.zeros(2)),
        dict(quadparts=[(x, Q, x)], ndle=tk.MLinExpr.zeros(0)),
        dict(quadparts=[(x, sp.csr_matrix(Q), x)], ndle=ndle),
        dict(quadparts=[(x, Q.astype(np.float32), x)], ndle=ndle),
        dict(quadparts=[(x._vararr, Q, x)], ndle=ndle),
        dict(quadparts=[(make_vars((3,))[0], Q, x)], ndle=ndle),
    ]
    for kwargs in bad:
        with pytest.raises(AssertionError):
            tk.MQuadExpr(**kwargs)
    assert tk.MQuadExpr(quadparts=[], ndle=tk.MLinExpr.zeros(0))._quadparts == []
    parts = []
    q = tk.MQuadExpr(quadparts=parts, ndle=tk.MLinExpr.zeros(1))
    q._add_quadpart(x[:1], np.array([[2]]), x[1:])
    assert q._quadparts is parts and parts[0][1].dtype == np.float64
    assert sp.isspmatrix_coo(parts[0][1])
    for args in [(x.reshape(1, 2), Q, x), (x, np.ones((3, 2)), x)]:
        with pytest.raises(AssertionError):
            q._add_quadpart(*args)
    with pytest.raises(AssertionError):
        tk.MQuadExpr(quadparts=[], ndle=tk.MLinExpr.zeros(0))._add_quadpart(x, Q, x)
    assert tk.MQuadExpr.shape.__doc__ == "The shape of the expression, as a tuple of ints"
    assert tk.MQuadExpr.__doc__.splitlines()[1].startswith("    Matrix quadratic expression")


def test_parts_merge_and_extract(tk, make_vars):
    full, _ = make_vars((7,))
    v = full._vararr
    x1, y1 = tk.MVar(v[:2]), tk.MVar(v[2:5])
    x2, y2 = tk.MVar(v[5:6]), tk.MVar(v[6:7])
    q = tk.MQuadExpr(quadparts=[], ndle=tk.MLinExpr.zeros(()))
    assert q._extract_xQy() == (None, None, None) and q._extract_quadexpr().size() == 0
    q._add_quadpart(x1, np.arange(6.0).reshape(2, 3), y1)
    only = q._quadparts[0]
    assert q._extract_xQy() is only
    held = q._quadparts
    q._add_quadpart(x2, np.array([[7.0]]), y2)
    xm, Qm, ym = q._extract_xQy()
    assert len(held) == 2 and len(q._quadparts) == 1 and q._quadparts is not held
    assert xm.shape == (3,) and ym.shape == (4,) and Qm.shape == (3, 4)
    assert Qm.toarray()[2, 3] == 7.0 and list(xm._vararr) == list(v[:2]) + [v[5]]
    qe = q._extract_quadexpr()
    assert qe.size() == 6 and qe.getLinExpr().size() == 0
    assert sorted(qe.getCoeff(i) for i in range(qe.size())) == [1.0, 2.0, 3.0, 4.0, 5.0, 7.0]
    dup = tk.MQuadExpr(quadparts=[], ndle=tk.MLinExpr.zeros(()))
    dup._add_quadpart(x2, sp.coo_matrix(([1.0, 2.0], ([0, 0], [0, 0])), shape=(1, 1)), y2)
    assert [dup._extract_quadexpr().getCoeff(i) for i in range(2)] == [1.0, 2.0]


def test_forms_and_builders(tk, core, fixed):
    x = fixed([2.0, 3.0, 5.0])
    a, b, c = x._vararr
    for shape, compact in [
        (3, False),
        ((), True),
        (1, True),
        ((1, 1), True),
        ((0,), True),
        ((1, 0), True),
        ((1, 1, 1), False),
        ((0, 2), False),
    ]:
        z = tk.MQuadExpr.zeros(shape)
        assert z._is_compact is compact
        if not compact:
            elems = list(z._qearr.flat)
            assert len({id(e) for e in elems}) == len(elems)
    with pytest.raises(ValueError):
        tk.MQuadExpr.zeros(-1)
    tk.MQuadExpr._keep_compact = 0
    try:
        assert not tk.MQuadExpr.zeros(1)._is_compact
    finally:
        tk.MQuadExpr._keep_compact = 1
    qe = 2.0 * a * b + 3.0 * c + 1.0
    q = tk.MQuadExpr._from_quad_expr(qe)
    assert q.shape == () and not q._is_compact
    assert q._qearr.item().getLinExpr().size() == 0 and q._qearr.item().size() == 1
    assert q._ndle.getValue() == pytest.approx(16.0) and quad_value(q) == pytest.approx(28.0)
    assert qe.getLinExpr().size() == 1 and qe.size() == 1
    compact = tk.MQuadExpr(quadparts=[], ndle=tk.MLinExpr.zeros((1, 1)))
    compact._add_quadpart(tk.MVar(x._vararr[:1]), np.array([[4.0]]), tk.MVar(x._vararr[1:2]))
    full = compact._to_full()
    assert compact._is_compact and not full._is_compact and full._ndle is not compact._ndle
    assert quad_value(full) == pytest.approx(np.array([[24.0]]))
    empty = tk.MQuadExpr(quadparts=[], ndle=tk.MLinExpr.zeros((0,)))
    assert empty._to_full()._qearr.shape == (0,)
    assert full._convert_to_full() is None
    compact._convert_to_full()
    assert not compact._is_compact and compact._quadparts is None and compact.shape == (1, 1)
