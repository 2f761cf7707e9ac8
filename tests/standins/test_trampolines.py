"""The C trampolines: log lines to the Env's hook, solve callbacks to the user's function."""

import ctypes
import gc
import sys
import threading

import pytest

from _support import VLN, capsule_address, capsule_pointer, load_library, new_capsule

LOGFUNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
CBFUNC = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p
)


def _stub(core, name, kind):
    return kind(capsule_pointer(core.__c_exports__[name]))


@pytest.fixture
def logstub(core):
    return _stub(core, "logcallbackstub", LOGFUNC)


@pytest.fixture
def cbstub(core):
    return _stub(core, "callbackstub", CBFUNC)


def test_log_lines_reach_the_hook_from_any_thread(core, logstub):
    env = core.Env()
    lines = []
    hook = lines.append
    env.logcallback = hook
    assert env.logcallback is hook and env._logcbdata.callback is hook
    address = id(env._logcbdata)
    # ctypes releases the interpreter around the call, as a library thread would hold none.
    assert logstub(b"first line\n", address) == 0
    worker = threading.Thread(
        target=logstub, args=("zweite Zeile \u00e9".encode() + b"\r\n", address)
    )
    worker.start()
    worker.join()
    assert lines == ["first line", "zweite Zeile \u00e9"]
    env.logcallback = None
    assert logstub(b"dropped\n", address) == 0 and len(lines) == 2
    with pytest.raises(TypeError):
        env.logcallback = 3


def test_log_trampoline_ignores_stale_and_null_addresses(core, logstub):
    env = core.Env()
    lines = []
    env.logcallback = lines.append
    address = id(env._logcbdata)
    del env
    gc.collect()
    assert logstub(b"after free\n", address) == 0
    assert logstub(b"null\n", None) == 0 and logstub(None, 1) == 0
    assert lines == []


def test_failing_hook_is_reported_not_raised(core, logstub, monkeypatch):
    env = core.Env()

    def hook(line):
        raise RuntimeError("hook failed")

    env.logcallback = hook
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    assert logstub(b"x\n", id(env._logcbdata)) == 0
    assert len(seen) == 1 and str(seen[0]) == "hook failed"


def test_library_log_goes_through_the_trampoline(core, logstub):
    lib = load_library()
    lib.VLNnewmodel.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)] + [
        ctypes.c_void_p
    ] * 7
    lib.VLNgetenv.restype = ctypes.c_void_p
    lib.VLNgetenv.argtypes = [ctypes.c_void_p]
    lib.VLNsetlogcallbackfunc.argtypes = [ctypes.c_void_p, LOGFUNC, ctypes.c_void_p]
    lib.VLNmsg.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.VLNsetintparam.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.VLNfreemodel.argtypes = [ctypes.c_void_p]
    env = core.Env()
    model = ctypes.c_void_p()
    assert (
        lib.VLNnewmodel(
            capsule_address(env._cenv), ctypes.byref(model), None, 0, None, None, None, None, None
        )
        == 0
    )
    try:
        menv = core.Env(cenv=new_capsule(lib.VLNgetenv(model)))
        lines = []
        menv.logcallback = lines.append
        assert lib.VLNsetlogcallbackfunc(model, logstub, id(menv._logcbdata)) == 0
        menv.setParam("LogToConsole", 0)
        assert lib.VLNmsg(lib.VLNgetenv(model), b"hello from the library") == 0
        assert lines == ["hello from the library"]
        menv.close()  # the wrapper goes first; the library keeps logging to a dead address
        del menv
        gc.collect()
        assert lib.VLNmsg(lib.VLNgetenv(model), b"late line") == 0
        assert lines == ["hello from the library"]
    finally:
        lib.VLNfreemodel(model)
        env.close()


class _Model:
    """What the solve trampoline reads of a Model: its _callback field."""

    NumVars = 3

    def __init__(self, core, callback):
        self._callback = core.CallbackClass(self, callback) if callback else None


def test_solve_callback_sees_state_during_the_call(core, cbstub):
    seen = []

    def callback(model, where):
        state = model._callback
        seen.append((model, where, capsule_address(state._cbdata), state._where, state._sol))
        state._sol = [1.0]

    model = _Model(core, callback)
    state = model._callback
    assert (state._n, state._where, state._cbdata, state._exception) == (3, None, None, None)
    assert state._model is model
    assert cbstub(None, 0x1234, VLN.Callback.MIPSOL, id(model)) == 0
    assert cbstub(None, 0x5678, VLN.Callback.POLLING, id(model)) == 0
    assert seen == [
        (model, VLN.Callback.MIPSOL, 0x1234, VLN.Callback.MIPSOL, None),
        (model, VLN.Callback.POLLING, 0x5678, VLN.Callback.POLLING, None),
    ]
    assert state._cbdata is None  # the library's data is valid only during the call
    assert cbstub(None, 1, 0, id(_Model(core, None))) == 0  # no state object: nothing runs


def test_solve_callback_exception_stops_and_is_kept(core, cbstub):
    calls = []

    def callback(model, where):
        calls.append(where)
        raise ValueError(f"bad {where}")

    model = _Model(core, callback)
    assert cbstub(None, 1, 2, id(model)) == VLN.ERROR_CALLBACK
    assert cbstub(None, 1, 3, id(model)) == VLN.ERROR_CALLBACK
    kept = model._callback._exception
    assert type(kept) is ValueError and str(kept) == "bad 2" and kept.__traceback__ is not None
    assert calls == [2, 3] and model._callback._cbdata is None


def test_tuner_callback_gets_the_where_code(core, monkeypatch):
    stub = _stub(core, "tunercallbackstub", CBFUNC)
    seen = []
    func = seen.append
    assert stub(None, None, 7, id(func)) == 0 and seen == [7]

    def failing(where):
        raise KeyError(where)

    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(type(u.exc_value)))
    assert stub(None, None, 1, id(failing)) == VLN.ERROR_CALLBACK
    assert seen == [7, KeyError]
