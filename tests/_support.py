"""Helpers the test folders share, importable by name (pyproject puts tests/ on the path):
the solver library through ctypes, pointer capsules, the library's codes, and the makers of the
environment and model fixtures several folders define alike."""

import contextlib
import ctypes
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

import voviride
from voviride._vln import VLN

__all__ = [
    "EXTENSION_MODULES",
    "VLN",
    "capsule_address",
    "capsule_name",
    "capsule_pointer",
    "library_path",
    "load_library",
    "fuzz_settings",
    "SANITIZED",
    "THREAD_SANITIZED",
    "random_gram",
    "run_threads",
    "under_address_cap",
    "make_capsule",
    "new_capsule",
    "quiet_env_fixture",
    "ready_child",
    "env_model_fixture",
    "model_fixture",
    "mode_model",
    "mode_model_fixture",
    "subclassed",
]

# Whether this process runs under a sanitizer (preloaded, or built into the interpreter): its
# children run instrumented too, many times slower, and the sanitizer's allocator ends the process
# when memory runs out.
SANITIZED = any(
    name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan")
) or "sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")

# ThreadSanitizer in particular, which ends a process that starts a thread after a fork made while
# other threads ran.
THREAD_SANITIZED = "libtsan" in os.environ.get("LD_PRELOAD", "") or "thread-sanitizer" in (
    sysconfig.get_config_var("CONFIG_ARGS") or ""
)


# The package's own extension modules (the stand-ins' _core and _vln are not among them).
EXTENSION_MODULES = [
    "_util",
    "_exception",
    "_propio",
    "_batch",
    "_tensorkit",
    "_formaids",
    "_model",
    "_rawload",
    "_helpers",
]


def fuzz_settings():
    """The settings of the random-sequence tests: VOVIRIDE_FUZZ_EXAMPLES sequences when it is set,
    else 300 drawn the same way every run; no deadline, no example database."""
    from hypothesis import HealthCheck, settings

    examples = int(os.environ.get("VOVIRIDE_FUZZ_EXAMPLES", "0") or 0)
    return settings(
        max_examples=examples or 300,
        derandomize=not examples,
        deadline=None,
        database=None,
        suppress_health_check=[
            HealthCheck.too_slow,
            HealthCheck.data_too_large,
            HealthCheck.function_scoped_fixture,
        ],
    )


def quiet_env_fixture(param="OutputFlag"):
    """An `env` fixture: a fresh environment with `param` set to 0, closed after the test."""

    @pytest.fixture
    def env():
        from voviride._core import Env

        e = Env()
        e.setParam(param, 0)
        yield e
        e.close()

    return env


def _disposed(m):
    """The body of a model fixture: yields `m` to the test and disposes it afterwards."""
    yield m
    m.dispose()


def env_model_fixture(name):
    """A `model` fixture: a model called `name` on the test's `env`, disposed after the test."""

    @pytest.fixture
    def model(env):
        from voviride._model import Model

        yield from _disposed(Model(name, env=env))

    return model


def model_fixture(name):
    """A `model` fixture: a model called `name`, disposed after the test."""

    @pytest.fixture
    def model(mm):
        yield from _disposed(mm.Model(name))

    return model


def mode_model(mm, name, mode):
    """A model called `name` in update mode `mode`, its parameter change committed."""
    m = mm.Model(name)
    m.Params.UpdateMode = mode
    m.update()
    return m


def mode_model_fixture(name, mode):
    """A fixture of mode_model(mm, name, mode), disposed after the test."""

    @pytest.fixture
    def fixture(mm):
        yield from _disposed(mode_model(mm, name, mode))

    return fixture


def subclassed(monkeypatch, module, *names):
    """Replaces each class `names` of `module` by a plain subclass of it for the test, as a user's
    replacement would stand there; returns the subclasses in the order of `names`."""
    subclasses = []
    for name in names:
        sub = type(name, (getattr(module, name),), {})
        monkeypatch.setattr(module, name, sub)
        subclasses.append(sub)
    return subclasses


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_get_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_get_name.restype = ctypes.c_char_p
_capsule_get_name.argtypes = [ctypes.py_object]
_capsule_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_get_pointer.restype = ctypes.c_void_p
_capsule_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

_keep = []  # the addresses made-up capsules hold must stay valid for the whole run


def library_path():
    """The very library the extension modules link, so that handles mean the same to both."""
    return os.path.join(os.path.dirname(voviride.__file__), ".libs", "librirerevov140.so")


def load_library():
    """A ctypes view of the solver library of its own: callers set the argtypes they need
    without disturbing another view (the library itself is loaded once)."""
    return ctypes.CDLL(library_path())


def new_capsule(address, name=None):
    """A pointer capsule without destructor around `address`; unnamed by default, as
    _util._wrapptr makes them."""
    return _capsule_new(address, name, None)


def make_capsule(name=None):
    """A pointer capsule around a private address of its own, for handles of a made-up model."""
    target = ctypes.c_int(0)
    _keep.append(target)
    return new_capsule(ctypes.addressof(target), name)


def capsule_name(capsule):
    return _capsule_get_name(capsule)


def capsule_pointer(capsule):
    """The pointer of a capsule of any name."""
    return _capsule_get_pointer(capsule, _capsule_get_name(capsule))


def capsule_address(capsule):
    """The pointer of an unnamed capsule (a model or environment handle)."""
    return _capsule_get_pointer(capsule, None)


_CAP_PRELUDE = """\
import resource
import voviride._model

with open("/proc/self/status") as f:
    _size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (_size + {room}, _size + {room}))
"""


def under_address_cap(room, code):
    """`code` for a child process whose address space is capped, once the package is imported, at
    what it maps then plus `room` bytes. The cap is relative because interpreters differ by a
    gigabyte in what they reserve at start (the free-threaded build's allocator reserves its
    arenas up front)."""
    return _CAP_PRELUDE.format(room=room) + textwrap.dedent(code)


def run_threads(*workers, seconds=1.0):
    """Runs each worker in a thread of its own, all released together, each called again and
    again until `seconds` have passed; returns what they raised as (worker index, exception)
    pairs, at most one a worker. On an interpreter with a GIL the switch interval is shortened
    meanwhile so that the threads interleave finely. A worker that returns False stops early."""
    import sys
    import threading
    import time

    start = threading.Barrier(len(workers))
    deadline = []
    errors = []

    def run(i, work):
        start.wait()
        if not deadline:
            deadline.append(time.monotonic() + seconds)
        try:
            while time.monotonic() < deadline[0]:
                if work() is False:
                    break
        except BaseException as e:  # noqa: BLE001 - reported to the caller
            errors.append((i, e))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=run, args=(i, w)) for i, w in enumerate(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    return errors


def child_output(script, env=None, timeout=300):
    """The standard output of a child process running the Python code `script` (dedented) with
    `env` added to this process's environment; the child must exit with 0 (its standard error's
    tail says why not)."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        timeout=timeout,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


@contextlib.contextmanager
def ready_child(script, *args, deadline=600):
    """A child process running the Python code `script` with `args`, its standard streams as
    text pipes, once it has printed READY; yields it and the monotonic time of that line, and
    kills it should it still run when the block is left, or `deadline` seconds after its start
    (so that a test reading its lines ends even when a stop never reaches it)."""
    child = subprocess.Popen(
        [sys.executable, "-c", script, *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    watchdog = threading.Timer(deadline, child.kill)
    watchdog.daemon = True
    watchdog.start()
    try:
        line = child.stdout.readline()
        assert line.startswith("READY"), line + child.stderr.read()
        yield child, time.monotonic()
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()


def random_gram(env, n=4000, rows=4000, seed=5):
    """min x'B'Bx/2 + c'x over [0, 1]^n with sum(x) <= n/20, B random with five entries a row:
    convex, but its factor fills in too much to be computed within the convexity test's budget,
    so it is searched for negative curvature. With fewer rows than columns, B'B's null space lies
    apart from the rest of its spectrum and the search settles at zero; with as many, its
    smallest eigenvalues crowd towards zero and the search does not settle. The interior point
    takes seconds on it, HiGHS's active set (few columns strictly inside their bounds) a
    fraction of one."""
    import numpy as np
    import scipy.sparse as sp

    from voviride._model import Model

    rng = np.random.default_rng(seed)
    cols = np.column_stack([np.arange(rows) % n, rng.integers(0, n, size=(rows, 4))])
    values = rng.uniform(-1, 1, 5 * rows)
    B = sp.csr_matrix((values, cols.ravel(), np.arange(0, 5 * rows + 1, 5)), shape=(rows, n))
    m = Model(env=env)
    x = m.addMVar(n, lb=0.0, ub=1.0)
    m.addConstr(x.sum() <= n / 20)
    m.setMObjective(0.5 * (B.T @ B).tocoo(), rng.uniform(-0.05, 1.0, n), 0.0, x, x, x)
    return m
