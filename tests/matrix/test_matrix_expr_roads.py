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
