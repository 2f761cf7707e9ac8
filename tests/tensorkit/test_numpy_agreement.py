"""Matrix expressions where NumPy's rules decide: assignment through repeated indices and empty
selections, broadcasting with zero-length axes, np.matrix operands, and in-place addition into an
empty expression. Each case is checked against NumPy on the values the variables are fixed at."""

import numpy as np
import pytest

from .conftest import quad_value

XV = np.array([1.5, -2.0, 3.0, 0.5])


@pytest.fixture
def x(fixed):
    return fixed(XV)


def value(e):
    return quad_value(e) if hasattr(e, "_qearr") else e.getValue()


# (label, expression from x, index, value from x, the same value in numbers)
ASSIGNMENTS = [
    ("scalar", lambda x: 1.0 * x, [0, 0], lambda x: 3.0, 3.0),
    ("negative", lambda x: 1.0 * x, [-1, 3], lambda x: 3.0, 3.0),
    ("array", lambda x: 1.0 * x, [0, 0], lambda x: np.array([1.0, 2.0]), np.array([1.0, 2.0])),
    ("var", lambda x: 1.0 * x, [2, 2], lambda x: x[1].item(), XV[1]),
    ("mvar", lambda x: 1.0 * x, [0, 0], lambda x: x[1:3], XV[1:3]),
    ("linexpr", lambda x: 2.0 * x + 1.0, [1, 1], lambda x: 2.0 * x[0].item() + 1.0, 2 * XV[0] + 1),
    ("mlinexpr", lambda x: 1.0 * x, [3, 3], lambda x: 2.0 * x[:2], 2.0 * XV[:2]),
    ("mask", lambda x: 1.0 * x, np.array([True, False, True, False]), lambda x: 5.0, 5.0),
    ("quad scalar", lambda x: x * x, [0, 0], lambda x: 3.0, 3.0),
    ("quad var", lambda x: x * x, [-1, 3], lambda x: x[0].item(), XV[0]),
    ("quad mvar", lambda x: x * x + x, [1, 1], lambda x: x[2:], XV[2:]),
    ("quad quad", lambda x: x * x, [2, 2], lambda x: x[:2] * x[:2], XV[:2] ** 2),
    ("leading ones", lambda x: 1.0 * x, slice(None), lambda x: 3.0 * x.reshape(1, 4), 3 * XV),
    ("quad leading ones", lambda x: x * x, slice(1, 3), lambda x: np.ones((1, 1, 2)), 1.0),
    ("empty", lambda x: 1.0 * x, [], lambda x: 7.0, 7.0),
    ("empty slice", lambda x: x * x, slice(2, 2), lambda x: np.ones(1), np.ones(1)),
]


@pytest.mark.parametrize(
    "make, idx, rhs, rhs_value", [c[1:] for c in ASSIGNMENTS], ids=[c[0] for c in ASSIGNMENTS]
)
def test_assignment_leaves_each_selected_element_equal_to_the_value(x, make, idx, rhs, rhs_value):
    e = make(x)
    expected = value(e).copy()
    ids = [id(le) for le in (e._learr if hasattr(e, "_learr") and not e._is_compact else [])]
    e[idx] = rhs(x)
    expected[idx] = rhs_value  # NumPy: the last occurrence of a repeated index wins
    assert value(e) == pytest.approx(expected)
    if ids:
        assert [id(le) for le in e._learr] == ids


@pytest.mark.parametrize("make", [lambda x: 1.0 * x, lambda x: x * x], ids=["lin", "quad"])
def test_empty_selection_refuses_only_what_numpy_refuses(x, make):
    e = make(x)
    before = value(e).copy()
    with pytest.raises(ValueError) as theirs:
        np.zeros(4)[0:0] = np.ones(3)
    for rhs in (np.ones(3), 2.0 * x[:3], x[:2]):
        with pytest.raises(ValueError, match="broadcast") as ours:
            e[0:0] = rhs
        assert type(ours.value) is type(theirs.value)
    assert value(e) == pytest.approx(before)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_zero_length_axes_broadcast_as_numpy_does(fixed, tk):
    X = fixed(np.zeros((0, 3)))
    s = fixed(np.array(2.0))
    cases = [
        (lambda: X + np.ones(3), np.zeros((0, 3)) + np.ones(3)),
        (lambda: 2 * X + np.ones(3), 2 * np.zeros((0, 3)) + np.ones(3)),
        (lambda: X + s, np.zeros((0, 3)) + 2.0),
        (lambda: np.ones(3) - X, np.ones(3) - np.zeros((0, 3))),
        (lambda: (1.0 * X) * np.ones((1, 3)), np.zeros((0, 3)) * np.ones((1, 3))),
        (lambda: np.asmatrix(np.ones((2, 0))) @ X, np.ones((2, 0)) @ np.zeros((0, 3))),
        (lambda: np.ones((2, 0)) @ X, np.ones((2, 0)) @ np.zeros((0, 3))),
    ]
    for build, expected in cases:
        e = build()
        assert e.shape == expected.shape
        assert e.getValue() == pytest.approx(expected)
    e = 1.0 * X
    e += np.ones(3)
    e *= np.arange(3.0)
    e += 1.0 * s.item() + 2.0  # a LinExpr adds no part: nothing to refuse
    assert e._is_compact and e.shape == (0, 3) and e.getValue().shape == (0, 3)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("road", ["mvar", "mlinexpr", "mquadexpr"])
def test_matrix_operands_are_plain_arrays_on_every_road(x, road):
    M = np.array([[1.0, 2.0], [3.0, -1.0]])
    operand = {"mvar": x[:2], "mlinexpr": 2.0 * x[:2] + 1.0, "mquadexpr": x[:2] * x[2:]}[road]
    numbers = {"mvar": XV[:2], "mlinexpr": 2 * XV[:2] + 1, "mquadexpr": XV[:2] * XV[2:]}[road]
    for product, expected in [
        (np.asmatrix(M) @ operand, M @ numbers),
        (operand @ np.asmatrix(M), numbers @ M),
    ]:
        assert product.shape == (2,) and product[0].shape == ()
        assert value(product) == pytest.approx(expected)


def test_inplace_addition_into_an_empty_compact_quadratic_expression(x, tk):
    z = tk.MQuadExpr.zeros((0,))
    for operand in (x[:2] @ np.eye(2) @ x[:2], x[0].item(), 2.0 * x[:1], x[:1] * x[:1]):
        z += operand
        assert z._is_compact and z.shape == (0,) and value(z).shape == (0,)
    with pytest.raises(ValueError):
        z += x[:2] * x[2:]  # (0,) cannot take (2,), as in NumPy
    # The kept refusal of the linear class: a part of terms for an empty compact expression.
    for operand in (x[0].item(), x[:1], 2.0 * x[0:1]):
        e = tk.MLinExpr.zeros((0, 3))
        with pytest.raises(AssertionError):
            e += operand


@pytest.mark.parametrize(
    "left, right",
    [
        ((2, 1), (3,)),
        ((1, 3), (2, 1)),
        ((0,), (1,)),
        ((2, 0), (2, 1)),
        ((1, 2), (3, 1)),
    ],
)
@pytest.mark.parametrize("form", ["compact", "full"])
def test_sums_broadcast_as_numpy_does(fixed, left, right, form):
    a = np.arange(np.prod(left), dtype=float).reshape(left)
    b = -np.arange(np.prod(right), dtype=float).reshape(right)
    e, f = 2.0 * fixed(a) + 1.0, 1.0 * fixed(b)
    if form == "full":
        e, f = e._to_full(), f._to_full()
    for total, expected in [(e + f, 2 * a + 1 + b), (f - e, b - 2 * a - 1)]:
        assert total.shape == expected.shape
        assert total.getValue() == pytest.approx(expected)


@pytest.mark.parametrize("left, right", [((2,), (3,)), ((0,), (2,)), ((2, 1), (3, 2))])
def test_sums_that_do_not_broadcast_raise_numpy_error(fixed, left, right):
    e, f = 1.0 * fixed(np.zeros(left)), 1.0 * fixed(np.zeros(right))
    with pytest.raises(ValueError) as theirs:
        np.broadcast(np.empty(left), np.empty(right))
    with pytest.raises(ValueError) as ours:
        e + f
    assert str(ours.value) == str(theirs.value)
