"""tupledict, tuplelist, Column and GenExpr: selection with wildcards, sums, terms, dispatch."""

import pytest

KEYS = [(1, "a"), (1, "b"), (2, "a"), (3, "c")]


@pytest.fixture
def td(core, cmodel):
    return core.tupledict((k, core.Var(cmodel, i)) for i, k in enumerate(KEYS))


@pytest.mark.parametrize(
    "pattern, positions",
    [
        ((), [0, 1, 2, 3]),
        (("*", "*"), [0, 1, 2, 3]),
        ((1, "*"), [0, 1]),
        (("*", "a"), [0, 2]),
        ((2, "a"), [2]),
        ((2, "b"), []),
        (([1, 3], "*"), [0, 1, 3]),
        (({"a", "c"}, "*"), []),  # first position holds numbers
        (("*", {"a", "c"}), [0, 2, 3]),
        (("*",), []),  # wrong width matches nothing
        (([1], [["x"]]), []),  # unhashable items are fine
    ],
)
def test_tupledict_select_sum_prod(td, canon, pattern, positions):
    values = list(td.values())
    chosen = [values[i] for i in positions]
    selected = td.select(*pattern)
    assert len(selected) == len(chosen) and all(a is b for a, b in zip(selected, chosen))
    assert canon(td.sum(*pattern)) == ({v: 1.0 for v in chosen}, {}, 0.0)
    coeff = {k: float(i + 1) for i, k in enumerate(KEYS[:3])}  # no entry for (3, "c")
    expected = {values[i]: float(i + 1) for i in positions if i < 3}
    assert canon(td.prod(coeff, *pattern)) == (expected, {}, 0.0)


def test_tupledict_is_an_ordered_dict(core, td):
    assert isinstance(td, dict) and list(td) == KEYS and len(td) == 4
    td.setord([(3, "c"), (1, "a"), (9, "z")])
    assert list(td) == [(3, "c"), (1, "a"), (1, "b"), (2, "a")]
    assert type(td.copy()) is core.tupledict and td.copy() == td
    scalar = core.tupledict([("x", 1), ("y", 2)])
    assert scalar.select("x") == [1] and scalar.select("*") == [1, 2]
    empty = core.tupledict()
    assert empty.select() == [] and type(empty.sum()) is core.LinExpr and empty.sum().size() == 0
    q = core.tupledict({0: td[(1, "a")] * td[(1, "b")], 1: td[(1, "a")]}).sum()
    assert type(q) is core.QuadExpr and q.size() == 1


def test_tupledict_sum_reads_values_through_the_subclass(core, td, canon):
    # The sum adds self[k] for each matching key, so a subclass's own item access is honoured;
    # numbers and expressions among the values add as `+=` adds them.
    class Doubled(core.tupledict):
        def __getitem__(self, key):
            return 2.0 * dict.__getitem__(self, key)

    d = Doubled(td)
    assert canon(d.sum(1, "*")) == ({td[1, "a"]: 2.0, td[1, "b"]: 2.0}, {}, 0.0)
    mixed = core.tupledict({0: 1.5, 1: td[1, "a"] + 2, 2: td[2, "a"]})
    assert canon(mixed.sum("*")) == ({td[1, "a"]: 1.0, td[2, "a"]: 1.0}, {}, 3.5)


def test_tuplelist_select(core):
    tl = core.tuplelist(KEYS)
    assert isinstance(tl, list)
    picked = tl.select(1, "*")
    assert type(picked) is core.tuplelist and picked == [(1, "a"), (1, "b")]
    assert tl.select("*", ["a", "c"]) == [(1, "a"), (2, "a"), (3, "c")]
    assert tl.select() == KEYS and tl.select(4, "*") == []
    assert type(tl[1:]) is core.tuplelist and tl[0] == (1, "a")
    assert type(tl + [(5, "e")]) is core.tuplelist


def test_column_terms_and_normalize(core, cmodel):
    c0, c1, c2 = (core.Constr(cmodel, i) for i in range(3))
    col = core.Column([1, 2.5, -1], [c0, c1, c0])
    assert col.size() == 3 and col._coeffs == [1.0, 2.5, -1.0] and col._constrs[1] is c1
    col.addTerms(4, c2)
    col._normalize()  # c0's terms cancel
    assert col._coeffs == [2.5, 4.0] and col._constrs == [c1, c2]
    assert (col.getCoeff(1), col.getConstr(1)) == (4.0, c2)
    copy = col.copy()
    col.remove(c1)
    assert col.size() == 1 and copy.size() == 2
    assert core.Column().size() == 0 and core.Column(3, c0)._constrs == [c0]
    for bad, error in [
        (lambda: core.Column([1], [c0, c1]), ValueError),
        (lambda: core.Column([1], [object()]), TypeError),
        (lambda: core.Column(["x"], [c0]), ValueError),
    ]:
        with pytest.raises(error):
            bad()


def test_genexpr_lands_on_the_right_and_adds_itself(core, canon, xyz):
    x, y, z = xyz
    g = core.GenExpr("max", [x, y], constant=2)
    for tc in (z == g, g == z):
        assert tc._sense == "=" and tc._rhs is g and canon(tc._lhs) == ({z: 1.0}, {}, 0.0)
    assert (z <= g)._sense == "<" and (z >= g)._sense == ">"
    calls = []

    class Model:
        def addGenConstrMax(self, resvar, vars, constant=None, name=""):
            calls.append((resvar, vars, constant, name))
            return "handle"

    assert g._addAsConstr(Model(), z, name="m") == "handle"
    assert calls == [(z, [x, y], 2, "m")]
    assert hash(g) == hash(g) and isinstance(g, core.GenExpr)
    with pytest.raises(ValueError):
        core.GenExpr("sqrt", x)
