"""multidict: keys first, then one tupledict per value position, or the whole dictionary."""

import pytest

CASES = [
    (
        {"key1": [1, 2], "key2": [1, 3], "key3": [1, 4]},
        [
            ["key1", "key2", "key3"],
            {"key1": 1, "key2": 1, "key3": 1},
            {"key1": 2, "key2": 3, "key3": 4},
        ],
    ),
    ({"a": [1, 2], "b": [3]}, [["a", "b"], {"a": 1, "b": 3}]),  # cut to the shortest value
    ({"a": 1, "b": 2}, [["a", "b"], {"a": 1, "b": 2}]),  # scalars: the whole dictionary
    ({"a": [1, 2], "b": 3}, [["a", "b"], {"a": [1, 2], "b": 3}]),  # mixed: the whole dictionary
    ({"a": "xy", "b": "zw"}, [["a", "b"], {"a": "x", "b": "z"}, {"a": "y", "b": "w"}]),
    ({}, [[]]),
    ({"a": [], "b": []}, [["a", "b"]]),
    ({"k": [1, 2, 3]}, [["k"], {"k": 1}, {"k": 2}, {"k": 3}]),
    (
        {(1, 2): (5.0, "u"), (3, 4): (6.0, "v")},
        [[(1, 2), (3, 4)], {(1, 2): 5.0, (3, 4): 6.0}, {(1, 2): "u", (3, 4): "v"}],
    ),
]


@pytest.mark.parametrize("data, expected", CASES)
def test_split(hp, core, data, expected):
    snapshot = {k: (list(v) if isinstance(v, list) else v) for k, v in data.items()}
    result = hp.multidict(data)
    assert type(result) is list
    assert type(result[0]) is core.tuplelist
    assert all(type(d) is core.tupledict for d in result[1:])
    assert [list(result[0]), *(dict(d) for d in result[1:])] == expected
    assert data == snapshot  # the argument is never changed


def test_containers_are_new_and_values_are_not_copied(hp, core):
    value = [1, 2]
    data = {"a": value, "b": 3}
    keys, whole = hp.multidict(data)
    assert whole is not data and whole["a"] is value
    td = core.tupledict(data)
    assert hp.multidict(td)[1] is not td
    keys2, first, second = hp.multidict({"a": value})
    assert (first["a"], second["a"]) == (1, 2) and value == [1, 2]


class Exploding:
    def __iter__(self):
        raise ValueError("cannot split")


class TypeErrorSub(TypeError):
    pass


class TypeErrorOnIter:
    def __iter__(self):
        raise TypeErrorSub("no positions")


def test_only_type_errors_of_the_split_are_caught(hp, core):
    with pytest.raises(ValueError, match="^cannot split$"):
        hp.multidict({"a": Exploding()})
    value = TypeErrorOnIter()
    keys, whole = hp.multidict({"a": [1], "b": value})
    assert list(keys) == ["a", "b"] and whole["b"] is value


def test_constructor_errors_are_not_caught(hp):
    with pytest.raises(TypeError):
        hp.multidict(5)
