"""cbCut, cbLazy and _cbCutOrLazy: where refusals, the forms of the constraint, refusals on HiGHS,
and lazy rows and cuts that reach the right optimum on SCIP."""

import numpy as np
import pytest
from cbkit import (
    hard_knapsack,
    knapsack,
    knapsack_optimum,
    solve,
    subtour_callback,
    tsp_brute_force,
    tsp_model,
    tsp_points,
)

from voviride._exception import VelnorError
from voviride._helpers import quicksum
from voviride._vln import VLN

CB = VLN.Callback


def test_where_refusals_and_highs_refusals(new_model):
    m = new_model()
    x = knapsack(m)

    def body(model, where):
        if where not in (CB.MIP, CB.MIPSOL):
            return None
        out = []
        for call in (lambda: model.cbCut(x[0] + x[1] <= 1), lambda: model.cbLazy(x[0] <= 0)):
            with pytest.raises(VelnorError) as info:
                call()
            out.append((info.value.errno, str(info.value)))
        return where, out

    seen = dict(solve(m, body))
    cut_where = (VLN.ERROR_CALLBACK, "where != VLN.Callback.MIPNODE")
    assert seen[CB.MIP] == [
        cut_where,
        (VLN.ERROR_CALLBACK, "where != VLN.Callback.MIPNODE or VLN.Callback.MIPSOL"),
    ]
    # In MIPSOL a lazy row passes the where test; HiGHS cannot take it and names the parameter.
    assert seen[CB.MIPSOL][0] == cut_where
    assert seen[CB.MIPSOL][1][0] == VLN.ERROR_NOT_SUPPORTED
    assert "LazyConstraints=1" in seen[CB.MIPSOL][1][1]


def test_lazy_capacity_row(new_model):
    # The capacity 14 row is given to the solver only as a lazy row; the model holds capacity 20.
    m = new_model(LazyConstraints=1)
    x = knapsack(m, capacity=20)
    weights = [5, 7, 4, 3, 6, 2]
    rejected = []

    def body(model, where):
        if where == CB.MIPSOL:
            values = model.cbGetSolution(x)
            if sum(w * v for w, v in zip(weights, values)) > 14 + 1e-6:
                rejected.append(values)
                model.cbLazy(quicksum(w * v for w, v in zip(weights, x)), "<=", 14)
        elif where == CB.MIPNODE:
            # The row may also go in from a node: the same row twice changes nothing.
            model.cbLazy(quicksum(w * v for w, v in zip(weights, x)) <= 14)

    m.optimize(body)
    assert m.Status == VLN.OPTIMAL and rejected
    assert m.ObjVal == pytest.approx(knapsack_optimum(14))
    assert knapsack_optimum(14) < knapsack_optimum(20)
    assert sum(w * v.X for w, v in zip(weights, x)) <= 14 + 1e-6


def test_subtour_elimination_tsp_of_eight_cities(new_model):
    pts = tsp_points(8, seed=11)
    m = new_model(LazyConstraints=1)
    x = tsp_model(m, pts)
    counts = {}
    m.optimize(subtour_callback(len(pts), x, counts))
    assert m.Status == VLN.OPTIMAL and counts.get("lazy", 0) > 0
    assert m.ObjVal == pytest.approx(tsp_brute_force(pts))
    chosen = [e for e, v in x.items() if v.X > 0.5]
    assert len(chosen) == 8
    from cbkit import smallest_cycle

    assert len(smallest_cycle(8, chosen)) == 8  # one tour


def test_valid_cuts_leave_the_optimum_in_every_form(new_model):
    plain = new_model()
    hard_knapsack(plain, n=20, k=3)
    plain.optimize()
    m = new_model(PreCrush=1, Presolve=0)
    x = hard_knapsack(m, n=20, k=3)
    mv = m.addMVar((2,), vtype=VLN.BINARY)
    m.update()
    row = m.getConstrs()[0]
    weights = [m.getCoeff(row, v) for v in x]
    # A cover of the first row: the heaviest items until their weight passes the right-hand
    # side; at most all but one of them fit, for every 0/1 point.
    order = sorted(range(len(x)), key=lambda i: -weights[i])
    cover, total = [], 0.0
    for i in order:
        cover.append(x[i])
        total += weights[i]
        if total > row.RHS:
            break
    sent = []

    def body(model, where):
        if where != CB.MIPNODE:
            return
        model.cbCut(quicksum(cover) <= len(cover) - 1)
        if sent:
            return
        model.cbCut(quicksum(cover), "<", len(cover) - 1)
        model.cbCut(2 * x[1] + 3 >= 3)  # the constant goes to the right-hand side
        model.cbCut(x[0] + x[0] <= 2)  # the same variable twice is merged
        model.cbCut(np.eye(2) @ mv <= np.ones(2))  # one row per element
        model.cbCut(x[0] - x[0] <= 0)  # no terms left
        with pytest.raises(VelnorError, match="LazyConstraints=1"):
            model.cbLazy(x[2] + x[3] <= 2)  # lazy rows need the parameter even on SCIP
        with pytest.raises(TypeError):
            model.cbCut(x[0] * x[1] <= 1)
        with pytest.raises(TypeError):
            model.cbCut(x[0] + x[1])  # no sense or right-hand side: x - None
        sent.append(True)

    m.optimize(body)
    assert sent and m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(plain.ObjVal)


def test_rows_with_variables_not_in_the_model(new_model):
    m = new_model(LazyConstraints=1)
    x = knapsack(m)
    other = new_model()
    foreign = other.addVar()
    other.update()
    errors = []

    def body(model, where):
        if where == CB.MIPSOL and not errors:
            with pytest.raises(VelnorError, match="^Variable not in model$") as info:
                model.cbLazy(x[0] + foreign <= 1)
            assert info.value.errno == 0
            with pytest.raises(TypeError, match="^Cannot convert"):
                model._cbCutOrLazy(3.0, "<", False)
            errors.append(True)

    m.optimize(body)
    assert errors and m.ObjVal == pytest.approx(knapsack_optimum(14))
