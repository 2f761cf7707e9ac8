"""Piecewise-linear, polynomial and the nine function constraints: read-back, the deprecation
warnings and where they come in the check order, argument refusals and pending handles."""

import warnings

import numpy as np
import pytest

from voviride._tensorkit import MVar

PLAIN = ["Exp", "Logistic", "Log", "Sin", "Cos", "Tan"]
WITH_A = ["ExpA", "LogA", "Pow"]


def add_text(kind):
    return f"Model.addGenConstr{kind}() is deprecated. Please use Model.addNLConstr() instead."


def get_text(kind):
    return f"Model.getGenConstr{kind}() is deprecated. Please use Model.getNLConstrLHS() instead."


def test_pwl_read_back(model, xyz, core):
    x, y, _, _ = xyz
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no warning on this road
        g = model.addGenConstrPWL(x, y, [0, 1, 2], [1.5, 0, 3], "myPWLConstr")
        h = model.addGenConstrPWL(
            MVar(np.array([x], dtype=object)), y, np.array([0.0, 4.0]), (1, "2"), name=None
        )
        assert type(g) is core.GenConstr and g._genconstrno == -1 and model._genconstrs[-1] is h
        model.update()
        gx, gy, xs, ys = model.getGenConstrPWL(g)
        assert gx is x and gy is y and (xs, ys) == ([0.0, 1.0, 2.0], [1.5, 0.0, 3.0])
        assert model.getGenConstrPWL(h)[2:] == ([0.0, 4.0], [1.0, 2.0])


@pytest.mark.parametrize(
    "args, code, text",
    [
        ("x, y, None, None", "INVALID", "xpts is None"),
        ("x, y, [0, 1], None", "INVALID", "ypts is None"),
        ("x, y, [0], [1, 2]", -1, "Arguments xpts and ypts must have the same length"),
        ("x, y, [0], [1]", "INVALID", "Less than 2 points for PWL constraint"),
        ("x, y, [], []", "INVALID", "Less than 2 points for PWL constraint"),
        ("foreign, y, None, None", "NOT_IN_MODEL", "Variable not in model"),
        ("x, 5, [0, 1], [0, 1]", TypeError, "5 is not a variable"),
        ("x, y, [0, 'a'], [0, 1]", ValueError, None),
        ("x, y, [0, 1], [0, None]", TypeError, None),
        ("x, y, [1, 0], [0, 1]", "library", None),  # decreasing x: the library's refusal
    ],
)
def test_pwl_refusals(model, xyz, foreign, check_failure, args, code, text):
    x, y, _, _ = xyz
    with pytest.raises(Exception) as info:
        eval(f"model.addGenConstrPWL({args})")
    check_failure(info.value, code, text)
    assert model._genconstrs == []


def test_poly_warns_and_reads_back(model, xyz):
    x, y, _, _ = xyz
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        g = model.addGenConstrPoly(x, y, [2, 1.5, 0, 1])
        h = model.addGenConstrPoly(x, y, np.array([1.0, 0.0]), name=b"p", options="FuncPieces=5")
        model.update()
        assert model.getGenConstrPoly(g) == (x, y, [2.0, 1.5, 0.0, 1.0])
        assert model.getGenConstrPoly(h)[2] == [1.0, 0.0]
    assert [(w.category, str(w.message)) for w in seen] == (
        [(DeprecationWarning, add_text("Poly"))] * 2 + [(DeprecationWarning, get_text("Poly"))] * 2
    )


def test_poly_checks_come_after_the_warning(model, xyz, foreign, VLN, VelnorError):
    x, y, _, _ = xyz
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            model.addGenConstrPoly(foreign, y, [])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(VelnorError) as info:
            model.addGenConstrPoly(x, y, [])
        assert (info.value.errno, str(info.value)) == (-1, "Error: empty polynomial function")
        with pytest.raises(TypeError):
            model.addGenConstrPoly(x, y, [1, None])
    assert model._genconstrs == []


@pytest.mark.parametrize("kind", PLAIN + WITH_A)
def test_function_family_read_back_and_warnings(model, xyz, kind):
    x, y, _, _ = xyz
    args = (x, y, 2) if kind in WITH_A else (x, y)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        g = getattr(model, "addGenConstr" + kind)(*args, name="f", options=None)
        assert g._genconstrno == -1 and model._genconstrs[-1] is g
        model.update()
        got = getattr(model, "getGenConstr" + kind)(g)
    assert [(w.category, str(w.message)) for w in seen] == [
        (DeprecationWarning, add_text(kind)),
        (DeprecationWarning, get_text(kind)),
    ]
    assert got[0] is x and got[1] is y
    if kind in WITH_A:
        assert len(got) == 3 and type(got[2]) is float and got[2] == 2.0
    else:
        assert len(got) == 2


@pytest.mark.parametrize(
    "call, code, text",
    [
        ("addGenConstrExpA(x, y)", TypeError, None),
        ("addGenConstrExpA(x, y, '3')", TypeError, None),
        ("addGenConstrPow(foreign, y, 2)", "NOT_IN_MODEL", "Variable not in model"),
        ("addGenConstrSin(x, 'y')", TypeError, "y is not a variable"),
        ("addGenConstrCos(x, y, name=1.5)", AttributeError, None),
        ("addGenConstrTan(x, y, options=[])", AttributeError, None),
        ("addGenConstrLogA(x, y, float('nan'))", "library", None),
        ("addGenConstrLog(x, MVar(np.array([x, y], dtype=object)))", ValueError, None),
    ],
)
def test_function_family_refusals(model, xyz, foreign, check_failure, call, code, text):
    x, y, _, _ = xyz
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(Exception) as info:
            eval("model." + call)
    check_failure(info.value, code, text)
    assert model._genconstrs == []


def test_warning_order_against_the_checks(model, xyz, VLN):
    x, y, _, _ = xyz
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # adders warn before any argument is looked at
        with pytest.raises(DeprecationWarning):
            model.addGenConstrExp("not a variable", y)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g = model.addGenConstrExp(x, y)
        # getters check the constraint first: pending is refused, not warned about
        with pytest.raises(Exception) as info:
            model.getGenConstrExp(g)
        assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
        with pytest.raises(Exception) as info:
            model.getGenConstrPoly(g)
        assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
        model.update()
        with pytest.raises(DeprecationWarning):
            model.getGenConstrExp(g)
