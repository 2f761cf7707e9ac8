"""addConstr and the row back end _addConstr: every road of the dispatcher, the rows the library
stores for them, ownership checks, duplicate-term merging and handle numbering."""

import pytest

from _support import VLN

INVALID_ARGUMENT = VLN.Error.INVALID_ARGUMENT
SINGLE_VAR = "General expressions can only be equal to a single var"
RIGHT_SIDE = "General expressions can only appear on the right hand side of a constraint"
TRIGGER = "Indicator constraints can only be triggered by a single binary variable at a given value"


def build(xyz, text):
    x, y, z = xyz
    return eval(text)


@pytest.mark.parametrize(
    "text, terms, sense, rhs",
    [
        ("x + y <= 1", [(0, 1.0), (1, 1.0)], "<", 1.0),
        ("x + y >= 3", [(0, 1.0), (1, 1.0)], ">", 3.0),
        ("2*x + 1 == y - 4", [(0, 2.0), (1, -1.0)], "=", -5.0),
        ("x + x + y - x <= 2", [(0, 1.0), (1, 1.0)], "<", 2.0),
        ("x <= y", [(0, 1.0), (1, -1.0)], "<", 0.0),
        ("3 >= x", [(0, 1.0)], "<", 3.0),
        ("x + 2 <= 2 + x + z - z", [(0, 0.0), (2, 0.0)], "<", 0.0),
    ],
    ids=["le", "ge", "eq-both-sides", "merged", "var-var", "reflected", "cancelling"],
)
def test_linear_rows_read_back(model, xyz, vlib, text, terms, sense, rhs):
    c = model.addConstr(build(xyz, text), name="r")
    model.update()
    stored_terms, stored_sense, stored_rhs, name = vlib.row(model, c._rowno)
    assert [t for t in stored_terms if t[1] != 0.0] == [t for t in terms if t[1] != 0.0]
    assert (stored_sense, stored_rhs, name) == (sense, rhs, "r")


def test_quadratic_row(model, xyz, vlib, core):
    x, y, z = xyz
    q = model.addConstr(x * x + 2 * x * y + 3 * z - 1 <= 0.5 + y * x, "q")
    assert type(q) is core.QConstr and q._qconstrno == -1  # numbered by update in every mode
    assert model._qconstrs == [q]
    model.update()
    lin, quad, sense, rhs, name = vlib.qrow(model, 0)
    assert lin == [(2, 3.0)]
    assert sorted(quad) == [(0, 0, 1.0), (0, 1, 2.0), (1, 0, -1.0)]
    assert (sense, rhs, name) == ("<", 1.5, "q")
    model.addConstr(x * x + x + x * x + x >= 1)  # repeated terms merged before the library call
    model.update()
    assert vlib.qrow(model, 1)[:4] == ([(0, 2.0)], [(0, 0, 2.0)], ">", 1.0)


def test_range_list_goes_to_addRange(model, xyz, vlib):
    x, y, z = xyz
    r = model.addConstr(x + y + z == [1, 2], "rng")
    assert model._newranges == 1
    model.update()
    terms, sense, rhs, name = vlib.row(model, r._rowno)
    assert (terms[:3], terms[3][1], sense, rhs, name) == (
        [(0, 1.0), (1, 1.0), (2, 1.0)],
        -1.0,
        "=",
        0.0,
        "rng",
    )
    assert vlib.column(model, terms[3][0])[:2] == (1.0, 2.0)  # the range column's bounds


@pytest.mark.parametrize(
    "text, message",
    [
        ("x + y == (1, 2)", "Range constraint requires a list [lb,ub]"),
        ("x + y == [1, 2, 3]", "Range constraint requires two values"),
        ("x + y == [1, 'a']", "Range constraint requires numeric values"),
        ("core.GenExpr('max', [y]) == x", None),  # the general expression ends up on the right
        ("x + y == core.GenExpr('max', y)", SINGLE_VAR),
        ("2 * x == core.GenExpr('max', y)", SINGLE_VAR),
        ("x <= core.GenExpr('max', y)", SINGLE_VAR),
        ("core.TempConstr(core.GenExpr('min', y), '=', x)", RIGHT_SIDE),
        ("(x + y == 1) >> (z <= 1)", TRIGGER),
        ("(x <= 1) >> (z <= 1)", TRIGGER),
        ("(2 * x == 1) >> (z <= 1)", TRIGGER),
        ("1", "Invalid value for Model.addConstr"),
        ("None", "Invalid value for Model.addConstr"),
        ("x + y", "Invalid value for Model.addConstr"),
    ],
)
def test_refusals_add_nothing(model, xyz, core, vlib, VelnorError, text, message):
    x, y, z = xyz
    tc = eval(text)
    if message is None:  # a valid general constraint: added by addGenConstrMax
        g = model.addConstr(tc)
        model.update()
        assert model.getGenConstrMax(g)[:2] == (x, [y])
        return
    with pytest.raises(VelnorError) as info:
        model.addConstr(tc)
    assert (info.value.errno, str(info.value)) == (INVALID_ARGUMENT, message)
    model.update()
    assert vlib.count(model, "NumConstrs") == 0 and model._newranges == 0


def test_roads_of_later_members(model, xyz, core):
    """The roads whose adders come later reach those members with the dispatcher's arguments."""
    x, y, z = xyz
    seen = []

    class Spy(type(model)):
        def addGenConstrIndicator(self, *args, **kwargs):
            seen.append(("indicator", args, kwargs))

        def addGenConstrMin(self, *args, **kwargs):
            seen.append(("min", args, kwargs))

    spy = Spy()
    a, b = spy.addVar(vtype="B"), spy.addVar()
    spy.update()
    implied = a + b <= 1
    spy.addConstr((a == 1) >> implied, "ind")
    spy.addConstr((1 + 5e-7) * a == core.GenExpr("min", b), "gen")
    assert seen[0] == ("indicator", (a, 1.0, implied), {"name": "ind"})
    assert seen[1] == ("min", (a, b), {"name": "gen"})
    spy.dispose()


def test_ownership(any_mode, mm, VelnorError, VLN, vlib):
    m = any_mode
    x = m.addVar()
    m.update()
    other = mm.Model()
    foreign = other.addVar()
    other.update()
    fresh = m.addVar()
    removed = m.addVar()
    m.update()
    m.remove(removed)
    late = m.addVar()  # -1 outside update mode 1
    bad = [foreign, removed, x * foreign]
    if m._getupdatemode() != 1:
        bad.append(late)
    for culprit in bad:
        for tc in (x + culprit <= 1, x * x + culprit <= 1):
            with pytest.raises(VelnorError, match="^Variable not in model$") as info:
                m.addConstr(tc)
            assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    assert m._constrs == [] and m._qconstrs == []
    m.addConstr(x + fresh <= 1)
    if m._getupdatemode() == 1:
        m.addConstr(late <= 1)
    other.dispose()


def test_row_handles_follow_the_update_mode(any_mode, vlib):
    m = any_mode
    x = m.addVar()
    m.update()
    rows = [m.addConstr(x <= i) for i in range(3)]
    expected = [0, 1, 2] if m._getupdatemode() == 1 else [-1, -1, -1]
    assert [c._rowno for c in rows] == expected
    m.update()
    assert [c._rowno for c in rows] == [0, 1, 2] and m.getConstrs() == rows
    assert [vlib.row(m, i)[2] for i in range(3)] == [0.0, 1.0, 2.0]


def test_backend_directly(model, xyz, vlib, VLN, VelnorError):
    x, y, z = xyz
    model._addConstr(x + y - 1, VLN.LESS_EQUAL, -VLN.INFINITY, 0.0, "a")
    model._addConstr(4, "<=", -VLN.INFINITY, 0.0, b"")
    model._addConstr(x + 3, VLN.LESS_EQUAL, 1.0, 10.0, "b")  # a range: -2 <= x <= 7
    model.update()
    assert vlib.row(model, 0) == ([(0, 1.0), (1, 1.0)], "<", 1.0, "a")
    assert vlib.row(model, 1) == ([], "<", -4.0, "")
    assert model._newranges == 0 and vlib.count(model, "NumVars") == 4
    with pytest.raises(VelnorError, match="^Invalid argument to Model.addConstr$"):
        model._addConstr("x", "<", -VLN.INFINITY, 0.0, "")
    for sense, error in (("", IndexError), (None, TypeError), ("<<", None), (["ab"], ValueError)):
        if error is None:
            model._addConstr(x, sense, -VLN.INFINITY, 0.0, "")
            continue
        with pytest.raises(error):
            model._addConstr(x, sense, -VLN.INFINITY, 0.0, "")


def test_library_refusal_leaves_caches(model, xyz, VelnorError):
    x, y, z = xyz
    with pytest.raises(VelnorError, match="NaN"):
        model.addConstr(float("nan") * x <= 1)
    with pytest.raises(VelnorError):
        model.addConstr(x * x <= float("nan"))
    assert model._constrs == [] and model._qconstrs == []


def test_keywords(model, xyz):
    x, y, z = xyz
    c = model.addConstr(lhs=x <= 1, name="k")
    with pytest.raises(TypeError):
        model.addConstr(tc=x <= 1)
    assert model._constrs == [c]
