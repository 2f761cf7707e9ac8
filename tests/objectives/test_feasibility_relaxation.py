"""Feasibility relaxation: the least penalties of each penalty type against hand-computed values,
the model after a relaxation, and the refusals before the library is called."""

import pytest


@pytest.fixture
def infeasible(new_model):
    """x, y in [0, 10]; c0: x + y >= 12, c1: x <= 3, c2: y <= 4; so x + y <= 7 and c0 misses
    by 5."""

    def make():
        m = new_model()
        x = m.addVar(ub=10, name="x")
        y = m.addVar(ub=10, name="y")
        m.update()
        m.addConstr(x + y >= 12, name="c0")
        m.addConstr(x <= 3, name="c1")
        m.addConstr(y <= 4, name="c2")
        m.setObjective(x + 2 * y)
        m.update()
        return m

    return make


# (type, vrelax, crelax, least penalty) with unit penalties on the rows: the shortfall of 5 paid
# linearly (5), squared and split evenly over the three rows (3 * (5/3)^2), or by one row.
CASES = [
    (0, False, True, 5.0),
    (1, False, True, 25.0 / 3.0),
    (2, False, True, 1.0),
]


@pytest.mark.parametrize("objtype, vrelax, crelax, least", CASES)
def test_least_penalty_of_each_type(infeasible, VLN, objtype, vrelax, crelax, least):
    m = infeasible()
    value = m.feasRelaxS(objtype, True, vrelax, crelax)
    assert type(value) is float and value == pytest.approx(least, rel=1e-5, abs=1e-6)
    # The original objective is back, under the bound on the penalty.
    assert m.getConstrs()[-1].ConstrName == "feasRelaxPenalty" or objtype == 1
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    x, y = m.getVars()[:2]
    assert x.X + 2 * y.X == pytest.approx(m.ObjVal, abs=1e-5)


def test_bounds_alone_cannot_mend_rows(infeasible, VelnorError):
    m = infeasible()
    with pytest.raises(VelnorError):
        m.feasRelaxS(0, True, True, False)
    assert m.NumVars == 2 and m.NumConstrs == 3  # all or nothing


def test_penalty_objective_without_minimal_relaxation(infeasible):
    m = infeasible()
    assert m.feasRelax(0, False, None, None, None, m.getConstrs()[:1], [2.0]) == 0.0
    assert m.NumVars == 3  # one artificial column for the >= row
    m.optimize()
    assert m.ObjVal == pytest.approx(10.0)  # 2 * 5: only c0 may move


def test_bound_penalties(new_model):
    m = new_model()
    x = m.addVar(lb=5, ub=10, name="x")
    y = m.addVar(ub=1, name="y")
    m.update()
    m.addConstr(x + y <= 2, name="c0")
    m.update()
    # Only x's lower bound may move, at 3 a unit: x <= 2 - y, largest with y at 0, so the
    # least penalty is 3 * (5 - 2).
    value = m.feasRelax(0, True, [x], [3.0], None, None, None)
    assert value == pytest.approx(9.0)
    names = [v.VarName for v in m.getVars()]
    assert names == ["x", "y", "ArtL_x"]


def test_refusals_before_the_library(infeasible, new_model, VelnorError, VLN):
    m = infeasible()
    assert m.feasRelaxS(1, False, False, False) == 0 and type(m.feasRelaxS(1, 0, 0, 0)) is int
    for t in (3, -1):
        with pytest.raises(VelnorError, match="Invalid argument of relaxobjtype"):
            m.feasRelaxS(t, False, True, True)
    assert m.feasRelax(0, False, None, [], None, None, None) == 0
    with pytest.raises(VelnorError, match="differs from length of variable list"):
        m.feasRelax(0, False, None, [1.0], None, None, None)
    with pytest.raises(VelnorError, match="differs from length of constraint list"):
        m.feasRelax(0, False, None, None, None, m.getConstrs(), [1.0])
    # Handles whose index lies beyond this model's columns or rows.
    other = new_model()
    far = [other.addVar() for _ in range(5)][-1]
    other.update()
    for k in range(5):
        other.addConstr(far <= k)
    other.update()
    farc = other.getConstrs()[4]
    with pytest.raises(VelnorError, match="Variable not in model") as info:
        m.feasRelax(0, False, [far], [1.0], None, None, None)
    assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    with pytest.raises(VelnorError, match="Constraint not in model") as info:
        m.feasRelax(0, False, None, None, None, [farc], [1.0])
    assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    with pytest.raises(TypeError):
        m.feasRelax(0, False, m.getVars(), ["1", "1"], None, None, None)
    assert m.NumVars == 2 and m.NumConstrs == 3


def test_handles_are_rebuilt(infeasible):
    m = infeasible()
    before = m.getVars()
    m.feasRelaxS(0, False, False, True)
    after = m.getVars()
    assert len(after) == m.NumVars > len(before)
    assert after[0] is not before[0] and before[0].__cindex__() == 0
