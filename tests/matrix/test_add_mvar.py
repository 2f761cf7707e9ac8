"""addMVar: one library call for a block of variables of any shape, with broadcast data."""

import numpy as np
import pytest

from _support import mode_model, subclassed


@pytest.mark.parametrize(
    "shape, expected",
    [
        (3, (3,)),
        ((3,), (3,)),
        ((2, 3), (2, 3)),
        ((), ()),
        (np.int64(2), (2,)),
    ],
)
def test_shapes_and_handles_in_row_major_order(model, shape, expected):
    before = len(model.getVars())
    x = model.addMVar(shape)
    assert x.shape == expected
    flat = list(x._vararr.flat)
    assert [v._colno for v in flat] == list(range(before, before + len(flat)))
    assert model._internal_vars[before:] == flat  # the very handles, in the cache
    model.update()
    assert model.NumVars == before + len(flat)


@pytest.mark.parametrize("shape", [0, (2, 0), (0, 5)])
def test_empty_blocks_add_nothing_and_ignore_the_rest(model, shape):
    x = model.addMVar(shape, lb="not a number", name=["wrong", "shape", "ignored"])
    assert x.shape == np.empty(shape).shape and x._cmodel is None
    model.update()
    assert model.NumVars == 0


@pytest.mark.parametrize(
    "shape, prefix, names",
    [
        ((3,), "x", ["x[0]", "x[1]", "x[2]"]),
        ((2, 2), "x", ["x[0,0]", "x[0,1]", "x[1,0]", "x[1,1]"]),
        ((3, 1), "y", ["y[0,0]", "y[1,0]", "y[2,0]"]),
        ((), "z", ["z"]),
        ((2,), "", ["[0]", "[1]"]),
        ((2,), ["a", "b"], ["a", "b"]),
        ((2, 1), np.array([["p"], ["q"]]), ["p", "q"]),
    ],
)
def test_names(model, shape, prefix, names):
    x = model.addMVar(shape, name=prefix)
    model.update()
    assert list(np.ravel(x.VarName)) == names


def test_bounds_objective_and_types_broadcast(model, VLN):
    x = model.addMVar(
        (4, 2),
        lb=[-1.0, -2.0],
        ub=np.inf,
        obj=np.arange(8).reshape(4, 2),
        vtype=np.array([["B"], ["I"], ["C"], ["B"]]),
    )
    model.update()
    assert (x.LB == np.tile([-1.0, -2.0], (4, 1))).all()
    assert (x.UB == np.inf).all() and (x.Obj == np.arange(8).reshape(4, 2)).all()
    assert x.VType.tolist() == [["B", "B"], ["I", "I"], ["C", "C"], ["B", "B"]]
    y = model.addMVar(2, vtype=VLN.BINARY)
    z = model.addMVar(2)
    model.update()
    assert y.VType.tolist() == ["B", "B"]
    assert z.LB.tolist() == [0.0, 0.0] and (z.UB >= 1e100).all()


def test_update_mode_0_gives_pending_handles(model0):
    x = model0.addMVar(3)
    assert x._idxarr().tolist() == [-1, -1, -1]
    model0.update()
    assert x._idxarr().tolist() == [0, 1, 2]


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(shape=[3]), TypeError, None),
        (dict(shape=(2, "a")), ValueError, None),
        (dict(shape=(2**20, 2**12)), OverflowError, None),
        (dict(shape=(-1,)), ValueError, None),
        (dict(shape=3, lb=[1, 2]), ValueError, None),
        (dict(shape=3, name=["a"]), ValueError, "^name argument has incompatible shape$"),
        (dict(shape=(2, 2), name=np.array(["a", "b", "c", "d"])), ValueError, "incompatible shape"),
    ],
)
def test_refusals_leave_the_model_unchanged(model, kwargs, error, text):
    with pytest.raises(error, match=text):
        model.addMVar(**kwargs)
    model.update()
    assert model.NumVars == 0 and model._internal_vars == []


def test_library_refusal_and_freed_model(mm, model, VelnorError):
    for vtype in ("Z", ["C", "Z"]):  # a refusal at the second column adds no column either
        with pytest.raises(VelnorError) as info:
            model.addMVar(2, vtype=vtype)
        assert info.value.errno != 0 and model._internal_vars == []
    x = model.addMVar(2)
    assert x._idxarr().tolist() == [0, 1]
    m = mm.Model()
    m.dispose()
    for shape in (3, 0):
        with pytest.raises(VelnorError, match="^Model has already been freed$"):
            m.addMVar(shape)


def test_the_callers_arrays_are_read_in_place_and_never_kept(model):
    lb, ub = np.zeros(3), np.full(3, 4.0)
    x = model.addMVar(3, lb=lb, ub=ub)
    lb[:], ub[:] = 7.0, 9.0
    model.update()
    assert x.LB.tolist() == [0.0] * 3 and x.UB.tolist() == [4.0] * 3


@pytest.mark.parametrize("mode", [1, 0])
def test_handles_come_from_the_classes_the_module_holds(mm, monkeypatch, mode):
    MyVar, MyConstr = subclassed(monkeypatch, mm, "Var", "Constr")
    m = mode_model(mm, "classes", mode)
    m.addMVar(2)
    x = m.addMVar(3)
    assert all(type(v) is MyVar for v in x.tolist())
    assert x._idxarr().tolist() == ([2, 3, 4] if mode == 1 else [-1] * 3)
    m.update()
    mc = m.addMConstr(np.eye(3), x, "<", np.ones(3))
    assert all(type(c) is MyConstr for c in mc.tolist())
    assert mc._idxarr().tolist() == ([0, 1, 2] if mode == 1 else [-1] * 3)
    m.update()
    assert x._idxarr().tolist() == [2, 3, 4] and mc._idxarr().tolist() == [0, 1, 2]
    m.dispose()
