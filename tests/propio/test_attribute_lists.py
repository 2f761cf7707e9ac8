"""Attribute lists, prefetch and attribute names: one library call per list, in every type."""

import numpy as np
import pytest

INF = float("inf")


def read(propio, model, name, attrtype, indices=(0, 1, 2)):
    return propio._gettypedattrlist(model.holder, name, attrtype, list(indices))


@pytest.mark.parametrize(
    "name, attrtype, values, expected",
    [
        ("VType", 0, ["I", "B"], ["I", "B"]),
        ("VType", 0, [b"S", bytearray(b"N")], ["S", "N"]),
        ("BranchPriority", 1, [3, 2.7], [3, 2]),  # the C int conversion truncates
        ("BranchPriority", 1, np.array([-4, 9], dtype=np.int64), [-4, 9]),
        ("Start", 2, [3, -0.5], [3.0, -0.5]),
        ("VarName", 3, ["a", "b\u00e9"], ["a", "b\u00e9"]),
        ("VarName", 3, "pq", ["p", "q"]),  # a str is iterated character by character
    ],
)
def test_list_write_then_read_every_type(propio, model, name, attrtype, values, expected):
    propio._settypedattrlist(model.holder, name, attrtype, [2, 0], values)
    model.commit()
    got = propio._gettypedattrlist(model.holder, name, attrtype, [2, 0])
    assert got == expected
    assert [type(x) for x in got] == [type(x) for x in expected]


def test_reads_of_every_type_on_a_fresh_model(propio, model, matrix_holder):
    from voviride._core import Constr

    assert read(propio, model, "VType", 0) == ["C", "C", "C"]
    assert read(propio, model, "VarHintPri", 1) == [0, 0, 0]
    assert read(propio, model, "UB", 2) == [INF, INF, INF]
    assert read(propio, model, "VarName", 3) == ["x0", "x1", "x2"]
    cons = matrix_holder(model.cmodel, "MConstr", 2)
    assert propio._gettypedattrlist(cons, "Sense", 0, [1, 0]) == ["<", "<"]
    assert propio._gettypedattrlist(cons, "RHS", 2, (1,)) == [Constr(model.cmodel, 1).RHS]


def test_double_list_read_maps_each_value(propio, model, VLN):
    propio._settypedattrlist(model.holder, "Start", 2, [1, 2], [1e100, -1e150])
    propio._settypedattrlist(model.holder, "LB", 2, [0], [-3.5])
    model.commit()
    assert read(propio, model, "Start", 2) == [VLN.UNDEFINED, INF, -INF]
    assert read(propio, model, "LB", 2, [0]) == [-3.5]


@pytest.mark.parametrize(
    "values",
    [
        [INF, -INF, 1e150],
        (INF, -INF, 1e150),
        np.array([INF, -INF, 1e150]),
        [np.float64(INF), np.float64(-INF), np.float64(1e150)],
    ],
)
def test_double_list_write_maps_infinity(propio, model, values):
    propio._settypedattrlist(model.holder, "Start", 2, [0, 1, 2], values)
    model.commit()
    assert [model.raw_dbl("Start", i) for i in range(3)] == [1e100, -1e100, 1e150]


@pytest.mark.parametrize(
    "indices",
    [
        [2, 0],
        (2, 0),
        range(2, -1, -2),
        np.array([2, 0], dtype=np.int32),
        np.array([2, 1, 0], dtype=np.int64)[::2],  # strided
        np.array([2, 0], dtype=np.uint8),
        [2.9, np.int16(0)],  # any __int__ serves, floats truncated
    ],
)
def test_index_sequences(propio, model, indices):
    assert propio._gettypedattrlist(model.holder, "VarName", 3, indices) == ["x2", "x0"]


@pytest.mark.parametrize(
    "indices, error, text",
    [
        (["a"], TypeError, "^an integer is required$"),
        ([None], TypeError, "^an integer is required$"),
        ([2**31], OverflowError, "^value too large to convert to int$"),
        (np.array([2**40]), OverflowError, "^value too large to convert to int$"),
        (np.zeros((1, 1), dtype=np.int32), TypeError, None),  # an item that is a row
        (5, TypeError, "has no len"),
    ],
)
def test_bad_index_sequences(propio, model, indices, error, text):
    for call in (
        lambda: propio._gettypedattrlist(model.holder, "LB", 2, indices),
        lambda: propio._settypedattrlist(model.holder, "LB", 2, indices, [1.0]),
    ):
        with pytest.raises(error, match=text):
            call()


def test_empty_lists(propio, model):
    assert propio._gettypedattrlist(model.holder, "LB", 2, []) == []
    assert propio._settypedattrlist(model.holder, "LB", 2, [], []) is None
    assert propio._gettypedattrlist(model.holder, "VarName", 3, np.array([], dtype=int)) == []


@pytest.mark.parametrize(
    "name, attrtype, values, error, text",
    [
        (
            "VType",
            0,
            ["BI", "C"],
            ValueError,
            "^only single character unicode strings can be converted to Py_UCS4, got length 2$",
        ),
        (
            "VType",
            0,
            ["B", b"CC"],
            TypeError,
            "^ord\\(\\) expected a character, but string of length 2 found$",
        ),
        ("VType", 0, ["B", 5], TypeError, "^ord\\(\\) expected string of length 1, but int found$"),
        ("VType", 0, ["B", "\u0100"], ValueError, "code point below 256"),
        ("BranchPriority", 1, [1, "x"], TypeError, "^an integer is required$"),
        ("BranchPriority", 1, [1, 2**33], OverflowError, "^value too large to convert to int$"),
        ("LB", 2, [1.0, "x"], TypeError, "must be real number, not str"),
        ("LB", 2, [1.0], IndexError, None),  # fewer values than indices
        ("LB", 2, 5.0, TypeError, "not subscriptable"),
        ("VarName", 3, ["a", 5], AttributeError, "encode"),  # _stringtobytes refuses it
        ("VarName", 3, ["a"], IndexError, None),
        ("VarName", 3, None, TypeError, "not iterable"),
    ],
)
def test_list_write_conversion_failures_write_nothing(
    propio, model, name, attrtype, values, error, text
):
    before = read(propio, model, name, attrtype)
    with pytest.raises(error, match=text):
        propio._settypedattrlist(model.holder, name, attrtype, [0, 1], values)
    model.commit()
    assert read(propio, model, name, attrtype) == before


def test_library_refusals(propio, model, VLN, VelnorError):
    with pytest.raises(VelnorError) as info:
        propio._gettypedattrlist(model.holder, "LB", 2, [0, 99])
    assert info.value.errno == VLN.Error.INDEX_OUT_OF_RANGE
    assert info.value.message == propio._geterrormsg(model.holder) != ""
    with pytest.raises(AttributeError) as info:
        propio._settypedattrlist(model.holder, "X", 2, [0], [1.0])  # not settable
    assert str(info.value) == propio._geterrormsg(model.holder) != ""
    with pytest.raises(AttributeError) as info:
        propio._settypedattrlist(model.holder, "LB", 2, [0, 1], [1.0, VLN.INFINITY])  # LB <= -inf?
    assert str(info.value) == propio._geterrormsg(model.holder)
    model.commit()
    assert read(propio, model, "LB", 2, [0, 1]) == [0.0, 0.0]  # all or nothing


@pytest.mark.parametrize("attrtype", [4, -1, "2", None])
def test_unserved_list_type_is_an_internal_error(propio, model, VLN, VelnorError, attrtype):
    for call in (
        lambda: propio._gettypedattrlist(model.holder, "LB", attrtype, [0]),
        lambda: propio._settypedattrlist(model.holder, "LB", attrtype, [0], [1.0]),
    ):
        with pytest.raises(VelnorError) as err:
            call()
        assert (err.value.errno, err.value.message) == (VLN.INTERNAL, "Unexpected internal error")


def test_prefetch(propio, model, matrix_holder):
    mvar = matrix_holder(model.cmodel, "MVar", 1)
    assert propio._prefetchattr(model.holder, "NumVars", True) is None
    assert propio._prefetchattr(mvar, "LB") is None
    # The element form tests the kind before the library is asked.
    with pytest.raises(AttributeError, match="^'voviride.MVar' object has no attribute 'RHS'$"):
        propio._prefetchattr(mvar, "RHS")
    with pytest.raises(AttributeError, match="^'voviride.MVar' object has no attribute 'Nope'$"):
        propio._prefetchattr(mvar, "Nope")
    with pytest.raises(AttributeError) as info:
        propio._prefetchattr(mvar, "X")  # no solution to prefetch
    assert str(info.value) == propio._geterrormsg(mvar) != ""
    with pytest.raises(AttributeError, match="^'voviride.Model' object has no attribute 'Nope'$"):
        propio._prefetchattr(model.holder, "Nope", is_model=True)


def test_attribute_names_by_kind(propio, model):
    by_kind = {k: propio._attrlist(model.cmodel, k) for k in range(7)}
    assert {"NumVars", "ModelName", "ObjVal"} <= set(by_kind[0])
    assert {"LB", "UB", "VType", "VarName", "X"} <= set(by_kind[1])
    assert {"Sense", "RHS", "ConstrName"} <= set(by_kind[2])
    names = [n for k in range(7) for n in by_kind[k]]
    assert len(names) == len(set(names))  # each name belongs to one kind
    for kind, listed in by_kind.items():  # the library's own answer for every name
        assert all(propio._getattrinfo(model.holder, n)[1] == kind for n in listed)
    assert by_kind[1].index("LB") < by_kind[1].index("UB")  # library index order
    assert propio._attrlist(model.cmodel, "1") == []
    assert propio._attrlist(model.cmodel, type=99) == []
    assert propio._attrlist(None, 1) == []  # a null model has no attributes
    with pytest.raises(ValueError):
        propio._attrlist(5, 1)
