"""Removal marking: the containers remove() walks, the marks it writes and its refusals."""

import numpy as np
import pytest

pytestmark = pytest.mark.detach

NOT_A_HANDLE = "Item to be removed not a Var, Constr, SOS, QConstr, NLConstr, or GenConstr"


@pytest.fixture
def built(mm, vlib):
    """A committed model with four variables, two rows and one object of each other kind."""
    m = mm.Model()
    xs = [vlib.add_var(m) for _ in range(4)]
    rows = [vlib.add_constr(m, [0]), vlib.add_constr(m, [1])]
    others = {
        "sos": vlib.add_sos(m, [0, 1]),
        "qconstr": vlib.add_qconstr(m, 0),
        "genconstr": vlib.add_genconstr(m, 2, 3),
        "nlconstr": vlib.add_nlconstr(m, 1),
    }
    m.update()
    yield m, xs, rows, others
    m.dispose()


def matrix(cls, field, handles, shape):
    """A matrix handle object over the given handles (its constructor is a later member)."""
    obj = object.__new__(cls)
    arr = np.empty(len(handles), dtype=object)
    arr[:] = handles
    obj.__dict__[field] = arr.reshape(shape)
    return obj


def marked(handles, attr="_colno"):
    return [getattr(h, attr) <= -3 for h in handles]


def test_containers_are_walked_to_every_handle(built):
    from voviride._tensorkit import MVar

    m, xs, rows, _ = built
    m.remove([MVar(np.array([xs[0], xs[1]], dtype=object)), (xs[2],)])
    assert marked(xs) == [True, True, True, False] and m._delvars is True
    m.remove({xs[3]: rows[0]})  # values are removed, keys are not
    assert marked(xs)[3] is False and marked(rows, "_rowno") == [True, False]
    for empty in ([], (), {}, MVar(np.empty((0,), dtype=object))):
        m.remove(empty)
    m.update()
    assert m.getVars() == [xs[3]] and m.getConstrs() == [rows[1]]


@pytest.mark.parametrize(
    "cls, field, kind, attr",
    [
        ("MConstr", "_constrarr", "rows", "_rowno"),
        ("MQConstr", "_qconstrarr", "qconstr", "_qconstrno"),
        ("MGenConstr", "_constrarr", "genconstr", "_genconstrno"),
        ("MNLConstr", "_constrarr", "nlconstr", "_nlconstrno"),
    ],
)
def test_matrix_constraint_handles(built, cls, field, kind, attr):
    import voviride._tensorkit as tk

    m, _, rows, others = built
    handles = rows if kind == "rows" else [others[kind]]
    m.remove(matrix(getattr(tk, cls), field, handles, (len(handles), 1)))
    assert all(marked(handles, attr))
    m.update()
    assert all(getattr(h, attr) == -2 and h._cmodel is None for h in handles)


def test_subclass_members_see_every_element(mm, vlib):
    from voviride._tensorkit import MVar

    seen = []

    class Counting(mm.Model):
        def _removeone(self, item):
            seen.append(item)
            super()._removeone(item)

    m = Counting()
    xs = [vlib.add_var(m) for _ in range(3)]
    m.update()
    m.remove([MVar(np.array(xs[:2], dtype=object)), {"k": xs[2]}])
    assert seen == xs and marked(xs) == [True] * 3
    m.dispose()


def test_marks_in_the_index_encoding(built):
    m, xs, rows, others = built
    m.remove(xs[3])
    assert (xs[3]._colno, m._delvars) == (-6, True)
    m.remove(xs[3])
    assert xs[3]._colno == -6
    m.remove([others["sos"], others["qconstr"]])
    assert (others["sos"]._sosno, others["qconstr"]._qconstrno) == (-3, -3)
    assert m._delconstrs is False


@pytest.mark.parametrize("item", ["x", 3.5, {1, 2}, (i for i in range(2)), None])
def test_refuses_what_is_no_handle(built, item, VelnorError):
    m = built[0]
    with pytest.raises(VelnorError, match=f"^{NOT_A_HANDLE}$") as info:
        m.remove(item)
    assert info.value.errno == -1


def test_refuses_handles_outside_the_model(mm, vlib, built, VelnorError):
    m, xs, _, _ = built
    other = mm.Model()
    stranger = vlib.add_var(other)
    other.update()
    m.remove(xs[0])
    m.update()  # deletes xs[0]: its _cmodel is None now
    for item in (stranger, xs[0]):
        with pytest.raises(VelnorError, match="^Item to be removed is not in model$"):
            m.remove(item)
    # Elements before a refused one stay marked.
    with pytest.raises(VelnorError):
        m.remove([xs[1], stranger])
    assert xs[1]._colno == -3
    other.dispose()


@pytest.mark.parametrize(
    "kind, text",
    [
        ("var", "Tried to remove a variable that does not exist"),
        ("constr", "Tried to remove a constraint that does not exist"),
        ("sos", "Tried to remove an SOS that does not exist"),
        ("qconstr", "Tried to remove a quadratic constraint that does not exist"),
        ("genconstr", "Tried to remove a general constraint that does not exist"),
        ("nlconstr", "Tried to remove a nonlinear constraint that does not exist"),
    ],
)
def test_refuses_handles_awaiting_the_commit(built, vlib, kind, text, VelnorError):
    m = built[0]
    m.Params.UpdateMode = 0
    m.update()
    adders = {
        "var": lambda: vlib.add_var(m),
        "constr": lambda: vlib.add_constr(m, [0]),
        "sos": lambda: vlib.add_sos(m, [2, 3]),
        "qconstr": lambda: vlib.add_qconstr(m, 1),
        "genconstr": lambda: vlib.add_genconstr(m, 0, 1),
        "nlconstr": lambda: vlib.add_nlconstr(m, 0),
    }
    pending = adders[kind]()
    with pytest.raises(VelnorError, match=f"^{text}$") as info:
        m.remove(pending)
    assert info.value.errno == -1


def test_disposed_model_handles_no_longer_exist(mm, vlib, VelnorError):
    m = mm.Model()
    x = vlib.add_var(m)
    m.update()
    m.dispose()
    with pytest.raises(VelnorError, match="^Tried to remove a variable that does not exist$"):
        m.remove(x)
