"""Fixtures of the model-building tests: models in both update modes, and the solver library
through ctypes, so that what the adders stored is read back from the library itself."""

import ctypes

import pytest

from _support import capsule_address, load_library, mode_model, mode_model_fixture


class Library:
    """Read-back of a model's rows, columns and objective through the library's C API."""

    def __init__(self):
        self.lib = lib = load_library()
        vp, ip, dp, cp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_char_p
        ipp, dpp = ctypes.POINTER(ip), ctypes.POINTER(dp)
        lib.VLNgetconstrs.argtypes = [vp, ipp, ipp, ipp, dpp, ip, ip]
        lib.VLNgetvars.argtypes = [vp, ipp, ipp, ipp, dpp, ip, ip]
        lib.VLNgetqconstr.argtypes = [vp, ip, ipp, ipp, dpp, ipp, ipp, ipp, dpp]
        lib.VLNgetq.argtypes = [vp, ipp, ipp, ipp, dpp]
        lib.VLNgetcharattrelement.argtypes = [vp, cp, ip, ctypes.c_char_p]
        lib.VLNgetdblattrelement.argtypes = [vp, cp, ip, dpp]
        lib.VLNgetstrattrelement.argtypes = [vp, cp, ip, ctypes.POINTER(cp)]
        lib.VLNgetintattr.argtypes = [vp, cp, ipp]
        lib.VLNgetdblattr.argtypes = [vp, cp, dpp]
        lib.VLNgetnlobj.argtypes = [vp, ipp, ipp, dpp, ipp]
        lib.VLNsetnlobj.argtypes = [vp, ip, ipp, dpp, ipp]
        lib.VLNoptimize.argtypes = [vp]

    @staticmethod
    def address(m):
        return capsule_address(m._cmodel)

    def _check(self, rc):
        assert rc == 0, rc

    def _char(self, m, attr, i):
        out = ctypes.create_string_buffer(1)
        self._check(self.lib.VLNgetcharattrelement(self.address(m), attr.encode(), i, out))
        return out.value.decode()

    def _dbl(self, m, attr, i):
        out = ctypes.c_double()
        self._check(
            self.lib.VLNgetdblattrelement(self.address(m), attr.encode(), i, ctypes.byref(out))
        )
        return out.value

    def _str(self, m, attr, i):
        out = ctypes.c_char_p()
        self._check(
            self.lib.VLNgetstrattrelement(self.address(m), attr.encode(), i, ctypes.byref(out))
        )
        return out.value.decode()

    def count(self, m, attr):
        out = ctypes.c_int()
        self._check(self.lib.VLNgetintattr(self.address(m), attr.encode(), ctypes.byref(out)))
        return out.value

    def _terms(self, getter, m, i):
        nnz = ctypes.c_int()
        self._check(getter(self.address(m), ctypes.byref(nnz), None, None, None, i, 1))
        beg = (ctypes.c_int * 1)()
        ind = (ctypes.c_int * max(nnz.value, 1))()
        val = (ctypes.c_double * max(nnz.value, 1))()
        self._check(getter(self.address(m), ctypes.byref(nnz), beg, ind, val, i, 1))
        return [(ind[k], val[k]) for k in range(nnz.value)]

    def row(self, m, i):
        """(terms as (column, coefficient) pairs, sense, rhs, name) of committed row i."""
        return (
            self._terms(self.lib.VLNgetconstrs, m, i),
            self._char(m, "Sense", i),
            self._dbl(m, "RHS", i),
            self._str(m, "ConstrName", i),
        )

    def column(self, m, j):
        """(lb, ub, obj, vtype, name, terms as (row, coefficient) pairs) of committed column j."""
        return (
            self._dbl(m, "LB", j),
            self._dbl(m, "UB", j),
            self._dbl(m, "Obj", j),
            self._char(m, "VType", j),
            self._str(m, "VarName", j),
            self._terms(self.lib.VLNgetvars, m, j),
        )

    def qrow(self, m, i):
        """(linear pairs, quadratic triples, sense, rhs, name) of committed quadratic row i."""
        lnz, qnz = ctypes.c_int(), ctypes.c_int()
        a = self.address(m)
        self._check(
            self.lib.VLNgetqconstr(
                a, i, ctypes.byref(lnz), None, None, ctypes.byref(qnz), None, None, None
            )
        )
        li, lv = (ctypes.c_int * max(lnz.value, 1))(), (ctypes.c_double * max(lnz.value, 1))()
        qr, qc = (ctypes.c_int * max(qnz.value, 1))(), (ctypes.c_int * max(qnz.value, 1))()
        qv = (ctypes.c_double * max(qnz.value, 1))()
        self._check(
            self.lib.VLNgetqconstr(a, i, ctypes.byref(lnz), li, lv, ctypes.byref(qnz), qr, qc, qv)
        )
        return (
            [(li[k], lv[k]) for k in range(lnz.value)],
            [(qr[k], qc[k], qv[k]) for k in range(qnz.value)],
            self._char(m, "QCSense", i),
            self._dbl(m, "QCRHS", i),
            self._str(m, "QCName", i),
        )

    def objective(self, m):
        """(ModelSense, ObjCon, {column: Obj} without zeros, quadratic triples)."""
        a = self.address(m)
        sense, con = ctypes.c_int(), ctypes.c_double()
        self._check(self.lib.VLNgetintattr(a, b"ModelSense", ctypes.byref(sense)))
        self._check(self.lib.VLNgetdblattr(a, b"ObjCon", ctypes.byref(con)))
        n = self.count(m, "NumVars")
        obj = {j: self._dbl(m, "Obj", j) for j in range(n)}
        qnz = ctypes.c_int(0)
        self._check(self.lib.VLNgetq(a, ctypes.byref(qnz), None, None, None))
        size = max(qnz.value, 1)
        qr, qc, qv = (ctypes.c_int * size)(), (ctypes.c_int * size)(), (ctypes.c_double * size)()
        self._check(self.lib.VLNgetq(a, ctypes.byref(qnz), qr, qc, qv))
        return (
            sense.value,
            con.value,
            {j: v for j, v in obj.items() if v != 0.0},
            sorted((qr[k], qc[k], qv[k]) for k in range(qnz.value)),
        )

    def nl_nodes(self, m):
        n = ctypes.c_int()
        self._check(self.lib.VLNgetnlobj(self.address(m), ctypes.byref(n), None, None, None))
        return n.value

    def set_nl_objective(self, m, col):
        """The nonlinear objective x[col] (one variable node)."""
        self._check(
            self.lib.VLNsetnlobj(
                self.address(m),
                1,
                (ctypes.c_int * 1)(1),
                (ctypes.c_double * 1)(float(col)),
                (ctypes.c_int * 1)(-1),
            )
        )

    def solve(self, m):
        """Solves in the library and returns the X value of every column."""
        self._check(self.lib.VLNoptimize(self.address(m)))
        return [self._dbl(m, "X", j) for j in range(self.count(m, "NumVars"))]


@pytest.fixture(scope="session")
def vlib():
    return Library()


def make_model(mm, mode):
    return mode_model(mm, "building", mode)


@pytest.fixture(params=[1, 0], ids=["mode1", "mode0"])
def any_mode(request, mm):
    """A model in update mode 1 (handles numbered at once) and in mode 0 (numbered by update)."""
    m = make_model(mm, request.param)
    yield m
    m.dispose()


model = mode_model_fixture("building", 1)
model0 = mode_model_fixture("building", 0)


@pytest.fixture
def xyz(model):
    """Three committed variables x, y, z of `model`."""
    x, y, z = (model.addVar(lb=-10.0, ub=10.0, name=n) for n in "xyz")
    model.update()
    return x, y, z
