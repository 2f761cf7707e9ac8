"""Shared fixtures of the matrix-module tests: variable handles and expression values."""

import numpy as np
import pytest

from _support import make_capsule


def _load():
    import voviride._core as core
    import voviride._tensorkit as tk

    return core, tk


@pytest.fixture(scope="session")
def core():
    return _load()[0]


@pytest.fixture(scope="session")
def tk():
    return _load()[1]


@pytest.fixture
def cmodel():
    return make_capsule()


@pytest.fixture
def make_vars(core, cmodel):
    """make_vars(shape) -> (MVar, object array of the same Var handles), indices 0, 1, ..."""

    def make(shape):
        from voviride._tensorkit import MVar

        n = int(np.prod(shape, dtype=int))
        arr = np.empty(n, dtype=object)
        for i in range(n):
            arr[i] = core.Var(cmodel, i)
        arr = arr.reshape(shape)
        return MVar(arr), arr

    return make


def terms(le):
    """Value of a LinExpr as ({var: coeff}, constant); zero coefficients are kept."""
    out = {}
    for i in range(le.size()):
        v = le.getVar(i)
        out[id(v)] = out.get(id(v), 0.0) + le.getCoeff(i)
    return out, le.getConstant()


def values(mle):
    """Values of an MLinExpr element by element in C order, read from its full form."""
    full = mle._to_full() if mle._is_compact else mle
    return full._learr.shape, [terms(le) for le in full._learr.flat]


def expected(coef, varr, const=None):
    """Reference values of sum_k coef[..., k] * var[k]: coef has shape (*out, nvars)."""
    coef = np.asarray(coef, dtype=float)
    out_shape = coef.shape[:-1]
    flat = coef.reshape(int(np.prod(out_shape, dtype=int)), coef.shape[-1])
    consts = np.zeros(out_shape) if const is None else np.broadcast_to(const, out_shape)
    res = []
    for row, c in zip(flat, consts.flat):
        d = {}
        for k, a in enumerate(row):
            if a != 0.0:
                d[id(varr[k])] = d.get(id(varr[k]), 0.0) + a
        res.append((d, float(c)))
    return out_shape, res


def nonzero(vals):
    shape, elems = vals
    return shape, [({v: c for v, c in d.items() if c != 0.0}, k) for d, k in elems]


def term_list(le):
    """The terms of a LinExpr in storage order, as (coeff, var) pairs."""
    return [(le.getCoeff(i), le.getVar(i)) for i in range(le.size())]


@pytest.fixture
def helpers():
    class H:
        pass

    h = H()
    h.terms = staticmethod(terms)
    h.term_list = staticmethod(term_list)
    h.values = staticmethod(values)
    h.expected = staticmethod(expected)
    h.nonzero = staticmethod(nonzero)
    return h


@pytest.fixture
def fixed():
    """fixed(values) -> MVar of the shape of `values` over variables fixed to those values by
    their bounds, in a model solved already, so that getValue() reads a solution."""
    from voviride._model import Model
    from voviride._tensorkit import MVar

    models = []

    def make(values):
        values = np.asarray(values, dtype=float)
        m = Model("fixed")
        m.Params.OutputFlag = 0
        flat = [m.addVar(lb=v, ub=v) for v in values.ravel()]
        m.update()
        m.optimize()
        models.append(m)
        arr = np.empty(len(flat), dtype=object)
        arr[:] = flat
        return MVar(arr.reshape(values.shape))

    yield make
    for m in models:
        m.dispose()


def quad_value(q):
    """Value of an MQuadExpr at the current solution, from either form."""
    lin = q._ndle.getValue()
    if q._is_compact:
        quad = sum(x.X @ Q.toarray() @ y.X for x, Q, y in q._quadparts)
        return lin + quad
    return lin + np.vectorize(lambda qe: qe.getValue(), otypes=[float])(q._qearr)


def fresh_output(code):
    """The words a fresh interpreter prints when it runs `code`."""
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.split()
