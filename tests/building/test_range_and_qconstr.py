"""addRange (bounds, clamping, range-column counting kept in step with the library) and
addQConstr (comparison, three-piece and truth-value forms)."""

import math

import pytest

LINEAR = "^Range constraint requires a linear expression$"


def consistent(m, vlib):
    """After a commit the variable cache and the library agree on the number of columns."""
    m.update()
    assert len(m._internal_vars) == vlib.count(m, "NumVars") == m._livevars


@pytest.mark.parametrize(
    "lower, upper, counted, column_bounds",
    [
        (1.0, 2.0, True, (1.0, 2.0)),
        (-math.inf, 5.0, False, None),
        (0.0, math.inf, False, None),
        (-1e30, 1e30, True, (-1e100, 1e100)),
        (-1e25, 1e25, True, (-1e100, 1e100)),
        (-1e25, 3.0, False, None),
    ],
    ids=["finite", "no-lower", "no-upper", "both-clamped", "thresholds", "one-threshold"],
)
def test_range_column_counting(model, xyz, vlib, lower, upper, counted, column_bounds):
    x, y, z = xyz
    c = model.addRange(x + y, lower, upper, "r")
    assert model._newranges == int(counted)
    consistent(model, vlib)
    terms = vlib.row(model, c._rowno)[0]
    if counted:
        assert terms[:2] == [(0, 1.0), (1, 1.0)] and terms[2][1] == -1.0
        assert vlib.column(model, terms[2][0])[:2] == column_bounds
    else:
        assert terms == [(0, 1.0), (1, 1.0)]


def test_range_bounds_move_by_the_constant(any_mode, vlib):
    """x + 3 in [1, 10] is -2 <= x <= 7: minimising and maximising x finds both ends."""
    m = any_mode
    x = m.addVar(lb=-100.0, ub=100.0)
    m.update()
    m.addRange(x + 3, 1, 10)
    assert m._newranges == (1 if m._getupdatemode() == 1 else 0)
    consistent(m, vlib)
    for sense, end in ((1, -2.0), (-1, 7.0)):
        m.setObjective(x, sense)
        assert vlib.solve(m)[0] == pytest.approx(end)


def test_failed_range_leaves_no_phantom_column(model, xyz, vlib, mm, VelnorError):
    x, y, z = xyz
    other = mm.Model()
    foreign = other.addVar()
    other.update()
    with pytest.raises(VelnorError, match="^Variable not in model$"):
        model.addRange(x + foreign, 0.0, 1.0)
    with pytest.raises(VelnorError, match="NaN"):
        model.addRange(x, float("nan"), 1.0)
    with pytest.raises(TypeError):
        model.addRange(x, "a", 1.0)
    assert model._newranges == 0 and model._constrs == []
    # The library judges the bounds it receives, after the constant moved into them: here the
    # lower one becomes infinite, so the row gets no range column and none is counted.
    model.addRange(x + 1e26, 0.0, 1.0)
    assert model._newranges == 0
    consistent(model, vlib)
    other.dispose()


def test_quadratic_range_is_refused(model, xyz, vlib, VelnorError, VLN):
    x, y, z = xyz
    for expr in (x * x + y, x * y - x * y):
        with pytest.raises(VelnorError, match=LINEAR) as e:
            model.addRange(expr, 0.0, 1.0)
        assert e.value.errno == VLN.ERROR_INVALID_ARGUMENT
    with pytest.raises(VelnorError, match="linear expression"):
        model.addConstr(x * x == [0, 1])
    assert model._qconstrs == [] and model._newranges == 0
    consistent(model, vlib)


def test_qconstr_forms(model, xyz, vlib, core, VLN):
    x, y, z = xyz
    q1 = model.addQConstr(x * x + y * y <= 1)
    q2 = model.addQConstr(x * x + y * y <= 1, "named", rhs=99)  # rhs is not looked at
    q3 = model.addQConstr(x * x, VLN.LESS_EQUAL, 1.0, "three")
    lin = model.addQConstr(x + y, ">=", 1.0)
    yes, no = model.addQConstr(True, ">", 5), model.addQConstr(False)
    assert [type(h) for h in (q1, q2, q3, lin, yes)] == [core.QConstr] * 3 + [core.Constr] * 2
    model.update()
    assert vlib.qrow(model, 0) == ([], [(0, 0, 1.0), (1, 1, 1.0)], "<", 1.0, "")
    assert vlib.qrow(model, 1)[4] == "named"
    assert vlib.qrow(model, 2) == ([], [(0, 0, 1.0)], "<", 1.0, "three")
    assert vlib.row(model, lin._rowno) == ([(0, 1.0), (1, 1.0)], ">", 1.0, "")
    assert vlib.row(model, yes._rowno)[1:3] == ("<", 0.0)
    assert vlib.row(model, no._rowno)[1:3] == ("<", -1.0)


def test_qconstr_refusals(model, xyz, VelnorError, VLN):
    x, y, z = xyz
    with pytest.raises(
        VelnorError, match="^Invalid None value for lhs when calling Model.addQConstr$"
    ) as e:
        model.addQConstr(None)
    assert e.value.errno == VLN.ERROR_INVALID_ARGUMENT
    with pytest.raises(TypeError):
        model.addQConstr(x * x)  # rhs None: the subtraction fails
    with pytest.raises(TypeError):
        model.addQConstr(x * x, None, 1.0)  # no sense
    assert model._qconstrs == [] and model._constrs == []
