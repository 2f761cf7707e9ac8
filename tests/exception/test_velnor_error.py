"""VelnorError built from every kind of argument, and _exception's message functions."""

import ctypes

import pytest

import voviride._exception as exc
import voviride._util as util
from _support import load_library

VelnorError = exc.VelnorError


def library():
    """The solver library loaded by the package, through ctypes."""
    lib = load_library()
    lib.VLNgeterrormsg.restype = ctypes.c_char_p
    lib.VLNgeterrormsg.argtypes = [ctypes.c_void_p]
    lib.VLNgetmerrormsg.restype = ctypes.c_char_p
    lib.VLNgetmerrormsg.argtypes = [ctypes.c_void_p]
    return lib


@pytest.fixture(scope="module")
def c_functions(helpers):
    ptr = helpers.exported(util, "_ptr", ctypes.c_void_p, ctypes.py_object)
    wrapptr = helpers.exported(util, "_wrapptr", ctypes.py_object, ctypes.c_void_p)
    env_msg = helpers.exported(exc, "_get_env_errormsg_string", ctypes.py_object, ctypes.c_void_p)
    model_msg = helpers.exported(
        exc, "_get_model_errormsg_string", ctypes.py_object, ctypes.c_void_p
    )
    return ptr, wrapptr, env_msg, model_msg


def test_class_shape():
    assert VelnorError.__bases__ == (Exception,)
    assert VelnorError.__module__ == "voviride._exception"
    assert VelnorError.__qualname__ == "VelnorError"
    assert VelnorError.__doc__ and "\n" not in VelnorError.__doc__
    members = [
        k
        for k in vars(VelnorError)
        if k in ("_get_message", "_set_message", "message", "__init__", "__str__")
    ]
    assert members == ["_get_message", "_set_message", "message", "__init__", "__str__"]
    assert VelnorError.message.fdel is None and VelnorError.__init__.__doc__ is None
    assert exc._errormsg_from_object.__doc__ is None


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((0, "Model has already been freed"), {}, "Model has already been freed"),
        ((5, 42), {}, ""),
        ((), {"errno": 3, "argument": "kw"}, "kw"),
        ((7,), {"argument": None}, ""),
    ],
)
def test_text_and_unknown_arguments(args, kwargs, message):
    e = VelnorError(*args, **kwargs)
    errno = args[0] if args else kwargs["errno"]
    assert (e.errno, e.message, str(e), e.args) == (errno, message, message, (errno, message))
    assert vars(e) == {"errno": errno, "_message": message}


def test_str_subclass_passes_through_and_message_can_change():
    class Text(str):
        pass

    t = Text("why")
    e = VelnorError(-1, t)
    assert e.message is t
    e.message = "changed"
    assert str(e) == "changed" and e.args == (-1, "why") and e._message == "changed"


def test_argument_errors():
    with pytest.raises(TypeError) as info:
        VelnorError(1)
    assert str(info.value) == (
        "VelnorError.__init__() missing 1 required positional argument: 'argument'"
    )
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'code'"):
        VelnorError(1, "x", code=2)


def test_env_and_batch_without_environment():
    from voviride._batch import Batch
    from voviride._core import Env

    env = Env()
    env.close()
    assert VelnorError(1, env).message == "Failed to create environment"
    batch = Batch.__new__(Batch)
    batch._cenv = None
    assert VelnorError(1, batch).message == "Failed to create batch request"


def test_live_environment_and_model_texts(c_functions):
    from voviride._core import Env

    ptr, wrapptr, env_msg, model_msg = c_functions
    lib = library()
    env = Env()
    handle = ptr(env._cenv)
    model = ctypes.c_void_p()
    # A refused model leaves its reason in the environment's text.
    assert (
        lib.VLNnewmodel(
            ctypes.c_void_p(handle), ctypes.byref(model), b"m", -1, None, None, None, None, None
        )
        != 0
    )
    text = lib.VLNgeterrormsg(handle).decode()
    assert text and VelnorError(10, env).message == text == env_msg(handle)
    if not hasattr(lib, "VLNgetintattr"):
        pytest.skip("library has no VLNgetintattr yet")
    assert (
        lib.VLNnewmodel(
            ctypes.c_void_p(handle), ctypes.byref(model), b"m", 0, None, None, None, None, None
        )
        == 0
    )
    try:
        value = ctypes.c_int()
        assert lib.VLNgetintattr(model, b"NoSuchAttribute", ctypes.byref(value)) != 0

        class Holder:
            _cmodel = wrapptr(model.value)

        mtext = lib.VLNgetmerrormsg(model).decode()
        assert mtext and VelnorError(10, Holder()).message == mtext == model_msg(model.value)
    finally:
        lib.VLNfreemodel(model)


def test_null_handles_give_the_library_text(c_functions):
    _, _, env_msg, model_msg = c_functions
    lib = library()

    class NoModel:
        _cmodel = None

    expected = lib.VLNgetmerrormsg(None).decode()
    assert VelnorError(1, NoModel()).message == expected == model_msg(None)
    assert env_msg(None) == lib.VLNgeterrormsg(None).decode()


def test_failures_while_reading_the_owner_propagate():
    class NotACapsule:
        _cmodel = 5

    class Broken:
        @property
        def _cmodel(self):
            raise RuntimeError("unreadable")

    class Missing:
        @property
        def _cmodel(self):
            raise AttributeError("gone")

    with pytest.raises(ValueError):
        VelnorError(1, NotACapsule())
    with pytest.raises(RuntimeError, match="unreadable"):
        VelnorError(1, Broken())
    assert VelnorError(1, Missing()).message == ""


def test_message_rule_is_looked_up_when_the_error_is_built(monkeypatch):
    monkeypatch.setattr(exc, "_errormsg_from_object", lambda argument: f"<{argument}>")
    assert VelnorError(2, 3).message == "<3>"
