"""Attribute reads on a Model, which the caches and the summary rely on."""

import pytest

pytestmark = pytest.mark.detach


@pytest.fixture
def filled(mm, vlib):
    m = mm.Model()
    xs = [vlib.add_var(m, f"x{j}") for j in range(3)]
    row = vlib.add_constr(m, [0], "r")
    m.update()
    yield m, xs, row
    m.dispose()


def test_model_and_element_reads(filled):
    from voviride._core import tupledict

    m, xs, row = filled
    assert m.getAttr("NumVars") == m.numVars == m.NumVars == 3
    assert m.VarName == ["x0", "x1", "x2"]
    assert m.getAttr("VarName", [xs[2], xs[0]]) == ["x2", "x0"]
    assert m.getAttr("VarName", iter(xs[:2])) == ["x0", "x1"]
    got = m.getAttr("VarName", {"b": xs[1], "a": xs[0]})
    assert isinstance(got, tupledict) and list(got.items()) == [("b", "x1"), ("a", "x0")]


def test_reads_of_an_adopted_model_make_no_handles(mm, vlib):
    _, capsule = vlib.new_raw_model(nvars=2)
    m = mm.Model(cmodel=capsule)
    assert m.VarName == ["x0", "x1"] and m._internal_vars is None
    assert m._attribute_index_list(1) == [0, 1]
    with pytest.raises(RuntimeError, match="^Internal error attrsize=7$"):
        m._attribute_index_list(7)
    m.dispose()


def test_refused_reads(mm, vlib, filled, VelnorError, VLN):
    m, xs, row = filled
    for objs, error, text in [
        (5, VelnorError, "Unrecognized argument to getAttr"),
        (xs[0], VelnorError, "Unrecognized argument to getAttr"),
        ([row], AttributeError, "'voviride.Constr' object has no attribute 'VarName'"),
    ]:
        with pytest.raises(error, match=f"^{text}$"):
            m.getAttr("VarName", objs)
    other = mm.Model()
    stranger = vlib.add_var(other)
    other.update()
    with pytest.raises(VelnorError, match="^Var not in model$") as info:
        m.getAttr("VarName", [stranger])
    assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    other.dispose()
    m2 = mm.Model()
    m2.dispose()
    for call in (lambda: m2.NumVars, lambda: m2.getAttr("X"), lambda: m2.prefetchAttr("X")):
        with pytest.raises(VelnorError, match="^Model has already been freed$"):
            call()
