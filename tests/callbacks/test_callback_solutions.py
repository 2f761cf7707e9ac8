"""cbGetSolution, cbGetNodeRel, cbSetSolution and cbUseSolution on both engines."""

import math

import numpy as np
import pytest
from cbkit import hard_knapsack, knapsack, knapsack_optimum, solve

from voviride._exception import VelnorError
from voviride._vln import VLN

CB = VLN.Callback
WHERE_SET = "where != VLN.Callback.MIP, VLN.Callback.MIPNODE, or VLN.Callback.MIPSOL"


@pytest.mark.parametrize("params", [{}, {"LazyConstraints": 1}], ids=["highs", "scip"])
def test_incumbents_in_every_vars_form(new_model, params):
    from voviride._core import tupledict

    m = new_model(**params)
    x = knapsack(m)
    mv = m.addMVar((2, 3), vtype=VLN.BINARY)  # free binaries with objective 0
    m.update()
    td = tupledict({("a", 0): x[0], ("b", 1): x[1]})

    def body(model, where):
        if where != CB.MIPSOL:
            return None
        full = model.cbGetSolution(x)
        state = model._callback
        cached = state._sol
        one = model.cbGetSolution(x[2])
        arr = model.cbGetSolution(mv)
        mats = model.cbGetSolution([mv])
        d = model.cbGetSolution(td)
        assert state._sol is cached  # one library read per invocation
        return model.cbGet(CB.MIPSOL_OBJ), full, one, arr, mats, d

    seen = solve(m, body)
    assert seen and m.Status == VLN.OPTIMAL
    for obj, full, one, arr, mats, d in seen:
        assert type(full) is list and all(type(v) is float for v in full)
        assert math.isclose(obj, sum(c * v for c, v in zip([8, 11, 6, 4, 7, 3], full)))
        assert one == full[2]
        assert isinstance(arr, np.ndarray) and arr.shape == (2, 3) and arr.dtype == np.float64
        assert isinstance(mats, list) and mats[0].shape == (2, 3)
        assert isinstance(d, tupledict) and d[("b", 1)] == full[1]
    # The last incumbent is the result.
    best = max(seen, key=lambda s: s[0])
    assert best[0] == m.ObjVal == knapsack_optimum(14)
    assert [v.X for v in x] == best[1]


def test_where_refusals_of_the_solution_calls(new_model):
    m = new_model()
    x = knapsack(m)

    def body(model, where):
        if where != CB.MIP:
            return None
        out = []
        for call in (lambda: model.cbGetSolution(x), lambda: model.cbGetNodeRel(x)):
            with pytest.raises(VelnorError) as info:
                call()
            out.append((info.value.errno, str(info.value)))
        return out

    seen = solve(m, body)
    assert seen[0] == [
        (VLN.ERROR_CALLBACK, "where != VLN.Callback.MIPSOL"),
        (VLN.ERROR_CALLBACK, "where != VLN.Callback.MIPNODE"),
    ]
    # Outside an accepted where, proposals are refused too.
    m2 = new_model(Presolve=0)
    y = m2.addVar(obj=-1.0, ub=3)
    errors = []

    def polling(model, where):
        if where == CB.POLLING and not errors:
            for call in (lambda: model.cbSetSolution(y, 1.0), model.cbUseSolution):
                with pytest.raises(VelnorError, match="^" + WHERE_SET + "$"):
                    call()
            errors.append(where)

    m2.optimize(polling)


def test_cbsetsolution_forms_and_errors(new_model):
    from voviride._core import tupledict

    m = new_model()
    x = knapsack(m)
    mv = m.addMVar((2,), vtype=VLN.BINARY)
    other = new_model()
    foreign = other.addVar()
    foreign_mv = other.addMVar((2,))
    other.update()
    pending = None

    def body(model, where):
        nonlocal pending
        if where != CB.MIP or pending is not None:
            return None
        model.cbSetSolution(x[0], 1.5)
        model.cbSetSolution(x[1], 1)
        state = model._callback
        assert state._setsol[x[0].__cindex__()] == 1.5 and state._setsol[x[1].__cindex__()] == 1
        assert state._setsol[x[2].__cindex__()] == VLN.UNDEFINED
        model.cbSetSolution(tupledict({"k": x[2]}), {"k": 0.0})
        model.cbSetSolution(mv, np.array([1.0, 0.0]))
        assert state._setsol[mv[0].item().__cindex__()] == 1.0
        with pytest.raises(IndexError):
            model.cbSetSolution([x[3], x[4]], [1.0])
        assert state._setsol[x[3].__cindex__()] == 1.0  # stored before the error
        with pytest.raises(ValueError, match="^'vars' is an MVar; 'solution' must be an ndarray$"):
            model.cbSetSolution(mv, [1.0, 0.0])
        with pytest.raises(
            ValueError,
            match=r"^Mismatch between solution shape \(3,\) and MVar "
            r"shape \(2,\)$",
        ):
            model.cbSetSolution(mv, np.zeros(3))
        before = list(state._setsol)
        for bad in (
            lambda: model.cbSetSolution(foreign, 1.0),
            lambda: model.cbSetSolution(foreign_mv, np.zeros(2)),
            lambda: model.cbSetSolution([x[5], foreign], [1.0, 1.0]),
        ):
            with pytest.raises(VelnorError, match="^Variable not in model$") as info:
                bad()
            assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
        j = x[5].__cindex__()
        assert state._setsol[j] == 1.0 and before[j] == VLN.UNDEFINED  # kept before the error
        pending = list(state._setsol)
        state._setsol = None  # nothing of the above goes to the solver
        return True

    assert solve(m, body) == [True]
    assert m.ObjVal == knapsack_optimum(14)


def test_a_value_that_does_not_convert_is_the_callback_exception(new_model):
    m = new_model()
    x = knapsack(m)

    def body(model, where):
        if where == CB.MIP:
            model.cbSetSolution(x[0], "not a number")

    with pytest.raises(TypeError):
        m.optimize(body)
    m.optimize()
    assert m.ObjVal == knapsack_optimum(14)


def _scipy_optimum(capacity):
    from scipy.optimize import Bounds, LinearConstraint, milp

    c = -np.array([8.0, 11.0, 6.0, 4.0, 7.0, 3.0])
    res = milp(
        c,
        constraints=LinearConstraint(np.array([[5, 7, 4, 3, 6, 2]]), -np.inf, capacity),
        integrality=np.ones(6),
        bounds=Bounds(0, 1),
    )
    return res.x.round(), -res.fun


@pytest.mark.parametrize(
    "params, where",
    [
        ({}, CB.MIP),
        ({}, CB.MIPSOL),
        ({"LazyConstraints": 1}, CB.MIP),
        ({"LazyConstraints": 1}, CB.MIPSOL),
    ],
    ids=["highs-mip", "highs-mipsol", "scip-mip", "scip-mipsol"],
)
def test_cbusesolution_of_the_known_optimum(new_model, params, where):
    point, optimum = _scipy_optimum(14)
    m = new_model(**params)
    x = knapsack(m)
    results = []
    depth = []

    def body(model, w):
        depth.append(w)
        assert len(depth) == 1  # the solution tried now does not enter the callback again
        try:
            propose(model, w)
        finally:
            depth.pop()

    def propose(model, w):
        if w == where and not results:
            model.cbSetSolution(x, list(point))
            results.append(model.cbUseSolution())
            assert model._callback._setsol is None
            # Without stored values there is nothing to use.
            results.append(model.cbUseSolution())

    m.optimize(body)
    assert results[0] == pytest.approx(optimum) and results[1] == VLN.INFINITY
    assert m.ObjVal == pytest.approx(optimum)


def test_cbusesolution_refuses_an_infeasible_point(new_model):
    m = new_model()
    x = knapsack(m)
    results = []

    def body(model, where):
        if where == CB.MIP and not results:
            model.cbSetSolution(x, [1.0] * 6)  # over the capacity
            results.append(model.cbUseSolution())
            model.cbSetSolution(x, [1.0, 0.5, 0, 0, 0, 0])  # fractional
            results.append(model.cbUseSolution())

    m.optimize(body)
    assert results == [VLN.INFINITY, VLN.INFINITY]
    assert m.ObjVal == knapsack_optimum(14)


def test_node_relaxations_satisfy_the_rows(new_model):
    m = new_model(PreCrush=1, Presolve=0)
    x = hard_knapsack(m, n=20, k=3)
    rows = [([m.getCoeff(c, v) for v in x], c.RHS) for c in m.getConstrs()]
    seen = []

    def body(model, where):
        if where == CB.MIPNODE and len(seen) < 20:
            rel = model.cbGetNodeRel(x)
            assert model.cbGetNodeRel(x[0]) == rel[0]
            assert model.cbGet(CB.MIPNODE_STATUS) == VLN.OPTIMAL
            seen.append(rel)

    m.optimize(body)
    assert seen and m.Status == VLN.OPTIMAL
    for rel in seen:
        assert all(-1e-6 <= v <= 1 + 1e-6 for v in rel)
        for coeffs, rhs in rows:
            assert sum(a * v for a, v in zip(coeffs, rel)) <= rhs + 1e-6


def test_a_used_solution_outlives_an_interrupted_highs_solve(new_model):
    # The first MIP call comes before HiGHS has an incumbent; the solve then stops at once.
    m = new_model()
    x = hard_knapsack(m)
    used = []

    def body(model, where):
        if where == CB.MIP and not used:
            model.cbSetSolution(x, [0.0] * len(x))  # feasible: every row has room
            used.append(model.cbUseSolution())
            model.terminate()

    m.optimize(body)
    assert used == [0.0]
    assert m.Status == VLN.INTERRUPTED and m.SolCount >= 1
    assert m.ObjVal >= 0.0 and all(v.X in (0.0, 1.0) for v in x)


@pytest.mark.parametrize("params", [{}, {"LazyConstraints": 1}], ids=["highs", "scip"])
def test_proposing_the_solution_just_found(new_model, params):
    m = new_model(**params)
    x = knapsack(m)

    def body(model, where):
        if where != CB.MIPSOL:
            return None
        model.cbSetSolution(x, model.cbGetSolution(x))
        return model.cbGet(CB.MIPSOL_OBJ), model.cbUseSolution()

    seen = solve(m, body)
    assert seen and all(used == pytest.approx(obj) for obj, used in seen)
    assert m.ObjVal == knapsack_optimum(14)


@pytest.mark.parametrize("params", [{}, {"LazyConstraints": 1}], ids=["highs", "scip"])
def test_values_left_stored_go_to_the_solver_after_the_callback(new_model, params):
    m = new_model(**params)
    x = hard_knapsack(m)
    stored = []

    def body(model, where):
        if where == CB.MIP and not stored:
            model.cbSetSolution(x, [0.0] * len(x))  # feasible; the solver keeps it for later
            model.cbSetSolution(x[0], VLN.UNDEFINED)  # a position without a value
            stored.append(list(model._callback._setsol))

    m.optimize(body)
    assert stored and stored[0][0] == VLN.UNDEFINED
    assert m.Status == VLN.OPTIMAL and m._callback._setsol is None


def test_a_stored_proposal_reaches_highs_at_its_user_solution_point(new_model):
    first = new_model()
    x = hard_knapsack(first, n=40, k=6, seed=3)
    first.optimize()
    best = [v.X for v in x]

    def incumbents(proposal):
        m = new_model()
        y = hard_knapsack(m, n=40, k=6, seed=3)
        found = []

        def body(model, where):
            if where == CB.MIP and proposal is not None and not found:
                model.cbSetSolution(y, proposal)
                found.append(None)
            elif where == CB.MIPSOL:
                found.append(model.cbGet(CB.MIPSOL_OBJ))

        m.optimize(body)
        assert m.ObjVal == pytest.approx(first.ObjVal)
        return [f for f in found if f is not None]

    # Given the optimum, HiGHS starts from it: no incumbent it finds itself improves on it.
    assert incumbents(None) and incumbents(best) == []
