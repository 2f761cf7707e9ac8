"""Numeric attribute reads of whole MVars and of all a Model's variables, which hand the library
one buffer of indices and take the values back in one buffer: the same values, shapes, dtypes
and errors as the list road that a replaced _gettypedattrlist still takes."""

import numpy as np
import pytest

pytestmark = pytest.mark.detach


def outcome(read):
    """What a read gives: its value, or its error's class, text and code."""
    try:
        return "value", read()
    except Exception as e:  # noqa: BLE001 - every error is compared
        return "error", (type(e), str(e), getattr(e, "errno", None))


def assert_same(a, b):
    assert a[0] == b[0], (a, b)
    if a[0] == "error":
        assert a[1] == b[1]
    elif isinstance(a[1], np.ndarray):
        assert isinstance(b[1], np.ndarray)
        assert a[1].dtype == b[1].dtype and a[1].shape == b[1].shape
        np.testing.assert_array_equal(a[1], b[1])
    else:
        assert type(a[1]) is type(b[1]) and a[1] == b[1]


@pytest.fixture
def roads(monkeypatch):
    """compare(read): the read's outcome, checked against the same read through the list road
    (the namespaces' _gettypedattrlist replaced by a plain wrapper of the attribute layer's)."""
    import voviride._model as mm
    import voviride._propio as propio
    import voviride._tensorkit as tk

    def compare(read):
        fast = outcome(read)
        with monkeypatch.context() as patch:
            calls = []

            def listed(*args):
                calls.append(args[3])
                return propio._gettypedattrlist(*args)

            patch.setattr(tk, "_gettypedattrlist", listed)
            patch.setattr(mm, "_gettypedattrlist", listed)
            slow = outcome(read)
        # The list road was taken, with a list of indices as before.
        assert all(isinstance(ind, list) for ind in calls)
        assert_same(fast, slow)
        return fast

    return compare


@pytest.fixture
def solved(model):
    """A solved LP over a (3, 4) MVar whose values are its upper bounds 0, 1, ..., 11, with an
    unbounded lower bound on one element."""
    model.Params.OutputFlag = 0
    x = model.addMVar((3, 4), ub=np.arange(12.0).reshape(3, 4), obj=-1.0)
    model.update()
    x[0, 1].LB = -np.inf
    x[2, 3].BranchPriority = 7
    model.optimize()
    return model, x


@pytest.mark.parametrize(
    "view, attr",
    [
        (lambda x: x, "X"),
        (lambda x: x, "LB"),
        (lambda x: x, "BranchPriority"),
        (lambda x: x[:, ::2], "X"),  # a strided view
        (lambda x: x.T, "LB"),  # elements in another order than the library's
        (lambda x: x[1:2, ::-1], "UB"),
        (lambda x: x[2, 3], "X"),  # 0-d
        (lambda x: x.reshape(2, 2, 3)[:, 1], "BranchPriority"),
    ],
)
def test_views_read_as_the_list_road(roads, solved, view, attr):
    m, x = solved
    kind, got = roads(lambda: view(x).getAttr(attr))
    assert kind == "value"
    values = [getattr(v, attr) for v in np.ravel(view(x).tolist())]
    assert got.ravel().tolist() == values and got.shape == view(x).shape
    assert got.dtype == (np.int32 if attr == "BranchPriority" else np.float64)
    if attr == "LB" and view(x).size == 12:
        assert -np.inf in got  # the library's infinity reads as -inf


def test_model_reads_of_all_variables(roads, solved, mm, vlib):
    m, x = solved
    kind, got = roads(lambda: m.X)
    assert kind == "value" and got == x.X.ravel().tolist()
    assert roads(lambda: m.getAttr("BranchPriority"))[1] == x.BranchPriority.ravel().tolist()
    assert roads(lambda: m.LB)[1][1] == -np.inf
    # A model adopted from the library, whose handles were never built: indices from the count.
    _, capsule = vlib.new_raw_model(nvars=3)
    adopted = mm.Model(cmodel=capsule)
    assert roads(lambda: adopted.UB) == ("value", [10.0, 10.0, 10.0])
    assert adopted._internal_vars is None and adopted._attribute_index_list(1) == [0, 1, 2]
    adopted.dispose()


def test_errors_are_the_list_roads(roads, model, VelnorError):
    model.Params.OutputFlag = 0
    x = model.addMVar((2, 2))
    model.update()
    # No solution yet: the library refuses, and so does the read.
    kind, (cls, text, errno) = roads(lambda: x.X)
    assert kind == "error" and cls is VelnorError and "no solution information" in text
    assert roads(lambda: model.X)[0] == "error"
    # Elements not committed yet (index -1) are refused by the library too.
    y = model.addMVar(2)
    assert roads(lambda: y.LB)[0] == "error"
    # An attribute of constraints, and one the library does not know.
    assert roads(lambda: x.RHS)[1][1] == "'voviride.Var' object has no attribute 'RHS'"
    assert (
        roads(lambda: x.getAttr("Nope"))[1][1] == "'voviride.MVar' object has no attribute 'Nope'"
    )
    model.dispose()
    for read in (lambda: x.X, lambda: x.LB, lambda: model.X):
        assert roads(read)[1][:2] == (VelnorError, "Model has already been freed")


def test_empty_mvars(roads, model):
    from voviride._tensorkit import MVar

    x = model.addMVar((3, 0))
    model.update()
    for mvar in (x, MVar(np.empty((0,), dtype=object)), model.addMVar(4)[2:2]):
        kind, got = roads(lambda mvar=mvar: mvar.LB)
        assert kind == "value" and got.dtype == np.float64 and got.shape == mvar.shape
