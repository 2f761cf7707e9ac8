"""Fixtures of the matrix-form tests: models in both update modes, random feasible LPs, and
additions of the element kinds that have no adder yet, made through the library's C API."""

import ctypes

import numpy as np
import pytest
import scipy.sparse as sp

from _support import capsule_address, load_library, mode_model_fixture, model_fixture

model = model_fixture("matrix")
model0 = mode_model_fixture("matrix0", 0)


class RawAdds:
    """General and nonlinear constraints added through the library, with the handle the Model's
    adders would append to its cache (index -1 until update)."""

    def __init__(self):
        self.lib = lib = load_library()
        vp, ip, dp, cp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_char_p
        ipp, dpp = ctypes.POINTER(ip), ctypes.POINTER(dp)
        lib.VLNaddgenconstrAbs.argtypes = [vp, cp, ip, ip]
        lib.VLNaddnlconstr.argtypes = [vp, ip, ipp, dpp, ipp, ctypes.c_char, dp, cp]

    def _pending(self, m, cls, cache):
        m._setup()
        h = cls(m._cmodel, -1)
        getattr(m, cache).append(h)
        return h

    def genconstr(self, m, res, arg):
        from voviride._core import GenConstr

        assert self.lib.VLNaddgenconstrAbs(capsule_address(m._cmodel), None, res, arg) == 0
        return self._pending(m, GenConstr, "_genconstrs")

    def nlconstr(self, m, col):
        from voviride._core import NLConstr

        ints = lambda v: (ctypes.c_int * 1)(v)  # noqa: E731
        rc = self.lib.VLNaddnlconstr(
            capsule_address(m._cmodel),
            1,
            ints(1),
            (ctypes.c_double * 1)(float(col)),
            ints(-1),
            b"<",
            1.0,
            None,
        )
        assert rc == 0
        return self._pending(m, NLConstr, "_nlconstrs")


@pytest.fixture(scope="session")
def raw():
    return RawAdds()


def random_lp(seed, m=12, n=9, density=0.4):
    """A feasible LP with box bounds: (A sparse CSR, senses, b, c, lb, ub); x0 satisfies it."""
    rng = np.random.default_rng(seed)
    A = sp.random(
        m,
        n,
        density=density,
        format="csr",
        random_state=rng,
        data_rvs=lambda k: rng.uniform(-3, 3, k),
    )
    lb, ub = np.zeros(n), rng.uniform(1, 10, n)
    x0 = rng.uniform(lb, ub)
    senses = rng.choice(np.array(["<", ">", "="]), m)
    slack = rng.uniform(0.1, 2.0, m)
    b = A @ x0 + np.where(senses == "<", slack, np.where(senses == ">", -slack, 0.0))
    c = rng.uniform(-5, 5, n)
    return A, senses, b, c, lb, ub


def linprog_optimum(A, senses, b, c, lb, ub):
    from scipy.optimize import linprog

    A = sp.csr_matrix(A).toarray()
    le, ge, eq = senses == "<", senses == ">", senses == "="
    A_ub = np.vstack([A[le], -A[ge]])
    b_ub = np.concatenate([b[le], -b[ge]])
    res = linprog(
        c, A_ub=A_ub, b_ub=b_ub, A_eq=A[eq], b_eq=b[eq], bounds=list(zip(lb, ub)), method="highs"
    )
    assert res.status == 0
    return res.fun


@pytest.fixture(scope="session")
def lp():
    """random_lp(seed, ...) and optimum(A, senses, b, c, lb, ub) through scipy's linprog."""

    class LP:
        random = staticmethod(random_lp)
        optimum = staticmethod(linprog_optimum)

    return LP


@pytest.fixture(scope="session")
def tk():
    import voviride._tensorkit

    return voviride._tensorkit
