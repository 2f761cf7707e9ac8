"""The runtime's object helpers: comparisons, unpacking, method calls by name, typed buffer views,
raising a module-global class and replacing a pending error."""

import math
import operator

import numpy as np
import pytest

LT, LE, EQ, NE, GT, GE = range(6)  # the rich-comparison codes of the C API


def test_compare_is_the_python_operator(rtprobe):
    ops = {
        LT: operator.lt,
        LE: operator.le,
        EQ: operator.eq,
        NE: operator.ne,
        GT: operator.gt,
        GE: operator.ge,
    }
    nan = math.nan
    for a, b in [
        (1.0, 2.0),
        (2.0, 2.0),
        (nan, nan),
        (-0.0, 0.0),
        (1, 1.5),
        ("a", "b"),
        (np.float64(3.0), 3),
    ]:
        for op, py_op in ops.items():
            assert rtprobe.compare(a, b, op) is bool(py_op(a, b)), (a, b, op)
    # No identity shortcut: NaN is not equal to itself, as `x == x` says.
    assert rtprobe.compare(nan, nan, EQ) is False
    with pytest.raises(ValueError, match="ambiguous"):
        rtprobe.compare(np.arange(2), np.arange(2), EQ)
    with pytest.raises(TypeError):
        rtprobe.compare("a", 1, LT)


def test_unpack_has_the_interpreters_errors(rtprobe):
    assert rtprobe.unpack3([1, 2, 3]) == (1, 2, 3)
    assert rtprobe.unpack3(iter("xyz")) == ("x", "y", "z")
    for arg, error, text in [
        (5, TypeError, "cannot unpack non-iterable int object"),
        ([1, 2], ValueError, "not enough values to unpack (expected 3, got 2)"),
        ((1, 2, 3, 4), ValueError, "too many values to unpack (expected 3)"),
    ]:
        with pytest.raises(error) as info:
            rtprobe.unpack3(arg)
        assert str(info.value) == text

    def failing():
        yield 1
        raise KeyError("inner")

    with pytest.raises(KeyError, match="inner"):
        rtprobe.unpack3(failing())


def test_call_method_by_name(rtprobe):
    class Odd(str):
        def replace(self, a, b):  # an override is what the call finds, as obj.replace(a, b)
            return ("overridden", a, b)

    assert rtprobe.replace_call("a-b-a", "a", "x") == "x-b-x"
    assert rtprobe.replace_call(Odd("a"), 1, 2) == ("overridden", 1, 2)
    with pytest.raises(AttributeError, match="replace"):
        rtprobe.replace_call(5, "a", "x")
    with pytest.raises(TypeError):
        rtprobe.replace_call("a", 1, "x")


def test_buffer_views_check_the_item_type(rtprobe):
    cases = [
        (np.array([1, -2], dtype=np.int32), "int32", [1, -2]),
        (np.array([1, 2**40], dtype=np.int64), "int64", [1, 2**40]),
        (np.array([0.5, -1.0]), "double", [0.5, -1.0]),
        (np.array([], dtype=np.float64), "double", []),
        (np.array(["a", None], dtype=object), "object", ["a", None]),
    ]
    for arr, kind, values in cases:
        assert rtprobe.buffer_items(arr, kind) == values
    for arr, kind in [
        (np.zeros(2), "int32"),
        (np.zeros(2, dtype=np.int32), "int64"),
        (np.zeros(2, dtype=np.float32), "double"),
        (np.zeros(2), "object"),
        (b"ab", "int32"),
    ]:
        with pytest.raises(TypeError, match="expected a buffer of"):
            rtprobe.buffer_items(arr, kind)
    with pytest.raises(ValueError):  # not C-contiguous
        rtprobe.buffer_items(np.arange(6, dtype=np.int32)[::2], "int32")
    with pytest.raises(TypeError):  # no buffer at all
        rtprobe.buffer_items([1, 2], "int32")


def test_object_slots_are_replaced_with_their_references(rtprobe):
    arr = np.empty(3, dtype=object)
    value = object()
    rtprobe.fill_slots(arr, value)
    assert all(item is value for item in arr)
    with pytest.raises(ValueError):  # a read-only array is not written
        frozen = np.empty(2, dtype=object)
        frozen.flags.writeable = False
        rtprobe.fill_slots(frozen, value)


def test_raise_global_reads_the_class_when_it_runs(rtprobe, monkeypatch):
    class ProbeError(Exception):
        pass

    monkeypatch.setattr(rtprobe, "ProbeError", ProbeError, raising=False)
    with pytest.raises(ProbeError) as info:
        rtprobe.raise_probe_error(7, "text")
    assert info.value.args == (7, "text")

    class Other(Exception):
        pass

    monkeypatch.setattr(rtprobe, "ProbeError", Other)
    with pytest.raises(Other):
        rtprobe.raise_probe_error(1, "again")


def test_a_replaced_error_keeps_the_original_as_context(rtprobe):
    def fail():
        raise KeyError("original")

    assert rtprobe.replace_error(lambda: 5) == 5
    with pytest.raises(ValueError, match="^replaced$") as info:
        rtprobe.replace_error(fail)
    assert isinstance(info.value.__context__, KeyError)
    # Inside an outer handler the replaced error's context is still the inner error, as with a
    # Python `raise` in a nested `except`.
    try:
        raise RuntimeError("outer")
    except RuntimeError:
        with pytest.raises(ValueError) as info:
            rtprobe.replace_error(fail)
    assert isinstance(info.value.__context__, KeyError)

    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):  # not an ordinary exception: passes unchanged
        rtprobe.replace_error(interrupt)


def test_c_strings_refuse_embedded_nul(rtprobe):
    assert rtprobe.c_string(b"name") == b"name"
    with pytest.raises(ValueError, match="^nul in probe$"):
        rtprobe.c_string(b"na\0me")
    with pytest.raises(TypeError, match="^expected bytes, str found$"):
        rtprobe.c_string("name")
