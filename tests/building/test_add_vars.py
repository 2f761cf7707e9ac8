"""addVars: keys and names over index sets, per-key values, one library call, handle numbering,
and the refusals that leave the model unchanged."""

import numpy as np
import pytest

from _support import mode_model, subclassed


def names(vlib, m, d):
    m.update()
    return {k: vlib.column(m, v._colno)[4] for k, v in d.items()}


@pytest.mark.parametrize(
    "indexes, name, expected",
    [
        ((3,), "x", {0: "x[0]", 1: "x[1]", 2: "x[2]"}),
        (
            (2, ["a", "b"]),
            "y",
            {(0, "a"): "y[0,a]", (0, "b"): "y[0,b]", (1, "a"): "y[1,a]", (1, "b"): "y[1,b]"},
        ),
        (([(1, 2), (3, 4)], "c"), "t", {(1, 2, "c"): "t[1,2,c]", (3, 4, "c"): "t[3,4,c]"}),
        ((["p", "q", "r"],), ["a", "b", "a"], {"p": "a[p]", "q": "a[q]", "r": "a[r]"}),
        ((["p", "q"],), ["u", "v"], {"p": "u", "q": "v"}),
        ((["k"],), ["a"], {"k": "a[k]"}),
        ((["p", "q"],), {"p": "named"}, {"p": "named", "q": ""}),
        ((2,), None, {0: "", 1: ""}),
        ((2,), {0: "", 1: ""}, {0: "", 1: ""}),
    ],
    ids=[
        "int",
        "product",
        "spliced-tuples",
        "repeated-base",
        "per-key",
        "one-key-list",
        "dict",
        "none",
        "all-empty",
    ],
)
def test_keys_and_names(model, vlib, indexes, name, expected):
    d = model.addVars(*indexes, name=name)
    assert list(d.keys()) == list(expected)
    assert names(vlib, model, d) == expected


def test_values_scalar_list_and_dict(model, vlib, VLN):
    d = model.addVars(["a", "b", "c"], lb=[1, 2, "3"], ub={"a": 5.0}, obj=2, vtype=["B", b"I", "C"])
    model.update()
    cols = [vlib.column(model, d[k]._colno)[:4] for k in "abc"]
    assert cols == [
        (1.0, 5.0, 2.0, "B"),
        (2.0, VLN.INFINITY, 2.0, "I"),
        (3.0, VLN.INFINITY, 2.0, "C"),
    ]
    e = model.addVars(2, lb=0, vtype="S")
    model.update()
    assert [vlib.column(model, v._colno)[:4] for v in e.values()] == [
        (0.0, VLN.INFINITY, 0.0, "S")
    ] * 2


def test_handles_numbered_in_key_order(any_mode):
    m = any_mode
    m.addVar()
    d = m.addVars(["b", "a"])
    mode1 = m._getupdatemode() == 1
    assert [v._colno for v in d.values()] == ([1, 2] if mode1 else [-1, -1])
    assert m._internal_vars[1:] == list(d.values())
    m.update()
    assert [v._colno for v in d.values()] == [1, 2]


def test_empty_index_set_adds_nothing(model, vlib, core):
    for args in ((0,), ([],)):
        d = model.addVars(*args, name="x")
        assert type(d) is core.tupledict and len(d) == 0
    model.update()
    assert vlib.count(model, "NumVars") == 0


@pytest.mark.parametrize("replaced", [False, True], ids=["plain", "replaced-classes"])
def test_duplicate_keys_add_nothing(any_mode, mm, monkeypatch, vlib, replaced):
    """A key that comes twice is refused before the library is called: no variable is added and
    the cache keeps what it held, on the C road and on the road of replaced classes alike."""
    if replaced:
        subclassed(monkeypatch, mm, "_listify", "tupledict")
    m = any_mode
    first = m.addVar()
    before = m.NumVars
    for indexes in (([1, 2, 1],), ([(0, "a"), (0, "a")],), (2, [5, 5]), ([1, 1.0],)):
        with pytest.raises(KeyError, match="Duplicate keys in Model.addVars"):
            m.addVars(*indexes, name="x", lb=1.0)
        assert m._internal_vars == [first] and m.NumVars == before
    m.update()
    assert vlib.count(m, "NumVars") == 1
    d = m.addVars(2)
    m.update()
    assert [v._colno for v in d.values()] == [1, 2] and m.getVars() == [first, *d.values()]


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        (
            (2,),
            {"lbb": 1.0},
            TypeError,
            r"^addVars\(\) got unexpected keyword argument\(s\) \['lbb'\]$",
        ),
        ((), {}, IndexError, None),
        ((2,), {"name": "\u00e9"}, OverflowError, None),
        ((2,), {"name": [1, 2]}, TypeError, None),
        ((2,), {"vtype": "BI"}, ValueError, None),
        ((2,), {"lb": ["x", 1]}, ValueError, None),
        ((2,), {"ub": [1.0]}, AssertionError, None),
        ((2,), {"lb": float("nan")}, "VelnorError", "NaN"),
    ],
    ids=[
        "keyword",
        "no-index",
        "non-ascii",
        "non-str-name",
        "two-char-vtype",
        "bad-bound",
        "short-list",
        "library-refusal",
    ],
)
def test_refusals_add_nothing(model, vlib, VelnorError, args, kwargs, error, text):
    error = VelnorError if error == "VelnorError" else error
    with pytest.raises(error, match=text) as info:
        model.addVars(*args, **kwargs)
    if error is OverflowError:
        assert info.value.args == (("Cannot convert ", "\u00e9[0]", "to ASCII characters"),)
    assert model._internal_vars == []
    model.update()
    assert vlib.count(model, "NumVars") == 0


def test_disposed_model(mm, VelnorError):
    m = mm.Model()
    m.dispose()
    with pytest.raises(VelnorError, match="^Model has already been freed$"):
        m.addVars(2)


def both_roads(mm, monkeypatch, vlib, indexes, kwargs):
    # Integer counts are expanded in C; a replaced _listify (and tupledict) takes them the long
    # way. Keys, their order, the handles' numbering and the stored columns must agree.
    results = []
    for replaced in (False, True):
        if replaced:
            _, TD = subclassed(monkeypatch, mm, "_listify", "tupledict")
        m = mode_model(mm, "vars", 1)
        d = m.addVars(*indexes, **kwargs)
        m.update()
        keys = list(d.keys())
        assert [v._colno for v in d.values()] == list(range(len(keys)))
        assert m.getVars() == list(d.values())
        results.append((keys, [vlib.column(m, j)[:5] for j in range(len(keys))]))
        m.dispose()
    assert results[0] == results[1]
    assert type(d) is TD
    return results[0]


class DictLike(dict):
    def get(self, key, default=None):
        return 7.0 if key == (0, 1) else dict.get(self, key, default)


@pytest.mark.parametrize(
    "indexes, obj",
    [
        ((3,), {0: 1.5, 2: 2.5}),
        ((2, 3), {(0, 0): 1.0, (1, 2): np.float64(4.0), (9, 9): 5.0}),
        ((2, 3, 2), 2.0),
        ((2, 3), DictLike({(1, 1): 3.0})),  # a dict subclass answers through its own get
        # Keys that equal keys of the set without being ints, and int keys of the set of no
        # position (wrong length, out of range, beyond any int the library takes).
        ((2, 3), {(1.0, 0): 2.0, (True, 2): 3.0, (0, 1): 4}),
        ((2, 3), {1: 2.0, (0, 1, 2): 3.0, (-1, 0): 1.0, (0, 10**30): 2.0, (1, 1): 5.0}),
        ((3,), {(1,): 2.0, 2: 3, -1: 4.0}),
        ((3,), [1, 2.5, 3]),
        ((2, 2), [1.0, np.float64(2.0), 3, 4]),
        ((3,), ["1", 2.0, 3.0]),
        ((0, 10**6), 1.0),  # an empty count beside a large one
        ((-5, 2), 1.0),
    ],
)
def test_int_counts_give_what_the_python_expansion_gives(mm, monkeypatch, vlib, indexes, obj):
    both_roads(mm, monkeypatch, vlib, indexes, {"obj": obj})


@pytest.mark.parametrize(
    "indexes, kwargs, column",
    [
        ((3,), {}, (0.0, 1e100, 0.0, "C", "")),
        (
            (2, 3),
            {"lb": 1, "ub": 2.5, "obj": -1, "vtype": "I", "name": None},
            (1.0, 2.5, -1.0, "I", ""),
        ),
        (
            (2, 1, 2),
            {"lb": -0.0, "ub": 1e100, "obj": 0.0, "vtype": "C", "name": ""},
            (0.0, 1e100, 0.0, "C", ""),
        ),
    ],
)
def test_one_value_for_all_keys_gives_what_the_expansion_gives(
    mm, monkeypatch, vlib, indexes, kwargs, column
):
    # One value of each argument for all keys: the keys are made as the handles are stored.
    keys, columns = both_roads(mm, monkeypatch, vlib, indexes, kwargs)
    assert set(columns) == {column}


@pytest.mark.parametrize(
    "indexes, kwargs, error, text",
    [
        ((3,), {"ub": 10**400}, OverflowError, "int too large to convert to float"),
        # The first value that fails is the one of the first key in key order.
        (
            (1, 2),
            {"obj": {(0, 1): "x", (0, 0): "y"}},
            ValueError,
            "could not convert string to float: 'y'",
        ),
        ((2,), {"obj": [1.0, 2.0, 3.0]}, AssertionError, ""),
    ],
)
def test_values_refused_alike_on_both_roads(mm, monkeypatch, indexes, kwargs, error, text):
    for replaced in (False, True):
        if replaced:
            monkeypatch.setattr(mm, "_listify", type("L", (mm._listify,), {}))
        m = mm.Model("vars")
        with pytest.raises(error) as caught:
            m.addVars(*indexes, **kwargs)
        assert str(caught.value) == text
        assert len(m._internal_vars or []) == 0
        m.dispose()
