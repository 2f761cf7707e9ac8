"""Solver attributes of matrix variables: one list read or write for all elements."""

import numpy as np
import pytest

pytestmark = pytest.mark.detach


@pytest.fixture
def vars6(mm, vlib):
    """Six committed variables x0 ... x5 (bounds 0 and 10) and a maker of MVars over them."""
    from voviride._tensorkit import MVar

    m = mm.Model()
    xs = [vlib.add_var(m, f"x{j}") for j in range(6)]
    m.update()

    def make(shape, first=0):
        n = int(np.prod(shape, dtype=int))
        arr = np.empty(n, dtype=object)
        arr[:] = xs[first : first + n]
        return MVar(arr.reshape(shape))

    make.commit = m.update  # attribute writes take effect at the next update
    yield make
    m.dispose()


def test_reads_in_the_shape_and_dtype_of_the_attribute(vars6):
    x = vars6((2, 3))
    lb = x.getAttr("LB")
    assert lb.dtype == np.float64 and lb.shape == (2, 3) and (lb == 0.0).all()
    assert (x.UB == x.getAttr("UB")).all() and (x.UB == 10.0).all()
    names = x.VarName
    assert names.dtype == object and names.tolist() == [["x0", "x1", "x2"], ["x3", "x4", "x5"]]
    assert x.VType.dtype == np.dtype("U1") and (x.VType == "C").all()
    assert x.BranchPriority.dtype == np.int32
    # The elements keep their positions: a transposed view reads transposed values.
    assert vars6((2, 3)).T.VarName.tolist() == [["x0", "x3"], ["x1", "x4"], ["x2", "x5"]]
    zero_d = vars6(())
    assert zero_d.getAttr("LB").shape == () and zero_d.VarName.item() == "x0"
    x.prefetchAttr("LB")


@pytest.mark.parametrize(
    "shape, value, expected",
    [
        ((2, 3), 1.0, [1.0] * 6),
        ((2, 3), np.array(2.0), [2.0] * 6),
        ((2, 3), np.array([3.0]), [3.0] * 6),
        ((2, 3), np.arange(6.0).reshape(2, 3), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        ((2, 2), [7], [7.0] * 4),
        ((3,), [1, 2, 3], [1.0, 2.0, 3.0]),
        ((3,), np.inf, [np.inf] * 3),
        ((2, 3), np.arange(6.0).reshape(3, 2), "Shape mismatch"),
        ((2, 3), np.arange(6.0), "Shape mismatch"),
        ((3,), [1, 2], "Shape mismatch"),
        ((1, 3), [1, 2, 3], "Shape mismatch"),
        ((3,), None, "Use scalar or ndarray to set attribute"),
    ],
)
def test_writes_expand_scalars_and_match_shapes(vars6, shape, value, expected):
    x = vars6(shape)
    if isinstance(expected, str):
        with pytest.raises(AttributeError, match=f"^{expected}$"):
            x.setAttr("UB", value)
        assert (x.UB == 10.0).all()  # nothing written
    else:
        x.UB = value
        vars6.commit()
        assert x.UB.ravel().tolist() == expected


def test_text_and_character_attributes(vars6):
    x = vars6((2, 2))
    x.setAttr("VarName", "y")
    x.VType = "B"
    vars6.commit()
    assert (x.VarName == "y").all() and (x.VType == "B").all()
    with pytest.raises(ValueError):
        x.setAttr("VarName", np.array(["z"]))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda x: x.getAttr("RHS"), "'voviride.Var' object has no attribute 'RHS'"),
        (lambda x: x.setAttr("RHS", 1.0), "'voviride.Var' object has no attribute 'RHS'"),
        (
            lambda x: x.getAttr("NoSuchThing"),
            "'voviride.MVar' object has no attribute 'NoSuchThing'",
        ),
        (lambda x: x.setAttr("X", None), "Attribute 'X' cannot be set"),
        (lambda x: x._nothing_here, "'voviride.MVar' object has no attribute '_nothing_here'"),
    ],
)
def test_refusals(vars6, call, error):
    with pytest.raises(AttributeError, match=f"^{error}$"):
        call(vars6((2,)))


def test_private_names_stay_on_the_instance(vars6):
    x = vars6((2,))
    x._note = "kept"
    assert x.__dict__["_note"] == "kept"


def test_empty_mvar_makes_no_library_call():
    from voviride._tensorkit import MVar

    x = MVar(np.empty((0, 3), dtype=object))
    for name in ("LB", "NoSuchThing"):
        got = x.getAttr(name)
        assert got.dtype == np.float64 and got.shape == (0, 3)
    x.setAttr("NoSuchThing", object())
    x.UB = "anything"
    x.prefetchAttr("NoSuchThing")
