"""Shared fixtures of the modelling-helper tests: the module, variables, expression values."""

import pytest

from _support import make_capsule


@pytest.fixture(scope="session")
def hp():
    import voviride._helpers

    return voviride._helpers


@pytest.fixture
def x(core):
    """Six variable handles of one model, indices 0 to 5."""
    cmodel = make_capsule()
    return [core.Var(cmodel, i) for i in range(6)]


def value(expr):
    """The value of a LinExpr or QuadExpr as (type, {var: coeff}, {(var1, var2): coeff}, constant),
    duplicate terms merged; handles are keyed by identity."""
    quad = {}
    lin_part = expr
    if hasattr(expr, "getLinExpr"):
        for i in range(expr.size()):
            key = (id(expr.getVar1(i)), id(expr.getVar2(i)))
            quad[key] = quad.get(key, 0.0) + expr.getCoeff(i)
        lin_part = expr.getLinExpr()
    lin = {}
    for i in range(lin_part.size()):
        key = id(lin_part.getVar(i))
        lin[key] = lin.get(key, 0.0) + lin_part.getCoeff(i)
    return type(expr).__name__, lin, quad, lin_part.getConstant()


def linear_terms(le):
    """The terms of a LinExpr in storage order, as (coeff, var) pairs."""
    return [(le.getCoeff(i), le.getVar(i)) for i in range(le.size())]


@pytest.fixture(scope="session")
def expr_value():
    return value


@pytest.fixture(scope="session")
def term_list():
    return linear_terms
