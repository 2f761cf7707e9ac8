"""x[key] of a tupledict is the dict's own item access, for tupledict and for subclasses that keep,
extend or replace it; instances made and dropped hold nothing of their class."""

import sys

import pytest


def test_item_access_is_the_dicts(core):
    d = core.tupledict([((1, "a"), 10), (2, 20)])
    assert d[1, "a"] == 10 and d[(1, "a")] == 10 and d[2] == 20 and d.get(3) is None
    assert isinstance(d, dict) and core.tupledict.__getitem__(d, 2) == 20
    with pytest.raises(KeyError) as err:
        d[1, "b"]
    assert err.value.args == ((1, "b"),)
    with pytest.raises(TypeError, match="unhashable"):
        d[[1]]


def test_subclasses_keep_their_own_item_access(core):
    class Defaulted(core.tupledict):
        def __missing__(self, key):
            return ("missing", key)

    class Logged(core.tupledict):
        def __getitem__(self, key):
            seen.append(key)
            return super().__getitem__(key) * 2

    class Plain(core.tupledict):
        pass

    seen = []
    assert Defaulted({1: 2})[1] == 2 and Defaulted()[5] == ("missing", 5)
    assert Logged({1: 2})[1] == 4 and seen == [1]
    assert Plain({(1, 2): 3})[1, 2] == 3 and Plain({(1, 2): 3}).select(1, "*") == [3]
    with pytest.raises(KeyError):
        Plain()[0]


def test_instances_release_their_class(core):
    cls = core.tupledict
    for n in (1, 100):
        before = sys.getrefcount(cls)
        made = [cls({i: i}) for i in range(n)]
        del made
        assert sys.getrefcount(cls) == before
