"""Pointer capsules through _util's exported C functions _wrapptr and _ptr."""

import ctypes

import pytest

import voviride._util as util


@pytest.fixture(scope="module")
def c_functions(helpers):
    wrapptr = helpers.exported(util, "_wrapptr", ctypes.py_object, ctypes.c_void_p)
    ptr = helpers.exported(util, "_ptr", ctypes.c_void_p, ctypes.py_object)
    return wrapptr, ptr


def test_table_signatures(helpers):
    assert {k: helpers.capsule_name(v) for k, v in util.__c_exports__.items()} == {
        "_wrapptr": b"PyObject *(void *)",
        "_ptr": b"void *(PyObject *)",
    }


def test_round_trip(c_functions, helpers):
    wrapptr, ptr = c_functions
    assert wrapptr(None) is None
    for address in (0x1, 0xDEADBEEF, 2**63 + 8):
        capsule = wrapptr(address)
        assert type(capsule).__name__ == "PyCapsule"
        assert helpers.capsule_name(capsule) is None
        assert ptr(capsule) == address
    # None is the null handle, with no error set.
    assert ptr(None) is None


@pytest.mark.parametrize("value", [5, "capsule", util.__c_exports__["_ptr"], object()])
def test_ptr_refuses_anything_else(c_functions, helpers, value):
    _, ptr = c_functions
    with pytest.raises(ValueError) as info:
        ptr(value)
    assert "voviride._util._ptr" in helpers.frame_names(info.value)


def test_python_level_names_do_not_include_the_c_functions():
    assert not hasattr(util, "_ptr") and not hasattr(util, "_wrapptr")
