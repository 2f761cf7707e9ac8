"""Text, scalar and shape helpers of _util."""

import sys

import numpy as np
import pytest

import voviride._util as util


def test_functions_in_order_with_module_and_no_docstring():
    names = [
        "_stringtobytes",
        "_bytestostring",
        "_isstr",
        "_isscalar",
        "_axis_to_axeslist",
        "_matmul_shape",
        "_broadcast_shapes",
        "_all_refs_match",
        "_dense_matmul_kernel",
        "_sparse_right_matmul_kernel",
        "_sparse_left_matmul_kernel",
    ]
    assert [k for k in vars(util) if k in names] == names
    for name in names:
        f = getattr(util, name)
        assert (f.__module__, f.__name__, f.__doc__) == ("voviride._util", name, None)


def test_stringtobytes():
    b = b"abc"
    assert util._stringtobytes(b) is b
    assert util._stringtobytes("") == b"" and util._stringtobytes("é") == "é".encode()
    assert util._stringtobytes(string_in="x") == b"x"

    class Named:
        def encode(self, *args):
            return args

    assert util._stringtobytes(Named()) == ("UTF-8",)
    for bad in (3, None, bytearray(b"x")):
        with pytest.raises(AttributeError):
            util._stringtobytes(bad)
    with pytest.raises(UnicodeEncodeError):
        util._stringtobytes("\ud800")


def test_bytestostring():
    assert util._bytestostring(b"h\xc3\xa9") == "hé"
    for other in (bytearray(b"x"), 5, "s"):
        assert util._bytestostring(other) is other
    with pytest.raises(UnicodeDecodeError):
        util._bytestostring(b"\xff")


def test_isstr():
    class S(str):
        pass

    results = [util._isstr(x) for x in ("", S("a"), b"a", 1, None)]
    assert results == [True, True, False, False, False]


@pytest.mark.parametrize(
    "value,expected",
    [
        (3, True),
        (2.5, True),
        ("1e3", True),
        (" inf ", True),
        (b"1.5", True),
        (np.float32(1.5), True),
        (True, True),
        (None, False),
        ("abc", False),
        ([1, 2], False),
        (10**400, False),
        (object(), False),
    ],
)
def test_isscalar(value, expected):
    assert util._isscalar(value) is expected


def test_isscalar_keeps_the_exception_being_handled():
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert util._isscalar("not a number") is False
        assert sys.exc_info()[1] is outer


@pytest.mark.parametrize(
    "axis,ndim,expected",
    [
        (None, 3, [-1, -1, -1]),
        (1, 3, [0, -1, 1]),
        ((0, -1), 3, [-1, 0, -1]),
        ((), 2, [0, 1]),
        ((1, 1), 2, [0, -1]),
        (None, 0, []),
        (0, 1, [-1]),
        (np.int64(0), 2, [-1, 0]),
        (3, 3, IndexError),
        ([0], 2, TypeError),
        (0.0, 2, TypeError),
        (0, 0, IndexError),
    ],
)
def test_axis_to_axeslist(axis, ndim, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            util._axis_to_axeslist(axis, ndim)
    else:
        assert util._axis_to_axeslist(axis=axis, ndim=ndim) == expected


@pytest.mark.parametrize(
    "left,right,expected",
    [
        ((3,), (3,), ()),
        ((2, 3), (3, 4), (2, 4)),
        ((2, 3), (3,), (2,)),
        ((3,), (3, 4), (4,)),
        ([2, 3], [3, 4], [2, 4]),
        ((2, 3), (4, 5), "Mismatching inner dimensions 3 vs. 4"),
        ((1, 2, 3), (3,), "Left operand has too many dimensions (3)"),
        ((), (), "Left operand has not enough dimensions (0)"),
        ((3,), (), "Right operand has not enough dimensions (0)"),
        ((3,), (3, 1, 1, 1), "Right operand has too many dimensions (4)"),
    ],
)
def test_matmul_shape(left, right, expected):
    if isinstance(expected, str):
        assert util._matmul_shape(left, right) is None
        with pytest.raises(ValueError) as info:
            util._matmul_shape(left, right, do_raise=1)
        assert str(info.value) == expected
    else:
        assert util._matmul_shape(left, right) == expected


def test_matmul_shape_format_and_type_errors():
    with pytest.raises(ValueError, match="Unknown format code 'd'"):
        util._matmul_shape((2, 3.0), (4.0, 5))
    assert util._matmul_shape((2, 3.0), (3, 5)) == (2, 5)
    with pytest.raises(TypeError):
        util._matmul_shape((2, 3), [3, 5])


def test_broadcast_shapes():
    assert util._broadcast_shapes((3, 1), (4,)) == (3, 4)
    assert util._broadcast_shapes(5, (2, 1)) == (2, 5)
    assert util._broadcast_shapes((10**6, 10**6), (1,)) == (10**6, 10**6)
    with pytest.raises(ValueError):
        util._broadcast_shapes((3,), (4,))
    with pytest.raises(TypeError):
        util._broadcast_shapes((3,), shape=(3,))
