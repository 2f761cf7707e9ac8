"""quicksum: the running sum over any iterable, the tupledict and matrix roads, and errors."""

import re
import warnings

import numpy as np
import pytest

DEPRECATED = "Calling quicksum on a tupledict is deprecated, use .sum() instead."


def reference(core, items):
    """The sum as the in-place protocol gives it, term by term."""
    result = core.LinExpr()
    for t in items:
        result += t
    return result


# Each case builds a list of terms from the variables x and the _core module.
CASES = {
    "empty": lambda x, c: [],
    "variables": lambda x, c: list(x),
    "numbers": lambda x, c: [1.5, 2, True, np.float64(0.25), -0.0],
    "linear expressions": lambda x, c: [2 * x[0] + 1, x[1] - x[0], c.LinExpr(), 3.0 * x[2] - 4],
    "the same expression twice": lambda x, c: [e := x[0] + 2 * x[1] + 5, e],
    "mixed": lambda x, c: [x[0], 2.0, 3 * x[1], x[0], 7, x[2] / 2],
    "quadratic then linear": lambda x, c: [x[0] * x[1], x[2], 1.0, 2 * x[3] + 1, x[0] * x[0]],
    "linear then quadratic": lambda x, c: [x[2], 4.0, x[0] * x[1] + x[3] + 2, 3 * x[4] * x[5]],
    "quadratic twice": lambda x, c: [e := x[0] * x[1] + x[2] + 1, e, x[3]],
    "subclass terms": lambda x, c: [
        type("Le", (c.LinExpr,), {})(x[0]),
        type("V", (c.Var,), {})(x[0]._cmodel, 7),
        type("Qe", (c.QuadExpr,), {})(),
        x[1],
        type("F", (float,), {})(2.0),
    ],
}


@pytest.mark.parametrize("case", CASES)
def test_sum_equals_term_by_term_addition(hp, core, x, expr_value, case):
    items = CASES[case](x, core)
    got = hp.quicksum(items)
    assert expr_value(got) == expr_value(reference(core, items))


def test_running_sum_is_a_new_linexpr_built_in_order(hp, core, x, term_list):
    empty = hp.quicksum([])
    assert type(empty) is core.LinExpr and empty.size() == 0 and empty.getConstant() == 0.0
    assert hp.quicksum([]) is not empty

    consumed = []

    def gen():
        for v in (x[2], x[0], x[2], x[1]):
            consumed.append(v)
            yield v

    g = gen()
    e = hp.quicksum(g)
    assert [v for _, v in term_list(e)] == [x[2], x[0], x[2], x[1]] == consumed
    assert [c for c, _ in term_list(e)] == [1.0] * 4
    assert hp.quicksum(g).size() == 0  # an iterator is consumed once

    # A term expression is copied, never adopted or changed.
    t = 2 * x[0] + 1
    e = hp.quicksum([t, t])
    assert e is not t and term_list(t) == [(2.0, x[0])] and t.getConstant() == 1.0


@pytest.mark.parametrize(
    "arg, constant",
    [
        ({1.0: "a", 2.5: "b"}, 3.5),  # a plain dict is iterated over its keys
        (np.array([1.0, 2.0, 4.0]), 7.0),  # an array over its first axis
        ((v for v in (1, 2)), 3.0),
        (range(5), 10.0),
    ],
)
def test_any_iterable(hp, arg, constant):
    assert hp.quicksum(arg).getConstant() == constant


def test_variables_in_an_object_array(hp, core, x, term_list):
    e = hp.quicksum(np.array(x[:3], dtype=object))
    assert type(e) is core.LinExpr and [v for _, v in term_list(e)] == x[:3]


class Collector:
    """A running sum of its own: records every term added into it."""

    def __init__(self, start):
        self.terms = [start]

    def __iadd__(self, other):
        self.terms.append(other)
        return self


class Takeover:
    """A term that takes over the running sum through reflected addition."""

    def __radd__(self, other):
        return Collector(other)


def test_the_running_sum_is_whatever_each_addition_returns(hp, core, x, term_list):
    items = [x[0], 2.0, Takeover(), x[1], 3 * x[2]]
    result = hp.quicksum(items)
    assert type(result) is Collector
    before, after = result.terms[0], result.terms[1:]
    assert type(before) is core.LinExpr and term_list(before) == [(1.0, x[0])]
    assert before.getConstant() == 2.0
    assert after == items[3:]


def test_accumulator_and_names_are_looked_up_at_call_time(hp, monkeypatch, x):
    made = []

    def factory():
        made.append(Collector("start"))
        return made[-1]

    monkeypatch.setattr(hp, "LinExpr", factory)
    result = hp.quicksum([x[0], 1.5, x[0] + 1])
    assert result is made[0] and result.terms[:3] == ["start", x[0], 1.5]
    assert len(result.terms) == 4


@pytest.mark.parametrize(
    "items, error, message",
    [
        (5, TypeError, "'int' object is not iterable"),
        (None, TypeError, "'NoneType' object is not iterable"),
        (["text"], TypeError, None),
        ([2**2000], OverflowError, None),
        ([object()], TypeError, None),
    ],
)
def test_errors_propagate(hp, items, error, message):
    with pytest.raises(error, match=message):
        hp.quicksum(items)


def test_iteration_error_propagates(hp, x):
    def gen():
        yield x[0]
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="^stop here$"):
        hp.quicksum(gen())


def test_tupledict_warns_and_sums_its_values(hp, core, x, expr_value, monkeypatch):
    td = core.tupledict({(0,): x[0], (1,): 2 * x[1], (2,): 3.0})
    with pytest.warns(DeprecationWarning) as record:
        got = hp.quicksum(td)
    assert [str(w.message) for w in record] == [DEPRECATED]
    assert expr_value(got) == expr_value(x[0] + 2 * x[1] + 3.0)

    with pytest.warns(DeprecationWarning, match=re.escape(DEPRECATED)):
        empty = hp.quicksum(core.tupledict())
    assert type(empty) is core.LinExpr and empty.size() == 0

    # The values view goes through the module's own quicksum, looked up at call time.
    original = hp.quicksum
    seen = []
    monkeypatch.setattr(hp, "quicksum", lambda arg: seen.append(arg) or "summed")
    with pytest.warns(DeprecationWarning):
        assert original(td) == "summed"
    assert len(seen) == 1 and not isinstance(seen[0], core.tupledict)
    assert list(seen[0]) == list(td.values())


def test_tupledict_warning_as_error_sums_nothing(hp, core, x):
    class Td(core.tupledict):
        def values(self):
            raise AssertionError("must not be summed")

    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=re.escape(DEPRECATED)):
            hp.quicksum(Td({(0,): x[0]}))


def test_matrix_variables_sum_over_the_first_axis(hp, core, x, expr_value):
    import voviride._tensorkit as tk

    arr = np.empty((2, 3), dtype=object)
    arr[:] = [x[:3], x[3:]]
    m = tk.MVar(arr)
    got = hp.quicksum(m)
    assert type(got) is tk.MLinExpr and got.shape == (3,)
    full = got._to_full() if got._is_compact else got
    for j in range(3):
        assert expr_value(full._learr[j]) == expr_value(x[j] + x[3 + j])

    got = hp.quicksum(tk.MVar(np.array(x[:4], dtype=object)))
    assert got.shape == ()
    full = got._to_full() if got._is_compact else got
    assert expr_value(full._learr[()]) == expr_value(x[0] + x[1] + x[2] + x[3])


def test_zero_dimensional_matrix_variable_has_no_axis_0(hp, core, x):
    import voviride._tensorkit as tk

    with pytest.raises(core.VelnorError, match=r"^Invalid axis specifications: 0$") as info:
        hp.quicksum(tk.MVar.fromvar(x[0]))
    assert info.value.errno == -1


@pytest.mark.parametrize("cls", ["MVar", "MLinExpr", "MQuadExpr"])
def test_matrix_classes_use_their_own_sum(hp, cls):
    import voviride._tensorkit as tk

    sub = type(
        "Sub",
        (getattr(tk, cls),),
        {
            "sum": lambda self, *args, **kwargs: ("sum", args, kwargs),
            "__iter__": lambda self: iter(()),
        },
    )
    assert hp.quicksum(object.__new__(sub)) == ("sum", (), {"axis": 0})


def test_matrix_nonlinear_expression_is_iterated(hp, x, term_list):
    import voviride._tensorkit as tk

    sub = type(
        "Sub",
        (tk.MNLExpr,),
        {
            "sum": lambda self, *a, **k: pytest.fail("MNLExpr.sum must not be called"),
            "__iter__": lambda self: iter(x[:2]),
        },
    )
    assert [v for _, v in term_list(hp.quicksum(object.__new__(sub)))] == x[:2]
