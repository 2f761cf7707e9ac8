"""Attribute reads of handles: the field-reading road of the exact classes and the protocol road
of subclasses give the same values and errors; handle methods, display and addVars order."""

import sys
import types

import pytest

from voviride import _core as core
from voviride._exception import VelnorError
from voviride._model import Model


class SubVar(core.Var):
    """A subclass: reads go through the Python protocol (__cindex__, _cmodel, _typeenum)."""


class SubConstr(core.Constr):
    """A constraint subclass, read through the Python protocol."""


class ShiftedVar(core.Var):
    """A subclass whose index comes from its own __cindex__."""

    def __cindex__(self):
        return 0


@pytest.fixture
def solved():
    m = Model()
    m.Params.OutputFlag = 0
    x = m.addVars(4, name="x", ub=[1.0, 2.0, 3.0, 4.0], obj=[-1.0, -2.0, -1.0, -1.0])
    c = m.addConstr(x[0] + x[1] <= 2.5, name="r")
    m.optimize()
    yield m, [x[i] for i in range(4)], c
    m.dispose()


def outcome(call):
    try:
        return ("ok", call())
    except (VelnorError, AttributeError) as e:
        return (type(e), str(e))


def test_exact_and_subclass_handles_read_alike(solved):
    m, x, c = solved
    sub = [SubVar(m._cmodel, i) for i in range(4)]
    assert m.getAttr("X", x) == [v.X for v in x] == m.getAttr("X", sub) == [0.5, 2.0, 3.0, 4.0]
    mixed = [x[0], sub[1], x[2], x[3]]
    for name in ("X", "UB", "VarName", "VType"):
        assert m.getAttr(name, x) == m.getAttr(name, mixed) == [v.getAttr(name) for v in x]
    assert m.getAttr("X", [ShiftedVar(m._cmodel, 3), x[3]]) == [0.5, 4.0]
    got = m.getAttr("X", {("b", 1): x[1], ("a", 0): x[0]})
    assert type(got) is core.tupledict and list(got.items()) == [(("b", 1), 2.0), (("a", 0), 0.5)]
    assert m.getAttr("X", []) == [] and m.getAttr("X", iter(x[:2])) == [0.5, 2.0]


def test_refused_objects_give_the_same_error_on_both_roads(solved):
    m, x, c = solved
    other = Model()
    y = other.addVar()
    other.update()
    head = SubVar(m._cmodel, 0)  # sends the whole read down the protocol road
    cases = [
        ([x[0], y, x[2]], VelnorError, "Var not in model"),  # a handle of another model
        ([x[0], c], AttributeError, "'voviride.Constr' object has no attribute 'X'"),
        ([x[0], 5], AttributeError, None),  # not a handle at all
    ]
    for objs, error, text in cases:
        exact, protocol = (
            outcome(lambda: m.getAttr("X", objs)),
            outcome(lambda: m.getAttr("X", [head] + objs[1:])),
        )
        assert exact == protocol and exact[0] is error
        assert text is None or exact[1] == text
    other.dispose()


def test_a_removed_handle_in_the_middle_of_a_bulk_read(solved):
    m, x, c = solved
    m.remove(x[2])
    m.update()
    m.optimize()
    head = SubVar(m._cmodel, 0)
    exact = outcome(lambda: m.getAttr("X", [x[0], x[2], x[3]]))
    protocol = outcome(lambda: m.getAttr("X", [head, x[2], x[3]]))
    assert exact == protocol and exact[0] is VelnorError
    assert m.getAttr("X", [x[0], x[3]]) == [0.5, 4.0]


def test_handle_methods_and_display(solved):
    m, x, c = solved
    assert x[1].getAttr("X") == x[1].X == 2.0 and c.getAttr("RHS") == c.RHS == 2.5
    x[3].setAttr("UB", 7.0)
    c.setAttr("ConstrName", "row")
    m.update()
    assert x[3].UB == 7.0 and c.ConstrName == "row"
    assert repr(x[0]) == "<voviride.Var x[0]>" and repr(c) == "<voviride.Constr row>"
    u = m.addVar()
    m.update()
    assert repr(u) == "<voviride.Var (index 4)>"  # unnamed: the index
    for call, text in [
        (lambda: x[0].getAttr("Nope"), "'voviride.Var' object has no attribute 'Nope'"),
        (lambda: c.getAttr("X"), "'voviride.Constr' object has no attribute 'X'"),
        (lambda: x[0].setAttr("X", 1.0), "Attribute 'X' cannot be set"),
    ]:
        with pytest.raises(AttributeError) as err:
            call()
        assert str(err.value) == text
    with pytest.raises(TypeError):
        x[0].setAttr("UB")
    for cls in (core.Var, core.Constr, core.QConstr, core.SOS, core.GenConstr):
        assert callable(cls.getAttr) and callable(cls.setAttr)


@pytest.mark.parametrize(
    "args, keys",
    [
        (([3, 1, 2],), [3, 1, 2]),
        ((["b", "a"], [2, 1]), [("b", 2), ("b", 1), ("a", 2), ("a", 1)]),
        ((core.tuplelist([(2, "y"), (1, "x"), (2, "a")]),), [(2, "y"), (1, "x"), (2, "a")]),
    ],
)
def test_add_vars_keeps_the_given_key_order(args, keys):
    m = Model()
    x = m.addVars(*args, name="v")
    m.update()
    assert type(x) is core.tupledict and list(x.keys()) == keys
    assert [v.VarName for v in x.values()] == [m.getVars()[i].VarName for i in range(len(keys))]
    m.dispose()


def test_single_reads_of_exact_and_subclass_handles_agree(solved):
    m, x, c = solved
    sub = SubVar(m._cmodel, 1)
    assert (x[1].X, x[1].VarName, x[1].VType, x[1].UB) == (sub.X, sub.VarName, sub.VType, sub.UB)

    class Named(core.Var):
        X = "own"  # a class attribute of a subclass wins over the solver attribute

    assert Named(m._cmodel, 1).X == "own" and Named(m._cmodel, 1).UB == 2.0
    m.remove(x[2])
    m.update()
    cases = [
        (x[2], SubVar(m._cmodel, -2), "X", "Var was removed from the model"),
        (x[0], SubVar(m._cmodel, 0), "Nope", "'voviride.Var' object has no attribute 'Nope'"),
        (c, type("SubConstr", (core.Constr,), {})(m._cmodel, 0), "X", None),
    ]
    for exact, other, name, text in cases:
        got = outcome(lambda: getattr(exact, name))
        assert got[0] != "ok" and (text is None or got[1] == text)
        assert got == outcome(lambda: getattr(other, name))
    pending = SubVar(m._cmodel, -1)
    assert outcome(lambda: pending.X) == (VelnorError, "Var has not yet been added to the model")
    m.dispose()
    assert outcome(lambda: x[0].X) == outcome(lambda: SubVar(None, 0).X)


def test_bulk_reads_of_a_list_in_place_and_of_its_copies_agree(solved):
    m, x, c = solved

    class SubModel(Model):
        pass

    holder = [x[3], x[0], x[1]]
    assert m.getAttr("X", holder) == m.getAttr("X", tuple(holder)) == [4.0, 0.5, 2.0]
    assert holder == [x[3], x[0], x[1]]  # read where it lies, left as it was
    sub = SubModel()
    y = sub.addVars(2)
    sub.update()
    assert outcome(lambda: m.getAttr("UB", [x[0], y[1]])) == (VelnorError, "Var not in model")
    assert sub.getAttr("UB", [y[0], y[1]]) == [float("inf")] * 2
    assert outcome(lambda: sub.getAttr("UB", [y[0], x[0]])) == (VelnorError, "Var not in model")
    sub.dispose()
    assert outcome(lambda: m.getAttr("X", [x[0], y[0]])) == (VelnorError, "Var not in model")


@pytest.mark.parametrize(
    "name, error",
    [("X\0Y", ValueError), (type("Name", (str,), {})("X"), None), ("Nope", AttributeError)],
)
def test_single_reads_take_every_kind_of_name(solved, name, error):
    m, x, c = solved
    sub = SubVar(m._cmodel, 1)
    if error is None:
        assert getattr(x[1], name) == getattr(sub, name) == 2.0
        return
    with pytest.raises(error) as exact:
        x[1].getAttr(name)
    with pytest.raises(error) as protocol:
        sub.getAttr(name)
    assert str(exact.value) == str(protocol.value)


def test_single_reads_follow_a_replaced_attribute_layer(solved, monkeypatch):
    import voviride._propio as propio
    from voviride._vln import VLN

    m, x, c = solved
    sub = SubVar(m._cmodel, 1)
    assert (x[1].X, x[1].VBasis, x[1].VType, c.Slack, c.Sense) == (
        sub.X,
        sub.VBasis,
        sub.VType,
        SubConstr(m._cmodel, 0).Slack,
        "<",
    )
    seen = []
    real = propio._getattr

    def spy(obj, attrname, is_model=False):
        seen.append(attrname)
        return real(obj, attrname, is_model)

    fake = types.ModuleType("voviride._propio")
    fake._getattr = lambda obj, attrname, is_model=False: 42.0
    replacements = [
        (propio, "_getattr", spy, 2.0),
        (propio, "_getattrinfo", lambda obj, attrname: (2, 2, 0), "no attribute"),
        (propio, "VLN", type("VLN", (VLN,), {"INFINITY": 1.5}), float("inf")),
        (VLN, "INFINITY", 1.5, float("inf")),  # the class itself changed
        (sys.modules, "voviride._propio", fake, 42.0),
    ]
    for target, name, value, expected in replacements:
        with monkeypatch.context() as patch:
            if target is sys.modules:
                patch.setitem(target, name, value)
            else:
                patch.setattr(target, name, value)
            got = outcome(lambda: x[1].X)
            assert got == ("ok", expected) or expected in got[1]
            assert outcome(lambda: x[0].X) == outcome(lambda: SubVar(m._cmodel, 0).X)
        assert x[1].X == 2.0  # as before once the layer is back
    assert seen == ["X"] * 3  # x[1], x[0] and the subclass while the spy was there
