"""tupledict answers wildcard patterns from per-position indexes: results, order and changes."""

import copy
import pickle

import pytest

KEYS = [(1, "a", 0), (1, "b", 1), (2, "a", 0), (3, "c", 1), (2, "b", 0), (1, "a", 1)]

PATTERNS = [
    (1, "*", "*"),
    ("*", "a", "*"),
    (1, "a", "*"),
    ("*", "*", 0),
    (2, "*", 1),
    (9, "*", "*"),
    ([1, 2], "a", "*"),
    (1, {"a", "c"}, "*"),
    ("*", "b"),  # another width: nothing
    (1.0, "*", "*"),  # equal numbers match
    ([["x"]], "*", 0),  # an unhashable item matches nothing, without error
    ({"u": 1}, "*", 0),  # an unhashable fixed item takes the key-by-key road
]


def reference(d, pattern):
    """Key-by-key matching, the way a pattern is defined."""

    def accepts(want, item):
        if isinstance(want, str) and want == "*":
            return True
        if isinstance(want, (list, set, frozenset)):
            return any(item is w or item == w for w in want)
        return item is want or item == want

    out = []
    for k in d:
        t = k if isinstance(k, tuple) else (k,)
        if len(t) == len(pattern) and all(accepts(w, i) for w, i in zip(pattern, t)):
            out.append(k)
    return out


def check_all(d):
    for pattern in PATTERNS:
        expected = [d[k] for k in reference(d, pattern)]
        assert d.select(*pattern) == expected, pattern


@pytest.fixture
def td(core):
    return core.tupledict((k, i) for i, k in enumerate(KEYS))


def test_indexed_answers_match_a_scan_through_every_kind_of_change(core, td):
    check_all(td)  # builds the indexes
    changes = [
        lambda d: d.__setitem__((4, "a", 0), 10),  # new key, appended to its buckets
        lambda d: d.__setitem__((1, "a", 0), 11),  # a value replaced: the order stays
        lambda d: d.__delitem__((1, "b", 1)),
        lambda d: d.pop((2, "a", 0)),
        lambda d: d.pop((8, "z", 0), None),
        lambda d: d.setdefault((5, "c", 1), 12),
        lambda d: d.update({(1, "c", 0): 13, (2, "b", 0): 14}),
        lambda d: d.__ior__({(6, "a", 1): 15}),
        lambda d: d.popitem(),
        lambda d: d.setord([(3, "c", 1), (1, "a", 1)]),
        lambda d: dict.__setitem__(d, (7, "a", 0), 16),  # past the overrides: the size tells
        lambda d: dict.__delitem__(d, (7, "a", 0)),
        lambda d: d.__setitem__("scalar", 17),
        lambda d: d.clear(),
        lambda d: d.__setitem__((1, "a", 0), 18),
    ]
    for change in changes:
        change(td)
        check_all(td)


def test_deleting_and_readding_keeps_insertion_order(core, td):
    assert td.select(1, "*", "*") == [0, 1, 5]
    del td[(1, "a", 0)]
    td[(1, "a", 0)] = 20
    assert td.select(1, "*", "*") == [1, 5, 20]
    assert list(td.keys())[-1] == (1, "a", 0)


def test_sum_and_prod_use_the_same_selection(core, cmodel):
    x = core.tupledict(((i, j), core.Var(cmodel, 3 * i + j)) for i in range(3) for j in range(3))
    row = x.sum(1, "*")
    assert [row.getVar(k) for k in range(row.size())] == [x[1, 0], x[1, 1], x[1, 2]]
    col = x.prod({(0, 2): 2.0, (2, 2): 3.0}, "*", 2)
    assert [(col.getCoeff(k), col.getVar(k)) for k in range(col.size())] == [
        (2.0, x[0, 2]),
        (3.0, x[2, 2]),
    ]


def test_copies_and_pickles_carry_the_items_only(core, td):
    td.select(1, "*", "*")
    for clone in (td.copy(), copy.copy(td), copy.deepcopy(td), pickle.loads(pickle.dumps(td))):
        assert type(clone) is core.tupledict and clone == td
        assert list(clone) == list(td)
        clone[(1, "z", 0)] = 99
        assert clone.select(1, "*", "*") == [0, 1, 5, 99] and td.select(1, "*", "*") == [0, 1, 5]
