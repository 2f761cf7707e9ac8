"""Fixtures of the attribute-layer tests: a library model built through ctypes, and holders."""

import ctypes

import pytest

from _support import capsule_address, load_library, new_capsule


def _load_library():
    lib = load_library()
    vp, ip, dp, cp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_char_p
    pp = ctypes.POINTER
    lib.VLNnewmodel.argtypes = [vp, pp(vp), cp, ip, vp, vp, vp, vp, vp]
    lib.VLNaddvars.argtypes = [vp, ip, ip, vp, vp, vp, vp, vp, vp, vp, vp]
    lib.VLNaddconstr.argtypes = [vp, ip, pp(ip), pp(dp), ctypes.c_char, dp, cp]
    lib.VLNupdatemodel.argtypes = [vp]
    lib.VLNfreemodel.argtypes = [vp]
    lib.VLNgetdblattrelement.argtypes = [vp, cp, ip, pp(dp)]
    return lib


@pytest.fixture(scope="session")
def lib():
    return _load_library()


class ModelDouble:
    """Stands for a Model as an attribute holder: a capsule, its name and kind."""

    _typename = "Model"
    _typeenum = 0

    def __init__(self, cmodel):
        self._cmodel = cmodel


class MatrixDouble:
    """Stands for a matrix object as a list holder (MVar, MConstr, ...)."""

    def __init__(self, cmodel, typename, typeenum):
        self._cmodel = cmodel
        self._typename = typename
        self._typeenum = typeenum


class LibModel:
    """A committed library model with three variables and two linear constraints."""

    def __init__(self, lib):
        from voviride._core import velnor

        self.lib = lib
        env = capsule_address(velnor._getdefaultenv()._cenv)
        handle = ctypes.c_void_p()
        names = (ctypes.c_char_p * 3)(b"x0", b"x1", b"x2")
        rc = lib.VLNnewmodel(env, ctypes.byref(handle), b"m", 3, None, None, None, None, names)
        assert rc == 0
        self.address = handle.value
        for k, rhs in enumerate((4.0, 6.0)):
            ind = (ctypes.c_int * 2)(0, k + 1)
            val = (ctypes.c_double * 2)(1.0, 2.0)
            assert lib.VLNaddconstr(self.address, 2, ind, val, b"<", rhs, b"c%d" % k) == 0
        self.commit()
        self.cmodel = new_capsule(self.address)
        self.holder = ModelDouble(self.cmodel)

    def commit(self):
        assert self.lib.VLNupdatemodel(self.address) == 0

    def raw_dbl(self, name, index):
        """A double attribute as the library stores it, past the layer's infinity mapping."""
        out = ctypes.c_double()
        rc = self.lib.VLNgetdblattrelement(self.address, name.encode(), index, ctypes.byref(out))
        assert rc == 0
        return out.value

    def var(self, index):
        from voviride._core import Var

        return Var(self.cmodel, index)

    def free(self):
        self.lib.VLNfreemodel(self.address)


@pytest.fixture
def model(lib):
    m = LibModel(lib)
    yield m
    m.free()


@pytest.fixture
def matrix_holder():
    return MatrixDouble


@pytest.fixture
def propio():
    import voviride._propio

    return voviride._propio
