"""Env life cycle, the default environment and the exported trampoline table of _core."""

import threading

import pytest

from _support import capsule_name


def test_env_owns_its_environment_until_closed(core):
    env = core.Env()
    cenv = env._cenv
    assert type(cenv).__name__ == "PyCapsule" and capsule_name(cenv) is None
    assert env._cenv is cenv
    env.close()
    assert env._cenv is None
    env.close()  # freeing happens once; a second close is a no-op
    env.dispose()
    assert env._cenv is None


def test_env_context_manager_closes(core):
    with core.Env() as env:
        assert env._cenv is not None
    assert env._cenv is None


def test_env_wrapper_leaves_environment_to_its_owner(core):
    owner = core.Env()
    wrapper = core.Env(cenv=owner._cenv)
    assert wrapper._cenv is owner._cenv
    wrapper.close()
    assert wrapper._cenv is None and owner._cenv is not None
    del wrapper
    owner.close()  # the only free: a sanitizer run reports a second one


@pytest.mark.parametrize(
    "make_kwargs, error",
    [
        (lambda capsule: {"cenv": capsule(b"named")}, ValueError),
        (lambda capsule: {"cenv": 42}, ValueError),
        (lambda capsule: {"logfilename": 3}, TypeError),
        (lambda capsule: {"logfilename": "x.log", "cenv": None}, TypeError),
    ],
)
def test_env_rejects_bad_arguments(core, make_capsule, make_kwargs, error):
    with pytest.raises(error):
        core.Env(**make_kwargs(make_capsule))


def test_env_cenv_none_is_a_closed_wrapper(core):
    assert core.Env(cenv=None)._cenv is None


def test_async_flag_is_a_writable_bool(core):
    env = core.Env(cenv=None)
    assert env._async_in_progress is False
    env._async_in_progress = 1
    assert env._async_in_progress is True


def test_default_env_is_one_object_across_threads(core):
    results = []

    def fetch():
        results.append(core.velnor._getdefaultenv())

    threads = [threading.Thread(target=fetch) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8 and all(r is results[0] for r in results)
    assert isinstance(results[0], core.Env) and results[0]._cenv is not None


def test_closed_default_env_is_replaced(core):
    first = core.velnor._getdefaultenv()
    first.close()
    second = core.velnor._getdefaultenv()
    assert second is not first and second._cenv is not None
    assert core.velnor._getdefaultenv() is second


def test_reexports_are_the_system_objects(core):
    import voviride._exception
    import voviride._util

    assert core.VelnorError is voviride._exception.VelnorError
    assert core._isscalar is voviride._util._isscalar


@pytest.mark.parametrize(
    "name, signature",
    [
        ("logcallbackstub", b"int (__stdcall )(char *, void *)"),
        ("callbackstub", b"int (__stdcall )(void *, void *, int, void *)"),
        ("tunercallbackstub", b"int (__stdcall )(void *, void *, int, void *)"),
    ],
)
def test_trampoline_exports(core, name, signature):
    assert capsule_name(core.__c_exports__[name]) == signature


def test_second_import_is_the_same_module(core):
    import importlib
    import sys

    del sys.modules["voviride._core"]
    try:
        assert importlib.import_module("voviride._core") is core
    finally:
        sys.modules["voviride._core"] = core
