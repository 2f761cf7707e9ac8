"""_addNDConstr, the adder behind addConstr for matrix linear expressions: one addMConstr call for
a compact expression, one row per element for a full one, handles in the expression's shape."""

import math

import numpy as np
import pytest


@pytest.fixture
def affine():
    """affine(A, x, d): the compact expression A @ x + d."""
    from voviride._tensorkit import MLinExpr

    return lambda A, x, d=None: MLinExpr._from_compact_affine_expr(A=A, x_right=x, b=d)


@pytest.mark.parametrize("seed", range(3))
def test_comparisons_of_compact_expressions_solve_to_the_reference_optimum(model, lp, affine, seed):
    from voviride._core import TempConstr

    A, senses, b, c, lb, ub = lp.random(seed, m=10, n=8)
    x = model.addMVar(len(c), lb=lb, ub=ub, obj=c)
    d = np.random.default_rng(seed).normal(size=len(b))
    handles = []
    for sense in "<>=":
        rows = senses == sense
        # A @ x + d sense b, as the comparison hands it over: (left - right) sense 0.
        lhs = affine(A[rows], x, d[rows] - b[rows])
        handles.append(model.addConstr(TempConstr(lhs, sense, 0.0), name=f"r{sense}"))
    model.optimize()
    assert math.isclose(
        model.ObjVal, lp.optimum(A, senses, b - d, c, lb, ub), rel_tol=1e-7, abs_tol=1e-7
    )
    for sense, mc in zip("<>=", handles):
        assert np.allclose(mc.RHS, (b - d)[senses == sense])
        assert mc.ConstrName.tolist() == [f"r{sense}[{i}]" for i in range(mc.size)]


def test_full_road_one_row_per_element(model, VLN):
    from voviride._tensorkit import MLinExpr

    x = model.addMVar((2, 2))
    full = MLinExpr._from_mvar(x, force_full=True)
    mc = model._addNDConstr(full, VLN.GREATER_EQUAL, [["a", "b"], ["c", "d"]])
    assert mc.shape == (2, 2) and [h._rowno for h in mc._constrarr.flat] == [0, 1, 2, 3]
    model.update()
    assert mc.ConstrName.tolist() == [["a", "b"], ["c", "d"]] and (mc.RHS == 0.0).all()
    assert model.getA().toarray().tolist() == np.eye(4).tolist()
    # A transposed view is walked in memory order; each handle still lands at its element.
    mt = model._addNDConstr(MLinExpr(full._learr.T), "<", "t")
    model.update()
    assert mt.ConstrName.tolist() == [["t[0,0]", "t[0,1]"], ["t[1,0]", "t[1,1]"]]
    rows = model.getA().toarray()
    for (i, j), h in np.ndenumerate(mt._constrarr):
        assert rows[h._rowno].tolist() == np.eye(4)[2 * j + i].tolist()


def test_zero_dimensional_empty_and_constant_only_expressions(model, affine):
    from voviride._tensorkit import MLinExpr

    x = model.addMVar(())
    one = model._addNDConstr(MLinExpr._from_mvar(x, force_full=True), "<", "only")
    assert one.shape == () and one._cmodel is not None
    empty = model._addNDConstr(MLinExpr._zeros_full((0, 3)), "<", None)
    assert empty.shape == (0, 3) and empty._cmodel is None
    consts = affine(None, None, np.array([2.0, -1.0]))
    mc = model._addNDConstr(consts, "<", "k")
    model.update()
    assert one.ConstrName.item() == "only" and mc.ConstrName.tolist() == ["k[0]", "k[1]"]
    assert mc.RHS.tolist() == [-2.0, 1.0] and consts._is_compact  # the caller's stays compact


@pytest.mark.parametrize(
    "shape, names, expected",
    [
        ((1, 3), np.array([["a", "b", "c"]]), ["a", "b", "c"]),
        ((1, 3), [["a", "b", "c"]], ["a", "b", "c"]),
        ((1, 1), np.array([["z"]]), ["z"]),
        ((3,), "", ["", "", ""]),
        ((3,), None, ["", "", ""]),
    ],
)
def test_compact_road_names(model, affine, shape, names, expected):
    x = model.addMVar(3)
    A = np.arange(9.0).reshape(3, 3)[: shape[-1]]
    lhs = affine(A, x, np.zeros(shape))
    assert lhs._is_compact and lhs.shape == shape
    mc = model._addNDConstr(lhs, "<", names)
    assert mc.shape == shape
    model.update()
    assert mc.ConstrName.ravel().tolist() == expected


@pytest.mark.parametrize(
    "names, text",
    [
        (
            np.array(["a", "b"]),
            r"^Mismatch between name array shape \(2,\) and constraint shape "
            r"\(3,\)$",
        ),
        ([["a", "b", "c"]], r"shape \(1, 3\) and constraint shape \(3,\)$"),
        (5, r"shape \(\) and constraint shape \(3,\)$"),
    ],
)
def test_name_shape_mismatch_adds_nothing(model, affine, names, text):
    x = model.addMVar(3)
    with pytest.raises(ValueError, match=text):
        model._addNDConstr(affine(np.eye(3), x), "<", names)
    model.update()
    assert model.NumConstrs == 0
