"""tupledict.select, sum and prod answer as the key-by-key loop does: after every kind of change
(values the index kept included), through a subclass's own item access, for every kind of value
and coefficient; the index takes part in garbage collection, and threads may read rows while
another thread changes the dict."""

import copy
import fractions
import gc
import sys
import threading
import weakref

import numpy as np
import pytest

PATTERNS = [(1, "*"), ("*", 2), (1, [0, 2, 9]), ("*", "*"), (1, 2), (9, "*"), ()]


def wanted(d, pattern):
    """The matching keys, key by key, in the dict's order (a key that is no tuple as the 1-tuple
    of it); every key for no pattern."""

    def accepts(want, item):
        if isinstance(want, str) and want == "*":
            return True
        if isinstance(want, list):
            return any(item is w or item == w for w in want)
        return item is want or item == want

    def items(k):
        return k if isinstance(k, tuple) else (k,)

    return [
        k
        for k in list(dict.keys(d))
        if not pattern or (len(items(k)) == len(pattern) and all(map(accepts, pattern, items(k))))
    ]


def shape(expr):
    """An expression's type and terms in order, for exact comparison."""
    from voviride._core import LinExpr

    if isinstance(expr, LinExpr):
        lin = [(expr.getVar(i), expr.getCoeff(i)) for i in range(expr.size())]
        return "lin", lin, expr.getConstant()
    le = expr.getLinExpr()
    quad = [(expr.getVar1(i), expr.getVar2(i), expr.getCoeff(i)) for i in range(expr.size())]
    return "quad", [(le.getVar(i), le.getCoeff(i)) for i in range(le.size())], quad


def outcome(call):
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return "error", type(e), str(e)
    return ("list", result) if isinstance(result, list) else ("expr", shape(result))


def check_against_loop(core, d, coeff):
    for pattern in PATTERNS:
        keys = wanted(d, pattern)

        def loop_sum():
            total = core.LinExpr()
            for k in keys:
                total += d[k]
            return total

        def loop_prod():
            total = core.LinExpr()
            for k in keys:
                if k in coeff:
                    total += coeff[k] * d[k]
            return total

        assert [id(v) for v in d.select(*pattern)] == [id(d[k]) for k in keys], pattern
        assert outcome(lambda: d.sum(*pattern)) == outcome(loop_sum), pattern
        assert outcome(lambda: d.prod(coeff, *pattern)) == outcome(loop_prod), pattern


def grid(core, xs):
    return core.tupledict(((i, j), xs[5 * i + j]) for i in range(4) for j in range(5))


# Changes made to a tupledict whose indexes and values are in use.
CHANGES = [
    pytest.param(lambda d, xs: d.__setitem__((1, 2), xs[30]), id="assign"),
    pytest.param(lambda d, xs: d.__setitem__((1, 2), d[1, 2]), id="assign the same"),
    pytest.param(lambda d, xs: dict.__setitem__(d, (1, 3), xs[31]), id="assign through dict"),
    pytest.param(
        lambda d, xs: dict.update(d, {(1, 0): xs[32], (2, 2): xs[33]}), id="update through dict"
    ),
    pytest.param(lambda d, xs: dict.__init__(d, {(1, 4): xs[34]}), id="init through dict"),
    pytest.param(lambda d, xs: d.update({(1, 1): xs[35]}), id="update"),
    pytest.param(lambda d, xs: d.__ior__({(1, 1): xs[36]}), id="ior"),
    pytest.param(lambda d, xs: d.__setitem__((1, 9), xs[37]), id="new key"),
    pytest.param(lambda d, xs: dict.__setitem__(d, (1, 8), xs[38]), id="new key through dict"),
    pytest.param(lambda d, xs: d.__delitem__((1, 1)), id="delete"),
    # The same size through dict's own methods: the dict watcher tells.
    pytest.param(
        lambda d, xs: (dict.__delitem__(d, (1, 1)), dict.__setitem__(d, (1, 7), xs[30])),
        id="delete and add through dict",
    ),
    pytest.param(
        lambda d, xs: (d.__delitem__((1, 2)), d.__setitem__((1, 2), xs[39])), id="delete and re-add"
    ),
    pytest.param(lambda d, xs: d.pop((2, 2)), id="pop"),
    pytest.param(lambda d, xs: d.clear(), id="clear"),
    pytest.param(lambda d, xs: d.setord([(3, 4), (1, 3)]), id="reorder"),
]


@pytest.mark.parametrize("change", CHANGES)
def test_answers_follow_every_change(core, xs, change):
    d = grid(core, xs)
    coeff = {k: float(n + 1) for n, k in enumerate(d) if n % 3}
    check_against_loop(core, d, coeff)  # builds the indexes and keeps the values
    change(d, xs)
    check_against_loop(core, d, coeff)  # values read again after the change
    check_against_loop(core, d, coeff)  # and kept again


def test_one_item_matches_the_item_and_its_1_tuple(core):
    d = core.tupledict({("a",): 1, "b": 2, ("c",): 3, "c": 4, (1, 2): 5, None: 6})
    for pattern in [("a",), ("b",), ("c",), ("*",), (["c", "a"],), ("z",), (None,), ([[1]],)]:
        assert d.select(*pattern) == [d[k] for k in wanted(d, pattern)], pattern


def test_a_subclass_item_access_is_used_every_time(core, xs):
    class Logged(core.tupledict):
        def __getitem__(self, key):
            seen.append(key)
            return 2.0 * dict.__getitem__(self, key)

    seen = []
    d = Logged(grid(core, xs))
    for _ in range(2):
        seen.clear()
        assert [shape(e) for e in d.select(1, "*")] == [
            ("lin", [(xs[5 + j], 2.0)], 0.0) for j in range(5)
        ]
        assert shape(d.sum(1, "*")) == ("lin", [(xs[5 + j], 2.0) for j in range(5)], 0.0)
        assert shape(d.prod({(1, 3): 3}, 1, "*")) == ("lin", [(xs[8], 6.0)], 0.0)
        assert seen == [(1, j) for j in range(5)] * 2 + [(1, 3)]


VALUES = [
    ("numbers", lambda xs: 2.5),
    ("expressions", lambda xs: xs[0] + 1),
    ("products", lambda xs: xs[0] * xs[1]),  # the sum becomes quadratic
    ("mixed", lambda xs: None),  # a Var, a number and an expression in turn
]

COEFFS = [
    ("int", 3),
    ("float", 0.5),
    ("bool", True),
    ("numpy", np.float64(1.5)),
    ("fraction", fractions.Fraction(1, 4)),
    ("too large", 10**400),
    ("text", "x"),
]


@pytest.mark.parametrize("make", [v[1] for v in VALUES], ids=[v[0] for v in VALUES])
@pytest.mark.parametrize("c", [c[1] for c in COEFFS], ids=[c[0] for c in COEFFS])
def test_every_kind_of_value_and_coefficient(core, xs, make, c):
    d = grid(core, xs)
    for n, k in enumerate(list(d)):
        value = make(xs)
        if value is None:
            value = [xs[n], float(n), xs[n] - xs[n + 1]][n % 3]
        d[k] = value
    check_against_loop(core, d, {k: c for k in list(d)[::2]})


def test_a_subclass_keeps_its_attributes_through_copies(core):
    class Labelled(core.tupledict):
        pass

    d = Labelled({(1, 2): 3})
    d.label = "rows"
    assert d.select(1, "*") == [3]
    for clone in (copy.copy(d), copy.deepcopy(d)):
        assert type(clone) is Labelled and clone.label == "rows" and clone.select(1, "*") == [3]


def test_keys_held_only_by_an_index_are_collected(core):
    class Item:
        pass

    d = core.tupledict()
    item = Item()
    item.owner = d  # key -> item -> dict -> index -> key
    d[item, 1] = "value"
    assert d.select(item, "*") == ["value"]
    dict.__delitem__(d, (item, 1))  # the index still holds the key
    gone = weakref.ref(item)
    del d, item
    gc.collect()
    assert gone() is None


def test_rows_read_while_another_thread_changes_the_dict(core, xs):
    d = grid(core, xs)
    stop = threading.Event()
    errors = []
    allowed = {id(v) for v in xs[5:10] + xs[20:30]}
    row2 = [id(v) for v in xs[10:15]]

    def writer():
        n = 0
        while not stop.is_set():
            d[1, n % 5] = xs[20 + n % 10]  # a value replaced
            d[1, 5 + n % 3] = xs[25]  # a key added, then deleted
            del d[1, 5 + n % 3]
            n += 1

    def reader():
        try:
            for _ in range(300):
                row = d.select(1, "*")
                total = d.sum(1, "*")
                assert 5 <= len(row) <= 6 and 5 <= total.size() <= 6
                assert {id(v) for v in row} <= allowed
                assert [id(v) for v in d.select(2, "*")] == row2
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=reader) for _ in range(4)]
        w = threading.Thread(target=writer)
        w.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        w.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    assert [id(v) for v in d.select(1, "*")] == [id(d[1, j]) for j in range(5)]
