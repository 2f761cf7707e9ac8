"""_listify: expansion of index sets into keys and of keyword values into per-key lists."""

from collections import namedtuple

import numpy as np
import pytest

Pair = namedtuple("Pair", "a b")


@pytest.mark.parametrize(
    "indexes, expected",
    [
        ((3,), [0, 1, 2]),
        ((2, ["a", "b"]), [(0, "a"), (0, "b"), (1, "a"), (1, "b")]),
        (([(1, 2), (3, 4)], 2), [(1, 2, 0), (1, 2, 1), (3, 4, 0), (3, 4, 1)]),
        (([(1, 2), (3, 4)],), [(1, 2), (3, 4)]),
        ((0,), []),
        ((-2,), []),
        ((3, []), []),
        (("ab",), ["a", "b"]),
        (({"x": 1, "y": 2},), ["x", "y"]),
        (([(), (1,)], ["a"]), [("a",), (1, "a")]),  # () contributes no item
        (([Pair(1, 2)], [0]), [(Pair(1, 2), 0)]),  # a tuple subclass is not spliced
        (([[1, 2]], "a"), [([1, 2], "a")]),
        ((range(2), range(1), range(2)), [(0, 0, 0), (0, 0, 1), (1, 0, 0), (1, 0, 1)]),
    ],
)
def test_index_expansion(fa, indexes, expected):
    lst = fa._listify(*indexes)
    assert lst.index == expected
    assert lst.len == len(expected)
    assert list(vars(lst)) == ["index", "kwargs", "len"]


def test_index_argument_errors(fa):
    for bad in (True, 2.0, None, np.int64(2)):
        with pytest.raises(TypeError):
            fa._listify(bad)
    with pytest.raises(IndexError):
        fa._listify()


def test_index_and_kwargs_are_new_containers(fa):
    keys = [3, 1]
    lst = fa._listify(keys, ub=1, lb=0)
    assert lst.index == keys and lst.index is not keys
    assert lst.kwargs == {"ub": 1, "lb": 0} and list(lst.kwargs) == ["ub", "lb"]


@pytest.mark.parametrize(
    "value, default, expected",
    [
        (5, 0, [5, 5, 5]),
        ("abc", "", ["abc"] * 3),
        ({0: 1, 2: 3, 7: 8}, 9, [1, 9, 3]),
        ([[1, 2], [3]], 0, [1, 2, 3]),
        ([1, [2, 3]], 0, [1, [2, 3]]),
        ([[1, 2], 3], 0, [[1, 2], 3]),
        (["a", "b"], 0, ["a", "b"]),
        ([["a"], ["b", "c"]], 0, ["a", "b", "c"]),
        ([[[1], [2]], [[3]]], 0, [1, 2, 3]),
        ((x for x in (4, 5, 6)), 0, [4, 5, 6]),
        (None, 0, [None] * 3),
        (np.array([[1.0, 2.0], [3.0, 4.0]]), 0, [1.0, 2.0, 3.0, 4.0]),
    ],
)
def test_listify_values(fa, value, default, expected):
    lst = fa._listify(3, lb=value)
    out = lst.listify("lb", default)
    assert out == expected and type(out) is list


def test_listify_absent_keyword_and_shared_scalar(fa):
    lst = fa._listify(3)
    marker = object()
    out = lst.listify("lb", marker)
    assert len(out) == 3 and all(item is marker for item in out)


def test_listify_returns_new_list_and_keeps_one_element_arrays(fa):
    value = [[1, 2], 3]
    out = fa._listify(2, obj=value).listify("obj", 0)
    assert out == value and out is not value
    column = np.array([[1.0], [2.0]])
    out = fa._listify(2, obj=column).listify("obj", 0)
    assert len(out) == 2 and all(isinstance(a, np.ndarray) and a.shape == (1,) for a in out)


def test_flatten(fa):
    lst = fa._listify(1)
    empty = []
    assert lst.flatten(empty) is empty
    mixed = [1, [2]]
    assert lst.flatten(mixed) is mixed
    assert lst.flatten([[1], [2, [3]]]) == [1, 2, [3]]


def test_listify_unhashable_key_with_dict_value(fa):
    lst = fa._listify([[1], [2]], lb={})
    with pytest.raises(TypeError, match="unhashable"):
        lst.listify("lb", 0)


def test_listify_propagates_iteration_errors(fa):
    def broken():
        yield 1
        raise KeyError("boom")

    with pytest.raises(KeyError):
        fa._listify(2, lb=broken()).listify("lb", 0)
