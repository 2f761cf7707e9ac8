"""Fixtures of the Model tests: the solver library through ctypes, and object additions that
mirror what the adders do to the handle caches."""

import ctypes

import pytest

from _support import VLN, capsule_address, load_library, model_fixture, new_capsule


def _load_library():
    lib = load_library()
    vp, ip, dp, cp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_char_p
    ch = ctypes.c_char
    ipp, dpp = ctypes.POINTER(ip), ctypes.POINTER(dp)
    lib.VLNaddvar.argtypes = [vp, ip, ipp, dpp, dp, dp, dp, ch, cp]
    lib.VLNaddconstr.argtypes = [vp, ip, ipp, dpp, ch, dp, cp]
    lib.VLNaddrangeconstr.argtypes = [vp, ip, ipp, dpp, dp, dp, cp]
    lib.VLNaddsos.argtypes = [vp, ip, ip, ipp, ipp, ipp, dpp]
    lib.VLNaddqconstr.argtypes = [vp, ip, ipp, dpp, ip, ipp, ipp, dpp, ch, dp, cp]
    lib.VLNaddgenconstrAbs.argtypes = [vp, cp, ip, ip]
    lib.VLNaddnlconstr.argtypes = [vp, ip, ipp, dpp, ipp, ch, dp, cp]
    lib.VLNupdatemodel.argtypes = [vp]
    lib.VLNfreemodel.argtypes = [vp]
    lib.VLNnewmodel.argtypes = [vp, ctypes.POINTER(vp), cp, ip, vp, vp, vp, vp, vp]
    lib.VLNgetintattr.argtypes = [vp, cp, ipp]
    lib.VLNgetenv.argtypes = [vp]
    lib.VLNgetenv.restype = vp
    lib.VLNmsg.argtypes = [vp, cp]
    lib.VLNoptimize.argtypes = [vp]
    return lib


def _ints(values):
    return (ctypes.c_int * max(len(values), 1))(*values)


def _dbls(values):
    return (ctypes.c_double * max(len(values), 1))(*values)


class Library:
    """The library seen from a test: object additions through its C API, with the handle
    bookkeeping the Model's adders do (a new variable or linear constraint gets the length of
    its cache in update mode 1, otherwise -1; the other kinds always -1)."""

    def __init__(self):
        self.lib = _load_library()

    @staticmethod
    def address(m):
        return capsule_address(m._cmodel)

    def live(self, address):
        """True while the library knows the model at this address."""
        rc = self.lib.VLNupdatemodel(address)
        assert rc in (0, VLN.Error.INVALID_HANDLE)
        return rc == 0

    def log(self, m, text):
        """Writes a line to the log of the model's own environment."""
        assert self.lib.VLNmsg(self.lib.VLNgetenv(self.address(m)), text.encode()) == 0

    def solve(self, m):
        """Solves the model in the library (the Model's own optimize is a later member)."""
        assert self.lib.VLNoptimize(self.address(m)) == 0

    def count(self, m, name):
        out = ctypes.c_int()
        assert self.lib.VLNgetintattr(self.address(m), name.encode(), ctypes.byref(out)) == 0
        return out.value

    @staticmethod
    def _numbered(m, cache):
        m._setup()
        return len(cache) if m._getupdatemode() == 1 else -1

    def add_var(self, m, name=None, vtype=b"C"):
        from voviride._core import Var

        rc = self.lib.VLNaddvar(
            self.address(m), 0, None, None, 0.0, 0.0, 10.0, vtype, name.encode() if name else None
        )
        assert rc == 0
        v = Var(m._cmodel, self._numbered(m, m._internal_vars))
        m._internal_vars.append(v)
        return v

    def _add_row(self, m, name):
        from voviride._core import Constr

        c = Constr(m._cmodel, self._numbered(m, m._constrs))
        m._constrs.append(c)
        return c

    def add_constr(self, m, cols=(), name=None):
        rc = self.lib.VLNaddconstr(
            self.address(m),
            len(cols),
            _ints(cols),
            _dbls([1.0] * len(cols)),
            b"<",
            1.0,
            name.encode() if name else None,
        )
        assert rc == 0
        return self._add_row(m, name)

    def add_range(self, m, cols, lower=0.0, upper=1.0):
        rc = self.lib.VLNaddrangeconstr(
            self.address(m), len(cols), _ints(cols), _dbls([1.0] * len(cols)), lower, upper, None
        )
        assert rc == 0
        mode = m._getupdatemode()
        c = self._add_row(m, None)
        if mode == 1:
            m._newranges += 1
        return c

    def _add_pending(self, m, cls, cache_name):
        m._setup()
        h = cls(m._cmodel, -1)
        getattr(m, cache_name).append(h)
        return h

    def add_sos(self, m, cols):
        from voviride._core import SOS

        rc = self.lib.VLNaddsos(
            self.address(m),
            1,
            len(cols),
            _ints([1]),
            _ints([0]),
            _ints(cols),
            _dbls(list(range(1, len(cols) + 1))),
        )
        assert rc == 0
        return self._add_pending(m, SOS, "_sos")

    def add_qconstr(self, m, col):
        from voviride._core import QConstr

        rc = self.lib.VLNaddqconstr(
            self.address(m),
            0,
            None,
            None,
            1,
            _ints([col]),
            _ints([col]),
            _dbls([1.0]),
            b"<",
            4.0,
            None,
        )
        assert rc == 0
        return self._add_pending(m, QConstr, "_qconstrs")

    def add_genconstr(self, m, resvar, argvar):
        from voviride._core import GenConstr

        assert self.lib.VLNaddgenconstrAbs(self.address(m), None, resvar, argvar) == 0
        return self._add_pending(m, GenConstr, "_genconstrs")

    def add_nlconstr(self, m, col):
        from voviride._core import NLConstr

        rc = self.lib.VLNaddnlconstr(
            self.address(m), 1, _ints([1]), _dbls([float(col)]), _ints([-1]), b"<", 1.0, None
        )
        assert rc == 0
        return self._add_pending(m, NLConstr, "_nlconstrs")

    def new_raw_model(self, nvars=0, nconstrs=0, nsos=0, nnl=0, names=True):
        """A committed library model made outside any Model, and its capsule."""
        from voviride._core import velnor

        env = capsule_address(velnor._getdefaultenv()._cenv)
        handle = ctypes.c_void_p()
        assert (
            self.lib.VLNnewmodel(env, ctypes.byref(handle), b"raw", 0, None, None, None, None, None)
            == 0
        )
        address = handle.value
        for j in range(nvars):
            assert (
                self.lib.VLNaddvar(
                    address, 0, None, None, 0.0, 0.0, 10.0, b"C", b"x%d" % j if names else None
                )
                == 0
            )
        for i in range(nconstrs):
            assert (
                self.lib.VLNaddconstr(
                    address, 1, _ints([i % max(nvars, 1)]), _dbls([1.0]), b"<", 1.0, b"c%d" % i
                )
                == 0
            )
        for _ in range(nsos):
            assert (
                self.lib.VLNaddsos(
                    address, 1, 2, _ints([1]), _ints([0]), _ints([0, 1]), _dbls([1.0, 2.0])
                )
                == 0
            )
        for _ in range(nnl):
            assert (
                self.lib.VLNaddnlconstr(
                    address, 1, _ints([0]), _dbls([2.0]), _ints([-1]), b"<", 1.0, None
                )
                == 0
            )
        assert self.lib.VLNupdatemodel(address) == 0
        return address, new_capsule(address)


@pytest.fixture(scope="session")
def vlib():
    return Library()


model = model_fixture("m")


@pytest.fixture
def env():
    from voviride._core import Env

    e = Env()
    yield e
    e.close()


def _cmodel_writable():
    from voviride._core import Var

    v = Var(new_capsule(1), 0)
    try:
        v._cmodel = None
    except AttributeError:
        return False
    return True


def pytest_configure(config):
    config.addinivalue_line("markers", "detach: needs handles whose _cmodel can be set to None")


def pytest_collection_modifyitems(config, items):
    # Detaching a handle (dispose, deletion by update) writes None into its _cmodel, which the
    # _core handle classes must allow.
    if _cmodel_writable():
        return
    skip = pytest.mark.skip(reason="_core handles do not let _cmodel be written yet")
    for item in items:
        if "detach" in item.keywords:
            item.add_marker(skip)
