"""A comparison has no truth value but an equality's identity: a chained lb <= expr <= ub, which
Python would cut to one of its two comparisons, is refused rather than added as half a range,
while single comparisons and the range forms still build rows, and == still serves `in`."""

import numpy as np
import pytest

from _support import VLN

NO_TRUTH = (
    "a constraint has no truth value: write a range lb <= expr <= ub as two constraints, "
    "or use Model.addRange"
)


@pytest.fixture
def operands(model):
    from voviride._helpers import exp

    x, y = model.addVar(name="x"), model.addVar(name="y")
    X = model.addMVar(3, name="X")
    model.update()
    return {
        "Var": x,
        "LinExpr": x + 2 * y,
        "QuadExpr": x * x + y,
        "NLExpr": exp(x),
        "MVar": X,
        "MLinExpr": np.eye(3) @ X,
        "MQuadExpr": X @ X,
        "MNLExpr": exp(X),
    }


KINDS = ["Var", "LinExpr", "QuadExpr", "NLExpr", "MVar", "MLinExpr", "MQuadExpr", "MNLExpr"]


@pytest.mark.parametrize("kind", KINDS)
def test_chained_and_truth_tested_comparisons_are_refused(operands, kind):
    e = operands[kind]
    uses = [
        lambda: 1 <= e <= 2,
        lambda: 2 >= e >= 1,
        lambda: e <= 2 <= 3,
        lambda: bool(e >= 1),
        lambda: not (e <= 1),
    ]
    for use in uses:
        with pytest.raises(TypeError) as info:
            use()
        assert str(info.value) == NO_TRUTH


def test_a_refused_range_adds_nothing_and_two_comparisons_or_add_range_add_it(model):
    x = model.addVar()
    X = model.addMVar(2)
    model.setObjective(x + X.sum(), VLN.MAXIMIZE)
    for chained in (lambda: model.addConstr(1 <= x <= 2), lambda: model.addConstr(1 <= X <= 2)):
        with pytest.raises(TypeError, match="addRange"):
            chained()
    model.update()
    assert model.NumConstrs == 0
    model.addConstr(x >= 1)
    model.addConstr(x <= 2)
    model.addRange(x, 1.0, 1.5)
    model.addConstr(X >= 1)
    model.addMConstr(np.eye(2), X, "<", [2.0, 3.0])
    model.optimize()
    assert model.Status == VLN.OPTIMAL
    assert (x.X, *X.X) == pytest.approx((1.5, 2.0, 3.0))


def test_equality_keeps_identity_for_containers(model, core):
    x, y = model.addVar(), model.addVar()
    X, Y = model.addMVar(2), model.addMVar(2)
    le = x + y
    for a, b in ((x, y), (X, Y), (le, x + y)):
        items = [b, a]
        assert a in items and items.index(a) == 1 and items.count(a) == 1
        items.remove(a)
        assert items == [b] and a not in items
    trigger = model.addVar(vtype=VLN.BINARY) == 1
    with pytest.raises(TypeError, match="no truth value"):
        bool(trigger >> (x <= 1))
    assert bool(core.TempConstr(x, VLN.EQUAL, x)) and not (x == 1)
