"""setObjective: the whole linear and quadratic objective replaced in one library call, the sense
code, the ownership checks, the nonlinear objective removed, and the roads to later members."""

import pytest


@pytest.mark.parametrize(
    "text, sense, expected",
    [
        ("x + 2 * y", None, (1, 0.0, {0: 1.0, 1: 2.0}, [])),
        ("x + y", "VLN.MAXIMIZE", (-1, 0.0, {0: 1.0, 1: 1.0}, [])),
        ("core.LinExpr([1.0, 2.0], [x, x])", None, (1, 0.0, {0: 3.0}, [])),
        ("3", None, (1, 3.0, {}, [])),
        ("x", 1.9, (1, 0.0, {0: 1.0}, [])),  # int() of the sense
        ("y * y * 0 + x + 4", None, (1, 4.0, {0: 1.0}, [])),
        (
            "x * x + 2 * x * y - y * x + 3 * y + 1",
            "VLN.MINIMIZE",  # normalised: x*y == y*x
            (1, 1.0, {1: 3.0}, [(0, 0, 1.0), (0, 1, 1.0)]),
        ),
        ("x * x + x * x", None, (1, 0.0, {}, [(0, 0, 2.0)])),
        ("MVar.fromlist([y])", None, (1, 0.0, {1: 1.0}, [])),
    ],
    ids=[
        "linear",
        "maximize",
        "repeated-var",
        "number",
        "float-sense",
        "empty-quadratic",
        "quadratic",
        "merged-quadratic",
        "one-element-mvar",
    ],
)
def test_objective_read_back(model, xyz, vlib, core, VLN, text, sense, expected):
    from voviride._tensorkit import MVar  # noqa: F401 (used by eval)

    x, y, z = xyz
    model.setObjective(x * y + 7)  # replaced entirely by the next call
    sense = eval(sense) if isinstance(sense, str) else sense
    assert model.setObjective(eval(text), sense) is None
    model.update()
    assert vlib.objective(model) == expected


def test_sense_none_keeps_model_sense(model, xyz, vlib, VLN):
    x, y, z = xyz
    model.setObjective(x, VLN.MAXIMIZE)
    model.setObjective(y)
    model.update()
    assert vlib.objective(model)[:3] == (-1, 0.0, {1: 1.0})


@pytest.mark.parametrize("culprit", ["foreign", "late", "removed"])
def test_variables_not_in_model(model0, mm, vlib, VelnorError, VLN, culprit):
    m = model0
    x = m.addVar()
    removed = m.addVar()
    m.update()
    m.setObjective(2 * x)
    other = mm.Model()
    foreign = other.addVar()
    other.update()
    late = m.addVar()
    m.remove(removed)
    vlib.set_nl_objective(m, 0)
    var = {"foreign": foreign, "late": late, "removed": removed}[culprit]
    for expr in (x + var, x * x + x * var, var * x):
        with pytest.raises(VelnorError, match="^Variable not in model$") as info:
            m.setObjective(expr)
        assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    assert vlib.nl_nodes(m) == 0  # removed before the terms were examined
    m.update()
    assert vlib.objective(m)[2:] == ({0: 2.0}, [])
    other.dispose()


def test_nonlinear_objective_is_removed(model, xyz, vlib):
    x, y, z = xyz
    vlib.set_nl_objective(model, 1)
    assert vlib.nl_nodes(model) == 1
    model.setObjective(x)
    assert vlib.nl_nodes(model) == 0
    vlib.set_nl_objective(model, 1)
    model.delNLObj()
    model.delNLObj()  # nothing to remove
    assert vlib.nl_nodes(model) == 0


def test_refusals_and_later_roads(model, xyz, core, VelnorError):
    from voviride._tensorkit import MLinExpr, MVar

    x, y, z = xyz
    with pytest.raises(VelnorError, match="^Objective cannot be a general expression$") as info:
        model.setObjective(core.GenExpr("max", x))
    assert info.value.errno == -1
    with pytest.raises(VelnorError, match="^Unable to convert argument to an expression$"):
        model.setObjective("x")
    with pytest.raises(ValueError):
        model.setObjective(MVar.fromlist([x, y]))
    model.setObjective(core.NLExpr._from_var(x))  # the nonlinear road, then back
    assert model.getNLObjAdv() == ([1], [x], [-1])
    model.setObjective(x)
    assert model.getNLObj() is None
    compact = MLinExpr._from_mvar_compact(MVar.fromlist([x]))
    with pytest.raises(TypeError):
        model.setObjective(compact, [1])  # setMObjective refuses the sense
    with pytest.raises(ValueError):
        model.setObjective(x, "max")
    with pytest.raises(TypeError):
        model.setObjective(x, [1])
    with pytest.raises(OverflowError):
        model.setObjective(x, 2**40)
