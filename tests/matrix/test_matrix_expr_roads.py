"""Matrix comparisons handed to addConstr: A @ x + d <= b, b <= A @ x, x <= ub and A @ X <= B
reach the library as matrix constraint handles, and the LPs they build solve to the reference
optimum. Needs the matrix expression comparisons and additions."""

import math

import numpy as np
import pytest
import scipy.sparse as sp


@pytest.mark.parametrize("seed", range(4))
def test_random_lps_from_comparisons_solve_to_the_reference_optimum(model, lp, tk, seed):
    A, senses, b, c, lb, ub = lp.random(seed)
    n = len(c)
    x = model.addMVar(n, lb=lb)  # the upper bounds come as rows x <= ub
    d = np.random.default_rng(seed).normal(size=len(b))
    le, ge, eq = senses == "<", senses == ">", senses == "="
    c_le = model.addConstr(A[le] @ x + d[le] <= b[le] + d[le], name="le")
    c_ge = model.addConstr(b[ge] <= A[ge] @ x)
    c_eq = model.addConstr(A[eq] @ x - d[eq] == b[eq] - d[eq])
    bounds = model.addConstr(x <= ub)
    model.setObjective(c @ x)
    for mc, rows in [(c_le, le), (c_ge, ge), (c_eq, eq)]:
        assert isinstance(mc, tk.MConstr) and mc.shape == (int(rows.sum()),)
    assert bounds.shape == (n,)
    model.optimize()
    assert math.isclose(
        model.ObjVal, lp.optimum(A, senses, b, c, lb, ub), rel_tol=1e-7, abs_tol=1e-7
    )
    assert np.allclose(c_le.RHS, b[le]) and np.allclose(bounds.RHS, ub)
    assert c_le.ConstrName.tolist() == [f"le[{i}]" for i in range(c_le.size)]
    assert (abs(model.getA()[: c_le.size] - A[le])).max() < 1e-12


def test_two_dimensional_expressions_take_the_full_road(model, tk):
    X = model.addMVar((3, 2), ub=5.0)
    A = sp.csr_matrix(np.array([[1.0, 2.0, 0.0], [0.0, 1.0, 1.0]]))
    mc = model.addConstr(A @ X <= np.ones((2, 2)), name="r")
    assert isinstance(mc, tk.MConstr) and mc.shape == (2, 2)
    model.update()
    assert mc.ConstrName.tolist() == [["r[0,0]", "r[0,1]"], ["r[1,0]", "r[1,1]"]]
    assert (mc.RHS == 1.0).all()


def test_stacking_with_arrays_gives_constants(model, tk):
    x = model.addMVar((2, 3))
    out = tk.vstack((x, np.ones(3)))
    assert isinstance(out, tk.MLinExpr) and not out._is_compact and out.shape == (3, 3)
    assert [le.getConstant() for le in out._learr[2]] == [1.0, 1.0, 1.0]
    assert [le.size() for le in out._learr[2]] == [0, 0, 0]
    consts = tk.hstack((np.zeros(2), np.ones(2)))
    assert isinstance(consts, tk.MLinExpr) and consts.shape == (4,)


@pytest.mark.parametrize(
    "right",
    [
        np.array([4.0, -1.5, np.inf]),
        3,
        2.5,
        np.array([1, 2, 3]),  # not float64: the difference is formed first
        np.array([[1.0, 2.0, 3.0]]),  # broadcasts to another shape
    ],
    ids=["array", "int", "float", "int-array", "broadcast"],
)
@pytest.mark.parametrize("sense", ["<=", ">=", "=="])
@pytest.mark.parametrize("column", [False, True], ids=["vector", "column"])
@pytest.mark.parametrize("constant", [False, True], ids=["A@x", "A@x+d"])
def test_comparison_rows_match_the_formed_difference(mm, right, sense, column, constant):
    # A subclass of Model takes the road that forms left - right first.
    Sub = type("Sub", (mm.Model,), {})
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0], [1.0, 1.0, 1.0]]))
    d = np.array([0.5, -2.0, 1.0])
    shape = (3, 1) if column else (3,)
    if column and isinstance(right, np.ndarray) and right.shape == (3,):
        right = right.reshape(shape)
    rows = []
    for cls in (mm.Model, Sub):
        m = cls("m")
        x = m.addMVar(shape)
        left = A @ x + d.reshape(shape) if constant else A @ x
        tc = {"<=": left <= right, ">=": left >= right, "==": left == right}[sense]
        mc = m.addConstr(tc, name="c")
        m.update()
        rows.append(
            (
                mc.shape,
                m.getA().toarray(),
                mc.RHS.tolist(),
                mc.Sense.tolist(),
                mc.ConstrName.tolist(),
            )
        )
        assert tc._rhs == 0.0 and tc._lhs.shape == mc.shape  # the difference still forms
        m.dispose()
    assert rows[0][0] == rows[1][0]
    assert np.array_equal(rows[0][1], rows[1][1])
    assert rows[0][2:] == rows[1][2:]


def test_comparison_with_nan_right_side_is_refused_like_the_difference(mm):
    # A subclass of Model takes the road that forms left - right first.
    refusals = []
    for cls in (mm.Model, type("Sub", (mm.Model,), {})):
        m = cls("m")
        x = m.addMVar(2)
        with pytest.raises(Exception) as caught:
            m.addConstr(np.eye(2) @ x <= np.array([1.0, np.nan]))
        m.update()
        assert m.NumConstrs == 0
        m.dispose()
        refusals.append((type(caught.value), str(caught.value)))
    assert refusals[0] == refusals[1]
