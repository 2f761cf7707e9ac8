"""NLExpr._from_array_repr refuses the arrays that the adders refuse, with the adders' own texts,
before any expression is made: unknown opcodes, operators with the wrong number of operands,
variable nodes without a Var or with variables of two models."""

import pytest

# (opcode, data, parent) with "x" and "y" for the test's variables, and the text both give.
CASES = [
    (([99, 1], [-1.0, "x"], [-1, 0]), "Unknown opcode 99 at node 0"),
    (([-1], [1.0], [-1]), "Unknown opcode -1 at node 0"),
    (([3, 1], [-1.0, "x"], [-1, 0]), "Node 0 (opcode 3) has a wrong number of operands (1)"),
    (
        ([3, 1, 1, 0], [-1.0, "x", "y", 2.0], [-1, 0, 0, 0]),
        "Node 0 (opcode 3) has a wrong number of operands (3)",
    ),
    (
        ([9, 1, 1], [-1.0, "x", "y"], [-1, 0, 0]),
        "Node 0 (opcode 9) has a wrong number of operands (2)",
    ),
    (([5], [-1.0], [-1]), "Node 0 (opcode 5) has a wrong number of operands (0)"),
    (([0, 0], [1.0, 2.0], [-1, 0]), "Node 0 (opcode 0) has a wrong number of operands (1)"),
    # the first faulty node in node order, deep in the tree
    (
        ([2, 1, 9, 99, 1], [-1.0, "x", -1.0, -1.0, "y"], [-1, 0, 0, 2, 2]),
        "Node 2 (opcode 9) has a wrong number of operands (2)",
    ),
]


@pytest.fixture
def xy(model):
    x, y = model.addVar(name="x"), model.addVar(name="y")
    model.update()
    return {"x": x, "y": y}


def with_vars(arrays, xy):
    opcode, data, parent = arrays
    return opcode, [xy.get(d, d) if isinstance(d, str) else d for d in data], parent


@pytest.mark.parametrize("arrays, text", CASES)
def test_the_adders_refusals_with_their_texts(core, model, xy, VelnorError, arrays, text):
    arrays = with_vars(arrays, xy)
    with pytest.raises(ValueError) as built:
        core.NLExpr._from_array_repr(*arrays)
    with pytest.raises(VelnorError) as added:
        model.addNLConstrAdv(*arrays, "<", 1.0)
    assert str(built.value) == str(added.value) == text
    model.update()
    assert model.NumNLConstrs == 0


def test_variable_nodes_hold_vars_of_one_model(core, env, xy, mm):
    x = xy["x"]
    other = mm.Model("other", env=env)
    try:
        z = other.addVar(name="z")
        other.update()
        arrays = ([2, 1, 9, 1], [-1.0, x, -1.0, z], [-1, 0, 0, 2])
        with pytest.raises(ValueError, match="^the variable at node 3 belongs to another model"):
            core.NLExpr._from_array_repr(*arrays)
    finally:
        other.dispose()
    with pytest.raises(TypeError, match="^expected a Var at node 1, got str$"):
        core.NLExpr._from_array_repr([4, 1, 0], [-1.0, "x", 2.0], [-1, 0, 0])
    # Vars of the one model in any number and order still build.
    y = xy["y"]
    e = core.NLExpr._from_array_repr([4, 1, 8, 1], [-1.0, y, -1.0, x], [-1, 0, 0, 2])
    assert str(e) == "y * sqrt(x)"
