"""Term-based expressions: constructors, methods, operators and their refusals."""

import numpy as np
import pytest

# (id, result type L or Q, builder, {var: coeff} by position in (x, y, z), {(i, j): coeff},
# constant)
CASES = [
    ("x * 2", "L", lambda x, y, z, C: x * 2, {0: 2.0}, {}, 0.0),
    ("2 * x", "L", lambda x, y, z, C: 2 * x, {0: 2.0}, {}, 0.0),
    ("x + y", "L", lambda x, y, z, C: x + y, {0: 1.0, 1: 1.0}, {}, 0.0),
    ("x - y + 3", "L", lambda x, y, z, C: x - y + 3, {0: 1.0, 1: -1.0}, {}, 3.0),
    ("3 - x", "L", lambda x, y, z, C: 3 - x, {0: -1.0}, {}, 3.0),
    ("-x / 4", "L", lambda x, y, z, C: -x / 4, {0: -0.25}, {}, 0.0),
    ("x + x", "L", lambda x, y, z, C: x + x, {0: 2.0}, {}, 0.0),
    (
        "numpy scalars",
        "L",
        lambda x, y, z, C: np.float64(2) * x + y * np.float32(0.5) + np.int64(3) * z,
        {0: 2.0, 1: 0.5, 2: 3.0},
        {},
        0.0,
    ),
    ("le + le", "L", lambda x, y, z, C: (x + 1) + (2 * y - 1), {0: 1.0, 1: 2.0}, {}, 0.0),
    ("le - le", "L", lambda x, y, z, C: (x + y) - (x - y), {1: 2.0}, {}, 0.0),
    ("le * k / k", "L", lambda x, y, z, C: (x + 2) * 3 / 2, {0: 1.5}, {}, 3.0),
    ("x * y", "Q", lambda x, y, z, C: x * y, {}, {(0, 1): 1.0}, 0.0),
    ("x ** 2", "Q", lambda x, y, z, C: x**2, {}, {(0, 0): 1.0}, 0.0),
    (
        "(x+1)*(y-2)",
        "Q",
        lambda x, y, z, C: (x + 1) * (y - 2),
        {0: -2.0, 1: 1.0},
        {(0, 1): 1.0},
        -2.0,
    ),
    (
        "(x+y)**2",
        "Q",
        lambda x, y, z, C: (x + y) ** 2,
        {},
        {(0, 0): 1.0, (0, 1): 2.0, (1, 1): 1.0},
        0.0,
    ),
    ("q + le + k", "Q", lambda x, y, z, C: x * y + (z + 1) + 2, {2: 1.0}, {(0, 1): 1.0}, 3.0),
    ("k - q", "Q", lambda x, y, z, C: 1 - x * y, {}, {(0, 1): -1.0}, 1.0),
    ("q * k", "Q", lambda x, y, z, C: (x * y + z) * -2, {2: -2.0}, {(0, 1): -2.0}, 0.0),
    ("q - q", "Q", lambda x, y, z, C: x * y - y * x, {}, {}, 0.0),
    (
        "LinExpr(coeffs, vars)",
        "L",
        lambda x, y, z, C: C.LinExpr([1, 2.5], [x, z]),
        {0: 1.0, 2: 2.5},
        {},
        0.0,
    ),
    (
        "LinExpr(numpy row, object column)",
        "L",
        lambda x, y, z, C: C.LinExpr(np.array([0.0, 4.0]), np.array([x, y], dtype=object)),
        {1: 4.0},
        {},
        0.0,
    ),
    ("LinExpr(k, x)", "L", lambda x, y, z, C: C.LinExpr(3, x), {0: 3.0}, {}, 0.0),
    ("LinExpr(number)", "L", lambda x, y, z, C: C.LinExpr(7), {}, {}, 7.0),
    ("LinExpr(x)", "L", lambda x, y, z, C: C.LinExpr(x), {0: 1.0}, {}, 0.0),
    ("QuadExpr(le)", "Q", lambda x, y, z, C: C.QuadExpr(x + 1), {0: 1.0}, {}, 1.0),
    ("QuadExpr()", "Q", lambda x, y, z, C: C.QuadExpr(), {}, {}, 0.0),
]


@pytest.mark.parametrize(
    "kind, build, lin, quad, constant", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_operator_results(core, canon, xyz, kind, build, lin, quad, constant):
    result = build(*xyz, core)
    assert type(result) is {"L": core.LinExpr, "Q": core.QuadExpr}[kind]
    expected = (
        {xyz[i]: c for i, c in lin.items()},
        {tuple(sorted((xyz[i], xyz[j]), key=id)): c for (i, j), c in quad.items()},
        constant,
    )
    assert canon(result) == expected


def test_operands_are_not_changed(canon, xyz):
    x, y, _ = xyz
    a, b = x + 1, 2 * y
    before = canon(a), canon(b)
    for result in (a + b, a - b, a * b, a * 3, -a, a / 2, a * a, a <= b):
        assert result is not a and result is not b
    assert (canon(a), canon(b)) == before


def test_in_place_operators_keep_the_object(core, canon, xyz):
    x, y, z = xyz
    le = core.LinExpr()
    alias = le
    le += x
    le += 2 * y + 1
    le -= z
    le *= 2
    assert le is alias and canon(le) == ({x: 2.0, y: 4.0, z: -2.0}, {}, 2.0)
    le += le  # adding itself doubles it
    assert canon(le) == ({x: 4.0, y: 8.0, z: -4.0}, {}, 4.0)
    q = core.QuadExpr()
    q_alias = q
    q += x * y
    q += x
    q -= 1
    assert q is q_alias and canon(q) == ({x: 1.0}, {(x, y) if id(x) < id(y) else (y, x): 1.0}, -1.0)
    le2 = x + 0
    le2 += x * y  # a quadratic result cannot live in a LinExpr: a new object
    assert type(le2) is core.QuadExpr


def test_comparisons_build_temp_constraints(core, canon, xyz):
    x, y, _ = xyz
    le, q, rng, pair = x + y, x * y, [1, 2], (0, 1)
    # (constraint, lhs: the object itself or {var: coeff} of a new LinExpr, sense, rhs)
    cases = [
        (le <= 1, le, "<", 1),
        (le >= y, le, ">", y),
        (le == 2, le, "=", 2),
        (q <= 4, q, "<", 4),
        (1 >= le, le, "<", 1),
        (le == x, le, "=", x),
        (x <= 3, {x: 1.0}, "<", 3),
        (x >= y, {x: 1.0}, ">", y),
        (x == 2, {x: 1.0}, "=", 2),
        (3 == x, {x: 1.0}, "=", 3),
        (x == y, {x: 1.0}, "=", y),
        (x == le, {x: 1.0}, "=", le),
        (x <= q, {x: 1.0}, "<", q),
        (le == rng, le, "=", rng),
        (x == pair, {x: 1.0}, "=", pair),
    ]
    for tc, lhs, sense, rhs in cases:
        assert type(tc) is core.TempConstr and tc._sense == sense and tc._rhs is rhs
        if isinstance(lhs, dict):  # a Var side is wrapped, so the left side always has getVar()
            assert type(tc._lhs) is core.LinExpr and canon(tc._lhs) == (lhs, {}, 0.0)
        else:
            assert tc._lhs is lhs
    tc = core.TempConstr("a", "I", "b")
    assert (tc._lhs, tc._sense, tc._rhs) == ("a", "I", "b")


def test_comparison_truth_is_identity(core, xyz):
    x, y, _ = xyz
    le = x + 1
    assert bool(x == x) and not (x == y) and not (x == 1) and not (le == le + 0)
    assert bool(le == le) and x != y and not (x != x)
    assert x in [y, x] and y not in [x] and [y, x].index(x) == 1
    assert {x: 1, y: 2}[y] == 2 and len({x, y, x}) == 2 and hash(x) == hash(x)
    assert bool(core.TempConstr(x, "=", x)) and not core.TempConstr(x, "=", y)


def test_indicator_form(core, canon, xyz):
    x, y, z = xyz
    trigger, implied = x == 1, y + z <= 3
    ind = trigger >> implied
    assert type(ind) is core.TempConstr and ind._sense == "I"
    assert ind._lhs is trigger and ind._rhs is implied
    assert canon(ind._lhs._lhs) == ({x: 1.0}, {}, 0.0) and ind._lhs._rhs == 1
    for bad in (lambda: trigger >> 3, lambda: trigger >> (y + z), lambda: 1 >> trigger):
        with pytest.raises(TypeError):
            bad()


class _Matrix:
    """Stands for the matrix classes: answers every reflected operator."""

    __array_priority__ = 100

    def __getitem__(self, key):
        return self

    def __float__(self):
        return 1.0

    def _reflected(self, other):
        return "matrix"

    __radd__ = __rsub__ = __rmul__ = __rtruediv__ = __rpow__ = _reflected
    __ge__ = __le__ = __eq__ = _reflected
    __hash__ = None


OPERATORS = [
    "__add__",
    "__radd__",
    "__sub__",
    "__rsub__",
    "__mul__",
    "__rmul__",
    "__truediv__",
    "__pow__",
    "__iadd__",
    "__isub__",
    "__imul__",
    "__le__",
    "__ge__",
    "__eq__",
]


@pytest.mark.parametrize(
    "operand",
    [object(), "3", b"3", [1.0], (1.0,), np.array([1.0]), np.array(2.0), 1j, None],
    ids=repr,
)
def test_unknown_operands_give_not_implemented(xyz, operand):
    x, y, _ = xyz
    for obj in (x, x + y, x * y):
        for op in OPERATORS:
            method = getattr(obj, op, None)
            if method is None or (obj is x and op in ("__iadd__", "__isub__", "__imul__")):
                continue
            if op == "__eq__" and isinstance(operand, (list, tuple)):
                continue  # expr == [lb, ub] is a range

            assert method(operand) is NotImplemented, (type(obj).__name__, op)


def test_matrix_operands_reach_reflected_operators(xyz):
    x, y, _ = xyz
    m = _Matrix()
    for obj in (x, x + y, x * y):
        assert obj + m == "matrix" and obj - m == "matrix" and obj * m == "matrix"
        assert obj / m == "matrix" and (obj <= m) == "matrix" and (obj >= m) == "matrix"


def test_numpy_arrays_apply_element_wise(canon, xyz):
    x, y, _ = xyz
    for result in (
        np.array([1.0, 2.0]) * x,
        x * np.array([1.0, 2.0]),
        (x + 0) * np.array([1.0, 2.0]),
    ):
        assert result.dtype == object and result.shape == (2,)
        assert canon(result[1]) == ({x: 2.0}, {}, 0.0)
    le = x + y
    arr = np.array([le, le])
    assert arr.dtype == object and arr.shape == (2,) and arr[0] is le


@pytest.mark.parametrize("make", [lambda x, y: x + y, lambda x, y: x * y], ids=["lin", "quad"])
def test_expressions_are_not_numbers_or_sequences(xyz, make):
    expr = make(*xyz[:2])
    for convert in (float, int, len, iter):
        with pytest.raises(TypeError):
            convert(expr)
    with pytest.raises(TypeError):
        hash(expr)
    assert np.asarray(expr).shape == ()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda C, x: C.LinExpr([1.0], [x, x]), ValueError),
        (lambda C, x: C.LinExpr([1.0], [3]), TypeError),
        (lambda C, x: C.LinExpr(["a"], [x]), TypeError),
        (lambda C, x: C.LinExpr("3"), TypeError),
        (lambda C, x: C.LinExpr(x * x), TypeError),
        (lambda C, x: C.QuadExpr("3"), TypeError),
        (lambda C, x: (x + 1).getVar(1), IndexError),
        (lambda C, x: (x + 1).getCoeff(-1), IndexError),
        (lambda C, x: (x * x).getVar2(1), IndexError),
        (lambda C, x: (x + 1).add("3"), TypeError),
        (lambda C, x: x / 0, ZeroDivisionError),
    ],
)
def test_refusals(core, xyz, call, error):
    with pytest.raises(error):
        call(core, xyz[0])


def test_linexpr_methods(core, canon, xyz):
    x, y, z = xyz
    coeffs, vars_ = [1.0, 2.0], [x, y]
    le = core.LinExpr(coeffs, vars_)
    coeffs.append(5.0)
    vars_.append(z)  # the expression keeps its own copy
    assert le.size() == 2 and le.getVar(1) is y and le.getCoeff(1) == 2.0
    copy = le.copy()
    copy.add(z, 3.0)
    copy.add(x + 1, mult=-1.0)
    assert canon(le) == ({x: 1.0, y: 2.0}, {}, 0.0)
    assert canon(copy) == ({y: 2.0, z: 3.0}, {}, -1.0)
    le._mul(-2)
    assert canon(le) == ({x: -2.0, y: -4.0}, {}, 0.0) and type(le.getCoeff(0)) is float
    le = core.LinExpr([1.0, 2.0, -1.0, 0.0], [x, y, x, z]) + 4
    le._normalize()
    assert [le.getVar(i) for i in range(le.size())] == [y]
    assert le.getCoeff(0) == 2.0 and le.getConstant() == 4.0
    le.clear()
    assert le.size() == 0 and le.getConstant() == 0.0
    copied = core.LinExpr(copy)
    copied += x
    assert canon(copy) == ({y: 2.0, z: 3.0}, {}, -1.0)


def test_quadexpr_methods(core, canon, xyz):
    x, y, z = xyz
    q = 2 * x * y + 3 * y * x + z * z + x + 5
    lin = q.getLinExpr()
    assert lin is q.getLinExpr() and type(lin) is core.LinExpr  # its own part, not a copy
    assert q.quadTerms() == [(2.0, x, y), (3.0, y, x), (1.0, z, z)]
    assert (q.size(), q.getVar1(1), q.getVar2(1), q.getCoeff(1)) == (3, y, x, 3.0)
    copy = core.QuadExpr(q)
    q._normalize()
    assert q.quadTerms() == [(5.0, x, y), (1.0, z, z)]
    assert canon(copy) == canon(q) and copy.getLinExpr() is not lin
    q._mul(2)
    assert canon(q) == ({x: 2.0}, {tuple(sorted((x, y), key=id)): 10.0, (z, z): 2.0}, 10.0)
    q.add(x * x, -1)
    q.add(y)
    assert canon(q)[1][(x, x)] == -1.0 and canon(q)[0] == {x: 2.0, y: 1.0}
    q.clear()
    assert q.size() == 0 and canon(q) == ({}, {}, 0.0)


def test_get_value_reads_solution_values(core, xyz, propio):
    x, y, _ = xyz  # the recording attribute layer gives X = index + 0.5
    assert (2 * x + y + 1).getValue() == 2 * 0.5 + 1.5 + 1
    assert (x * y + 3 * x).getValue() == 0.5 * 1.5 + 1.5


def test_concurrent_in_place_adds_keep_terms_parallel(core, canon, xyz):
    import threading

    x, y, _ = xyz
    le = core.LinExpr()

    def work():
        for _ in range(500):
            le.add(x)
            le.add(2 * y + 1)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert le.size() == 4000 and canon(le) == ({x: 2000.0, y: 4000.0}, {}, 2000.0)


def test_add_terms_and_text(core, canon, xyz, propio):
    x, y, z = xyz
    le = core.LinExpr(1.0)
    le.addTerms([1, 2], [x, y])
    le.addTerms(3, x)
    le.addConstant(2)
    assert canon(le) == ({x: 4.0, y: 2.0}, {}, 3.0)
    q = core.QuadExpr()
    q.addTerms(1.5, x, y)
    q.addTerms([2.0, 1.0], [z, x], [z, y])
    q.addTerms([4.0], [z])  # without vars2: linear terms
    assert q.quadTerms() == [(1.5, x, y), (2.0, z, z), (1.0, x, y)] and canon(q)[0] == {z: 4.0}
    for bad in (
        lambda: le.addTerms([1.0], [x, y]),
        lambda: le.addTerms([1.0, "a"], [x, y]),
        lambda: le.addTerms([1.0], [3]),
        lambda: q.addTerms([1.0], [x], [y, z]),
        lambda: q.addTerms([1.0], [x], [2]),
        lambda: le.addConstant(x),
    ):
        with pytest.raises((TypeError, ValueError)):
            bad()
    assert canon(le) == ({x: 4.0, y: 2.0}, {}, 3.0) and q.size() == 3  # refusals change nothing
    # Texts name variables by VarName when the model tells it, else by column.
    assert str(2 * x + 1) == "<voviride.LinExpr: 2.0 C0 + 1.0>"
    assert str(x * y - z) == "<voviride.QuadExpr: 1.0 C0 * C1 + -1.0 C2 + 0.0>"
    propio._getattr = lambda obj, name, is_model=False: "v" + str(obj.__cindex__())
    assert repr(x + y) == "<voviride.LinExpr: 1.0 v0 + 1.0 v1 + 0.0>"


def test_add_terms_takes_the_sequences_as_they_were_passed(core, canon, xyz):
    x, y, z = xyz

    class Emptying:
        """A coefficient whose conversion empties the list of variables it came with."""

        def __float__(self):
            variables.clear()
            return 1.0

    variables = [x, y]
    le = core.LinExpr()
    le.addTerms([Emptying(), 2.0], variables)
    assert canon(le) == ({x: 1.0, y: 2.0}, {}, 0.0)
    variables = [x, y]
    q = core.QuadExpr()
    q.addTerms([Emptying(), 2.0], variables, [z, z])
    assert q.quadTerms() == [(1.0, x, z), (2.0, y, z)]
