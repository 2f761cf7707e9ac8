"""x[key] of a tupledict is the dict's own item access, for tupledict and for subclasses that keep,
extend or replace it; a dict of consecutive int keys answers int subscripts from an array of its
values, which every change to the dict drops; instances made and dropped hold nothing of their
class."""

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


def warmed(d, keys=None):
    """d after enough int subscripts to answer them from its run of values, when it has one."""
    keys = list(d) if keys is None else keys
    for _ in range(max(64, len(d) // 4)):
        for k in keys[:8]:
            if isinstance(k, int):
                try:
                    d[k]
                except KeyError:
                    pass
    return d


def answers(d, probes):
    out = []
    for k in probes:
        try:
            out.append(("value", d[k]))
        except KeyError as e:
            out.append(("missing", e.args))
        except TypeError as e:
            out.append(("type", str(e)))
    return out


PROBES = [0, 1, 2, 5, 9, 10, 11, -1, True, False, 1.0, 2**70, -(2**70), "1", (1,)]

# (name, change) applied to a warmed tupledict and a plain dict of the same items alike.
CHANGES = [
    ("set existing", lambda d: d.__setitem__(3, "new")),
    ("set new end", lambda d: d.__setitem__(10, "ten")),
    ("set through dict", lambda d: dict.__setitem__(d, 4, "raw")),
    ("delete", lambda d: d.__delitem__(5)),
    ("delete through dict", lambda d: dict.__delitem__(d, 0)),
    ("pop", lambda d: d.pop(9)),
    ("popitem", lambda d: d.popitem()),
    ("clear", lambda d: d.clear()),
    ("update", lambda d: d.update({2: "two", 11: "eleven"})),
    ("update through dict", lambda d: dict.update(d, {1: "one"})),
    ("setdefault", lambda d: d.setdefault(10, "ten")),
    ("ior", lambda d: d.__ior__({6: "six"})),
    ("init again", lambda d: dict.__init__(d, {7: "seven"})),
    ("reorder", lambda d: getattr(d, "setord", lambda keys: None)([9, 8])),
]


@pytest.mark.parametrize("name,change", CHANGES, ids=[c[0] for c in CHANGES])
def test_every_change_is_seen(core, name, change):
    items = [(i, f"v{i}") for i in range(10)]
    d, plain = warmed(core.tupledict(items)), dict(items)
    assert answers(d, PROBES) == answers(plain, PROBES)
    change(d)
    change(plain)
    assert answers(d, PROBES) == answers(plain, PROBES)
    assert answers(warmed(d), PROBES) == answers(plain, PROBES)  # a run made again, or none


@pytest.mark.parametrize(
    "keys",
    [
        list(range(100)),
        list(range(-50, 50)),
        list(range(2**62, 2**62 + 40)),  # near the end of the C range
        [0, 1, 2, 4, 5],  # a gap
        [1, 0, 2, 3],  # out of order
        [0, 1, "2", 3],
        [(0,), (1,), (2,)],
        [2**63 - 2, 2**63 - 1, 2**63],  # past the C range
        [2**63 - 3, 2**63 - 2, 2**63 - 1],  # up to its end
        [-(2**63), -(2**63) + 1],  # from its start
        [True, 2, 3],  # a bool is no int key here, though True == 1
    ],
    ids=repr,
)
def test_keys_that_are_or_are_not_a_run(core, keys):
    d = warmed(core.tupledict((k, ("v", k)) for k in keys), keys)
    probes = PROBES + keys + [k + 1 for k in keys if isinstance(k, int)]
    assert answers(d, probes) == answers(dict(d), probes)


def test_a_dict_filled_after_failed_subscripts(core):
    d = core.tupledict()
    for k in range(100):
        with pytest.raises(KeyError):
            d[k]
    for k in range(100):
        d[k] = -k
    assert answers(warmed(d), PROBES) == answers(dict(d), PROBES)


def test_the_run_respects_subclasses(core):
    class Defaulted(core.tupledict):
        def __missing__(self, key):
            return ("missing", key)

    d = warmed(Defaulted((i, i * i) for i in range(50)))
    assert d[7] == 49 and d[50] == ("missing", 50) and d[-1] == ("missing", -1)
    del d[7]
    assert d[7] == ("missing", 7)
