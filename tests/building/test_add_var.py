"""addVar: one column per call, read back from the library; columns from a Column; handle
numbering in both update modes; the argument errors and a library refusal."""

import math

import pytest


def test_defaults_and_arguments_reach_the_library(model, vlib, VLN):
    plain = model.addVar()
    full = model.addVar(-1, 2.5, 3.0, "Integer", "n\u00e9")  # first character only; UTF-8 name
    raw = model.addVar(name=b"raw")
    model.update()
    assert vlib.column(model, 0) == (0.0, 1e100, 0.0, "C", "", [])
    assert vlib.column(model, 1) == (-1.0, 2.5, 3.0, "I", "n\u00e9", [])
    assert vlib.column(model, 2)[4] == "raw"
    assert model.getVars() == [plain, full, raw]
    assert model.getVarByName("n\u00e9") is full
    assert math.isinf(plain.UB) and VLN.INFINITY == 1e100


def test_column_puts_coefficients_into_existing_rows(model, vlib, core):
    x = model.addVar()
    c0 = model.addConstr(x <= 1)
    c1 = model.addConstr(x >= 0)
    model.update()
    col = core.Column([2.0, 3.0, 1.0], [c0, c1, c0])  # repeated row merged by _normalize
    y = model.addVar(obj=1.0, column=col)
    empty = model.addVar(column=core.Column())
    model.update()
    assert vlib.column(model, y._colno)[5] == [(0, 3.0), (1, 3.0)]
    assert vlib.column(model, empty._colno)[5] == []
    assert vlib.row(model, 0)[0] == [(0, 1.0), (1, 3.0)]


def test_column_with_constraint_without_index_is_refused(model0, core, VelnorError, VLN):
    x = model0.addVar()
    model0.update()
    pending = model0.addConstr(x <= 1)  # index -1 until update in mode 0
    with pytest.raises(VelnorError, match="^Constraint not in model$") as info:
        model0.addVar(column=core.Column([1.0], [pending]))
    assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    assert len(model0._internal_vars) == 1
    model0.update()
    removed = model0.getConstrs()[0]
    model0.remove(removed)
    with pytest.raises(VelnorError, match="^Constraint not in model$"):
        model0.addVar(column=core.Column([1.0], [removed]))  # marked for removal


def test_handles_follow_the_update_mode(any_mode):
    m = any_mode
    first = m.addVar()
    second = m.addVar()
    mode = m._getupdatemode()
    assert [first._colno, second._colno] == ([0, 1] if mode == 1 else [-1, -1])
    assert m._internal_vars[-2:] == [first, second]
    m.update()
    assert [first._colno, second._colno] == [0, 1]


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"vtype": ""}, IndexError, None),
        ({"vtype": b"B"}, TypeError, None),
        ({"lb": "1"}, TypeError, None),
        ({"obj": None}, TypeError, None),
        ({"name": 5}, AttributeError, None),
        ({"column": object()}, AttributeError, None),
        ({"lb": float("nan")}, "VelnorError", "NaN"),
    ],
    ids=[
        "empty-vtype",
        "bytes-vtype",
        "str-bound",
        "none-obj",
        "int-name",
        "not-a-column",
        "library-refusal",
    ],
)
def test_argument_errors_add_nothing(model, vlib, VelnorError, kwargs, error, text):
    error = VelnorError if error == "VelnorError" else error
    with pytest.raises(error) as info:
        model.addVar(**kwargs)
    if text:
        assert text in str(info.value)
    assert model._internal_vars == []
    model.update()
    assert vlib.count(model, "NumVars") == 0


def test_replaced_members_are_called(model):
    # The instance's own _setup and _getupdatemode, and a subclass's, answer instead of Model's.
    calls = []
    setup = model._setup
    model._setup = lambda: calls.append("setup") or setup()
    model._getupdatemode = lambda: calls.append("mode") or 0
    pending = model.addVar()
    assert calls == ["setup", "mode"] and pending._colno == -1

    class Numbering(type(model)):
        def _getupdatemode(self):
            calls.append("sub")
            return 1

    sub = Numbering()
    sub.Params.OutputFlag = 0
    first, second = sub.addVar(), sub.addVar()
    assert calls[2:] == ["sub", "sub"] and (first._colno, second._colno) == (0, 1)
    assert sub._internal_vars == [first, second]
