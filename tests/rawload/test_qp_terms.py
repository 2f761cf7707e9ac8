"""Quadratic objective terms from typed buffers: a box QP to its closed form, model refusals,
the unchecked road and library refusals with the model's text."""

import numpy as np
import pytest

I32, U64, F64 = np.int32, np.uint64, np.float64


def box_model(rl, env, lb, ub, b):
    """min b'x over the box, no rows, loaded without handles."""
    n = len(b)
    return rl._load_model_memoryview(
        env=env,
        numvars=n,
        numconstrs=0,
        sense=b"",
        rhs=np.zeros(0),
        vbeg=np.zeros(n, U64),
        vlen=np.zeros(n, I32),
        vind=np.zeros(0, I32),
        vval=np.zeros(0),
        obj=b,
        lb=lb,
        ub=ub,
    )


@pytest.fixture
def box(rl, env):
    m = box_model(
        rl,
        env,
        np.array([-1.0, 0.0, 2.0, -5.0]),
        np.array([1.0, 3.0, 4.0, 5.0]),
        np.array([1.0, -8.0, -2.0, 3.0]),
    )
    yield m
    m.dispose()


@pytest.mark.parametrize("check", [True, False])
def test_box_qp_solves_to_its_closed_form(rl, box, vlib, check):
    a = np.array([2.0, 1.0, 0.5, 3.0])
    # The pair (0, 0) comes twice: its two halves add up to a[0].
    qrow = np.array([0, 1, 0, 2, 3], I32)
    qcol = np.array([0, 1, 0, 2, 3], I32)
    qval = np.array([a[0] / 2, a[1], a[0] / 2, a[2], a[3]])
    assert (
        rl._add_qp_terms_memoryview(
            model=box, numqnz=5, qrow=qrow, qcol=qcol, qval=qval, check=check
        )
        is None
    )
    assert box._internal_vars is None  # no handles made, no update run by the call
    lb, ub, b = (
        np.array([-1.0, 0.0, 2.0, -5.0]),
        np.array([1.0, 3.0, 4.0, 5.0]),
        np.array([1.0, -8.0, -2.0, 3.0]),
    )
    x = np.clip(-b / (2 * a), lb, ub)  # separable, so each coordinate on its own
    assert sum(v for i, j, v in vlib.q_terms(box) if i == j == 0) == pytest.approx(a[0])
    box.Params.OutputFlag = 0
    box.optimize()
    assert box.Status == 2
    assert box.ObjVal == pytest.approx(float(a @ x**2 + b @ x), abs=1e-6)
    assert box.getAttr("X", box.getVars()) == pytest.approx(x.tolist(), abs=1e-4)


def test_no_terms(rl, box, vlib):
    e = np.zeros(0, I32)
    rl._add_qp_terms_memoryview(model=box, numqnz=0, qrow=e, qcol=e, qval=np.zeros(0))
    rl._add_qp_terms_memoryview(model=box, numqnz=0, qrow=None, qcol=None, qval=None, check=False)
    assert vlib.q_terms(box) == []


@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize("bad", [None, 1, "model"])
def test_wrong_model_is_reported_before_any_buffer(rl, env, check, bad):
    with pytest.raises(TypeError, match="^'model' must be an Model object$"):
        rl._add_qp_terms_memoryview(
            model=bad, numqnz="x", qrow=[0], qcol=[0], qval=[0], check=check
        )
    with pytest.raises(TypeError, match="^'model' must be an Model object$"):
        rl._add_qp_terms_memoryview(model=env, numqnz=0, qrow=None, qcol=None, qval=None)


def test_disposed_model_is_refused_after_the_checks(rl, mm, VelnorError):
    m = mm.Model("gone")
    m.dispose()
    one = np.zeros(1, I32)
    with pytest.raises(ValueError, match="^'qcol' array must be int32 data type$"):
        rl._add_qp_terms_memoryview(model=m, numqnz=1, qrow=one, qcol=np.zeros(1), qval=None)
    for check in (True, False):
        with pytest.raises(VelnorError) as err:
            rl._add_qp_terms_memoryview(
                model=m, numqnz=1, qrow=one, qcol=one, qval=np.ones(1), check=check
            )
        assert (err.value.errno, str(err.value)) == (0, "Model has already been freed")


def test_columns_are_checked_before_rows(rl, box):
    wrong = np.zeros(1, np.int64)
    with pytest.raises(ValueError, match="^'qcol' array must be int32 data type$"):
        rl._add_qp_terms_memoryview(model=box, numqnz=1, qrow=wrong, qcol=wrong, qval=np.ones(1))
    with pytest.raises(ValueError, match="^'qrow' array must be int32 data type$"):
        rl._add_qp_terms_memoryview(
            model=box, numqnz=1, qrow=wrong, qcol=np.zeros(1, I32), qval=np.ones(1)
        )


@pytest.mark.parametrize(
    "over, cls, text",
    [
        (dict(qrow=[0]), TypeError, "'qrow' (type <class 'list'>) cannot be cast to a view"),
        (dict(qcol=np.zeros(1, np.int64)), ValueError, "'qcol' array must be int32 data type"),
        (dict(qval=np.ones((1, 1))), ValueError, "'qval' array must be 1 dimensional"),
        (dict(numqnz=2**31), OverflowError, "value too large to convert to int"),
        (dict(numqnz=None), TypeError, "an integer is required"),
    ],
)
def test_unchecked_road_refusals(rl, box, vlib, over, cls, text):
    kw = dict(
        model=box,
        numqnz=1,
        qrow=np.zeros(1, I32),
        qcol=np.zeros(1, I32),
        qval=np.ones(1),
        check=False,
    )
    kw.update(over)
    with pytest.raises(cls) as err:
        rl._add_qp_terms_memoryview(**kw)
    assert str(err.value) == text
    assert vlib.q_terms(box) == []


@pytest.mark.parametrize(
    "over",
    [
        dict(qrow=np.array([0, 4], I32)),  # beyond the model's variables
        dict(qcol=np.array([-1, 0], I32)),
        dict(qval=np.array([1.0, np.nan])),
        dict(qrow=None, check=False),  # a null pointer with a nonzero count
    ],
)
def test_library_refusal_carries_the_model_text(rl, box, vlib, VelnorError, over):
    kw = dict(model=box, numqnz=2, qrow=np.zeros(2, I32), qcol=np.zeros(2, I32), qval=np.ones(2))
    kw.update(over)
    with pytest.raises(VelnorError) as err:
        rl._add_qp_terms_memoryview(**kw)
    assert err.value.errno > 0
    assert str(err.value) == str(VelnorError(err.value.errno, box))  # the model's last text
    assert vlib.q_terms(box) == []  # all or nothing
