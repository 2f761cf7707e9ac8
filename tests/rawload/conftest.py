"""Shared fixtures of the bulk-loading tests: the module, an environment, model arrays in
compressed-column form, and the solver library through ctypes for reading a model back."""

import ctypes

import numpy as np
import pytest

from _support import VLN, capsule_address, load_library


@pytest.fixture(scope="session")
def rl():
    import voviride._rawload

    return voviride._rawload


@pytest.fixture
def env(core):
    e = core.Env()
    yield e
    e.close()


def arrays(numvars=2, numconstrs=1, **over):
    """Keyword arguments of a small valid load: x0 + 2 x1 <= 4 (one column each), and overrides."""
    kw = dict(
        numvars=numvars,
        numconstrs=numconstrs,
        sense=b"<" * numconstrs,
        rhs=np.full(numconstrs, 4.0),
        vbeg=np.arange(numvars, dtype=np.uint64),
        vlen=np.ones(numvars, dtype=np.int32),
        vind=np.zeros(numvars, dtype=np.int32),
        vval=np.arange(1.0, numvars + 1.0),
    )
    kw.update(over)
    return kw


def check_args(**over):
    """All fifteen arguments of the model checker: the small load with the optional ones None."""
    kw = arrays(modelname=None, objsense=1, objcon=0.0, obj=None, lb=None, ub=None, vtype=None)
    kw.update(over)
    return kw


def csc_arrays(A):
    """vbeg, vlen, vind and vval of a SciPy CSC matrix in the types the loader takes."""
    A = A.tocsc()
    A.sort_indices()
    vbeg = A.indptr[:-1].astype(np.uint64)
    vlen = np.diff(A.indptr).astype(np.int32)
    return dict(
        vbeg=vbeg, vlen=vlen, vind=A.indices.astype(np.int32), vval=A.data.astype(np.float64)
    )


class Library:
    """The library seen from a test: a loaded model's columns, objective terms and liveness."""

    def __init__(self):
        lib = load_library()
        vp, ip = ctypes.c_void_p, ctypes.c_int
        ipp, dpp = ctypes.POINTER(ip), ctypes.POINTER(ctypes.c_double)
        lib.VLNgetvars.argtypes = [vp, ipp, ipp, ipp, dpp, ip, ip]
        lib.VLNgetq.argtypes = [vp, ipp, ipp, ipp, dpp]
        lib.VLNupdatemodel.argtypes = [vp]
        self.lib = lib

    def address(self, capsule):
        return capsule_address(capsule)

    def live(self, address):
        """True while the library knows the model at this address."""
        rc = self.lib.VLNupdatemodel(address)
        assert rc in (0, VLN.ERROR_INVALID_HANDLE)
        return rc == 0

    def columns(self, m):
        """The model's matrix as (vbeg, vind, vval) lists, read column-wise."""
        address, n = self.address(m._cmodel), m.NumVars
        nnz = ctypes.c_int()
        assert self.lib.VLNgetvars(address, ctypes.byref(nnz), None, None, None, 0, n) == 0
        beg = (ctypes.c_int * max(n, 1))()
        ind = (ctypes.c_int * max(nnz.value, 1))()
        val = (ctypes.c_double * max(nnz.value, 1))()
        assert self.lib.VLNgetvars(address, ctypes.byref(nnz), beg, ind, val, 0, n) == 0
        return list(beg[:n]), list(ind[: nnz.value]), list(val[: nnz.value])

    def q_terms(self, m):
        """The objective's quadratic terms as a sorted list of (row, col, value)."""
        address = self.address(m._cmodel)
        count = ctypes.c_int(0)
        assert self.lib.VLNgetq(address, ctypes.byref(count), None, None, None) == 0
        n = count.value
        rows, cols = (ctypes.c_int * max(n, 1))(), (ctypes.c_int * max(n, 1))()
        vals = (ctypes.c_double * max(n, 1))()
        assert self.lib.VLNgetq(address, ctypes.byref(count), rows, cols, vals) == 0
        return sorted(zip(rows[:n], cols[:n], vals[:n]))


@pytest.fixture(scope="session")
def vlib():
    return Library()


@pytest.fixture(scope="session")
def helpers_rl():
    """Plain functions of this file for the test modules (conftest is not importable by name)."""
    import types

    return types.SimpleNamespace(arrays=arrays, check_args=check_args, csc_arrays=csc_arrays)
