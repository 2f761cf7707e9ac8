"""The truth values True and False as constraints: rows without terms that are always or never
satisfiable, through addConstr and addConstrs, and the values that stay refused."""

import pytest

from _support import VLN


@pytest.mark.parametrize("value, rhs", [(True, 0.0), (False, -1.0)])
def test_truth_value_is_a_row_without_terms(model, vlib, core, value, rhs):
    c = model.addConstr(lhs=value, name="t")
    assert type(c) is core.Constr
    model.update()
    assert vlib.row(model, c._rowno) == ([], "<", rhs, "t")


def test_false_makes_the_model_infeasible_and_true_changes_nothing(model):
    x = model.addVar(ub=2.0, obj=-1.0)
    model.addConstr(True)
    model.Params.OutputFlag = 0
    model.optimize()
    assert (model.Status, model.NumConstrs, x.X) == (VLN.OPTIMAL, 1, 2.0)
    model.addConstr(False)
    model.optimize()
    assert model.Status in (VLN.INFEASIBLE, VLN.INF_OR_UNBD)


def test_add_constrs_of_truth_values(model, vlib):
    """A generator that Python decides item by item (comparisons of numbers) still adds one row
    per key, each with its truth value's bound."""
    d = model.addConstrs((i < 2 for i in range(3)), name="c")
    model.update()
    assert {k: vlib.row(model, c._rowno) for k, c in d.items()} == {
        0: ([], "<", 0.0, "c[0]"),
        1: ([], "<", 0.0, "c[1]"),
        2: ([], "<", -1.0, "c[2]"),
    }


@pytest.mark.parametrize("value", [1, 0, None, 1.0])
def test_other_plain_values_stay_refused(model, VelnorError, value):
    with pytest.raises(VelnorError, match="^Invalid value for Model.addConstr$") as info:
        model.addConstr(value)
    assert info.value.errno == VLN.Error.INVALID_ARGUMENT
    model.update()
    assert model.NumConstrs == 0
