"""A comparison whose left operand is a variable shows a one-term LinExpr as its left side, made
when first read (or shown) and then kept: every reader sees the same object, and changes made to
it are part of the constraint."""

import operator
import threading

import pytest

from _support import make_capsule


@pytest.fixture
def xyz(xs):
    return xs[:3]


RIGHT = {
    "number": lambda core, y: 2.5,
    "int": lambda core, y: 7,
    "var": lambda core, y: y,
    "linexpr": lambda core, y: 2 * y + 1,
    "range": lambda core, y: [1, 2],
}


CASES = [(op, right) for op in (operator.le, operator.ge, operator.eq) for right in sorted(RIGHT)]


@pytest.mark.parametrize("op, right", [c for c in CASES if c[1] != "range" or c[0] is operator.eq])
@pytest.mark.parametrize("first", ["lhs", "repr"])
def test_the_left_side_is_a_kept_linexpr(core, xyz, terms, op, right, first):
    x, y, _ = xyz
    rhs = RIGHT[right](core, y)
    tc = op(x, rhs)
    eager = core.TempConstr(core.LinExpr(x), tc._sense, rhs)
    shown = repr(tc) if first == "repr" else None
    lhs = tc._lhs
    assert type(lhs) is core.LinExpr and terms(lhs) == ([(x, 1.0)], 0.0)
    assert tc._lhs is lhs and tc._rhs is rhs
    assert repr(tc) == repr(eager) == (shown or repr(tc))
    assert tc._sense == {operator.le: "<", operator.ge: ">", operator.eq: "="}[op]
    # Only an equality has a truth value (the operands' identity): a chained range would drop half.
    if op is operator.eq:
        assert not tc and (x == x)
    else:
        with pytest.raises(TypeError, match="no truth value"):
            bool(tc)


def test_changes_to_the_read_left_side_stay(core, xyz, terms):
    x, y, z = xyz
    tc = x <= y
    tc._lhs.add(z, 2.0)
    tc._lhs.addConstant(3.0)
    assert terms(tc._lhs) == ([(x, 1.0), (z, 2.0)], 3.0)
    assert "2.0 C2" in repr(tc)


def test_a_subclass_variable_is_wrapped_as_before(core, xyz, terms):
    class MyVar(core.Var):
        pass

    v = MyVar(make_capsule(), 0)
    tc = v >= xyz[0]
    assert type(tc._lhs) is core.LinExpr and terms(tc._lhs) == ([(v, 1.0)], 0.0)


def test_threads_reading_the_left_side_get_one_object(core, xyz, terms):
    x, y, _ = xyz
    n_threads, rounds = 8, 200
    comparisons = [x <= y for _ in range(rounds)]
    seen = [[None] * rounds for _ in range(n_threads)]
    barrier = threading.Barrier(n_threads)

    def read(k):
        barrier.wait()
        for i, tc in enumerate(comparisons):
            seen[k][i] = tc._lhs if (i + k) % 2 else repr(tc) and tc._lhs

    threads = [threading.Thread(target=read, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, tc in enumerate(comparisons):
        assert all(seen[k][i] is tc._lhs for k in range(n_threads))
        assert terms(tc._lhs) == ([(x, 1.0)], 0.0)
