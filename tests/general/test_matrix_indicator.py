"""Model._addNDGenConstrIndicator and the matrix roads of addGenConstrIndicator: one indicator
per element of the broadcast block, the constraints' terms, right-hand sides and names read back,
broadcasting refusals, the empty block, and read-only operands. Needs MGenConstr and MLinExpr
arithmetic (place under tests/general/ once they are merged)."""

import numpy as np
import pytest
import scipy.sparse as sp

from voviride._tensorkit import MGenConstr, MVar


def mvar(items, shape=None):
    a = np.empty(len(items), dtype=object)
    a[:] = items
    return MVar(a.reshape(shape) if shape else a)


@pytest.fixture
def block(model):
    """Committed x (3 variables) and b (3 binaries) as MVars, and a spare binary c."""
    xs = [model.addVar(lb=-5, ub=5, name=f"x{i}") for i in range(3)]
    bs = [model.addVar(vtype="B", name=f"b{i}") for i in range(3)]
    c = model.addVar(vtype="B", name="c")
    model.update()
    return mvar(xs), mvar(bs), c


def read_all(model, mgc):
    model.update()
    out = []
    for g in mgc._constrarr.flat:
        binvar, binval, expr, sense, rhs = model.getGenConstrIndicator(g)
        terms = sorted((expr.getVar(k).VarName, expr.getCoeff(k)) for k in range(expr.size()))
        out.append((binvar.VarName, binval, terms, sense, rhs, g.GenConstrName))
    return out


def test_elementwise_block_with_names(model, block, VLN):
    x, b, _ = block
    g = model._addNDGenConstrIndicator(
        b, np.array([1, 0, 1]), x, VLN.LESS_EQUAL, np.array([1.0, 2.0, 3.0]), "ind"
    )
    assert type(g) is MGenConstr and g._constrarr.shape == (3,)
    assert all(h._genconstrno == -1 for h in g._constrarr.flat)
    assert read_all(model, g) == [
        ("b0", 1, [("x0", 1.0)], "<", 1.0, "ind[0]"),
        ("b1", 0, [("x1", 1.0)], "<", 2.0, "ind[1]"),
        ("b2", 1, [("x2", 1.0)], "<", 3.0, "ind[2]"),
    ]


def test_compact_mlinexpr_constant_moves_right(model, block, VLN):
    x, _, c = block
    a = sp.csr_matrix(np.array([[1.0, 2.0, 0.0], [0.0, -1.0, 3.0]]))
    e = a @ x + 1.0
    g = model.addGenConstrIndicator(c, True, e, VLN.GREATER_EQUAL, 5)
    assert g._constrarr.shape == (2,)
    assert [r[2:5] for r in read_all(model, g)] == [
        ([("x0", 1.0), ("x1", 2.0)], ">", 4.0),
        ([("x1", -1.0), ("x2", 3.0)], ">", 4.0),
    ]
    # the argument stays compact and keeps its value
    assert e._is_compact


def test_one_binary_over_a_2d_block_and_comparison_road(model, block, VLN):
    x, b, c = block
    x2 = mvar(list(x._vararr) * 2, (2, 3))
    g = model.addGenConstrIndicator(c, 1, x2 <= np.arange(6.0).reshape(2, 3), name="m")
    assert g._constrarr.shape == (2, 3)
    rows = read_all(model, g)
    assert {r[0] for r in rows} == {"c"}
    assert [r[4] for r in rows] == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    assert [r[5] for r in rows] == ["m[0,0]", "m[0,1]", "m[0,2]", "m[1,0]", "m[1,1]", "m[1,2]"]


def test_scalar_lhs_over_an_rhs_array(model, block, core, VLN):
    x, b, c = block
    e = x._vararr[0] + 2 * x._vararr[1]
    g = model._addNDGenConstrIndicator(c, 1, e, VLN.EQUAL, np.array([1.0, 2.0]), None)
    assert [r[2:6] for r in read_all(model, g)] == [
        ([("x0", 1.0), ("x1", 2.0)], "=", 1.0, ""),
        ([("x0", 1.0), ("x1", 2.0)], "=", 2.0, ""),
    ]


def test_truth_value_arrays(model, block, VLN):
    x, b, c = block
    g = model.addGenConstrIndicator(b, 1, np.array([True, False, True]))
    assert [(r[2], r[3], r[4]) for r in read_all(model, g)] == [
        ([], "<", 0.0),
        ([], "<", -1.0),
        ([], "<", 0.0),
    ]
    # a plain bool is a 0-dimensional block: the binaries must broadcast into it
    single = MVar(np.array(c, dtype=object))
    h = model.addGenConstrIndicator(single, 0, False)
    assert [r[:5] for r in read_all(model, h)] == [("c", 0, [], "<", -1.0)]
    with pytest.raises(
        ValueError,
        match=r"^broadcasting not allowed for constraint shape \(\) "
        r"across predicate shape \(3,\)$",
    ):
        model.addGenConstrIndicator(b, 0, False)


@pytest.mark.parametrize(
    "args, error, text",
    [
        ("(3, 1, x, '<', 1, '')", "INVALID", "'binvar' must be a Var or MVar"),
        ("(b, 'a', x, '<', 1, '')", "INVALID", "'binval' must be a scalar or ndarray"),
        (
            "(b, 1, 'lhs', '<', 1, '')",
            "INVALID",
            "Invalid lhs argument for general constraint of indicator type",
        ),
        (
            "(b, 1, x, '<', 'a', '')",
            "INVALID",
            "Invalid rhs argument for general constraint of indicator type",
        ),
        (
            "(b, np.ones((1, 3)), x, '<', 1, '')",
            ValueError,
            "broadcasting not allowed for binvar shape (3,) across binval shape (1, 3)",
        ),
        (
            "(mvar(list(b._vararr) * 2, (2, 3)), 1, x, '<', 1, '')",
            ValueError,
            "broadcasting not allowed for constraint shape (3,) across predicate shape (2, 3)",
        ),
        ("(b, 1, x, '<', np.ones(4), '')", ValueError, None),  # NumPy's own text
    ],
)
def test_refusals_add_nothing(model, block, check_failure, args, error, text):
    x, b, c = block
    with pytest.raises(Exception) as info:
        eval("model._addNDGenConstrIndicator" + args)
    check_failure(info.value, error, text)
    assert model._genconstrs == []


def test_empty_block_and_read_only_operands(model, block, VLN):
    x, b, c = block
    empty = mvar([])
    g = model._addNDGenConstrIndicator(c, 1, empty, VLN.LESS_EQUAL, 0.0, "e")
    assert type(g) is MGenConstr and g._constrarr.shape == (0,) and model._genconstrs == []
    b._vararr.flags.writeable = False
    x._vararr.flags.writeable = False
    g = model._addNDGenConstrIndicator(b, 1, x, VLN.LESS_EQUAL, 0.0, "ro")
    assert len(read_all(model, g)) == 3


def test_walk_stops_at_a_bad_element(model, block, foreign, VLN, VelnorError):
    x, b, c = block
    mixed = mvar([x._vararr[0], foreign, x._vararr[2]])
    with pytest.raises(VelnorError) as info:
        model._addNDGenConstrIndicator(b, 1, mixed, VLN.LESS_EQUAL, 0.0, "")
    assert str(info.value) == "Variable not in model"
    assert len(model._genconstrs) == 1  # the element before it stays added, as one by one
