"""Errors at the function boundary, traceback entries, globals, assertions and conversions."""

import sys

import pytest


def test_cpp_exceptions_become_python_errors_with_a_traceback_entry(rtprobe, helpers):
    cases = [
        (
            lambda: rtprobe.raise_value_error("bad value"),
            ValueError,
            "bad value",
            "voviride._rtprobe.raise_value_error",
        ),
        (
            lambda: rtprobe.raise_std_error(),
            SystemError,
            "boom",
            "voviride._rtprobe.raise_std_error",
        ),
        (
            lambda: rtprobe.raise_formatted(3),
            KeyError,
            "'key 3 of probe'",
            "voviride._rtprobe.raise_formatted",
        ),
        (
            lambda: rtprobe.Widget().resize(),
            NotImplementedError,
            "Widget.resize",
            "voviride._rtprobe.Widget.resize",
        ),
        (lambda: rtprobe.traceback_here("voviride._x.y"), RuntimeError, "here", "voviride._x.y"),
        (
            lambda: rtprobe.guarded_call(lambda: 1 / 0),
            ZeroDivisionError,
            "division by zero",
            "voviride._rtprobe.guarded",
        ),
    ]
    for call, error, text, entry in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == text
        assert entry in helpers.frame_names(info.value)


def test_errors_of_called_python_code_keep_their_traceback(rtprobe, helpers):
    def hook(x):
        raise LookupError(x)

    rtprobe.hook = hook
    try:
        with pytest.raises(LookupError) as info:
            rtprobe.call_hook(5)
    finally:
        del rtprobe.hook
    names = helpers.frame_names(info.value)
    assert names.index("voviride._rtprobe.call_hook") < names.index("hook")


def test_globals_are_read_when_the_function_runs(rtprobe):
    with pytest.raises(NameError, match="^name 'hook' is not defined$"):
        rtprobe.call_hook(1)
    rtprobe.hook = lambda x: x + 1
    assert rtprobe.call_hook(1) == 2
    rtprobe.hook = lambda x: x * 10
    assert rtprobe.call_hook(1) == 10
    del rtprobe.hook
    # Builtins come after the module's namespace.
    assert rtprobe.lookup("len") is len
    rtprobe.len = "shadow"
    assert rtprobe.lookup("len") == "shadow"
    del rtprobe.len


def test_internal_assertions_follow_the_debug_snapshot(rtprobe):
    assert rtprobe.debug_snapshot() is (not sys.flags.optimize)
    rtprobe.check_invariant(True)
    if sys.flags.optimize:
        rtprobe.check_invariant(False)
    else:
        with pytest.raises(AssertionError) as info:
            rtprobe.check_invariant(False)
        assert info.value.args == ()


UCS4_TEXT = "only single character unicode strings can be converted to Py_UCS4, got length "


class WithInt:
    def __int__(self):
        return 7


class BadInt:
    def __int__(self):
        return "7"


def _converts(convert, value, expected):
    """convert(value) returns `expected`, or, where `expected` is a pair (class, text), raises
    that class with that text."""
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as info:
            convert(value)
        assert str(info.value) == expected[1]
    else:
        assert convert(value) == expected


@pytest.mark.parametrize(
    "value,expected",
    [
        (5, 5),
        (True, 1),
        (-3.99, -3),
        (3.99, 3),
        (WithInt(), 7),
        (2**31 - 1, 2**31 - 1),
        (-(2**31), -(2**31)),
        ("3", (TypeError, "an integer is required")),
        (None, (TypeError, "an integer is required")),
        (BadInt(), (TypeError, "__int__ returned non-int (type str)")),
        (2**31, (OverflowError, "value too large to convert to int")),
        (-(2**31) - 1, (OverflowError, "value too large to convert to int")),
        (2**70, (OverflowError, "Python int too large to convert to C long")),
    ],
)
def test_int_conversion(rtprobe, value, expected):
    _converts(rtprobe.to_int, value, expected)


@pytest.mark.parametrize(
    "value,expected",
    [
        ("a", 97),
        ("\u20ac", 0x20AC),
        (b"z", 122),
        (bytearray(b"\xff"), 255),
        ("ab", (ValueError, UCS4_TEXT + "2")),
        ("", (ValueError, UCS4_TEXT + "0")),
        (b"ab", (TypeError, "ord() expected a character, but string of length 2 found")),
        (bytearray(), (TypeError, "ord() expected a character, but string of length 0 found")),
        (60, (TypeError, "ord() expected string of length 1, but int found")),
    ],
)
def test_char_code(rtprobe, value, expected):
    _converts(rtprobe.char_code, value, expected)


def test_double_conversion(rtprobe):
    assert rtprobe.to_double(3) == 3.0 and rtprobe.to_double(2.5) == 2.5
    with pytest.raises(TypeError):
        rtprobe.to_double("1.5")
