"""c * x of a number and a variable: a one-term LinExpr whose coefficient is a float of the exact
class, whatever kind of number c is; the expressions that die hand their emptied lists to the next
ones, which start with nothing of theirs."""

import math

import numpy as np
import pytest

from _support import make_capsule


class FloatLike(float):
    pass


NUMBERS = [2.5, 3, 1.0, -1.0, 1, -0.0, float("nan"), np.float64(0.25), FloatLike(0.5), True]


@pytest.mark.parametrize("c", NUMBERS, ids=repr)
def test_the_coefficient_is_an_exact_float(core, xs, terms, c):
    x = xs[0]
    for e in (c * x, x * c):
        (((v, coeff),), constant) = terms(e)
        assert v is x and type(coeff) is float and constant == 0.0
        assert coeff == float(c) or (math.isnan(coeff) and math.isnan(c))
        assert math.copysign(1.0, coeff) == math.copysign(1.0, float(c))
    e = c * x
    e.add(xs[1], 2.0)  # each product is an expression of its own
    assert terms(c * x)[0][0][0] is x and (c * x).size() == 1


def test_reused_lists_start_empty(core, xs, terms):
    kept = []
    for i in range(200):
        dropped = [0.5 * v for v in xs[: i % 7]]  # noqa: F841  (made and dropped)
        e = (i + 1.0) * xs[i % 40]
        if i % 3 == 0:
            e += xs[(i + 1) % 40]
        kept.append((i, e))
        del dropped
    for i, e in kept:
        expected = [(xs[i % 40], i + 1.0)]
        if i % 3 == 0:
            expected.append((xs[(i + 1) % 40], 1.0))
        assert terms(e) == (expected, 0.0)


def test_code_run_while_lists_are_emptied(core, xs, terms):
    # A variable whose last reference goes with a dying expression's list runs code that makes
    # and drops expressions of its own, while that list is being emptied.
    made = []

    class Noisy(core.Var):
        def __del__(self):
            made.append(terms(sum(2.0 * v for v in xs[:5]) + 1.5 * xs[5]))

    for k in range(50):
        e = 3.0 * Noisy(make_capsule(), k)
        del e
    expected = ([(v, 2.0) for v in xs[:5]] + [(xs[5], 1.5)], 0.0)
    assert made == [expected] * 50
    assert terms(4.0 * xs[0]) == ([(xs[0], 4.0)], 0.0)


FIRST_TERMS = {
    "product": lambda core, x: 0.5 * x[0],
    "negated constant": lambda core, x: (2 * x[0]).__imul__(-1),  # constant -0.0
    "shared long sum": lambda core, x: sum(x[:35]),
    "constant only": lambda core, x: core.LinExpr(3.0),
    "quadratic": lambda core, x: x[0] * x[1],
}


@pytest.mark.parametrize("first", sorted(FIRST_TERMS))
@pytest.mark.parametrize("rest", ["variable", "mixed"])
def test_quicksum_from_a_fresh_first_term(core, xs, terms, first, rest):
    from voviride._helpers import quicksum

    makers = [lambda: FIRST_TERMS[first](core, xs), lambda: xs[2]]
    if rest == "mixed":
        makers += [lambda: 2.0 * xs[1], lambda: 1.5]
    # map hands each term over as the only reference to it, as a generator of products does.
    got = quicksum(map(lambda make: make(), makers))
    want = quicksum([make() for make in makers])  # terms held by the list: added one by one
    assert type(got) is type(want)
    if type(got) is core.LinExpr:
        assert terms(got) == terms(want)
        assert math.copysign(1.0, got.getConstant()) == 1.0
    else:
        assert got.size() == want.size() and terms(got.getLinExpr()) == terms(want.getLinExpr())
    held = 3.0 * xs[3]
    total = quicksum(iter([held, xs[4]]))  # a term held elsewhere is copied, not taken
    assert total is not held and terms(held) == ([(xs[3], 3.0)], 0.0)
    assert terms(total) == ([(xs[3], 3.0), (xs[4], 1.0)], 0.0)
