"""The argument checkers: buffer element types, dimensions, contiguity and lengths, byte strings,
count limits, the first failure winning, and the column access range over vind/vval."""

import array

import numpy as np
import pytest

I32, U64, F64 = np.int32, np.uint64, np.float64
BIG = 2**63


def f64(n=2):
    return np.ones(n)


# (overrides of the small valid load, error class, exact text)
CASES = [
    # element types: format character and item size both count
    (dict(vlen=np.ones(2, np.int64)), ValueError, "'vlen' array must be int32 data type"),
    (dict(vbeg=np.zeros(2, np.int64)), ValueError, "'vbeg' array must be uint64 data type"),
    (dict(vbeg=np.zeros(2, np.uint32)), ValueError, "'vbeg' array must be uint64 data type"),
    (dict(vind=np.zeros(2, np.uint32)), ValueError, "'vind' array must be int32 data type"),
    (dict(rhs=np.ones(1, np.float32)), ValueError, "'rhs' array must be float64 data type"),
    (dict(rhs=b"12345678"), ValueError, "'rhs' array must be float64 data type"),
    (dict(vind=np.zeros(2, ">i4")), ValueError, "'vind' array must be int32 data type"),
    (dict(vind=array.array("l", [0, 0])), ValueError, "'vind' array must be int32 data type"),
    (dict(obj=np.ones(2, np.int64)), ValueError, "'obj' array must be float64 data type"),
    # dimensions and layout
    (dict(vlen=np.ones((1, 2), I32)), ValueError, "'vlen' array must be 1 dimensional"),
    (dict(rhs=np.array(4.0)), ValueError, "'rhs' array must be 1 dimensional"),
    (dict(lb=np.zeros(4)[::2]), ValueError, "'lb' array must be C-contiguous"),
    # first failure wins: a 2-D int64 array reports its element type
    (dict(vlen=np.ones((1, 2), np.int64)), ValueError, "'vlen' array must be int32 data type"),
    # lengths, compared with the counts
    (dict(rhs=f64(3)), ValueError, "'rhs' array must have length 1"),
    (dict(ub=f64(3)), ValueError, "'ub' array must have length 2"),
    (dict(vbeg=np.zeros(1, U64)), ValueError, "'vbeg' array must have length 2"),
    (dict(numvars=2.5), ValueError, "'vbeg' array must have length 2.5"),
    (dict(vind=np.zeros(3, I32)), ValueError, "'vind' and 'vval' must be the same length"),
    # not a buffer at all
    (dict(rhs=[4.0]), TypeError, "'rhs' (type <class 'list'>) cannot be cast to a view"),
    (dict(vval=None), TypeError, "'vval' (type <class 'NoneType'>) cannot be cast to a view"),
    # byte strings
    (dict(sense="<"), TypeError, "'sense' (type <class 'str'>) must have type 'bytes'"),
    (dict(sense=b"<<"), ValueError, "'sense' must have length 1"),
    (dict(vtype=b"C"), ValueError, "'vtype' must have length 2"),
    (
        dict(vtype=np.array([67, 67], np.uint8)),
        TypeError,
        "'vtype' (type <class 'numpy.ndarray'>) must have type 'bytes'",
    ),
    # count limits
    (dict(numvars=2_000_000_001), ValueError, "'numvars' cannot be greater than 2000000000"),
    (dict(numconstrs=2_000_000_001), ValueError, "'numconstrs' cannot be greater than 2000000000"),
    (dict(numvars=2_000_000_000), ValueError, "'vbeg' array must have length 2000000000"),
    # a negative count fails its first length test: at obj when given, else at vbeg
    (dict(numvars=-1), ValueError, "'vbeg' array must have length -1"),
    (dict(numvars=-1, obj=f64()), ValueError, "'obj' array must have length -1"),
    (dict(numvars=-1, vtype=b"CC"), ValueError, "'vtype' must have length -1"),
    # several wrong arguments: the order of the checks decides
    (
        dict(obj=[1], lb=[1], rhs=[1]),
        TypeError,
        "'obj' (type <class 'list'>) cannot be cast to a view",
    ),
    (dict(vtype="CC", rhs=[1]), TypeError, "'vtype' (type <class 'str'>) must have type 'bytes'"),
    (dict(rhs=[1], vbeg=[1]), TypeError, "'rhs' (type <class 'list'>) cannot be cast to a view"),
    (dict(vlen=[1], sense="<"), TypeError, "'vlen' (type <class 'list'>) cannot be cast to a view"),
    (dict(sense="<", vind=[1]), TypeError, "'sense' (type <class 'str'>) must have type 'bytes'"),
    (
        dict(numvars=2_000_000_001, numconstrs=2_000_000_001),
        ValueError,
        "'numvars' cannot be greater than 2000000000",
    ),
]


@pytest.mark.parametrize("over, cls, text", CASES)
def test_model_checker_errors(rl, helpers_rl, over, cls, text):
    with pytest.raises(cls) as err:
        rl._load_model_check_args(**helpers_rl.check_args(**over))
    assert str(err.value) == text


@pytest.mark.parametrize("bad", [[0.0], None, 3, object()])
def test_not_a_view_chains_the_memoryview_error(rl, helpers_rl, bad):
    with pytest.raises(TypeError) as err:
        rl._load_model_check_args(**helpers_rl.check_args(rhs=bad))
    cause = err.value.__cause__
    assert type(cause) is TypeError and err.value.__suppress_context__
    with pytest.raises(TypeError) as direct:
        memoryview(bad)
    assert str(cause) == str(direct.value)


@pytest.mark.parametrize(
    "over",
    [
        dict(),
        dict(obj=f64(), lb=f64(), ub=f64(), vtype=b"CI"),
        dict(vtype=bytearray(b"CB"), sense=bytearray(b">")),
        dict(
            vind=array.array("i", [0, 0]),
            vval=array.array("d", [1, 2]),
            rhs=memoryview(array.array("d", [4.0])),
            vbeg=np.zeros(2, np.uint64),
        ),
        dict(vbeg=np.zeros(2, "=u8"), rhs=np.ones(1, np.float64).view("=f8")),
        dict(rhs=np.ones(1, np.float64), vbeg=memoryview(b"\0" * 16).cast("Q")),
        dict(numvars=2.0, numconstrs=1.0),  # equal in value to the lengths
        dict(modelname="not examined", objsense="nor this", objcon=None),
        dict(
            numvars=0,
            numconstrs=0,
            sense=b"",
            rhs=f64(0),
            vbeg=np.zeros(0, U64),
            vlen=np.zeros(0, I32),
            vind=np.zeros(0, I32),
            vval=f64(0),
        ),
    ],
)
def test_model_checker_accepts(rl, helpers_rl, over):
    assert rl._load_model_check_args(**helpers_rl.check_args(**over)) is None


def test_checker_does_not_hold_or_write_the_buffers(rl, helpers_rl):
    sense = bytearray(b"<")
    rhs = bytearray(np.ones(1).tobytes())
    rl._load_model_check_args(**helpers_rl.check_args(sense=sense, rhs=memoryview(rhs).cast("d")))
    sense.extend(b"x")  # no export left behind: both can be resized
    assert sense == bytearray(b"<x")


# Columns over vind/vval of length 4: (vbeg, vlen, passes)
RANGES = [
    ([0, 2], [2, 2], True),
    ([0, 4], [4, 0], True),  # an empty column starting at the end
    ([0, 5], [4, 0], False),  # one further: its end equals the length
    ([0, 3], [2, 2], False),  # last index equals the length
    ([0, 1], [1, 1], True),  # trailing entries are allowed
    ([3, 0], [-5, 1], True),  # a negative length only lowers that column's end
    ([0, BIG], [1, 0], False),  # a start of 2^63 reads as negative
    ([0, 2**64 - 1], [1, 0], False),
    ([0, BIG - 1], [1, 2], False),  # the last index passes the signed 64-bit range
    ([0, BIG - 2], [1, 2], False),  # the last index is 2^63 - 1 itself
]


@pytest.mark.parametrize("vbeg, vlen, passes", RANGES)
def test_access_range(rl, helpers_rl, vbeg, vlen, passes):
    kw = helpers_rl.check_args(
        vbeg=np.array(vbeg, U64), vlen=np.array(vlen, I32), vind=np.zeros(4, I32), vval=f64(4)
    )
    if passes:
        rl._load_model_check_args(**kw)
    else:
        with pytest.raises(ValueError, match=r"^Out of bounds access on 'vind' and/or 'vval'$"):
            rl._load_model_check_args(**kw)


def test_empty_columns_need_no_nonzeros(rl, helpers_rl):
    kw = helpers_rl.check_args(
        vbeg=np.zeros(2, U64), vlen=np.zeros(2, I32), vind=np.zeros(0, I32), vval=f64(0)
    )
    rl._load_model_check_args(**kw)
    kw.update(vlen=np.array([0, 1], I32))
    with pytest.raises(ValueError, match="Out of bounds"):
        rl._load_model_check_args(**kw)


def qp_args(n=2, **over):
    kw = dict(numqnz=n, qrow=np.zeros(n, I32), qcol=np.zeros(n, I32), qval=f64(n))
    kw.update(over)
    return kw


QP_CASES = [
    (dict(qcol=np.zeros(2, np.int64)), ValueError, "'qcol' array must be int32 data type"),
    (dict(qrow=np.zeros(2, np.int64)), ValueError, "'qrow' array must be int32 data type"),
    (
        dict(qrow=[0, 0], qcol=[0, 0]),
        TypeError,
        "'qcol' (type <class 'list'>) cannot be cast to a view",
    ),
    (
        dict(qrow=np.zeros(3, I32), qcol=np.zeros(3, I32)),
        ValueError,
        "'qcol' array must have length 2",
    ),
    (dict(qval=np.zeros(2, I32)), ValueError, "'qval' array must be float64 data type"),
    (dict(qval=f64(3)), ValueError, "'qval' array must have length 2"),
    (dict(numqnz=2_000_000_001), ValueError, "'numqnz' cannot be greater than 2000000000"),
    (dict(numqnz=2_000_000_000), ValueError, "'qcol' array must have length 2000000000"),
    (dict(numqnz=-1), ValueError, "'qcol' array must have length -1"),
]


@pytest.mark.parametrize("over, cls, text", QP_CASES)
def test_qp_checker_errors(rl, over, cls, text):
    with pytest.raises(cls) as err:
        rl._add_qp_terms_check_args(**qp_args(**over))
    assert str(err.value) == text


def test_qp_checker_accepts(rl):
    assert rl._add_qp_terms_check_args(**qp_args()) is None
    assert rl._add_qp_terms_check_args(0, np.zeros(0, I32), np.zeros(0, I32), f64(0)) is None
