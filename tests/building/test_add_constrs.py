"""addConstrs: keys read from the running generator, the three ways of naming, and failures part
way through."""

import pytest


def row_names(vlib, m, d):
    m.update()
    return {k: vlib.row(m, c._rowno)[3] for k, c in d.items()}


@pytest.mark.parametrize(
    "name, expected",
    [
        ("", {(0, 1): "", (1, 0): ""}),
        ("c", {(0, 1): "c[0,1]", (1, 0): "c[1,0]"}),
        ({(1, 0): "only"}, {(0, 1): "", (1, 0): "only"}),
    ],
    ids=["default", "base", "dict"],
)
def test_pair_keys_and_names(model, vlib, name, expected):
    x = model.addVars(2, 2)
    d = model.addConstrs(
        (x[i, j] <= i + j for i in range(2) for j in range(2) if i != j), name=name
    )
    assert list(d) == [(0, 1), (1, 0)]
    assert row_names(vlib, model, d) == expected
    assert [vlib.row(model, c._rowno)[2] for c in d.values()] == [1.0, 1.0]


def test_keys_as_names_and_single_variable_keys(model, vlib):
    x = model.addVars(["a", "b"])
    d = model.addConstrs((x[k] >= 1 for k in ["a", "b"]), name="_")
    assert list(d) == ["a", "b"]
    assert row_names(vlib, model, d) == {"a": "a", "b": "b"}


def test_key_order_of_loop_variables(model, vlib):
    """Keys hold the loop variables in the order the generator binds them: here (j, i)."""
    x = model.addVars(2, 3)
    d = model.addConstrs(x[i, j] <= 1 for j in range(3) for i in range(2))
    assert list(d) == [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0), (2, 1)]
    model.update()
    assert vlib.row(model, d[2, 1]._rowno)[0] == [(x[1, 2]._colno, 1.0)]


def test_repeated_keys_keep_the_later_handle(model):
    x = model.addVar()
    d = model.addConstrs(x <= k for k in [1, 1])
    assert len(model._constrs) == 2 and d[1] is model._constrs[1]


def test_not_a_generator(model, VelnorError):
    x = model.addVar()
    for constrs in ([x <= i for i in range(2)], (x <= i for i in [])):
        if not isinstance(constrs, list):
            list(constrs)  # exhausted: no running frame left
        with pytest.raises(KeyError, match="Missing constraint index"):
            model.addConstrs(constrs)
    assert model._constrs == []


def test_failure_part_way_keeps_earlier_rows(model, VelnorError, VLN):
    x = model.addVar()
    with pytest.raises(VelnorError, match="^Invalid value for Model.addConstr$") as info:
        model.addConstrs((x <= i) if i < 2 else i for i in range(3))
    assert info.value.errno == VLN.ERROR_INVALID_ARGUMENT
    assert len(model._constrs) == 2
