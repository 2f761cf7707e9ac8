"""Coefficients, bounds, right-hand sides and constants that are not real numbers are refused with
a TypeError before anything is stored, in every matrix and term-based spelling: NumPy's and
SciPy's conversions to float64, and NumPy's complex scalars' own float(), would keep the real
parts alone. Object arrays of real numbers are read as before."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from voviride import LinExpr
from voviride._helpers import quicksum

# The complex scalars users meet: Python's, and NumPy's (complex128 subclasses complex, complex64
# does not).
SCALARS = {
    "complex": 1 + 1j,
    "complex128": np.complex128(1 + 1j),
    "complex64": np.complex64(1 + 1j),
}


def objects(*items):
    arr = np.empty(len(items), dtype=object)
    arr[:] = list(items)
    return arr


# Two-by-two matrices holding one complex entry, in every form a matrix argument takes.
A_REAL = np.array([[1.0, 2.0], [0.0, 1.0]])
A_COMPLEX = A_REAL + np.array([[1j, 0], [0, 0]])
MATRICES = {
    "complex128": A_COMPLEX,
    "complex64": A_COMPLEX.astype(np.complex64),
    "object": np.array([[np.complex128(1 + 1j), 2.0], [0.0, 1.0]], dtype=object),
    **{
        f"{f}_matrix": sp.csr_matrix(A_COMPLEX).asformat(f)
        for f in ("csr", "csc", "coo", "lil", "dok", "dia", "bsr")
    },
    "csr_array": sp.csr_array(A_COMPLEX),
    "coo_array": sp.coo_array(A_COMPLEX),
}
# Vectors of two entries, one of them complex.
VECTORS = {
    "complex128": np.array([1 + 1j, 2.0]),
    "complex64": np.array([1 + 1j, 2.0], dtype=np.complex64),
    "object": objects(np.complex128(1 + 1j), 2.0),
    "object_complex": objects(1 + 1j, 2.0),
    "list": [1.0, np.complex128(1 + 1j)],
}


def snapshot(m):
    """Everything a refused call could have stored, after the pending changes are committed."""
    m.update()
    return (
        m.NumVars,
        m.NumConstrs,
        m.NumQConstrs,
        m.NumGenConstrs,
        m.getA().toarray().tolist(),
        m.getQ().toarray().tolist(),
        m.ObjCon,
        [(v.LB, v.UB, v.Obj) for v in m.getVars()],
        [c.RHS for c in m.getConstrs()],
    )


@pytest.fixture
def built(model):
    """A model with x (two variables), y, X (two by two), one row and a linear objective,
    committed."""
    x = model.addMVar(2, ub=10.0)
    y = model.addVar(ub=5.0)
    X = model.addMVar((2, 2))
    model.addConstr(x[0] + x[1] <= 3)
    model.setMObjective(None, np.array([1.0, 2.0]), 0.5, xc=x)
    model.update()
    return model, x, y, X


def refused(built, call, bad, error=TypeError, match=None):
    """call(m, x, y, X, bad) raises `error`, with no ComplexWarning on the way, and leaves the
    model as it was."""
    m = built[0]
    before = snapshot(m)
    with warnings.catch_warnings():
        warnings.simplefilter("error", np.exceptions.ComplexWarning)
        with pytest.raises(error, match=match):
            call(*built, bad)
    assert snapshot(m) == before


MATRIX_SPELLINGS = {
    "addMConstr A": lambda m, x, y, X, A: m.addMConstr(A, x, "<", np.ones(2)),
    "addMQConstr Q": lambda m, x, y, X, A: m.addMQConstr(A, None, "<", 1.0, x, x),
    "setMObjective Q": lambda m, x, y, X, A: m.setMObjective(A, None, 0.0, x, x),
    "A @ x": lambda m, x, y, X, A: m.addConstr(A @ x <= 1),
    "x @ A": lambda m, x, y, X, A: m.addConstr(x @ A <= 1),
    "A @ (x + 0)": lambda m, x, y, X, A: m.addConstr(A @ (x + 0) <= 1),
    "(x + 0) @ A": lambda m, x, y, X, A: m.addConstr((x + 0) @ A <= 1),
    "x @ A @ x": lambda m, x, y, X, A: m.addConstr(x @ A @ x <= 1),
    "A @ X (full)": lambda m, x, y, X, A: m.addConstr(A @ X <= 1),
    "A @ (X + 0) (full)": lambda m, x, y, X, A: m.addConstr(A @ (X + 0) <= 1),
    "setObjective(x @ A @ x)": lambda m, x, y, X, A: m.setObjective(x @ A @ x),
}


@pytest.mark.parametrize(
    "spelling, kind",
    [("addMConstr A", k) for k in MATRICES]
    + [(s, k) for s in MATRIX_SPELLINGS if s != "addMConstr A" for k in ("complex128", "object")]
    + [(s, "csr_matrix") for s in MATRIX_SPELLINGS if "full" not in s and s != "addMConstr A"],
)
def test_complex_matrices(built, spelling, kind):
    refused(built, MATRIX_SPELLINGS[spelling], MATRICES[kind])


VECTOR_SPELLINGS = {
    "addMConstr b": lambda m, x, y, X, v: m.addMConstr(A_REAL, x, "<", v),
    "addMQConstr c": lambda m, x, y, X, v: m.addMQConstr(A_REAL, np.asarray(v), "<", 1.0, x, x, x),
    "setMObjective c": lambda m, x, y, X, v: m.setMObjective(None, np.asarray(v), 0.0, xc=x),
    "addMVar lb": lambda m, x, y, X, v: m.addMVar(2, lb=v),
    "addMVar ub": lambda m, x, y, X, v: m.addMVar(2, ub=v),
    "addMVar obj": lambda m, x, y, X, v: m.addMVar(2, obj=v),
    "v @ x": lambda m, x, y, X, v: m.addConstr(np.asarray(v) @ x <= 1),
    "x + v": lambda m, x, y, X, v: m.addConstr(x + np.asarray(v) <= 1),
    "v + x": lambda m, x, y, X, v: m.addConstr(np.asarray(v) + x <= 1),
    "v - x": lambda m, x, y, X, v: m.addConstr(np.asarray(v) - x <= 1),
    "x - v": lambda m, x, y, X, v: m.addConstr(x - np.asarray(v) <= 1),
    "x <= v": lambda m, x, y, X, v: m.addConstr(x <= np.asarray(v)),
    "x == v": lambda m, x, y, X, v: m.addConstr(x == np.asarray(v)),
    "A @ x >= v": lambda m, x, y, X, v: m.addConstr(A_REAL @ x >= np.asarray(v)),
    "x * x + v": lambda m, x, y, X, v: m.addConstr(x * x + np.asarray(v) <= 1),
    "x * x <= v": lambda m, x, y, X, v: m.addConstr(x * x <= np.asarray(v)),
    "x.LB = v": lambda m, x, y, X, v: setattr(x, "LB", np.asarray(v)),
    "x.setAttr(Obj, v)": lambda m, x, y, X, v: x.setAttr("Obj", np.asarray(v)),
    "setAttr(UB, vars, v)": lambda m, x, y, X, v: m.setAttr("UB", x.tolist(), v),
    "setAttr(RHS, constrs, v)": lambda m, x, y, X, v: m.setAttr("RHS", m.getConstrs() * 2, v),
}


@pytest.mark.parametrize("kind", VECTORS)
@pytest.mark.parametrize("spelling", VECTOR_SPELLINGS)
def test_complex_vectors(built, spelling, kind):
    refused(built, VECTOR_SPELLINGS[spelling], VECTORS[kind])


@pytest.mark.parametrize(
    "rhs", [objects(1.0, np.complex64(1j)), np.array([1.0, 1j])], ids=["object", "complex128"]
)
def test_indicator_rows_are_refused_before_the_first(built, rhs):
    # The rows are added element by element: a complex second right side must stop the first.
    refused(built, lambda m, x, y, X, v: m.addGenConstrIndicator(X[0], True, x, "<", v), rhs)


SCALAR_SPELLINGS = {
    "x * z": lambda m, x, y, X, z: m.addConstr(x * z <= 1),
    "z * x": lambda m, x, y, X, z: m.addConstr(z * x <= 1),
    "x + z": lambda m, x, y, X, z: m.addConstr(x + z <= 1),
    "x - z": lambda m, x, y, X, z: m.addConstr(x - z <= 1),
    "x <= z": lambda m, x, y, X, z: m.addConstr(x <= z),
    "(A @ x) * z": lambda m, x, y, X, z: m.addConstr((A_REAL @ x) * z <= 1),
    "(A @ x) / z": lambda m, x, y, X, z: m.addConstr((A_REAL @ x) / z <= 1),
    "(X + 0) * z (full)": lambda m, x, y, X, z: m.addConstr((X + 0) * z <= 1),
    "x * x * z": lambda m, x, y, X, z: m.addConstr(x * x * z <= 1),
    "z * (x * x)": lambda m, x, y, X, z: m.addConstr(z * (x * x) <= 1),
    "x * x - z": lambda m, x, y, X, z: m.addConstr(x * x - z <= 1),
    "x @ A @ x <= z": lambda m, x, y, X, z: m.addConstr(x @ A_REAL @ x <= z),
    "y * z": lambda m, x, y, X, z: m.addConstr(y * z <= 1),
    "y + z": lambda m, x, y, X, z: m.addConstr(y + z <= 1),
    "y <= z": lambda m, x, y, X, z: m.addConstr(y <= z),
    "y * y * z": lambda m, x, y, X, z: m.addConstr(y * y * z <= 1),
    "y / z": lambda m, x, y, X, z: m.addConstr(y / z <= 1),
    "LinExpr([z], [y])": lambda m, x, y, X, z: m.addConstr(LinExpr([z], [y]) <= 1),
    "quicksum([y, z])": lambda m, x, y, X, z: m.addConstr(quicksum([y, z]) <= 1),
    "setObjective(y + z)": lambda m, x, y, X, z: m.setObjective(y + z),
    "addVar(lb=z)": lambda m, x, y, X, z: m.addVar(lb=z),
    "addVar(obj=z)": lambda m, x, y, X, z: m.addVar(obj=z),
    "addVars(ub=[1, z])": lambda m, x, y, X, z: m.addVars(2, ub=[1.0, z]),
    "addMVar(ub=z)": lambda m, x, y, X, z: m.addMVar(2, ub=z),
    "addMQConstr rhs": lambda m, x, y, X, z: m.addMQConstr(A_REAL, None, "<", z, x, x),
    "setMObjective constant": lambda m, x, y, X, z: m.setMObjective(None, None, z),
    "addRange(y, 0, z)": lambda m, x, y, X, z: m.addRange(y, 0.0, z),
    "addQConstr(y * y <= z)": lambda m, x, y, X, z: m.addQConstr(y * y, "<", z),
    "chgCoeff": lambda m, x, y, X, z: m.chgCoeff(m.getConstrs()[0], y, z),
}


@pytest.mark.parametrize("kind", SCALARS)
@pytest.mark.parametrize("spelling", SCALAR_SPELLINGS)
def test_complex_scalars(built, spelling, kind):
    refused(built, SCALAR_SPELLINGS[spelling], SCALARS[kind])


@pytest.mark.parametrize("kind", SCALARS)
@pytest.mark.parametrize(
    "call, error, text",
    [
        # A value that is no number is each method's own argument error, as for Python's complex.
        (
            lambda m, x, y, X, z: m.addLConstr(y, "<", z),
            "VelnorError",
            "^Invalid argument to Model.addLConstr$",
        ),
        (
            lambda m, x, y, X, z: setattr(y, "Obj", z),
            AttributeError,
            "^Attribute 'Obj' takes double value$",
        ),
        (
            lambda m, x, y, X, z: setattr(x, "UB", z),
            AttributeError,
            "^Use scalar or ndarray to set attribute$",
        ),
    ],
)
def test_complex_scalars_where_the_method_refuses_non_numbers(
    built, VelnorError, kind, call, error, text
):
    error = VelnorError if error == "VelnorError" else error
    refused(built, call, SCALARS[kind], error, text)


@pytest.mark.parametrize(
    "call, text",
    [
        (
            lambda m, x: m.addMConstr(A_COMPLEX, x, "<", np.ones(2)),
            r"^argument 'A' must hold real numbers, not complex128$",
        ),
        (
            lambda m, x: m.addMConstr(sp.csc_array(A_COMPLEX), x, "<", np.ones(2)),
            r"^argument 'A' must hold real numbers, not complex128$",
        ),
        (
            lambda m, x: m.addMConstr(A_REAL, x, "<", objects(1.0, np.complex64(1j))),
            r"^argument 'b' must hold real numbers, not numpy.complex64$",
        ),
        (
            lambda m, x: m.addMVar(2, obj=np.complex128(1j)),
            r"^argument 'obj' must be a real number, not numpy.complex128$",
        ),
        (lambda m, x: np.fft.fft(np.ones(2)) @ x, r"^operand of @ must hold real numbers"),
        (lambda m, x: x + np.array([1j, 0]), r"^operand of \+ must hold real numbers"),
        (lambda m, x: x * np.complex64(1), r"^unsupported operand type\(s\) for \*: 'MLinExpr'"),
        (
            lambda m, x: m.addVars(2, ub=[1.0, np.complex64(1)]),
            r"^float\(\) argument must be a string or a real number, not 'numpy.complex64'$",
        ),
        (lambda m, x: m.addVar(ub=np.complex64(1)), r"^must be real number, not numpy.complex64$"),
    ],
)
def test_errors_name_the_argument_and_the_type(built, call, text):
    m, x = built[:2]
    with pytest.raises(TypeError, match=text):
        call(m, x)


def test_prescribed_numpy_errors_stand(built):
    # In-place addition and element-wise products leave complex arrays to NumPy's casting.
    m, x = built[:2]
    e = A_REAL @ x
    with pytest.raises(TypeError, match="^Cannot cast ufunc 'add' output"):
        e += np.array([1j, 0])
    with pytest.raises(TypeError, match="^Cannot cast ufunc 'multiply' output"):
        x * np.array([1j, 1])
    assert e.getConstant().tolist() == [0.0, 0.0]


def test_element_assignment_refuses_before_clearing(built):
    m, x = built[:2]
    for e in (A_REAL @ x + 1.0, x * x + 1.0):
        name = type(e).__name__
        with pytest.raises(
            ValueError, match=f"^Cannot assign <class 'numpy.complex128'> to {name}$"
        ):
            e[0] = np.complex128(1j)
        with pytest.raises(ValueError, match=f"^Cannot assign <class 'list'> to {name}$"):
            e[0:2] = [1.0, np.complex64(1j)]
        affine = e if name == "MLinExpr" else e._ndle
        assert affine.getConstant().tolist() == [1.0, 1.0]


def _real_objects(values):
    """An object array of `values` (whole numbers) holding ints, floats and NumPy's scalars."""
    flat = np.asarray(values, dtype=float).ravel()
    kinds = (int, float, np.float32, np.int64)
    items = [kinds[i % len(kinds)](v) for i, v in enumerate(flat)]
    return objects(*items).reshape(np.shape(values))


def test_object_arrays_of_real_numbers_are_accepted(built):
    m, x = built[:2]
    A = np.array([[1.0, 2.0], [0.0, 4.0]])
    m.addMConstr(_real_objects(A), x, "<", _real_objects([1.0, 2.0]))
    m.addConstr(_real_objects(A) @ x >= _real_objects([0.0, 1.0]))
    v = m.addMVar(2, lb=_real_objects([1.0, 2.0]), ub=objects(3, np.float32(4.0)))
    m.setMObjective(_real_objects(A), _real_objects([3.0, 4.0]), 0.0, x, x, x)
    m.update()
    rows = m.getA().toarray()[1:]
    assert rows[:, :2].tolist() == A.tolist() * 2 and not rows[:, 2:].any()
    assert [c.RHS for c in m.getConstrs()[1:]] == [1.0, 2.0, 0.0, 1.0]
    assert v.LB.tolist() == [1.0, 2.0] and v.UB.tolist() == [3.0, 4.0]
    assert m.getQ().toarray()[:2, :2].tolist() == A.tolist() and x.Obj.tolist() == [3.0, 4.0]
