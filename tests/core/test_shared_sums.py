"""Running totals built with `+` share their terms instead of copying them: every expression
keeps its own value whatever later sums, in-place changes and readers do to the others."""

import ctypes
import gc
import math

import numpy as np
import pytest

from _support import make_capsule, run_threads

HEAD = object.__basicsize__
CONT_REF = HEAD + 8 + 2 * ctypes.sizeof(ctypes.c_void_p)  # offset of LinExpr.cont_ref


def terms(e):
    return [(e.getVar(i), e.getCoeff(i)) for i in range(e.size())], e.getConstant()


def cont_ref(e):
    return ctypes.py_object.from_address(id(e) + CONT_REF).value


def own_lists(e):
    """The coefficient and variable lists in the expression's fields."""
    p = ctypes.sizeof(ctypes.c_void_p)
    return tuple(ctypes.py_object.from_address(id(e) + HEAD + 8 + k * p).value for k in (0, 1))


@pytest.fixture
def x(core):
    cap = make_capsule()
    return [core.Var(cap, i) for i in range(300)]


def test_builtin_sum_keeps_the_order_and_shares_its_terms(core, x):
    total = sum(x)
    assert cont_ref(total) is not None  # the terms were not copied into the total's lists
    assert terms(total) == ([(v, 1.0) for v in x], 0.0)
    assert cont_ref(total) is None  # reading folded them into its own lists
    q = total + x[0] * x[1]  # the other operators read the shared terms through
    assert q.getLinExpr().size() == 300 and q.size() == 1
    assert terms(-total)[0] == [(v, -1.0) for v in x] == terms(total * -1)[0]
    assert terms((total <= 5)._lhs) == ([(v, 1.0) for v in x], 0.0)
    mixed = sum((2 * v - 1 for v in x), 5.0) - x[0] + 0.5
    assert terms(mixed) == ([(v, 2.0) for v in x] + [(x[0], -1.0)], 5.0 - 300 + 0.5)


def test_every_running_total_keeps_its_own_value(core, x):
    items = np.empty(len(x), dtype=object)
    items[:] = [v + 0 for v in x]
    running = np.cumsum(items)  # outputs come back as inputs, borrowed
    assert [terms(r)[0] for r in running[::37]] == [
        [(v, 1.0) for v in x[: k + 1]] for k in range(0, len(x), 37)
    ]
    assert all(terms(i)[0] == [(v, 1.0)] for i, v in zip(items, x))

    base = sum(x[:100])
    forks = [base + v for v in x[100:110]]  # all but the first copy the shared prefix
    more = forks[0] + x[200]
    later = base - x[5] + 3
    assert [terms(f)[0][-1] for f in forks] == [(v, 1.0) for v in x[100:110]]
    assert all(len(terms(f)[0]) == 101 for f in forks)
    assert terms(more)[0][-2:] == [(x[100], 1.0), (x[200], 1.0)]
    assert terms(later) == ([(v, 1.0) for v in x[:100]] + [(x[5], -1.0)], 3.0)
    twice = base + base - later  # operands that share one buffer with the result
    ones = [(v, 1.0) for v in x[:100]]
    assert terms(twice) == (ones + ones + [(v, -1.0) for v in x[:100]] + [(x[5], 1.0)], -3.0)
    assert terms(base) == ([(v, 1.0) for v in x[:100]], 0.0)


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda s, x: s.__iadd__(x[299]), lambda x: [(v, 1.0) for v in x[:100]] + [(x[299], 1.0)]),
        (lambda s, x: s.__imul__(2.0), lambda x: [(v, 2.0) for v in x[:100]]),
        (lambda s, x: s.__iadd__(s), lambda x: [(v, 1.0) for v in x[:100]] * 2),
        (lambda s, x: s.__isub__(s)._normalize(), lambda x: []),
        (lambda s, x: s.clear(), lambda x: []),
        (
            lambda s, x: s.add(s + x[299], -1.0),
            lambda x: [(v, 1.0) for v in x[:100]] + [(v, -1.0) for v in x[:100]] + [(x[299], -1.0)],
        ),
    ],
)
def test_in_place_changes_touch_only_their_own_expression(core, x, change, expected):
    s = sum(x[:100])
    t = s + x[200]
    u = s + 1  # shares s's terms as they are
    change(s, x)
    assert terms(s)[0] == expected(x)
    assert terms(t) == ([(v, 1.0) for v in x[:100]] + [(x[200], 1.0)], 0.0)
    assert terms(u) == ([(v, 1.0) for v in x[:100]], 1.0)


def test_long_totals_from_threads(core, x):
    base = sum(x[:50])

    def extend(offset):
        def work():
            for k in range(200):
                v = x[100 + (offset * 7 + k) % 200]
                total = base + v
                total = total + v
                assert terms(total)[0] == [(w, 1.0) for w in x[:50]] + [(v, 1.0)] * 2
            return False

        return work

    assert run_threads(*[extend(i) for i in range(4)], seconds=math.inf) == []
    assert terms(base)[0] == [(w, 1.0) for w in x[:50]]


def test_shared_terms_in_a_cycle_are_collected(core, x):
    class Tagged(core.Var):
        pass

    def shared_parts():
        return sum(type(o).__name__ in ("_TermBuffer", "_LinExprTail") for o in gc.get_objects())

    gc.collect()
    before = shared_parts()
    cap = make_capsule()
    tagged = [Tagged(cap, i) for i in range(40)]
    total = sum(tagged)
    object.__setattr__(tagged[0], "total", total)  # a cycle through the shared terms
    del total, tagged
    gc.collect()
    assert shared_parts() == before
    deep = sum(x * 400)  # 120 000 terms in one buffer: freeing it does not recurse
    assert deep.size() == 120_000
    del deep
    gc.collect()


def test_model_readers_see_the_whole_sum(core, x):
    from voviride._helpers import quicksum
    from voviride._model import Model

    m = Model()
    m.Params.OutputFlag = 0
    v = m.addVars(60)
    m.update()
    vs = list(v.values())
    row = sum(2 * w for w in vs) + 1
    m.addConstr(row <= 10, name="c")
    m.setObjective(sum(vs) - vs[0])
    m.update()
    got = m.getRow(m.getConstrs()[0])
    assert [(got.getVar(i), got.getCoeff(i)) for i in range(got.size())] == [(w, 2.0) for w in vs]
    assert m.getConstrs()[0].RHS == 9.0
    obj = m.getObjective()
    assert sorted(obj.getCoeff(i) for i in range(obj.size())) == [0.0] + [1.0] * 59 or (
        obj.size() == 59
    )
    assert terms(quicksum([row, vs[0]]))[0] == [(w, 2.0) for w in vs] + [(vs[0], 1.0)]
    m.dispose()


def quad_terms(q):
    quad = [(q.getVar1(i), q.getVar2(i), q.getCoeff(i)) for i in range(q.size())]
    return quad, terms(q.getLinExpr())


def test_quadratic_totals_share_their_terms(core, x):
    total = sum(v * v for v in x[:100])
    assert quad_terms(total) == ([(v, v, 1.0) for v in x[:100]], ([], 0.0))
    shifted = sum((v - 1) * (v - 1) for v in x[:100])  # the linear parts are summed alike
    assert quad_terms(shifted)[1] == ([(v, -1.0) for v in x[:100] for _ in "ab"], 100.0)

    base = sum(2.0 * v * v for v in x[:100])
    forks = [base + x[200] * x[201], base - x[202] * x[202] + x[5], base + 1]
    base += x[7] * x[8]  # in place: only base changes
    later = base + x[9] * x[9]
    head = [(v, v, 2.0) for v in x[:100]]
    assert quad_terms(forks[0]) == (head + [(x[200], x[201], 1.0)], ([], 0.0))
    assert quad_terms(forks[1]) == (head + [(x[202], x[202], -1.0)], ([(x[5], 1.0)], 0.0))
    assert quad_terms(forks[2]) == (head, ([], 1.0))
    assert quad_terms(later)[0] == head + [(x[7], x[8], 1.0), (x[9], x[9], 1.0)]
    assert quad_terms(base)[0] == head + [(x[7], x[8], 1.0)]
    items = np.empty(60, dtype=object)
    items[:] = [v * v for v in x[:60]]
    running = np.cumsum(items)
    assert [q.size() for q in running] == list(range(1, 61))
    assert quad_terms(running[40])[0] == [(v, v, 1.0) for v in x[:41]]
    doubled = running[59] + running[59]
    doubled._normalize()
    assert sorted(c for *_, c in quad_terms(doubled)[0]) == [2.0] * 60


def test_model_reads_a_long_quadratic_sum(core, x):
    from voviride._model import Model

    m = Model()
    m.Params.OutputFlag = 0
    v = list(m.addVars(50, lb=-1.0).values())
    m.update()
    m.setObjective(sum((w - 0.5) * (w - 0.5) for w in v))
    m.addQConstr(sum(w * w for w in v) <= 40.0)
    m.optimize()
    assert m.ObjVal == pytest.approx(0.0, abs=1e-6)
    assert m.getObjective().size() == 50
    assert m.getQCRow(m.getQConstrs()[0]).size() == 50
    m.dispose()


def test_products_added_to_a_long_total_with_shared_linear_terms(core, x):
    total = sum(v * v + v for v in x[:100]) + 2  # quadratic and linear terms both shared
    more = total + x[200] * x[201] - x[202] * x[203]
    also = total + (x[204] * x[205] + 3)  # the buffer went on past total: copied
    squares, lin = [(v, v, 1.0) for v in x[:100]], [(v, 1.0) for v in x[:100]]
    assert quad_terms(more) == (
        squares + [(x[200], x[201], 1.0), (x[202], x[203], -1.0)],
        (lin, 2.0),
    )
    assert quad_terms(also) == (squares + [(x[204], x[205], 1.0)], (lin, 5.0))
    assert quad_terms(total) == (squares, (lin, 2.0))
    assert terms(total.getLinExpr() + x[7]) == (lin + [(x[7], 1.0)], 2.0)


def test_a_dying_expression_leaves_lists_held_elsewhere_as_they_were(core, x):
    temporaries = [(x[0] + x[1]) * 2.0 - x[2] for _ in range(40)]
    coeffs, variables = own_lists(temporaries[7])
    del temporaries  # their lists go back for reuse, emptied, unless someone holds them
    fresh = [x[3] - x[4] for _ in range(40)]
    assert (coeffs, variables) == ([2.0, 2.0, -1.0], x[:3])
    assert all(terms(e) == ([(x[3], 1.0), (x[4], -1.0)], 0.0) for e in fresh)
