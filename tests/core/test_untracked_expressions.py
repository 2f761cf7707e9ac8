"""Small expressions of floats and Var handles, and the comparisons over them, are left out of the
cycle collector's walks; they behave as before, and one that comes to hold an object the collector
knows is handed back to it, so that a cycle through it is still collected."""

import gc
import sys
import weakref

import pytest

pytestmark = pytest.mark.skipif(
    not sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else False,
    reason="expressions stay tracked without the interpreter lock",
)


def test_element_wise_rows_are_untracked(core, xs, terms):
    p, q, t = xs[:3]
    lhs = p * p + q * q
    rhs = t * t
    row = lhs <= rhs
    linear = 2 * p - q + 1.5
    for obj in (lhs, rhs, row, linear, lhs.getLinExpr(), p <= 1.0, -p, p / 2.0):
        assert not gc.is_tracked(obj)
    assert row._lhs is lhs and row._rhs is rhs and row._sense == "<"
    assert [(lhs.getVar1(i), lhs.getVar2(i), lhs.getCoeff(i)) for i in range(lhs.size())] == [
        (p, p, 1.0),
        (q, q, 1.0),
    ]
    assert terms(linear) == ([(p, 2.0), (q, -1.0)], 1.5)


def test_untracked_expressions_still_behave(core, xs, terms):
    p, q = xs[:2]
    e = p * p + 3 * q
    copied = e.copy()
    e += q * q
    e.add(p, -1.0)
    assert copied.size() == 1 and e.size() == 2
    assert terms(copied.getLinExpr()) == ([(q, 3.0)], 0.0)
    assert terms(e.getLinExpr()) == ([(q, 3.0), (p, -1.0)], 0.0)
    s = e + copied - 2 * e
    quad = {}
    for i in range(s.size()):
        key = (s.getVar1(i), s.getVar2(i))
        quad[key] = quad.get(key, 0.0) + s.getCoeff(i)
    assert quad == {(p, p): 0.0, (q, q): -1.0}
    le = p - q
    le.addTerms([1.0, 2.0], [q, p])
    assert terms(le) == ([(p, 1.0), (q, -1.0), (q, 1.0), (p, 2.0)], 0.0)


def test_long_or_shared_expressions_stay_tracked(core, xs):
    total = sum(xs[:30])
    assert gc.is_tracked(total)
    assert gc.is_tracked(core.LinExpr(xs[0]))  # the constructors are left as they were


def _subclassed_var(core, xs):
    class Tagged(core.Var):
        pass

    v = xs[0]
    return Tagged(v._cmodel, 0)


@pytest.mark.parametrize(
    "make",
    [
        lambda v, x: v * v,  # made holding it
        lambda v, x: _grown(x * x, v),  # given it after it was left untracked
        lambda v, x: _added_terms(x * 1.0, v),
        lambda v, x: x * x <= v * v,
    ],
    ids=["product", "in place", "addTerms", "comparison"],
)
def test_cycle_through_a_tracked_operand_is_collected(core, xs, make):
    v = _subclassed_var(core, xs)
    assert gc.is_tracked(v)
    obj = make(v, xs[1])
    assert gc.is_tracked(obj)
    v.__dict__["back"] = obj  # v -> obj -> (lists ->) v
    gone = weakref.ref(v)
    del v, obj
    gc.collect()
    assert gone() is None


def _grown(e, v):
    e += v
    return e


def _added_terms(e, v):
    e.addTerms([1.0], [v])
    return e
