"""Arithmetic of single variables and term-based expressions beyond quadratic terms: products,
quotients and powers become nonlinear expressions whose trees compute the same values, squares
of linear expressions stay quadratic, and Rosenbrock's function written with operators solves."""

import math

import pytest

U, V = 0.7, 1.3


@pytest.fixture
def uv(model):
    u = model.addVar(lb=-10, ub=10, name="u")
    v = model.addVar(lb=-10, ub=10, name="v")
    model.update()
    return u, v


# Each text, evaluated with Var operands and with the numbers U, V, must agree.
NONLINEAR = [
    "u ** 3",
    "u ** 0.5",
    "u ** -1",
    "u ** v",
    "2 ** u",
    "1 / u",
    "u / v",
    "(2 * u + 1) / (1 + v)",
    "3 / (u * v)",
    "(u * u) / v",
    "(1 + u) ** 3",
    "(v - u * u) ** 2",
    "(u * u) ** 0.5",
    "(u * v) * (u * v)",
    "(u + v) * (u * v)",
    "v * (u * u)",
    "(u * u) ** u",
]


@pytest.mark.parametrize("text", NONLINEAR)
def test_beyond_quadratic_is_a_nonlinear_expression(uv, core, ev, text):
    u, v = uv
    expr = eval(text)
    assert type(expr) is core.NLExpr
    assert ev(expr, {u: U, v: V}) == pytest.approx(eval(text, {"u": U, "v": V}), rel=1e-12)


@pytest.mark.parametrize(
    "text, kind",
    [
        ("u ** 2", "QuadExpr"),
        ("(1 + u - v) ** 2", "QuadExpr"),
        ("u ** 2.0", "QuadExpr"),
        ("u * v / 4", "QuadExpr"),
        ("(u + v) / 4", "LinExpr"),
        ("u / 2", "LinExpr"),
    ],
)
def test_squares_and_division_by_numbers_stay_term_based(uv, core, ev, text, kind):
    u, v = uv
    expr = eval(text)
    assert type(expr) is getattr(core, kind)
    tree = getattr(core.NLExpr, "_from_" + kind.lower())(expr)
    assert ev(tree, {u: U, v: V}) == pytest.approx(eval(text, {"u": U, "v": V}), rel=1e-12)


def test_in_place_operators_and_nonlinear_operands(uv, core, ev):
    u, v = uv
    e = u + 1.0
    e *= u * v  # LinExpr *= QuadExpr: a new nonlinear expression, e rebound
    assert type(e) is core.NLExpr
    q = u * v
    q /= v  # QuadExpr /= Var
    assert type(q) is core.NLExpr and ev(q, {u: U, v: V}) == pytest.approx(U)
    n = core.NLExpr._from_var(u)
    for expr, value in ((u / n, 1.0), ((u * v) ** n, (U * V) ** U), (n ** (u * u), U ** (U * U))):
        assert type(expr) is core.NLExpr
        assert ev(expr, {u: U, v: V}) == pytest.approx(value)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda u, v: u / 0, ZeroDivisionError),
        (lambda u, v: (u * v) / 0.0, ZeroDivisionError),
        (lambda u, v: pow(u, 3, 2), TypeError),
        (lambda u, v: u / "a", TypeError),
        (lambda u, v: "a" / u, TypeError),
        (lambda u, v: u ** [2], TypeError),
        (lambda u, v: (u * v) ** None, TypeError),
        (lambda u, v: u * object(), TypeError),
    ],
)
def test_operands_that_stay_refused(uv, call, error):
    with pytest.raises(error):
        call(*uv)


def test_rosenbrock_with_operators(model, uv):
    u, v = uv
    model.setObjective((1 - u) ** 2 + 100 * (v - u * u) ** 2)
    model.optimize()
    assert model.Status == 2
    assert (u.X, v.X) == (pytest.approx(1.0, abs=1e-4), pytest.approx(1.0, abs=1e-4))
    assert model.ObjVal == pytest.approx(0.0, abs=1e-7)


def test_power_constraint_with_operators(model, uv):
    """A constraint written with the operators: u ** 3 + 1 / v <= 2 with u, v >= 1/2, maximising
    u + v, against the closed form at v's upper bound."""
    u, v = uv
    u.LB, v.LB, v.UB = 0.5, 0.5, 4.0
    model.addConstr(u**3 + 1 / v <= 2)
    model.setObjective(u + v, sense=-1)
    model.optimize()
    assert model.Status == 2
    assert v.X == pytest.approx(4.0, abs=1e-5)
    assert u.X == pytest.approx(math.cbrt(1.75), abs=1e-5)
