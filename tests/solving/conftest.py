"""Fixtures of the solving tests: models loaded from arrays through the solver library, adopted by
a Model, so that the tests of solving, attributes and files do not depend on the model builders."""

import ctypes

import numpy as np
import pytest

from _support import capsule_address, load_library, new_capsule


def _library():
    lib = load_library()
    vp, ip, dp, cp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_char_p
    ipp, dpp = ctypes.POINTER(ip), ctypes.POINTER(dp)
    lib.VLNnewmodel.argtypes = [
        vp,
        ctypes.POINTER(vp),
        cp,
        ip,
        dpp,
        dpp,
        dpp,
        cp,
        ctypes.POINTER(cp),
    ]
    lib.VLNaddconstrs.argtypes = [vp, ip, ip, ipp, ipp, dpp, cp, dpp, ctypes.POINTER(cp)]
    lib.VLNaddqpterms.argtypes = [vp, ip, ipp, ipp, dpp]
    lib.VLNsetintattr.argtypes = [vp, cp, ip]
    lib.VLNupdatemodel.argtypes = [vp]
    lib.VLNoptimize.argtypes = [vp]
    lib.VLNsetcallbackfunc.argtypes = [vp, vp, vp]
    return lib


LIB = _library()


def address(m):
    """The library model pointer of a Model."""
    return capsule_address(m._cmodel)


def _arr(ctype, values):
    values = list(values)
    return (ctype * max(len(values), 1))(*values)


def load(
    c,
    A=None,
    sense=None,
    rhs=None,
    lb=None,
    ub=None,
    vtype=None,
    P=None,
    maximize=False,
    env=None,
    name="test",
):
    """A Model over  min/max c'x + x'Px/2  s.t.  A x (sense) rhs,  lb <= x <= ub, with variables
    x0, x1, ... and rows r0, r1, ...; the library model is made in `env` (the default Env when
    None) and adopted, so the Model's caches are built from the library's counts."""
    from voviride._core import velnor
    from voviride._model import Model
    from voviride._vln import VLN

    n = len(c)
    lb = np.zeros(n) if lb is None else np.asarray(lb, float)
    ub = np.full(n, VLN.INFINITY) if ub is None else np.minimum(np.asarray(ub, float), 1e100)
    lb = np.maximum(lb, -1e100)
    types = (vtype or "C" * n).encode()
    names = _arr(ctypes.c_char_p, [b"x%d" % j for j in range(n)])
    uenv = env if env is not None else velnor._getdefaultenv()
    handle = ctypes.c_void_p()
    dbl = ctypes.c_double
    assert (
        LIB.VLNnewmodel(
            capsule_address(uenv._cenv),
            ctypes.byref(handle),
            name.encode(),
            n,
            _arr(dbl, c),
            _arr(dbl, lb),
            _arr(dbl, ub),
            types,
            names,
        )
        == 0
    )
    model = handle.value
    if A is not None and len(A):
        A = np.asarray(A, float)
        beg, ind, val = [], [], []
        for row in A:
            beg.append(len(ind))
            for j in np.flatnonzero(row):
                ind.append(int(j))
                val.append(float(row[j]))
        rows = _arr(ctypes.c_char_p, [b"r%d" % i for i in range(len(A))])
        assert (
            LIB.VLNaddconstrs(
                model,
                len(A),
                len(ind),
                _arr(ctypes.c_int, beg),
                _arr(ctypes.c_int, ind),
                _arr(dbl, val),
                sense.encode(),
                _arr(dbl, rhs),
                rows,
            )
            == 0
        )
    if P is not None:
        P = np.asarray(P, float)
        qi, qj = np.nonzero(np.triu(P))
        qv = [P[i, j] / 2 if i == j else P[i, j] for i, j in zip(qi, qj)]
        assert (
            LIB.VLNaddqpterms(
                model, len(qv), _arr(ctypes.c_int, qi), _arr(ctypes.c_int, qj), _arr(dbl, qv)
            )
            == 0
        )
    if maximize:
        assert LIB.VLNsetintattr(model, b"ModelSense", VLN.MAXIMIZE) == 0
    assert LIB.VLNupdatemodel(model) == 0
    m = Model(env=uenv, cmodel=new_capsule(model))
    m.Params.LogToConsole = 0
    return m


@pytest.fixture
def models():
    """Loads models and disposes of them after the test."""
    made = []

    def make(*args, **kwargs):
        m = load(*args, **kwargs)
        made.append(m)
        return m

    yield make
    for m in made:
        m.dispose()


@pytest.fixture
def refused(models):
    """A model the solver library refuses at the start of a solve: it has two objectives and a
    quadratic term in the first, which cannot be ranked."""

    def make():
        m = models([1.0, 1.0], ub=[3, 3])
        one, ind = ctypes.c_double(1.0), ctypes.c_int(0)
        assert (
            LIB.VLNsetobjectiven(
                ctypes.c_void_p(address(m)),
                1,
                0,
                ctypes.c_double(1.0),
                ctypes.c_double(0.0),
                ctypes.c_double(0.0),
                b"second",
                ctypes.c_double(0.0),
                1,
                ctypes.byref(ind),
                ctypes.byref(one),
            )
            == 0
        )
        assert (
            LIB.VLNaddqpterms(
                ctypes.c_void_p(address(m)),
                1,
                ctypes.byref(ind),
                ctypes.byref(ind),
                ctypes.byref(one),
            )
            == 0
        )
        assert LIB.VLNupdatemodel(ctypes.c_void_p(address(m))) == 0
        return m

    return make


@pytest.fixture
def lp(models):
    """max 3x + 2y  s.t.  x + y <= 4,  x + 3y <= 7,  x <= 3: optimum 11 at (3, 1), row duals
    (2, 0), reduced costs (1, 0)."""
    return models([3.0, 2.0], [[1, 1], [1, 3]], "<<", [4.0, 7.0], ub=[3.0, 1e100], maximize=True)


@pytest.fixture
def knapsack(models):
    """A 0/1 knapsack: optimum 21 with items 1, 2 and 3."""
    return models(
        [8.0, 11.0, 6.0, 4.0], [[5, 7, 4, 3]], "<", [14.0], ub=[1] * 4, vtype="BBBB", maximize=True
    )


@pytest.fixture(scope="session")
def hard_mip_data():
    """A multi-dimensional knapsack that HiGHS solves by branching, with progress calls: the
    arguments of load()."""
    rng = np.random.default_rng(7)
    n, k = 30, 5
    w = rng.integers(20, 100, size=(k, n))
    return dict(
        c=rng.integers(10, 60, size=n).astype(float),
        A=w,
        sense="<" * k,
        rhs=(w.sum(axis=1) / 2.0).tolist(),
        ub=[1] * n,
        vtype="B" * n,
        maximize=True,
    )


@pytest.fixture
def hard_mip(models, hard_mip_data):
    return models(**hard_mip_data)


@pytest.fixture(scope="session")
def raw_solve():
    """Solves a Model's library model directly, past the Model: the trampoline is called only if
    a callback registration is still in place. Returns the library's code."""
    return lambda m: LIB.VLNoptimize(address(m))


@pytest.fixture(scope="session")
def loader():
    """load() itself, for a Model whose life the test controls."""
    return load


@pytest.fixture(scope="session")
def scip():
    """Whether the library can load SCIP: it solves a nonconvex QP only with it, and takes over a
    QP that HiGHS fails on."""
    from voviride._core import Env
    from voviride._model import Model

    env = Env()
    env.setParam("OutputFlag", 0)
    m = Model(env=env)
    try:
        x, y = m.addVar(lb=-1, ub=1), m.addVar(lb=-1, ub=1)
        m.setObjective(x * y)
        m.optimize()
        return True
    except Exception as e:  # refused, naming SCIP
        assert "SCIP" in str(e)
        return False
    finally:
        m.dispose()
        env.close()


@pytest.fixture
def logged_env(tmp_path):
    """An environment whose log goes to a file alone, and that file's path."""
    from voviride._core import Env

    env = Env()
    env.setParam("OutputFlag", 0)
    env.setParam("LogToConsole", 0)
    env.setParam("LogFile", str(tmp_path / "solve.log"))
    env.setParam("OutputFlag", 1)
    yield env, tmp_path / "solve.log"
    env.close()
