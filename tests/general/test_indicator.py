"""Indicator constraints: the forms of addGenConstrIndicator (comparison, pieces, truth value),
what reaches the library (constants moved right, repeated terms merged), the check order and
texts, the matrix dispatch, the back end's ownership checks, and the getter."""

import numpy as np
import pytest

from voviride._tensorkit import MVar


def read(model, g):
    model.update()
    binvar, binval, expr, sense, rhs = model.getGenConstrIndicator(g)
    terms = [(expr.getVar(k), expr.getCoeff(k)) for k in range(expr.size())]
    return binvar, binval, terms, sense, rhs


@pytest.mark.parametrize(
    "call, expected",
    [
        ("addGenConstrIndicator(b, 1, x + 2 <= 5)", (1, [("x", 1.0)], "<", 3.0)),
        ("addGenConstrIndicator(b, 1, x + 2, VLN.LESS_EQUAL, 5)", (1, [("x", 1.0)], "<", 3.0)),
        (
            "addGenConstrIndicator(b, True, x + y >= 2 * y - 1)",
            (1, [("x", 1.0), ("y", -1.0)], ">", -1.0),
        ),
        ("addGenConstrIndicator(b, 0, x + x + y == 4)", (0, [("x", 2.0), ("y", 1.0)], "=", 4.0)),
        ("addGenConstrIndicator(b, False, 3 * y, '>', 1.5, name='n')", (0, [("y", 3.0)], ">", 1.5)),
        ("addGenConstrIndicator(b, 1, x, VLN.EQUAL, 2)", (1, [("x", 1.0)], "=", 2.0)),
        ("addGenConstrIndicator(b, 1, 4, VLN.LESS_EQUAL, 5)", (1, [], "<", 1.0)),
        ("addGenConstrIndicator(b, 1, True)", (1, [], "<", 0.0)),
        ("addGenConstrIndicator(b, 1, False, name=None)", (1, [], "<", -1.0)),
        ("addGenConstrIndicator(b, 1.9, x <= 1)", (1, [("x", 1.0)], "<", 1.0)),  # int(binval)
    ],
)
def test_forms_read_back(model, xyz, VLN, core, call, expected):
    x, y, z, b = xyz
    g = eval("model." + call)
    assert type(g) is core.GenConstr and g._genconstrno == -1 and model._genconstrs[-1] is g
    binvar, binval, terms, sense, rhs = read(model, g)
    names = {"x": x, "y": y}
    assert binvar is b and type(binval) is int and type(rhs) is float
    assert (binval, terms, sense, rhs) == (
        expected[0],
        [(names[n], c) for n, c in expected[1]],
        *expected[2:],
    )
    assert all(v is names[n] for (v, _), (n, _) in zip(terms, expected[1]))


@pytest.mark.parametrize(
    "call, code, text",
    [
        (
            "addGenConstrIndicator(b, 1, x <= 1, VLN.LESS_EQUAL)",
            "INVALID",
            "Additional sense argument provided for general constraint of indicator type",
        ),
        (
            "addGenConstrIndicator(b, 1, x <= 1, rhs=1)",
            "INVALID",
            "Additional rhs argument provided for general constraint of indicator type",
        ),
        (
            "addGenConstrIndicator(b, 1, 1)",
            "INVALID",
            "Invalid arguments for general constraint of indicator type",
        ),
        (
            "addGenConstrIndicator(b, 1, np.bool_(True))",
            "INVALID",
            "Invalid arguments for general constraint of indicator type",
        ),
        (
            "addGenConstrIndicator(b, 1, x, 'x', 1)",
            "INVALID",
            "Invalid sense argument for general constraint of indicator type",
        ),
        (
            "addGenConstrIndicator(b, 1, x, rhs=1)",
            "INVALID",
            "Invalid sense argument for general constraint of indicator type",
        ),
        (
            "addGenConstrIndicator(b, 1, x, VLN.LESS_EQUAL)",
            "INVALID",
            "Invalid rhs argument for general constraint of indicator type",
        ),
        (
            "addGenConstrIndicator(b, 1, x, VLN.LESS_EQUAL, y)",
            "INVALID",
            "Invalid rhs argument for general constraint of indicator type",
        ),
        (
            "addGenConstrIndicator(b, 1, x * x, VLN.LESS_EQUAL, 1)",
            "INVALID",
            "Invalid lhs argument for general constraint of indicator type",
        ),
        ("addGenConstrIndicator(foreign, 1, x <= 1)", "NOT_IN_MODEL", "Variable not in model"),
        ("addGenConstrIndicator(b, 1, x + foreign <= 1)", "NOT_IN_MODEL", "Variable not in model"),
        ("addGenConstrIndicator(b, 2, x <= 1)", "library", None),
        ("addGenConstrIndicator(x, 1, x <= 1, name=3)", AttributeError, None),
        # numeric text passes _isscalar, then the subtraction is the text's own
        ("addGenConstrIndicator(b, 1, x, VLN.EQUAL, '2')", TypeError, None),
    ],
)
def test_refusals_leave_the_cache(model, xyz, foreign, VLN, refused, call, code, text):
    x, y, z, b = xyz
    with refused(code, text):
        eval("model." + call)


def test_pending_binary_and_pending_constraint(model0, VLN, vln_error):
    b = model0.addVar(vtype="B")
    x = model0.addVar()
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "Variable not in model"):
        model0.addGenConstrIndicator(b, 1, x <= 1)
    model0.update()
    g = model0.addGenConstrIndicator(b, 1, x <= 1)
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "General constraint not in model"):
        model0.getGenConstrIndicator(g)
    model0.update()
    assert model0.getGenConstrIndicator(g)[0] is b


def test_back_end_merges_repeated_terms_and_checks_each_term(model, xyz, foreign, VLN, vln_error):
    x, y, z, b = xyz
    g = model._addSingleGenConstrIndicator(b, True, (x, y, x), [1, 2, 3.5], "<=", 4, b"raw")
    assert read(model, g)[2:] == ([(x, 4.5), (y, 2.0)], "<", 4.0)
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "Variable not in model"):
        model._addSingleGenConstrIndicator(b, 1, [x, foreign], [1, 1], "<", 0, "")
    # extra coefficients are ignored; too few fail on indexing
    model._addSingleGenConstrIndicator(b, 1, [x], [1, 2], "=", 0, "")
    with pytest.raises(IndexError):
        model._addSingleGenConstrIndicator(b, 1, [x, y], [1], "=", 0, "")


def test_matrix_arguments_go_to_the_matrix_adder(model, xyz, VLN):
    x, y, z, b = xyz
    seen = []

    class Spy(type(model)):
        def _addNDGenConstrIndicator(self, *args):
            seen.append(args)
            return "nd"

    model.__class__ = Spy
    mb = MVar(np.array([b], dtype=object))
    mx = MVar(np.array([x], dtype=object))
    flags = np.array([True, False])
    assert model.addGenConstrIndicator(b, 1, mx, VLN.LESS_EQUAL, 1) == "nd"
    assert model.addGenConstrIndicator(mb, 1, x, VLN.EQUAL, 2, "n") == "nd"
    assert model.addGenConstrIndicator(mb, 0, True) == "nd"
    assert model.addGenConstrIndicator(mb, 0, flags, name="f") == "nd"
    assert seen[0][:2] == (b, 1) and seen[0][2] is mx and seen[0][3:] == (VLN.LESS_EQUAL, 1, "")
    assert seen[1][2:] == (x, VLN.EQUAL, 2, "n")
    assert seen[2][2].shape == () and seen[2][3:] == (VLN.LESS_EQUAL, 0.0, "")
    assert seen[3][2].shape == (2,) and list(seen[3][4]) == [0.0, -1.0] and seen[3][5] == "f"
    with pytest.raises(Exception, match="Invalid sense argument"):
        model.addGenConstrIndicator(mb, 1, x, "?", 1)
    assert len(seen) == 4 and model._genconstrs == []
