"""A name the library does not know is reported against the objects that were asked for: a read
or write for variables names the variables' kind, not the Model that reads for them."""

import pytest

from _support import env_model_fixture, quiet_env_fixture

env = quiet_env_fixture()
model = env_model_fixture("names")


@pytest.mark.parametrize(
    "call, kind",
    [
        (lambda m, x, c: m.getAttr("NoSuchAttr"), "Model"),
        (lambda m, x, c: m.getAttr("NoSuchAttr", x), "Var"),
        (lambda m, x, c: m.getAttr("NoSuchAttr", tuple(x)), "Var"),
        (lambda m, x, c: m.getAttr("NoSuchAttr", {"k": c}), "Constr"),
        (lambda m, x, c: m.getAttr("NoSuchAttr", iter(x)), "Var"),
        (lambda m, x, c: m.setAttr("NoSuchAttr", x, [1.0, 2.0]), "Var"),
        (lambda m, x, c: m.setAttr("NoSuchAttr", c, 1.0), "Constr"),
        (lambda m, x, c: m.setAttr("NoSuchAttr", 1.0), "Model"),
        # nothing to tell the kind from: the Model answers
        (lambda m, x, c: m.getAttr("NoSuchAttr", []), "Model"),
        (lambda m, x, c: m.getAttr("NoSuchAttr", [1, 2]), "Model"),
    ],
)
def test_unknown_name_names_the_kind_asked(model, call, kind):
    x = [model.addVar(), model.addVar()]
    c = model.addConstr(x[0] + x[1] <= 1)
    model.update()
    with pytest.raises(AttributeError) as info:
        call(model, x, c)
    assert str(info.value) == f"'voviride.{kind}' object has no attribute 'NoSuchAttr'"


def test_known_names_and_other_failures_are_unchanged(model, VelnorError):
    x = model.addVar()
    model.update()
    assert model.getAttr("LB", [x]) == [0.0]
    with pytest.raises(VelnorError, match="Unrecognized argument to getAttr"):
        model.getAttr("LB", 5)
    with pytest.raises(AttributeError, match="'voviride.Var' object has no attribute 'ObjVal'"):
        model.getAttr("ObjVal", [x])
