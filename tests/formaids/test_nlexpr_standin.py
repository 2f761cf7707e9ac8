"""The nonlinear expressions of _core that the coercions build on: NLExpr over _ExprTree nodes."""

import pytest


def test_nlexpr_trees(fa, core, xs):
    vln = fa.VLN
    T = core._ExprTree
    x, y = xs[0], xs[1]
    node = T(vln.OPCODE_MINUS, [T._from_var(x), T._from_constant(2)])
    assert node.opcode == vln.OPCODE_MINUS and len(node.children) == 2
    with pytest.raises(AttributeError):
        node.opcode = 1
    nle = core.NLExpr(node)
    assert nle._root is node and core.NLExpr(tree=nle)._root is node
    nle._root = T._from_var(y)
    assert nle._root.children == (y,)
    with pytest.raises(TypeError):
        core.NLExpr(3)

    lin = core.NLExpr._from_linexpr(2 * x + y + 1)._root
    assert lin.opcode == vln.OPCODE_PLUS
    assert [c.opcode for c in lin.children] == [
        vln.OPCODE_MULTIPLY,
        vln.OPCODE_VARIABLE,
        vln.OPCODE_CONSTANT,
    ]
    quad = core.NLExpr._from_quadexpr(3 * x * y)._root
    assert quad.opcode == vln.OPCODE_MULTIPLY
    assert quad.children[0].children == (3.0,)
    assert core.NLExpr._from_linexpr(core.LinExpr())._root.children == (0.0,)
    assert T._from_plus().opcode == vln.OPCODE_CONSTANT
