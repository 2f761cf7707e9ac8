"""Matrix quadratic expressions: operators, element access, copies, sums and values, each result
checked by getValue() against NumPy with the variables fixed by their bounds."""

import numpy as np
import pytest
import scipy.sparse as sp

from .conftest import quad_value

XV = np.array([1.0, -2.0, 0.5])
YV = np.array([3.0, 0.25, -1.5])
MV = np.array([[1.0, 2.0, -1.0], [0.5, -3.0, 2.0]])
SV = np.array([1.5])
Q3 = np.array([[2.0, 1.0, 0.0], [-1.0, 3.0, 0.5], [0.0, 4.0, 1.0]])
A2 = np.array([[1.0, -2.0], [0.5, 3.0]])


@pytest.fixture
def v(fixed, tk):
    """Variables fixed at XV, YV, MV and SV, all in one solved model."""
    allv = fixed(np.concatenate([XV, YV, MV.ravel(), SV]))._vararr

    class V:
        x = tk.MVar(allv[0:3])
        y = tk.MVar(allv[3:6])
        m = tk.MVar(allv[6:12].reshape(2, 3))
        s = tk.MVar(allv[12:13])

    return V


# (label, expression builder, NumPy value): full and compact results alike.
CASES = [
    ("x*y", lambda v: v.x * v.y, XV * YV),
    ("x*y+2", lambda v: v.x * v.y + 2, XV * YV + 2),
    ("2+x*y", lambda v: 2 + v.x * v.y, XV * YV + 2),
    ("x*y+x", lambda v: v.x * v.y + v.x, XV * YV + XV),
    ("x*y+qe", lambda v: v.x * v.y + v.x[0] * v.y[1], XV * YV + XV[0] * YV[1]),
    ("x*y-y*y", lambda v: v.x * v.y - v.y * v.y, XV * YV - YV * YV),
    ("2-x*y", lambda v: 2.0 - v.x * v.y, 2.0 - XV * YV),
    ("arr-x*y", lambda v: np.array([1.0, 2.0, 3.0]) - v.x * v.y, [1.0, 2.0, 3.0] - XV * YV),
    ("x*y*arr", lambda v: v.x * v.y * np.array([1.0, 2.0, 3.0]), XV * YV * [1, 2, 3]),
    ("arr*x*y", lambda v: np.array([1.0, 2.0, 3.0]) * (v.x * v.y), XV * YV * [1, 2, 3]),
    ("bcast", lambda v: (v.x * v.y) * np.ones((2, 3)), np.ones((2, 3)) * XV * YV),
    (
        "sparse*",
        lambda v: (v.m * v.m) * sp.csr_matrix(A2 @ np.ones((2, 3))),
        MV * MV * (A2 @ np.ones((2, 3))),
    ),
    ("x*y/4", lambda v: v.x * v.y / 4, XV * YV / 4),
    ("x*y/arr", lambda v: v.x * v.y / np.array([1.0, 2.0, 4.0]), XV * YV / [1, 2, 4]),
    ("neg", lambda v: -(v.x * v.y), -XV * YV),
    ("pos", lambda v: +(v.x * v.y + 1), XV * YV + 1),
    ("sum", lambda v: (v.m * v.m).sum(), (MV * MV).sum()),
    ("sum0", lambda v: (v.m * v.m + 1).sum(axis=0), (MV * MV + 1).sum(axis=0)),
    ("sum1", lambda v: (v.m * v.m).sum(axis=-1), (MV * MV).sum(axis=1)),
    ("sum()", lambda v: (v.m * v.m).sum(axis=()), MV * MV),
    ("matvec", lambda v: (v.m * v.m) @ np.array([1.0, 2.0, -1.0]), (MV * MV) @ [1, 2, -1]),
    ("vecmat", lambda v: np.array([1.0, -1.0]) @ (v.m * v.m), np.array([1, -1]) @ (MV * MV)),
    ("matmat", lambda v: A2 @ (v.m * v.m + v.m), A2 @ (MV * MV + MV)),
    ("spmat", lambda v: (v.m * v.m) @ sp.csr_matrix(Q3), (MV * MV) @ Q3),
    ("xQx", lambda v: v.x @ Q3 @ v.x, XV @ Q3 @ XV),
    (
        "xQy+c",
        lambda v: v.x @ Q3 @ v.y + np.array([1.0, 2.0, 3.0]) @ v.x + 5,
        XV @ Q3 @ YV + [1, 2, 3] @ XV + 5,
    ),
    ("compact+compact", lambda v: v.x @ Q3 @ v.x + v.y @ Q3 @ v.y, XV @ Q3 @ XV + YV @ Q3 @ YV),
    ("compact*2", lambda v: 2 * (v.x @ Q3 @ v.y + 1), 2 * (XV @ Q3 @ YV + 1)),
    ("compact*arr", lambda v: (v.x @ Q3 @ v.y) * np.array([[3.0]]), [[3 * XV @ Q3 @ YV]]),
    ("compact+vec", lambda v: (v.x @ Q3 @ v.y) + v.x, XV @ Q3 @ YV + XV),
    ("compact+full", lambda v: (v.x @ Q3 @ v.y) + v.x * v.y, XV @ Q3 @ YV + XV * YV),
    ("compact-x", lambda v: (v.s * v.s) - v.s, SV * SV - SV),
    ("compact@", lambda v: (v.s * v.s + v.s) @ np.array([2.0]), (SV * SV + SV) @ [2.0]),
    ("compact@sp", lambda v: (v.s * v.s) @ sp.csr_matrix([[3.0]]), (SV * SV) @ [[3.0]]),
    ("r@compact", lambda v: np.array([[2.0]]) @ (v.s * v.s), [[2.0]] @ (SV * SV)),
    ("compact@wide", lambda v: (v.s * v.s) @ np.ones((1, 3)), (SV * SV) @ np.ones((1, 3))),
    (
        "quadfun",
        lambda v: type(v.x * v.y)._from_quadfun(v.x, Q3, v.y, np.ones(3), v.x, 2.0),
        XV @ Q3 @ YV + XV.sum() + 2,
    ),
    (
        "quadfun_full",
        lambda v: type(v.x * v.y)._from_quadfun(v.m, Q3, v.y, None, None, np.array([1.0, 2.0])),
        MV @ Q3 @ YV + [1, 2],
    ),
    ("getitem", lambda v: (v.m * v.m + v.m)[1, 1:], (MV * MV + MV)[1, 1:]),
    ("getitem0d", lambda v: (v.m * v.m)[0, 2], (MV * MV)[0, 2]),
    ("fancy", lambda v: (v.x * v.y)[[2, 0]], (XV * YV)[[2, 0]]),
]


@pytest.mark.parametrize("label, build, want", CASES, ids=[c[0] for c in CASES])
def test_operator_values(v, label, build, want):
    q = build(v)
    got = q.getValue()
    assert got.shape == np.shape(want)
    np.testing.assert_allclose(got, want, atol=1e-12)
    np.testing.assert_allclose(quad_value(q), want, atol=1e-12)


def test_forms_of_results(tk, v):
    cq = v.x @ Q3 @ v.y
    assert cq._is_compact and (cq + 1)._is_compact and (2 * cq)._is_compact
    assert not (v.x * v.y)._is_compact and (v.s * v.s)._is_compact
    assert not (cq + v.x)._is_compact and (cq + np.ones((1, 1)))._is_compact
    three = cq + cq + cq
    assert three._is_compact and len(three._quadparts) == 1
    p = v.s * v.s
    r = p @ np.ones((1, 3))
    assert not p._is_compact and r.shape == (3,)


def test_in_place_operators(tk, v):
    q = v.x * v.y
    same = q
    q += 2.5
    q -= v.x
    q *= np.array([1.0, 2.0, 3.0])
    q /= 2
    assert q is same
    np.testing.assert_allclose(q.getValue(), (XV * YV + 2.5 - XV) * [1, 2, 3] / 2)
    c = v.x @ Q3 @ v.y
    c += c
    c *= 3
    c /= np.array(2.0)
    assert c._is_compact
    np.testing.assert_allclose(c.getValue(), 3 * XV @ Q3 @ YV)
    q = v.m * v.m
    q += v.y * v.y  # broadcast of the operand onto q
    np.testing.assert_allclose(q.getValue(), MV * MV + YV * YV)
    with pytest.raises(ValueError):
        p = v.y * v.y
        p += v.m * v.m
    r = v.x * v.y
    r += v.x  # an MVar: not in place, rebound
    assert r is not same
    with pytest.raises(TypeError):
        q += None


@pytest.mark.parametrize(
    "label, rhs", [("view", lambda q: q[::-1]), ("elem", lambda q: q[0]), ("self", lambda q: q)]
)
def test_iadd_overlapping_operand_adds_value_from_before(v, label, rhs):
    q = v.x * v.y + v.x
    before = q.getValue()
    q += rhs(q)
    want = before + {"view": before[::-1], "elem": before[0], "self": before}[label]
    np.testing.assert_allclose(q.getValue(), want)


def test_compact_imul_converts_factor_first(tk, v):
    c = v.x @ Q3 @ v.y + np.ones(3) @ v.x
    before = c.getValue()
    Qdata = c._extract_xQy()[1].data.copy()
    for bad in ["abc", object(), np.array([1j]), np.array([[1.0, 2.0]])]:
        with pytest.raises((TypeError, ValueError)):
            c *= bad
        np.testing.assert_allclose(c.getValue(), before)
    np.testing.assert_allclose(c._quadparts[0][1].data, Qdata)
    c *= "2"
    np.testing.assert_allclose(c.getValue(), 2 * before)


def test_no_element_cases(tk, v):
    e = tk.MQuadExpr.zeros((0,))
    e.clear()
    f = tk.MQuadExpr._zeros_full((0, 3))
    f.clear()
    f *= 2.0
    f *= np.ones(1)
    assert (f * np.ones((0, 3))).shape == (0, 3)
    assert (e * np.ones(0)).shape == (0,)
    e *= np.ones(0)
    e += tk.MQuadExpr.zeros(())
    e += v.s * v.s
    assert e._is_compact and e._quadparts == []
    z = (v.s * v.s) @ np.ones((1, 0))
    assert z.shape == (0,)
    z = tk.MQuadExpr._zeros_full((2, 0)) @ np.ones((0, 3))
    assert z.shape == (2, 3) and np.all(z.getValue() == 0)
    q = v.x * v.y
    q[[]] = 7.0
    q[1:1] = v.x[0] * v.y[0]
    np.testing.assert_allclose(q.getValue(), XV * YV)
    assert (tk.MQuadExpr.zeros((0, 2)).sum()).getValue() == 0


def test_setitem(tk, v):
    q = v.x * v.y + v.x
    q[0] = 5
    np.testing.assert_allclose(q.getValue(), [5, *(XV * YV + XV)[1:]])
    q[1:] = q[:-1]
    np.testing.assert_allclose(q.getValue(), [5, 5, (XV * YV + XV)[1]])
    q[:] = v.x[0] * v.y[1] + 3
    np.testing.assert_allclose(q.getValue(), [XV[0] * YV[1] + 3] * 3)
    q[0:2] = [1.0, 2.0]
    q[2] = v.x @ Q3 @ v.y
    np.testing.assert_allclose(q.getValue(), [1, 2, XV @ Q3 @ YV])
    with pytest.raises(ValueError, match="^Cannot assign <class 'str'> to MQuadExpr$"):
        q[0] = "abc"
    w = v.x * v.y
    view = w[0:2]
    view.clear()
    np.testing.assert_allclose(w.getValue(), [0, 0, XV[2] * YV[2]])
    w2 = v.x * v.y
    w2[[0, 1]].clear()
    np.testing.assert_allclose(w2.getValue(), XV * YV)


def test_setitem_linear_assigns_affine_part_first(tk, v):
    q = v.x * v.y
    with pytest.raises(ValueError):
        q[0:2] = np.ones(5)
    np.testing.assert_allclose(q.getValue(), XV * YV)


def test_copy_independent(tk, v):
    c = v.x @ Q3 @ v.y + 1
    d = c.copy()
    d._quadparts[0][1].data *= 2
    d += 1
    np.testing.assert_allclose(c.getValue(), XV @ Q3 @ YV + 1)
    f = v.m * v.m
    g = f.copy()
    g += 2.0
    assert all(a is not b for a, b in zip(f._qearr.flat, g._qearr.flat))
    np.testing.assert_allclose(f.getValue(), MV * MV)


def test_repr_item_and_errors(tk, v):
    q = v.x * v.y
    text = repr(q)
    assert text.startswith("<MQuadExpr (3,)>\narray([") and "dtype" not in text
    c = (v.x @ Q3 @ v.y) + (v.y @ Q3 @ v.x) + (v.x @ Q3 @ v.x)
    assert repr(c).splitlines()[0] == "<MQuadExpr ()  >"
    assert repr(tk.MQuadExpr.zeros(())).splitlines()[0] == "<MQuadExpr () >"
    assert repr(tk.MQuadExpr._zeros_full((0, 3))).splitlines()[1] == "array([], shape=(0, 3))"
    with pytest.raises(ValueError):
        q.item()
    it = q[1].item()
    assert abs(it.getValue() - XV[1] * YV[1]) < 1e-12
    with pytest.raises(Exception) as err:
        q != 0
    assert type(
        err.value
    ).__name__ == "VelnorError" and "Inequality constraints not supported" in str(err.value)
    with pytest.raises(Exception, match="Invalid axis specifications: 2"):
        (v.m * v.m).sum(axis=2)
    with pytest.raises(ValueError, match="^Mismatching inner dimensions 3 vs. 4$"):
        (v.m * v.m) @ np.ones(4)
    with pytest.raises(ValueError, match="^Right operand has not enough dimensions \\(0\\)$"):
        (v.m * v.m) @ np.array(5.0)
    with pytest.raises(TypeError):
        pow(q, 2, 5)
    with pytest.raises(ZeroDivisionError):
        q / 0


def test_comparisons_build_constraints(tk, core, v):
    q = v.x @ Q3 @ v.x
    for tc, sense in [(q <= 5, "<"), (q >= 5, ">"), (q == 5, "="), (5 <= q, ">")]:
        assert isinstance(tc, core.TempConstr) and tc._sense == sense
    assert q._is_compact


def test_from_mvar_times_mvar_forms(tk, v, make_vars):
    a, arr = make_vars((3, 1))
    b, brr = make_vars((1, 4))
    q = a * b
    assert q.shape == (3, 4) and not q._is_compact
    el = q._qearr[2, 3]
    [(coeff, v1, v2)] = list(el.quadTerms())
    assert coeff == 1.0 and v1 is arr[2, 0] and v2 is brr[0, 3]
    f = tk.MQuadExpr._from_mvar_times_mvar(v.s, v.s, force_full=True)
    assert not f._is_compact and f.size == 1
    assert tk.MQuadExpr._from_mlinexpr(tk.MLinExpr.zeros(()), True)._is_compact is False
