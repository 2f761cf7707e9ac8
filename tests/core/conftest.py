"""Fixtures of the expression tests: variables of a made-up model, and an expression's terms."""

import pytest

from _support import make_capsule


@pytest.fixture
def xs(core):
    cap = make_capsule()
    return [core.Var(cap, i) for i in range(40)]


@pytest.fixture
def terms():
    """([(variable, coefficient), ...], constant) of a LinExpr, read through its accessors."""

    def read(e):
        return [(e.getVar(i), e.getCoeff(i)) for i in range(e.size())], e.getConstant()

    return read
