"""The load protocol: one module object per process, registration, binding, failed loads."""

import ctypes
import importlib
import sys
import types
import warnings

import pytest

import voviride._util
from _support import EXTENSION_MODULES, new_capsule


def test_second_import_returns_the_same_module():
    first = voviride._util
    del sys.modules["voviride._util"]
    try:
        again = importlib.import_module("voviride._util")
    finally:
        sys.modules["voviride._util"] = first
    assert again is first
    assert first.__package__ == "voviride" and first.__file__ == first.__spec__.origin
    assert type(first.__loader__).__name__ == "ExtensionFileLoader"
    assert not hasattr(first, "__path__")


def test_executing_another_module_object_is_refused():
    lib = ctypes.PyDLL(voviride._util.__file__)
    lib.PyInit__util.restype = ctypes.c_void_p
    definition = lib.PyInit__util()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    with pytest.raises(RuntimeError) as info:
        exec_def(types.ModuleType("voviride._util"), definition)
    assert str(info.value) == (
        "Module '_util' has already been imported. Re-initialisation is not supported."
    )


def fake_exporter(**entries):
    """A stand-in voviride._rtfake whose __c_exports__ holds capsules named as given."""
    module = types.ModuleType("voviride._rtfake")
    module._names = [name.encode() for name in entries.values()]  # capsules keep a pointer
    module.__c_exports__ = {
        key: new_capsule(0x1000 + i, module._names[i]) for i, key in enumerate(entries)
    }
    return module


def test_binding_failures_then_success(helpers, monkeypatch):
    cases = [
        (types.ModuleType("voviride._rtfake"), AttributeError, None),
        (
            fake_exporter(),
            ImportError,
            "voviride._rtfake does not export expected C function _fake",
        ),
        (
            fake_exporter(_fake="int (long)"),
            TypeError,
            "C function voviride._rtfake._fake has wrong signature "
            "(expected int (int), got int (long))",
        ),
    ]
    for module, error, text in cases:
        monkeypatch.setitem(sys.modules, "voviride._rtfake", module)
        with pytest.raises(error) as info:
            helpers.load_test_module("_rtbind")
        if text is not None:
            assert str(info.value) == text
        assert "init voviride._rtbind" in helpers.frame_names(info.value)
        assert "voviride._rtbind" not in sys.modules
    # A failed load is forgotten: the next import starts afresh and binds the entry.
    monkeypatch.setitem(sys.modules, "voviride._rtfake", fake_exporter(_fake="int (int)"))
    bound = helpers.load_test_module("_rtbind")
    assert bound.bound_address() == 0x1000


def test_bind_entry_reaches_other_tables(rtprobe):
    import voviride._exception

    table = voviride._exception.__c_exports__
    assert list(table) == ["_get_env_errormsg_string", "_get_model_errormsg_string"]
    assert rtprobe.bind("voviride._util", "_ptr", "void *(PyObject *)") != 0
    with pytest.raises(TypeError, match=r"expected void \*\(void \*\), got void \*\(PyObject \*\)"):
        rtprobe.bind("voviride._util", "_ptr", "void *(void *)")
    with pytest.raises(ModuleNotFoundError):
        rtprobe.bind("voviride._nowhere", "_ptr", "void *(PyObject *)")


def test_version_warning_text(rtprobe):
    running = sys.version_info[:2]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rtprobe.warn_version(*running)
        rtprobe.warn_version(2, 7)
    assert [str(w.message) for w in caught] == [
        "compile time Python version 2.7 of module 'voviride._rtprobe' does not match "
        f"runtime version {running[0]}.{running[1]}"
    ]
    assert caught[0].category is RuntimeWarning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            rtprobe.warn_version(2, 7)


def test_modules_keep_their_interned_names_to_themselves():
    # Every module links its own runtime, whose table of names is shared by the module's files
    # only: exported, one module's objects would stand in for another's.
    for name in ["_util", "_tensorkit", "_model"]:
        lib = ctypes.CDLL(importlib.import_module("voviride." + name).__file__)
        for symbol in ["_ZN3vov2rt6kShapeE", "_ZGVN3vov2rt6kShapeE"]:
            assert not hasattr(lib, symbol), (name, symbol)


def test_modules_register_and_declare_their_exports():
    for name in EXTENSION_MODULES:
        module = importlib.import_module("voviride." + name)
        assert sys.modules["voviride." + name] is module
    assert list(voviride._util.__c_exports__) == ["_wrapptr", "_ptr"]
