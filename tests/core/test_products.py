"""c * x of a number and a variable: a one-term LinExpr whose coefficient is a float of the exact
class, whatever kind of number c is; the expressions that die hand their emptied lists to the next
ones, which start with nothing of theirs."""

import math

import numpy as np
import pytest

from _support import make_capsule


class FloatLike(float):
    pass


@pytest.fixture
def xs(core):
    cap = make_capsule()
    return [core.Var(cap, i) for i in range(40)]


def terms(e):
    return [(e.getVar(i), e.getCoeff(i)) for i in range(e.size())], e.getConstant()


NUMBERS = [2.5, 3, 1.0, -1.0, 1, -0.0, float("nan"), np.float64(0.25), FloatLike(0.5), True]


@pytest.mark.parametrize("c", NUMBERS, ids=repr)
def test_the_coefficient_is_an_exact_float(core, xs, c):
    x = xs[0]
    for e in (c * x, x * c):
        (((v, coeff),), constant) = terms(e)
        assert v is x and type(coeff) is float and constant == 0.0
        assert coeff == float(c) or (math.isnan(coeff) and math.isnan(c))
        assert math.copysign(1.0, coeff) == math.copysign(1.0, float(c))
    e = c * x
    e.add(xs[1], 2.0)  # each product is an expression of its own
    assert terms(c * x)[0][0][0] is x and (c * x).size() == 1


def test_reused_lists_start_empty(core, xs):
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


def test_code_run_while_lists_are_emptied(core, xs):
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
