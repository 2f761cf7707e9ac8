"""Copies and derived models, and the in-place conversion to a fixed model."""

import re

import pytest

FREED = "Model has already been freed"
PENDING = "Error: model has pending changes, not supported for VLNconverttofixed()"
DERIVED = [
    "relax",
    "fixed",
    "presolve",
    "dualize",
    "feasibility",
    "linearize",
    "singleScenarioModel",
]


@pytest.mark.detach
def test_copy_is_an_independent_adopted_model(mm, vlib):
    class Sub(mm.Model):
        pass

    m = Sub("orig")
    for _ in range(3):
        vlib.add_var(m)
    m.update()
    c = m.copy()
    assert type(c) is mm.Model and c._uenv is m._uenv
    assert c._internal_vars is None and c.ModelName == "orig"
    m.dispose()
    assert len(c.getVars()) == 3 and vlib.count(c, "NumVars") == 3
    c.dispose()


def test_copy_into_other_environments(model, env, VelnorError):
    c = model.copy(env)
    assert c._uenv is env and c._env is not env
    c.dispose()
    env.close()
    with pytest.raises(VelnorError, match="^Environment is in invalid or closed state$") as info:
        model.copy(env=env)
    assert info.value.errno == -1


@pytest.mark.parametrize("method", ["relax", "feasibility"])
def test_derived_model_is_adopted(mm, env, method):
    class Sub(mm.Model):
        pass

    m = Sub("src", env)
    d = getattr(m, method)()
    assert type(d) is mm.Model and d._uenv is env and d._internal_vars is None
    assert d._cmodel is not m._cmodel
    d.dispose()
    m.dispose()


def test_library_refusal_of_a_derived_model(mm, env, VelnorError):
    m = mm.Model("src", env)
    with pytest.raises(VelnorError) as info:
        m.singleScenarioModel()  # not a multi-scenario model
    # The reason is read from the user environment.
    assert info.value.errno != 0 and str(info.value)
    m.dispose()


@pytest.mark.detach
@pytest.mark.parametrize(
    "method, commits", [("presolve", True), ("dualize", True), ("relax", False)]
)
def test_presolve_and_dualize_commit_first(mm, vlib, method, commits, VelnorError):
    m = mm.Model()
    x = vlib.add_var(m)
    try:
        getattr(m, method)().dispose()
    except VelnorError:
        pass  # what the library makes of the model does not matter here
    assert (m.getVars() == [x]) is commits
    m.dispose()


@pytest.mark.parametrize("call", ["copy", "convertToFixed"] + DERIVED)
def test_disposed_model_refuses(mm, call, VelnorError):
    m = mm.Model()
    m.dispose()
    with pytest.raises(VelnorError, match=f"^{FREED}$") as info:
        getattr(m, call)()
    assert info.value.errno == 0


@pytest.mark.detach
def test_convert_to_fixed_refuses_pending_changes(mm, vlib, VelnorError, VLN):
    m = mm.Model()
    x = vlib.add_var(m)
    m.update()
    m.remove(x)
    with pytest.raises(VelnorError, match=re.escape(PENDING)) as info:
        m.convertToFixed()
    assert info.value.errno == VLN.ERROR_NOT_SUPPORTED
    m.update()
    vlib.add_constr(m, [])  # a row waiting for the commit is refused as well
    with pytest.raises(VelnorError, match=re.escape(PENDING)):
        m.convertToFixed()
    m.update()
    with pytest.raises(VelnorError) as info:
        m.convertToFixed()  # reaches the library: there is no MIP solution to fix
    assert info.value.errno != 0 and str(info.value)
    m.dispose()


@pytest.mark.detach
def test_convert_to_fixed_keeps_the_row_handles(mm, vlib):
    m = mm.Model()
    m.Params.OutputFlag = 0
    for _ in range(3):
        vlib.add_var(m, vtype=b"I")
    rows = [vlib.add_constr(m, [0, 1]), vlib.add_constr(m, [2])]
    m.update()
    vlib.solve(m)
    cache = m._constrs
    m.convertToFixed()
    assert m._constrs is cache and m.getConstrs() == rows and m._liveconstrs == 2
    assert m.getSOSs() == [] and m.getGenConstrs() == [] and m.IsMIP == 0
    m.dispose()
