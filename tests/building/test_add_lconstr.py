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
        ("m.addLConstr(core.LinExpr([1.0, 1.0], [x, y]), '<', 1)",
         ([(0, 1.0), (1, 1.0)], "<", 1.0, "")),
        ("m.addLConstr(5 * x + y + 2, '>=', 3 * z - 1)",
         ([(0, 5.0), (1, 1.0), (2, -3.0)], ">", -3.0, "")),
        ("m.addLConstr(x, '<', x)", ([(0, 0.0)], "<", 0.0, "")),
        ("m.addLConstr(x + y <= 1, 'c0')", ([(0, 1.0), (1, 1.0)], "<", 1.0, "c0")),
        ("m.addLConstr(2 <= x)", ([(0, 1.0)], ">", 2.0, "")),
        ("m.addLConstr(x == y + 2)", ([(0, 1.0), (1, -1.0)], "=", 2.0, "")),
        ("m.addLConstr(x, '==', '2.5', name='s')", ([(0, 1.0)], "=", 2.5, "s")),
        ("m.addLConstr(2, '<', 3)", ([], "<", 1.0, "")),
        ("m.addLConstr(core.LinExpr(), '=', core.LinExpr())", ([], "=", 0.0, "")),
        ("m.addLConstr(True)", ([], "<", 0.0, "")),
        ("m.addLConstr(False, name='never')", ([], "<", -1.0, "never")),
        ("m.addLConstr(lhs=5 * x + y, sense='<', rhs=3 * z, name='C1')",
         ([(0, 5.0), (1, 1.0), (2, -3.0)], "<", 0.0, "C1")),
    ],
    ids=["comparison", "pieces", "constants-both-sides", "same-var-merged", "sense-as-name",
         "reflected", "eq", "numeric-string", "constants-only", "empty-exprs", "true", "false",
         "keywords"],
)
def test_rows_read_back(model, xyz, vlib, core, call, expected):
    m = model
    x, y, z = xyz
    c = eval(call)
    assert type(c) is core.Constr
    terms, sense, rhs, name = row(vlib, m, c)
    assert ([t for t in terms if t[1] != 0.0], sense, rhs, name) == (
        [t for t in expected[0] if t[1] != 0.0], *expected[1:])


@pytest.mark.parametrize(
    "call, inner, inner_text",
    [
        ("m.addLConstr(x <= 1, rhs=2)", "VelnorError", "Invalid argument to Model.addLConstr"),
        ("m.addLConstr(x <= 1, 'c0', name='c1')", "VelnorError",
         "Invalid sense or name to Model.addLConstr"),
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
    ids=["comparison-rhs", "sense-and-name", "empty-sense", "no-sense", "rhs-none-with-sense",
         "number-alone", "bool-with-rhs", "bad-lhs", "quadratic", "range-list", "bad-name",
         "library-refusal"],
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


def test_no_ownership_test(model, xyz, mm, vlib, VelnorError):
    """A variable of another model contributes its own column index; the library range-checks it."""
    x, y, z = xyz
    other = mm.Model()
    a, b, c, d = (other.addVar() for _ in range(4))
    other.update()
    h = model.addLConstr(y + a, "<", 1)  # a's column 0 is x's here
    assert row(vlib, model, h)[0] == [(1, 1.0), (0, 1.0)]
    with pytest.raises(VelnorError, match=INVALID) as info:
        model.addLConstr(x + d, "<", 1)  # column 3 does not exist here
    assert "out of range" in str(info.value.__context__)
    assert model._constrs == [h]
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
