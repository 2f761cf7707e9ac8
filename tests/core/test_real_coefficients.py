"""Term-based expressions take real coefficients only: a complex one, NumPy's as Python's, is
refused with a TypeError and the expression keeps what it held (NumPy's complex scalars would
otherwise convert themselves by dropping the imaginary part)."""

import operator
import warnings

import numpy as np
import pytest

COMPLEX = [1 + 1j, np.complex128(1 + 1j), np.complex64(1 + 1j)]

# Each call changes the expression `e` in place (or makes a new one from it) with the coefficient z.
CALLS = {
    "LinExpr.addTerms": lambda core, e, xs, z: e.addTerms([2.0, z], xs[:2]),
    "LinExpr.add(mult)": lambda core, e, xs, z: e.add(xs[1], z),
    "LinExpr.addConstant": lambda core, e, xs, z: e.addConstant(z),
    "LinExpr *= z": lambda core, e, xs, z: operator.imul(e, z),
    "LinExpr += z": lambda core, e, xs, z: operator.iadd(e, z),
    "Var * z": lambda core, e, xs, z: xs[0] * z,
    "z * Var": lambda core, e, xs, z: z * xs[0],
    "QuadExpr.addTerms": lambda core, e, xs, z: core.QuadExpr().addTerms([z], xs[:1], xs[1:2]),
    "Column": lambda core, e, xs, z: core.Column([z], [core.Constr(xs[0]._cmodel, 0)]),
}


@pytest.mark.parametrize("z", COMPLEX, ids=lambda z: type(z).__name__)
@pytest.mark.parametrize("call", CALLS)
def test_complex_coefficients_are_refused(core, xs, terms, call, z):
    e = core.LinExpr([1.0], xs[:1]) + 3.0
    before = terms(e)
    with warnings.catch_warnings():
        warnings.simplefilter("error", np.exceptions.ComplexWarning)
        with pytest.raises(TypeError):
            CALLS[call](core, e, xs, z)
    assert terms(e) == before
