"""The matrix constraint handles MConstr, MQConstr, MGenConstr and MNLConstr: state, display,
indexing, bulk attribute reads and writes, and the refusal of handles whose Model is gone."""

import numpy as np
import pytest

CLASSES = [  # class, element class, index attribute, array field, kind
    ("MConstr", "Constr", "_rowno", "_constrarr", 2),
    ("MQConstr", "QConstr", "_qconstrno", "_qconstrarr", 4),
    ("MGenConstr", "GenConstr", "_genconstrno", "_constrarr", 5),
    ("MNLConstr", "NLConstr", "_nlconstrno", "_constrarr", 6),
]


@pytest.fixture
def rows(model):
    """A committed model with three variables and an MConstr of three rows, named r[i]."""
    x = model.addMVar(3, ub=10.0, obj=-1.0)
    mc = model.addMConstr(np.eye(3), x, "<", np.array([1.0, 2.0, 3.0]), name="r")
    model.update()
    return x, mc


@pytest.fixture
def handles(model, raw):
    """One committed handle of each kind, keyed by element class name."""
    x = model.addMVar(3)
    v = x.tolist()
    out = {
        "Constr": model.addLConstr(v[0] + v[1], "<", 1.0),
        "QConstr": model.addQConstr(v[0] * v[0] <= 4.0),
        "GenConstr": raw.genconstr(model, 1, 2),
        "NLConstr": raw.nlconstr(model, 0),
    }
    model.update()
    return out


@pytest.mark.parametrize("cls, elem, index, field, kind", CLASSES)
def test_state_shape_and_kind(tk, core, model, handles, cls, elem, index, field, kind):
    h = handles[elem]
    arr = np.array([[h, h], [h, h]], dtype=object)
    mcls = getattr(tk, cls)
    mh = mcls(arr)
    assert getattr(mh, field) is arr and mh._cmodel is model._cmodel
    assert (mh.shape, mh.size, mh.ndim, mh._typename, mh._typeenum) == ((2, 2), 4, 2, cls, kind)
    assert mh._idxarr().dtype == np.int32 and mh._idxarr().tolist() == [[0, 0], [0, 0]]
    assert repr(mh) == f"<{cls} (2, 2)>"
    names = dir(mh)
    assert names == sorted(set(names)) and field in names and "getAttr" in names
    empty = mcls(np.empty((0, 3), dtype=object))
    assert empty._cmodel is None and repr(empty) == f"<{cls} (0, 3)>"
    assert empty.getAttr("NoSuchName").shape == (0, 3) and empty.Whatever.dtype == np.float64
    assert empty.setAttr("NoSuchName", None) is None
    zero_d = mcls(np.array(h))
    assert zero_d.shape == () and repr(zero_d) == f"<{cls} ()>"
    keyword = "qconstrarr" if cls == "MQConstr" else "constrarr"
    assert mcls(**{keyword: arr}).shape == (2, 2)
    with pytest.raises(TypeError):
        mcls(**{"qconstrarr" if cls != "MQConstr" else "constrarr": arr})
    with pytest.raises(AssertionError):
        mcls([h])
    word = {
        "MConstr": "",
        "MQConstr": " quadratic",
        "MGenConstr": " general",
        "MNLConstr": " nonlinear",
    }[cls]
    assert mcls.ndim.__doc__ == f"The number of dimensions of this matrix{word} constraint"
    assert mcls.size.__doc__ == (
        f"The number of {elem} objects encapsulated by this matrix{word}\n        constraint"
    )
    assert mcls.getAttr.__doc__.startswith("ROUTINE:\n  getAttr(attrname)")
    assert (mcls.item.__doc__ is None) == (cls in ("MConstr", "MQConstr"))


def test_display_states(model, rows, raw, tk):
    x, mc = rows
    assert repr(mc) == "<MConstr (3,)>"
    from voviride._core import Constr

    pending = Constr(model._cmodel, -1)
    both = tk.MConstr(np.array([mc.tolist()[0], pending], dtype=object))
    model.remove(mc.tolist()[1])
    assert repr(both) == "<MConstr (2,) *awaiting model update*>"
    assert repr(mc) == "<MConstr (3,) (some removed)>"  # marked, not yet removed
    model.update()
    assert mc._idxarr().tolist() == [0, -2, 1] and repr(mc) == "<MConstr (3,) (some removed)>"
    # An index above the model's count (here a handle made by hand) is awaiting too.
    ahead = tk.MConstr(np.array([Constr(model._cmodel, 9)], dtype=object))
    at = tk.MConstr(np.array([Constr(model._cmodel, model.NumConstrs)], dtype=object))
    assert "awaiting" in repr(ahead) and repr(at) == "<MConstr (1,)>"
    both = tk.MConstr(np.array([pending, mc.tolist()[1]], dtype=object))
    assert repr(both) == "<MConstr (2,) *awaiting model update* (some removed)>"
    g = raw.genconstr(model, 0, 1)
    assert (
        repr(tk.MGenConstr(np.array([g], dtype=object)))
        == "<MGenConstr (1,) *awaiting model update*>"
    )


def test_indexing_iteration_and_lists(tk, rows):
    _, mc = rows
    c0, c1, c2 = mc.tolist()
    assert isinstance(mc[0], tk.MConstr) and mc[0].shape == () and mc[0].item() is c0
    assert mc[1:3]._constrarr.base is mc._constrarr
    assert mc[[0, 2]].tolist() == [c0, c2] and mc[np.array([True, False, True])].size == 2
    assert [h.item() for h in mc] == [c0, c1, c2]
    with pytest.raises(IndexError):
        mc[5]
    with pytest.raises(TypeError):
        len(mc)
    with pytest.raises(ValueError):
        mc.item()
    with pytest.raises(TypeError):
        mc[0].item(0)
    assert tk.MConstr.fromlist([[c0, c1], [c2, c0]]).shape == (2, 2)
    assert tk.MConstr.fromlist([])._cmodel is None
    for cls, bad, text in [
        ("MConstr", 5, "MConstr.fromlist expects a list of Constrs, '5' is "),
        ("MGenConstr", "x", "a list of GenConstrs, 'x' is not valid input"),
        ("MQConstr", c0, "a list of QConstrs, '<voviride.Constr"),
    ]:
        with pytest.raises(ValueError, match=text):
            getattr(tk, cls).fromlist([c0, bad] if cls == "MConstr" else [bad])


def test_bulk_reads_and_writes(model, rows, VLN):
    x, mc = rows
    model.optimize()
    assert mc.RHS.tolist() == [1.0, 2.0, 3.0] and mc.Sense.dtype == np.dtype("U1")
    assert mc.ConstrName.tolist() == ["r[0]", "r[1]", "r[2]"] and mc.ConstrName.dtype == object
    assert np.allclose(mc.Slack, 0.0) and np.allclose(mc.Pi, -1.0)
    assert mc.getAttr("Pi").tolist() == mc.Pi.tolist()
    for value, expected in [
        (np.array([4.0, 5.0, 6.0]), [4, 5, 6]),
        (7, [7] * 3),
        ([8.0], [8] * 3),
        ((9,), [9] * 3),
        ({2.5}, [2.5] * 3),
        (iter([1, 2, 3]), [1, 2, 3]),
        (np.array([[np.inf]]), [np.inf] * 3),
    ]:
        mc.RHS = value
        model.update()
        assert mc.RHS.tolist() == expected
    mc.setAttr("ConstrName", "same")
    mc.Sense = np.array([">", "<", "="])
    model.update()
    assert mc.ConstrName.tolist() == ["same"] * 3 and mc.Sense.tolist() == [">", "<", "="]
    mc[1:].RHS = [0.5, 0.25]
    model.update()
    assert mc.RHS.tolist()[1:] == [0.5, 0.25]
    mc._private = 3
    assert mc.__dict__["_private"] == 3


@pytest.mark.parametrize(
    "value, error, text",
    [
        (np.ones(2), AttributeError, "^Shape mismatch$"),
        ([1.0, 2.0], AttributeError, "^Shape mismatch$"),
        (None, AttributeError, "^Use scalar or ndarray to set attribute$"),
        (np.array(["a"]), ValueError, None),
    ],
)
def test_write_refusals(model, rows, value, error, text):
    _, mc = rows
    with pytest.raises(error, match=text):
        mc.RHS = value
    model.update()
    assert mc.RHS.tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("cls, elem, index, field, kind", CLASSES)
def test_attribute_name_refusals(tk, model, handles, cls, elem, index, field, kind):
    mh = getattr(tk, cls)(np.array([handles[elem]], dtype=object))
    with pytest.raises(AttributeError, match=f"^'voviride.{cls}' object has no attribute 'Nope'$"):
        mh.getAttr("Nope")
    getter = {
        "MConstr": "Constr",
        "MQConstr": "MQConstr",
        "MGenConstr": "GenConstr",
        "MNLConstr": "NLConstr",
    }[cls]
    with pytest.raises(AttributeError, match=f"^'voviride.{getter}' object has no attribute 'LB'$"):
        mh.LB
    setter = getter if cls in ("MConstr", "MQConstr") else cls
    with pytest.raises(AttributeError, match=f"^'voviride.{setter}' object has no attribute 'LB'$"):
        mh.LB = 1.0
    with pytest.raises(AttributeError, match=f"^'voviride.{cls}' object has no attribute '_x'$"):
        mh._x
    with pytest.raises(IndexError):
        getattr(mh, "")
    with pytest.raises(IndexError):
        setattr(mh, "", 1)
    assert not hasattr(mh, "Nope")


def test_read_only_attributes_and_prefetch(tk, model, rows, handles):
    _, mc = rows
    with pytest.raises(AttributeError, match="^Attribute 'Slack' cannot be set$"):
        mc.Slack = 1.0
    assert mc.prefetchAttr("RHS") is None
    with pytest.raises(AttributeError):
        mc.prefetchAttr("LB")
    gen = tk.MGenConstr(np.array([handles["GenConstr"]], dtype=object))
    with pytest.raises(AttributeError, match="MGenConstr' object has no attribute 'prefetchAttr"):
        gen.prefetchAttr


@pytest.mark.parametrize("cls, word", [("MGenConstr", "GenConstr"), ("MNLConstr", "NLConstr")])
def test_index_checks_of_general_and_nonlinear_handles(
    tk, core, model, VLN, VelnorError, handles, cls, word
):
    elem = getattr(core, word)
    pending, removed = elem(model._cmodel, -1), elem(model._cmodel, -2)
    attr = "GenConstrName" if cls == "MGenConstr" else "NLConstrName"
    for arr, text in [
        ([handles[word], pending, removed], " has not yet been added to the model"),
        ([handles[word], removed], " was removed from the model"),
    ]:
        mh = getattr(tk, cls)(np.array(arr, dtype=object))
        for op in (lambda: mh.getAttr(attr), lambda: mh.setAttr(attr, "n")):
            with pytest.raises(VelnorError, match=f"^{word}{text}$") as info:
                op()
            assert info.value.errno == VLN.Error.NOT_IN_MODEL
        with pytest.raises(AttributeError, match="^Shape mismatch$"):  # value checks come first
            mh.setAttr(attr, ["a", "b", "c", "d"])
    live = getattr(tk, cls)(np.array([handles[word]], dtype=object))
    live.setAttr(attr, ["g"])
    model.update()
    assert live.getAttr(attr).tolist() == ["g"]


def test_stale_handles_never_reach_the_library(mm, VelnorError):
    first = mm.Model()
    x = first.addMVar(2)
    mc = first.addMConstr(np.eye(2), x, "<", np.ones(2))
    first.update()
    first.dispose()
    # The next Model may get the freed model's address; the stale handles must not reach it.
    second = mm.Model()
    y = second.addMVar(2)
    second.addMConstr(np.eye(2), y, "<", np.full(2, 9.0))
    second.update()
    for obj, attr in [(mc, "RHS"), (x, "UB")]:
        with pytest.raises(VelnorError, match="^Model has already been freed$") as info:
            getattr(obj, attr)
        assert info.value.errno == 0
        with pytest.raises(VelnorError, match="^Model has already been freed$"):
            obj.getAttr(attr)
        with pytest.raises(VelnorError, match="^Model has already been freed$"):
            setattr(obj, attr, 5.0)
        assert obj.prefetchAttr(attr) is None
        assert attr not in dir(obj)
    assert mc._numrows() is None and repr(mc) == "<MConstr (2,)>"
    second.update()
    assert second.getAttr("RHS", second.getConstrs()) == [9.0, 9.0]
    assert second.getAttr("UB", second.getVars()) == [np.inf, np.inf]
    second.dispose()


def test_removed_first_element_keeps_the_handle_live(model, rows):
    x, mc = rows
    model.remove(mc.tolist()[0])
    model.update()
    assert mc[1:].RHS.tolist() == [2.0, 3.0] and mc._numrows() == 2
