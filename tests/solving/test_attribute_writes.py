"""setAttr and attribute assignment on a Model: the four call forms, their refusals, and writes
that change the next solve."""

import math

import pytest


@pytest.fixture
def three(models):
    """Three continuous variables in [0, 10] and one row, min x0 + x1 + x2 s.t. the sum >= 3."""
    m = models([1.0, 1.0, 1.0], [[1, 1, 1]], ">", [3.0], ub=[10.0] * 3)
    return m, m.getVars(), m.getConstrs()[0]


def bounds(m, name="LB"):
    m.update()
    return m.getAttr(name)


def test_model_attributes(three):
    m, _, _ = three
    m.ModelName = "renamed"
    m.setAttr("ModelSense", -1)
    m.update()
    assert (m.ModelName, m.ModelSense) == ("renamed", -1)
    for name, value, text in [
        ("ModelName", 3, "^Attribute 'ModelName' takes string value$"),
        ("ModelSense", "max", "^Attribute 'ModelSense' takes integer value$"),
        ("NumVars", 4, "^Attribute 'NumVars' cannot be set$"),
        ("NoSuchThing", 1, "^'voviride.Model' object has no attribute 'NoSuchThing'$"),
    ]:
        with pytest.raises(AttributeError, match=text):
            m.setAttr(name, value)


@pytest.mark.parametrize(
    "value, expected",
    [
        (2, [2.0, 2.0, 2.0]),
        ([1, 2, 3], [1.0, 2.0, 3.0]),
        ((v for v in (3, 2, 1)), [3.0, 2.0, 1.0]),  # any iterable
    ],
)
def test_all_objects_of_a_kind(three, value, expected):
    m, _, _ = three
    m.LB = value
    assert bounds(m) == expected


def test_objects_given_by_dict_sequence_or_alone(three):
    m, (x0, x1, x2), _ = three
    m.setAttr("LB", {"a": x0, "b": x2}, {"b": 5, "a": 4})  # matched by key
    assert bounds(m) == [4.0, 0.0, 5.0]
    m.setAttr("LB", {0: x1, 1: x2}, [6, 7])  # a list indexed by the keys
    assert bounds(m) == [4.0, 6.0, 7.0]
    m.setAttr("LB", [x0, x1], 1)
    assert bounds(m) == [1.0, 1.0, 7.0]
    m.setAttr("LB", (x2, x0), [2, 3])
    assert bounds(m) == [3.0, 1.0, 2.0]
    m.setAttr("LB", x1, 0.5)
    assert bounds(m) == [3.0, 0.5, 2.0]
    m.setAttr("UB", [x0], [math.inf])
    m.setAttr("VarName", [x0, x1, x2], "same")
    assert bounds(m, "UB")[0] == math.inf and m.VarName == ["same"] * 3


def test_refused_writes_change_nothing(three, models, VelnorError, VLN):
    m, (x0, x1, x2), row = three
    other = models([1.0])
    stranger = other.getVars()[0]
    cases = [
        (("LB", [1, 2]), ValueError, "^Input argument has incorrect length$"),
        (("LB", None), ValueError, "^Unhandled attribute value None$"),
        (
            ("LB", [x0, x1], [1, 2, 3]),
            AttributeError,
            "^Attribute 'LB' inconsistent lengths of both arguments$",
        ),
        (("LB", [x0], object), ValueError, "^Unhandled attribute value <class 'object'>$"),
        (("LB", {1: x0}, object()), AttributeError, "^Attribute 'LB' argument types do not match$"),
        (("LB", {1: x0}, {2: 5}), KeyError, "1"),
        # A numeric text passes as one value, but the list write takes numbers only.
        (("LB", "1.5"), TypeError, "must be real number, not str"),
        (("LB", [x0, row], 1), AttributeError, "^'voviride.Constr' object has no attribute 'LB'$"),
        (
            ("ModelName", [x0], "n"),
            AttributeError,
            "^'voviride.Var' object has no attribute 'ModelName'$",
        ),
        (("LB", [x0, stranger], 1), VelnorError, "^Var not in model$"),
        (("LB", {x0, x1}, 1), TypeError, "subscriptable"),
        (("NumVars", [x0], object), AttributeError, "^Attribute 'NumVars' cannot be set$"),
    ]
    for args, error, text in cases:
        with pytest.raises(error, match=text) as info:
            m.setAttr(*args)
        if error is VelnorError:
            assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    assert bounds(m) == [0.0, 0.0, 0.0] and m.VarName == ["x0", "x1", "x2"]


def test_assignment_syntax(three, models, VelnorError):
    m, _, _ = three
    m._private = [1]
    assert m.__dict__["_private"] == [1]
    with pytest.raises(IndexError):
        setattr(m, "", 1)
    with pytest.raises(AttributeError, match="'Params'"):
        m.Params = None
    freed = models([1.0])
    freed.dispose()
    freed._still_private = 1
    for call in (lambda: setattr(freed, "LB", 0), lambda: freed.setAttr("ModelName", "x")):
        with pytest.raises(VelnorError, match="^Model has already been freed$"):
            call()


def test_writes_reach_the_next_solve(three, VLN):
    m, (x0, x1, x2), row = three
    m.optimize()
    assert m.ObjVal == pytest.approx(3.0)
    m.setAttr("Obj", [x0, x1, x2], [2.0, 1.0, 3.0])
    m.setAttr("RHS", [row], [4.0])
    m.UB = [10.0, 1.0, 10.0]
    m.optimize()  # commits the writes first
    assert m.ObjVal == pytest.approx(1.0 + 3 * 2.0)
    assert m.X == pytest.approx([3.0, 1.0, 0.0])
    m.ModelSense = VLN.MAXIMIZE
    m.optimize()
    assert m.ObjVal == pytest.approx(10 * 2.0 + 1.0 + 10 * 3.0)
