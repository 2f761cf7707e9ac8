"""addConstr of a plain comparison of linear operands, which a Model reads from the operands'
fields without forming lhs - rhs: the same rows, handles and errors as the general road, which a
subclass of Model (or anything the direct road does not take) still goes through."""

import math

import numpy as np
import pytest

from _support import VLN


class FloatLike(float):
    pass


def general_model(mm):
    class Sub(mm.Model):  # a subclass always takes the general road
        pass

    m = Sub("general")
    m.Params.UpdateMode = 1
    m.update()
    return m


def three_vars(m):
    xs = [m.addVar(lb=-10.0, ub=10.0, name=n) for n in "xyz"]
    m.update()
    return xs


CASES = [
    "x + y <= 1",
    "x <= y",
    "x >= 2.5",
    "x == 7",  # an int on the right
    "x + 2 <= 2 + x + z - z",  # every term cancels
    "2*x + 1 == y - 4",
    "x + x + y - x <= -0.0",
    "0*x + y + 0.0*z <= 1",  # columns in order, zeros among them
    "0.5*x + 0.25*y >= FloatLike(0.125)",
    "x + y <= np.float64(1e300) * 10",  # inf from numpy arithmetic
    "x + y <= 2**70",
    "quicksum([x, y, z, x, y, z, x, y, z, x, y, z, x, y, z, x, y, z]) <= 1",  # over 16 terms
    "LinExpr([1.0, -1.0], [x, y]) + 0.1 <= z - 0.2",
]


@pytest.mark.parametrize("text", CASES)
def test_direct_rows_match_the_general_road(mm, core, vlib, text):
    from voviride._helpers import quicksum

    rows = []
    for m in (mm.Model("direct"), general_model(mm)):
        m.Params.UpdateMode = 1
        m.update()
        x, y, z = three_vars(m)
        env = dict(x=x, y=y, z=z, np=np, FloatLike=FloatLike, quicksum=quicksum)
        env["LinExpr"] = core.LinExpr
        c = m.addConstr(eval(text, env), name="r")
        assert type(c) is core.Constr and c._rowno == 0 and m._constrs == [c]
        m.update()
        rows.append(vlib.row(m, 0))
        m.dispose()
    direct, general = rows
    assert direct[1:] == general[1:]
    assert direct[0] == general[0]
    assert not math.isnan(direct[2])


def test_handles_in_both_update_modes(mm, core):
    for mode, first in ((1, 0), (0, -1)):
        m = mm.Model("modes")
        m.Params.UpdateMode = mode
        m.update()
        x, y, _ = three_vars(m)
        c = m.addConstr(x <= y)
        assert type(c) is core.Constr and c._rowno == first
        m.update()
        assert m.getConstrs() == [c] and c._rowno == 0
        m.dispose()


@pytest.mark.parametrize("mode", [1, 0])
def test_refusals_match_the_general_road(mm, mode):
    # A variable of another model, one added since the last update and one removed: the same
    # outcome (error or row) either way.
    other = mm.Model("other")
    w = other.addVar()
    other.update()
    outcomes = []
    for m in (mm.Model("direct"), general_model(mm)):
        m.Params.UpdateMode = mode
        m.update()
        x, y, z = three_vars(m)
        m.remove(z)
        pending = m.addVar()
        seen = []
        for make in (
            lambda: x + w <= 1,
            lambda: x <= pending,
            lambda: y + z >= 0,
            lambda: w <= x,  # a left-hand variable of another model
            lambda: pending >= 1,
        ):
            try:
                m.addConstr(make())
                seen.append("added")
            except mm.VelnorError as err:
                seen.append((err.errno, str(err)))
        m.update()
        seen.append(m.NumConstrs)
        outcomes.append(seen)
        m.dispose()
    other.dispose()
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] == (VLN.ERROR_NOT_IN_MODEL, "Variable not in model")


def test_a_read_and_changed_left_side_is_the_row(mm, vlib):
    # x <= y keeps its variable until _lhs is read; the LinExpr read then is what the row is made
    # of, changes included, on either road.
    rows = []
    for m in (mm.Model("direct"), general_model(mm)):
        m.Params.UpdateMode = 1
        m.update()
        x, y, z = three_vars(m)
        unread = x <= y
        read = x <= y
        read._lhs.add(z, 2.0)
        read._lhs.addConstant(-1.0)
        m.addConstr(unread, name="unread")
        m.addConstr(read, name="read")
        m.update()
        rows.append([vlib.row(m, i) for i in range(2)])
        m.dispose()
    assert rows[0] == rows[1]
    assert rows[0][0][:3] == ([(0, 1.0), (1, -1.0)], "<", 0.0)
    assert rows[0][1][:3] == ([(0, 1.0), (2, 2.0), (1, -1.0)], "<", 1.0)


def test_names_take_the_general_road_where_they_must(mm, model, xyz, vlib, monkeypatch):
    x, y, _ = xyz
    model.addConstr(x <= y, name="plain")
    model.addConstr(x <= y, name="naïve")  # UTF-8, through _stringtobytes
    with pytest.raises(ValueError, match="embedded null"):
        model.addConstr(x <= y, name="a\0b")
    seen = []

    def spy(s):
        seen.append(s)
        return s.encode("UTF-8")

    monkeypatch.setattr(mm, "_stringtobytes", spy)
    model.addConstr(x <= y, name="spied")
    assert seen == ["spied"]
    model.update()
    assert [vlib.row(model, i)[3] for i in range(3)] == ["plain", "naïve", "spied"]


def test_operand_subclasses_and_replaced_members_take_the_general_road(mm, core, model, xyz):
    x, y, _ = xyz

    class MyLinExpr(core.LinExpr):
        pass

    calls = []
    real = model._addConstr

    def backend(*args):
        calls.append(args[1])
        return real(*args)

    c1 = model.addConstr(MyLinExpr(x) <= y)
    model._addConstr = backend  # an instance's own member is honoured
    c2 = model.addConstr(x + y <= 1)
    del model._addConstr
    assert calls == ["<"]
    model.update()
    assert [c._rowno for c in (c1, c2)] == [0, 1]


@pytest.mark.parametrize("member, reply", [("_setup", None), ("_getupdatemode", 0)])
def test_an_instances_own_setup_or_update_mode_is_asked_on_every_row(model, xyz, member, reply):
    # Replaced on the instance, the member answers for each row, also after rows that found it
    # not replaced.
    x, y, _ = xyz
    model.addConstr(x <= y)
    calls = []

    def own():
        calls.append(member)
        return reply

    setattr(model, member, own)
    rows = [model.addConstr(x <= y), model.addConstr(x + y <= 1)]
    delattr(model, member)
    assert len(calls) >= 2
    # An update mode of 0 leaves the new handles pending.
    assert [c._rowno for c in rows] == ([-1, -1] if reply == 0 else [1, 2])
