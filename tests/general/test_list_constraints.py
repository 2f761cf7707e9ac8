"""Max, min, abs, and, or and norm constraints: what the library stores (read back through the
getters), numbers folded into the constant, the check order and texts of the adders, tupledict
and MVar operands, and pending handles."""

import math
import warnings

import numpy as np
import pytest

from voviride._tensorkit import MVar


def one(v):
    return MVar(np.array([v], dtype=object))


@pytest.mark.parametrize(
    "call, getter, expected",
    [
        ("addGenConstrMax(z, [x, y])", "Max", ("z", ["x", "y"], "-inf")),
        ("addGenConstrMin(z, [x, y])", "Min", ("z", ["x", "y"], "inf")),
        ("addGenConstrMax(z, [x, 3, y, 7.5])", "Max", ("z", ["x", "y"], 7.5)),
        ("addGenConstrMin(z, [x, 3, y, 7.5])", "Min", ("z", ["x", "y"], 3.0)),
        ("addGenConstrMax(z, [x, 3], 5)", "Max", ("z", ["x"], 5.0)),
        ("addGenConstrMin(z, [x, 3], 5)", "Min", ("z", ["x"], 3.0)),
        ("addGenConstrMax(z, [x, '4.5'], name='m')", "Max", ("z", ["x"], 4.5)),
        ("addGenConstrMax(one(z), (one(x), y), constant=-2)", "Max", ("z", ["x", "y"], -2.0)),
        ("addGenConstrAbs(z, x)", "Abs", ("z", "x")),
        ("addGenConstrAbs(resvar=one(z), argvar=one(x), name=None)", "Abs", ("z", "x")),
        ("addGenConstrAnd(b, [b])", "And", ("b", ["b"])),
        ("addGenConstrOr(b, (b,), name=b'or')", "Or", ("b", ["b"])),
        ("addGenConstrNorm(z, [x, y], 2)", "Norm", ("z", ["x", "y"], 2.0)),
        (
            "addGenConstrNorm(z, MVar(np.array([x, y], dtype=object)), 1)",
            "Norm",
            ("z", ["x", "y"], 1.0),
        ),
        ("addGenConstrNorm(z, [x], float('inf'))", "Norm", ("z", ["x"], math.inf)),
        ("addGenConstrNorm(z, [x], VLN.INFINITY)", "Norm", ("z", ["x"], math.inf)),
    ],
)
def test_read_back(model, xyz, VLN, call, getter, expected):
    x, y, z, b = xyz
    names = {"x": x, "y": y, "z": z, "b": b}
    g = eval("model." + call)
    assert g._genconstrno == -1 and model._genconstrs[-1] is g
    model.update()
    got = getattr(model, "getGenConstr" + getter)(g)
    want = []
    for item in expected:
        if isinstance(item, list):
            want.append([names[n] for n in item])
        elif item in names:
            want.append(names[item])
        elif item in ("inf", "-inf"):
            want.append(VLN.INFINITY if item == "inf" else -VLN.INFINITY)
        else:
            want.append(item)
    assert got == tuple(want)
    for w, handle in zip(want, got):  # the very handles of the cache
        if w in names.values():
            assert handle is w
    assert all(
        type(v) is float for v in got if not hasattr(v, "_colno") and not isinstance(v, list)
    )


def test_numbers_only_and_empty_operand_lists(model, xyz):
    x, y, z, b = xyz
    g = model.addGenConstrMax(z, [2, 3])
    h = model.addGenConstrMin(z, [])
    model.update()
    assert model.getGenConstrMax(g) == (z, [], 3.0)
    assert model.getGenConstrMin(h)[1] == []


def test_tupledict_operands_warn_once_each(model, xyz, core):
    x, y, z, b = xyz
    td = core.tupledict({(1,): y, (0,): x})
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        gs = [
            model.addGenConstrMax(z, td),
            model.addGenConstrMin(z, td),
            model.addGenConstrNorm(z, td, 1),
            model.addGenConstrAnd(b, core.tupledict({0: b})),
            model.addGenConstrOr(b, core.tupledict({0: b})),
        ]
    assert [(w.category, str(w.message)) for w in seen] == [
        (DeprecationWarning, f"Passing a tupledict to addGenConstr{k} is deprecated")
        for k in ("Max", "Min", "Norm", "And", "Or")
    ]
    model.update()
    assert model.getGenConstrMax(gs[0])[1] == list(td.values())


@pytest.mark.parametrize(
    "call, error, text",
    [
        ("addGenConstrMax(3, [x])", TypeError, "3 is not a variable"),
        ("addGenConstrMax(foreign, [x])", "NOT_IN_MODEL", "Variable not in model"),
        # the constant is converted before the operands are looked at
        ("addGenConstrMax(z, [foreign], '5')", TypeError, None),
        ("addGenConstrMax(z, x)", TypeError, None),
        ("addGenConstrMax(z, [x, 'abc'])", "INVALID", "Invalid data in vars array"),
        ("addGenConstrMax(z, [x, None])", "INVALID", "Invalid data in vars array"),
        ("addGenConstrMax(z, [x, float('nan')])", "INVALID", "Invalid data in vars array"),
        ("addGenConstrMin(z, [x, np.float64('nan')])", "INVALID", "Invalid data in vars array"),
        ("addGenConstrMin(z, [x, foreign])", "NOT_IN_MODEL", "Variable not in model"),
        ("addGenConstrMax(z, [MVar(np.array([x, y], dtype=object))])", ValueError, None),
        ("addGenConstrMax(z, [x], name=5)", AttributeError, None),
        ("addGenConstrAbs(z, 'x')", TypeError, "x is not a variable"),
        ("addGenConstrAbs(foreign, 'x')", "NOT_IN_MODEL", "Variable not in model"),
        ("addGenConstrAnd(b, [b, 1])", "INVALID", "Invalid data in vars array"),
        ("addGenConstrOr(b, MVar(np.array([b], dtype=object)))", TypeError, None),
        (
            "addGenConstrNorm(z, MVar(np.array([[x, y]], dtype=object)), 2)",
            TypeError,
            "Applicable only to 1-dim MVar",
        ),
        (
            "addGenConstrNorm(z, MVar(np.array(x, dtype=object)), 2)",
            TypeError,
            "Applicable only to 1-dim MVar",
        ),
        ("addGenConstrNorm(z, [x, 2.0], 2)", "INVALID", "Invalid data in vars array"),
        ("addGenConstrNorm(z, [x], '2')", TypeError, None),
        ("addGenConstrNorm(z, [x, z], 2)", "library", None),
        ("addGenConstrNorm(z, [x], 3)", "library", None),
    ],
)
def test_refusals_leave_the_cache(model, xyz, foreign, refused, call, error, text):
    x, y, z, b = xyz
    with refused(error, text, quiet=True):
        eval("model." + call)


def test_pending_and_foreign_constraints_are_refused(model, xyz, mm, VLN, vln_error):
    x, y, z, b = xyz
    g = model.addGenConstrAbs(z, x)
    for getter in (model.getGenConstrAbs, model.getGenConstrMax):
        with vln_error(VLN.ERROR_NOT_IN_MODEL, "General constraint not in model"):
            getter(g)
    model.update()
    with pytest.raises(TypeError, match="is not a general constraint$"):
        model.getGenConstrMax(x)
    # a constraint of another kind: the library's refusal, naming both kinds
    with pytest.raises(Exception) as info:
        model.getGenConstrMax(g)
    assert info.value.errno == VLN.ERROR_INVALID_ARGUMENT and "ABS" in str(info.value)


def test_pending_variables_in_update_mode_0(model0, VLN, vln_error):
    model0.addVar()
    z = model0.addVar()
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "Variable not in model"):
        model0.addGenConstrMax(z, [1.0])
    model0.update()
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "Variable not in model"):
        model0.addGenConstrOr(z, [model0.addVar()])
    assert model0._genconstrs == []
