"""addLConstr: the comparison, three-piece, constant and truth-value forms read back from the
library, its name rule, and the one error that replaces every failure."""

import pytest

INVALID = "^Invalid argument to Model.addLConstr$"


def row(vlib, m, c):
    m.update()
    return vlib.row(m, c._rowno)


@pytest.mark.parametrize(
    "call, expected",
    [
        ("m.addLConstr(x + y <= 1)", ([(0, 1.0), (1, 1.0)], "<", 1.0, "")),
        (
            "m.addLConstr(core.LinExpr([1.0, 1.0], [x, y]), '<', 1)",
            ([(0, 1.0), (1, 1.0)], "<", 1.0, ""),
        ),
        (
            "m.addLConstr(5 * x + y + 2, '>=', 3 * z - 1)",
            ([(0, 5.0), (1, 1.0), (2, -3.0)], ">", -3.0, ""),
        ),
        ("m.addLConstr(x, '<', x)", ([(0, 0.0)], "<", 0.0, "")),
        ("m.addLConstr(x + y <= 1, 'c0')", ([(0, 1.0), (1, 1.0)], "<", 1.0, "c0")),
        ("m.addLConstr(2 <= x)", ([(0, 1.0)], ">", 2.0, "")),
        ("m.addLConstr(x == y + 2)", ([(0, 1.0), (1, -1.0)], "=", 2.0, "")),
        ("m.addLConstr(x, '==', '2.5', name='s')", ([(0, 1.0)], "=", 2.5, "s")),
        ("m.addLConstr(2, '<', 3)", ([], "<", 1.0, "")),
        ("m.addLConstr(core.LinExpr(), '=', core.LinExpr())", ([], "=", 0.0, "")),
        ("m.addLConstr(True)", ([], "<", 0.0, "")),
        ("m.addLConstr(False, name='never')", ([], "<", -1.0, "never")),
        (
            "m.addLConstr(lhs=5 * x + y, sense='<', rhs=3 * z, name='C1')",
            ([(0, 5.0), (1, 1.0), (2, -3.0)], "<", 0.0, "C1"),
        ),
    ],
    ids=[
        "comparison",
        "pieces",
        "constants-both-sides",
        "same-var-merged",
        "sense-as-name",
        "reflected",
        "eq",
        "numeric-string",
        "constants-only",
        "empty-exprs",
        "true",
        "false",
        "keywords",
    ],
)
def test_rows_read_back(model, xyz, vlib, core, call, expected):
    m = model
    x, y, z = xyz
    c = eval(call)
    assert type(c) is core.Constr
    terms, sense, rhs, name = row(vlib, m, c)
    assert ([t for t in terms if t[1] != 0.0], sense, rhs, name) == (
        [t for t in expected[0] if t[1] != 0.0],
        *expected[1:],
    )


@pytest.mark.parametrize(
    "call, inner, inner_text",
    [
        ("m.addLConstr(x <= 1, rhs=2)", "VelnorError", "Invalid argument to Model.addLConstr"),
        (
            "m.addLConstr(x <= 1, 'c0', name='c1')",
            "VelnorError",
            "Invalid sense or name to Model.addLConstr",
        ),
        ("m.addLConstr(x + y, '', 1)", IndexError, None),
        ("m.addLConstr(x + y, None, 1)", TypeError, None),
        ("m.addLConstr(x, '<', None)", "VelnorError", "Invalid argument to Model.addLConstr"),
        ("m.addLConstr(1)", "VelnorError", "Invalid argument to Model.addLConstr"),
        ("m.addLConstr(True, rhs=0)", "VelnorError", "Invalid argument to Model.addLConstr"),
        ("m.addLConstr('a', '<', 1)", ValueError, None),
        ("m.addLConstr(x * x <= 1)", TypeError, None),
        ("m.addLConstr(x + y == [1, 2])", AttributeError, None),
        ("m.addLConstr(x, '<', 1, name=3)", AttributeError, None),
        ("m.addLConstr(float('nan') * x <= 1)", "VelnorError", "NaN"),
    ],
    ids=[
        "comparison-rhs",
        "sense-and-name",
        "empty-sense",
        "no-sense",
        "rhs-none-with-sense",
        "number-alone",
        "bool-with-rhs",
        "bad-lhs",
        "quadratic",
        "range-list",
        "bad-name",
        "library-refusal",
    ],
)
def test_every_failure_is_one_error(model, xyz, VelnorError, call, inner, inner_text):
    m = model
    x, y, z = xyz
    inner = VelnorError if inner == "VelnorError" else inner
    with pytest.raises(VelnorError, match=INVALID) as info:
        eval(call)
    assert info.value.errno == 0
    context = info.value.__context__
    assert type(context) is inner
    if inner_text:
        assert inner_text in str(context)
    assert m._constrs == []


@pytest.mark.parametrize(
    "call",
    [
        "m.addLConstr(y + a, '<', 1)",  # a's column 0 would name x here
        "m.addLConstr(y + a <= 1)",
        "m.addLConstr(a <= 1)",
        "m.addLConstr(x, '<', a)",
        "m.addLConstr(x <= 2 * a + 1)",
        "m.addLConstr(x + d, '<', 1)",  # column 3 does not exist here
        "m.addLConstr(x, '=', gone)",  # a variable of a disposed model
    ],
)
def test_variable_of_another_model_is_refused(model, xyz, mm, VelnorError, VLN, call):
    """A variable of another model is refused as not in the model, not taken by its index."""
    m = model
    x, y, z = xyz
    other, disposed = mm.Model(), mm.Model()
    a, b, c, d = (other.addVar() for _ in range(4))
    gone = disposed.addVar()  # noqa: F841 (named by the calls under test)
    other.update()
    disposed.update()
    disposed.dispose()
    with pytest.raises(VelnorError, match="^Variable not in model$") as info:
        eval(call)
    assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    m.update()
    assert m._constrs == [] and m.NumConstrs == 0
    other.dispose()


def test_handles_follow_the_update_mode(any_mode, VelnorError):
    m = any_mode
    x = m.addVar()
    m.update()
    c1, c2 = m.addLConstr(x <= 1), m.addLConstr(x, "<", 2)
    expected = [0, 1] if m._getupdatemode() == 1 else [-1, -1]
    assert [c1._rowno, c2._rowno] == expected and m._constrs == [c1, c2]
    if m._getupdatemode() != 1:
        late = m.addVar()  # index -1 reaches the library unchanged, which refuses it
        with pytest.raises(VelnorError, match=INVALID):
            m.addLConstr(late <= 1)


def test_interrupt_is_not_replaced(model, xyz, core):
    x, y, z = xyz

    class Interrupting(core.Var):
        def __cindex__(self):
            raise KeyboardInterrupt

    v = Interrupting(model._cmodel, 0)
    with pytest.raises(KeyboardInterrupt):
        model.addLConstr(v, "<", 1)
    assert model._constrs == []
