"""Shared fixtures of the stand-in tests: model capsules and a recording attribute layer."""

import sys
import types

import pytest

from _support import make_capsule


@pytest.fixture
def cmodel():
    return make_capsule()


@pytest.fixture(name="make_capsule")
def make_capsule_fixture():
    return make_capsule


@pytest.fixture
def propio(monkeypatch):
    """A stand-in for voviride._propio that records calls; X reads as index + 0.5."""
    fake = types.ModuleType("voviride._propio")
    fake.calls = []

    def _getattr(obj, attrname, is_model=False):
        fake.calls.append(("get", obj, attrname))
        if attrname == "X":
            return obj.__cindex__() + 0.5
        raise AttributeError("Unknown attribute '" + attrname + "'")

    def _setattr(obj, attrname, newval, is_model=False):
        fake.calls.append(("set", obj, attrname, newval))

    fake._getattr = _getattr
    fake._setattr = _setattr
    monkeypatch.setitem(sys.modules, "voviride._propio", fake)
    return fake


def _canon(expr):
    """Value of an expression as plain data: {var: coeff}, {(var, var): coeff}, constant."""
    from voviride._core import LinExpr, QuadExpr

    def lin_terms(le):
        terms = {}
        for i in range(le.size()):
            v = le.getVar(i)
            terms[v] = terms.get(v, 0.0) + le.getCoeff(i)
        return {v: c for v, c in terms.items() if c != 0.0}

    if isinstance(expr, LinExpr):
        return lin_terms(expr), {}, expr.getConstant()
    assert isinstance(expr, QuadExpr)
    quad = {}
    for i in range(expr.size()):
        pair = tuple(sorted((expr.getVar1(i), expr.getVar2(i)), key=id))
        quad[pair] = quad.get(pair, 0.0) + expr.getCoeff(i)
    quad = {p: c for p, c in quad.items() if c != 0.0}
    return lin_terms(expr.getLinExpr()), quad, expr.getLinExpr().getConstant()


@pytest.fixture
def canon():
    return _canon


@pytest.fixture
def xyz(core, cmodel):
    return core.Var(cmodel, 0), core.Var(cmodel, 1), core.Var(cmodel, 2)
