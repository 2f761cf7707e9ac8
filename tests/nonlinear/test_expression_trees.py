"""The expression trees of _core: factories, array form and its inverse, copies, text, arithmetic
and comparisons of NLExpr."""

import math

import pytest

from voviride import _NLFUNCS

# The one-argument trees: negation and every nonlinear function but signpow, which takes two.
UNARY = ["uminus", *(name for name in _NLFUNCS if name != "signpow")]
BINARY = ["minus", "multiply", "divide", "pow", "signpow"]


@pytest.fixture
def xyz(model):
    x, y, z = (model.addVar(lb=-5, ub=5, name=n) for n in "xyz")
    model.update()
    return x, y, z


def test_every_factory_uses_the_library_opcode(core, VLN, xyz):
    T = core._ExprTree
    x, y, _ = xyz
    for name in UNARY:
        node = getattr(T, "_from_" + name)(T._from_var(x))
        assert node.opcode == getattr(VLN, "OPCODE_" + name.upper()), name
        assert node.children[0].children == (x,)
    for name in BINARY:
        node = getattr(T, "_from_" + name)(T._from_var(x), T._from_constant(2))
        assert node.opcode == getattr(VLN, "OPCODE_" + name.upper()), name
        assert [c.opcode for c in node.children] == [VLN.OPCODE_VARIABLE, VLN.OPCODE_CONSTANT]
    assert T._from_plus(x, y, 1.0).opcode == VLN.OPCODE_PLUS
    assert T._from_plus().children == (0.0,)
    for args in [(x,), (x, y, 1.0)]:
        with pytest.raises(TypeError, match=f"^factory expected 2 arguments, got {len(args)}$"):
            T._from_minus(*args)


def test_array_form_is_preorder_with_shared_subtrees_expanded(core, xyz):
    T = core._ExprTree
    x, y, _ = xyz
    shared = T._from_plus(T._from_var(x), T._from_var(y))
    root = T._from_multiply(T._from_sin(shared), shared)
    opcode, data, parent = core.NLExpr(root)._to_array_repr()
    assert opcode == [4, 9, 2, 1, 1, 2, 1, 1]
    assert data == [-1.0, -1.0, -1.0, x, y, -1.0, x, y]
    assert parent == [-1, 0, 1, 2, 2, 0, 5, 5]
    assert all(type(d) is float for d in data if d is not x and d is not y)
    back = core.NLExpr._from_array_repr(opcode, data, parent)
    assert back._to_array_repr() == (opcode, data, parent)
    assert str(back) == "sin(x + y) * (x + y)"


@pytest.mark.parametrize(
    "arrays, error",
    [
        (([1, 0], [None, 1.0], [-1]), "inconsistent length"),
        (([], [], []), "no node"),
        (([2, 1], [-1.0, None], [0, 0]), "root is node 0"),
        (([2, 0], [-1.0, 1.0], [-1, 1]), "root is node 0"),
    ],
)
def test_from_array_repr_refuses_bad_layouts(core, arrays, error):
    with pytest.raises(ValueError, match=error):
        core.NLExpr._from_array_repr(*arrays)


def test_an_operand_stands_for_its_tree_at_the_call(core, nl, xyz):
    x, y, _ = xyz
    a = nl.exp(x)
    b = a + y
    c = a.copy()
    a._root = core._ExprTree._from_var(y)  # a later rebinding reaches neither b nor the copy
    assert str(b) == "exp(x) + y" and str(c) == "exp(x)" and str(a) == "y"
    a += 1.0  # Python's fallback builds a new expression: b is untouched
    assert str(b) == "exp(x) + y" and str(a) == "y + 1.0"


def test_arithmetic_with_every_operand_kind_on_either_side(core, nl, ev, xyz):
    x, y, z = xyz
    values = {x: 0.7, y: -1.3, z: 2.1}
    e = nl.sin(x)
    s = math.sin(0.7)
    cases = [
        (e + 2, s + 2),
        (2 + e, 2 + s),
        (e - y, s + 1.3),
        (y - e, -1.3 - s),
        (e * (x + 2 * y), s * (0.7 - 2.6)),
        ((x + 2 * y) * e, (0.7 - 2.6) * s),
        (e / (x * y), s / (0.7 * -1.3)),
        ((x * y) / e, 0.7 * -1.3 / s),
        (e**3, s**3),
        (2**e, 2**s),
        (e**z, s**2.1),
        (-e, -s),
        (e * e - e / 2, s * s - s / 2),
        (e - x * x + z, s - 0.49 + 2.1),
    ]
    for expr, want in cases:
        assert type(expr) is core.NLExpr
        assert ev(expr, values) == pytest.approx(want)
    for bad in ("a", [1], None):
        with pytest.raises(TypeError):
            e + bad


def test_comparisons_give_constraints(core, nl, VLN, xyz):
    x, y, _ = xyz
    e = nl.exp(y)
    for c, lhs, sense, rhs in [
        (x == e, e, VLN.EQUAL, x),
        (e <= 2, e, VLN.LESS_EQUAL, 2),
        (e >= x + 1, e, VLN.GREATER_EQUAL, None),
        (3 >= e, e, VLN.LESS_EQUAL, 3),
        # the other side's own comparison gives what the expression's reflected one gives
        (x <= e, e, VLN.GREATER_EQUAL, x),
        (x >= e, e, VLN.LESS_EQUAL, x),
        (x * y <= e, e, VLN.GREATER_EQUAL, None),
        (2 * x == e, e, VLN.EQUAL, None),
    ]:
        assert type(c) is core.TempConstr and c._lhs is lhs and c._sense == sense
        if rhs is not None:
            assert c._rhs is rhs
    assert not (e == x) and not (x == e)  # no accidental truth: never the bool True


def test_text_form(nl, core, xyz):
    x, y, z = xyz
    cases = [
        (nl.exp(x + 2 * y), "exp(x + 2.0 * y)"),
        (core.NLExpr._from_linexpr(x - y) / (y - z), "(x + -1.0 * y) / (y + -1.0 * z)"),
        (x - (y - z) * 1.0 + nl.square(x), None),
        (nl.signpow(x, 2.0), "signpow(x, 2.0)"),
        (-(nl.log(x) ** 2), "-log(x) ** 2.0"),
    ]
    for expr, text in cases:
        if text is not None:
            assert str(expr) == text
        assert repr(expr) == f"<voviride.NLExpr: {expr}>"


def test_text_form_reads_back_as_the_same_expression(core, nl, VLN, ev, xyz):
    x, y, z = xyz
    T = core._ExprTree
    values = {x: 0.7, y: 1.3, z: 2.1}
    names = {"x": 0.7, "y": 1.3, "z": 2.1, "exp": math.exp, "sin": math.sin, "log": math.log}
    e = nl.exp(x)
    minus_two = core.NLExpr._from_constant(-2.0)
    for expr, text in [
        ((e**y) ** z, "(exp(x) ** y) ** z"),  # ** groups from the right
        (e ** (nl.sin(y) ** z), "exp(x) ** sin(y) ** z"),
        (minus_two**2.0, "(-2.0) ** 2.0"),  # a negative number reads as a negation
        (nl.square(minus_two), "(-2.0) ** 2"),
        (y * minus_two - (e - minus_two), "y * -2.0 - (exp(x) - -2.0)"),
        (-(e / y) / (z / nl.log(e * y)), None),
        (-((-e) ** 2) - -(y - z), None),
    ]:
        if text is not None:
            assert str(expr) == text
        assert eval(str(expr), names) == pytest.approx(ev(expr, values)), str(expr)
    # operands that are no nodes read as a call, as an unknown opcode does
    assert str(T(VLN.OPCODE_PLUS, (1.0, 2.0))) == "op2(1.0, 2.0)"
    assert str(T(VLN.OPCODE_UMINUS, ("a",))) == "op6(a)"
    assert str(T(99, (T._from_var(x),))) == "op99(x)"


def test_quadexpr_and_linexpr_terms(core, VLN, xyz):
    T = core._ExprTree
    x, y, _ = xyz
    assert [t.opcode for t in T._linexpr_terms(2 * x + y + 3)] == [4, 1, 0]
    assert [t.opcode for t in T._linexpr_terms(x + 0)] == [1]
    terms = T._quadexpr_terms(x * y + 2 * x * x + y - 1)
    assert [t.opcode for t in terms] == [1, 4, 4, 0]
    assert terms[-1].children == (-1.0,)


def test_nodes_that_cannot_form_cycles_are_left_to_reference_counting(core, nl, VLN, xyz):
    import gc
    import weakref

    x, y, _ = xyz
    T = core._ExprTree
    tree = nl.exp(x * y + 2.0)._root
    assert not gc.is_tracked(tree) and not gc.is_tracked(tree.children)

    # a datum that may hold the node itself keeps the node with the collector, and the cycle
    # through it is still collected
    class Holder(list):
        pass

    holder = Holder()
    node = T(VLN.OPCODE_VARIABLE, (holder,))
    parent = T._from_exp(node)
    assert gc.is_tracked(node) and gc.is_tracked(parent)
    holder.append(parent)
    ref = weakref.ref(holder)
    del holder, node, parent
    gc.collect()
    assert ref() is None


def test_expressions_over_untracked_trees_are_left_to_reference_counting(core, nl, xyz):
    import gc
    import weakref

    x, y, _ = xyz
    e = nl.exp(x)
    assert not gc.is_tracked(e) and not gc.is_tracked(core.NLExpr(e._root))
    assert gc.is_tracked(core.NLExpr(core._ExprTree(1, ([],))))  # a datum that may hold it

    # a root through which a cycle can form puts the expression back with the collector
    class Holder(list):
        pass

    holder = Holder([e])
    e._root = holder
    assert gc.is_tracked(e)
    ref = weakref.ref(holder)
    del holder, e
    gc.collect()
    assert ref() is None

    # _root behaves as a plain object member
    e = nl.sin(y)
    del e._root
    with pytest.raises(AttributeError, match="^'voviride._core.NLExpr' object has no attribute"):
        e._root
    with pytest.raises(AttributeError, match="^_root$"):
        del e._root
    e._root = core._ExprTree._from_var(x)
    assert str(e) == "x"
