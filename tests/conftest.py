"""Shared test helpers: the build tree, and the test-only runtime modules built inside it."""

import ctypes
import importlib.util
import os
import pathlib
import signal
import sys

import pytest

from _support import capsule_name, capsule_pointer

# A run started in the background (nohup, `&` in a script) inherits Ctrl-C ignored, and so would
# the children that the interrupt tests send it to, for Python installs no handler for a signal it
# finds ignored. The run takes the interpreter's usual handler, and its children start with the
# signal's default action, as from a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def build_dir():
    """The CMake build tree: $VOVIRIDE_BUILD_DIR, the tree the imported package was laid out
    in (<build>/pkg/voviride), or build/py where scripts/setup.sh builds."""
    env = os.environ.get("VOVIRIDE_BUILD_DIR")
    if env:
        return pathlib.Path(env)
    import voviride

    pkg = pathlib.Path(voviride.__file__).resolve().parent
    if pkg.parent.name == "pkg":
        return pkg.parent.parent
    return pathlib.Path(__file__).resolve().parents[1] / "build" / "py"


def load_test_module(name):
    """Imports voviride.<name> from <build>/tests/runtime; skips when it was not built."""
    full = "voviride." + name
    if full in sys.modules:
        return sys.modules[full]
    where = build_dir() / "tests" / "runtime"
    found = sorted(where.glob(name + ".*.so")) if where.is_dir() else []
    if not found:
        pytest.skip(f"test module {name} is not built in {where} (set VOVIRIDE_BUILD_DIR)")
    spec = importlib.util.spec_from_file_location(full, found[0])
    module = importlib.util.module_from_spec(spec)
    sys.modules[full] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(full, None)
        raise
    return module


@pytest.fixture(scope="session")
def rtprobe():
    return load_test_module("_rtprobe")


# The package's modules and classes that tests of several folders ask for by name.
@pytest.fixture(scope="session")
def core():
    import voviride._core

    return voviride._core


@pytest.fixture(scope="session")
def mm():
    import voviride._model

    return voviride._model


@pytest.fixture(scope="session")
def VLN():
    from voviride._vln import VLN

    return VLN


@pytest.fixture(scope="session")
def VelnorError():
    from voviride._exception import VelnorError

    return VelnorError


def exported(module, name, restype, *argtypes):
    """The C function `name` of a module's __c_exports__, callable from Python; a pending Python
    error after the call is raised."""
    address = capsule_pointer(module.__c_exports__[name])
    return ctypes.PYFUNCTYPE(restype, *argtypes)(address)


def frame_names(exc):
    """Function names of the traceback entries of an exception, innermost last."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


@pytest.fixture
def log():
    """Log lines of a Model: log(m) starts collecting them and returns the list."""

    def collect(m):
        lines = []
        m._env.logcallback = lines.append
        return lines

    return collect


@pytest.fixture(scope="session")
def helpers():
    """The helper functions above, for test modules (conftest is not importable by name)."""
    import types

    return types.SimpleNamespace(
        load_test_module=load_test_module,
        capsule_name=capsule_name,
        capsule_pointer=capsule_pointer,
        exported=exported,
        frame_names=frame_names,
        build_dir=build_dir,
    )
