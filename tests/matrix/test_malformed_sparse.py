"""Sparse matrices whose stored arrays disagree with their shape or with one another: every entry
that takes one refuses it with SciPy's own words for the fault, before anything reads through the
arrays, and the model keeps what it held."""

import gc
import operator
import re
import subprocess
import sys
import weakref

import numpy as np
import pytest
import scipy.sparse as sp

from voviride import _helpers, _util

BASE = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]])  # 5 entries


def compressed(cls, itype, fault):
    """A 3 x 3 CSR or CSC matrix (or array) over BASE with one fault written into its arrays."""
    A = cls(BASE)
    ptr, ind, data = A.indptr.astype(itype), A.indices.astype(itype), A.data.copy()
    if fault == "short pointer":
        ptr = ptr[:-1]
    elif fault == "pointer not at 0":
        ptr[0] = 1
    elif fault == "pointer past data":
        ptr[-1] = len(ind) + 3
    elif fault == "falling pointer":
        ptr[1] = len(ind) + 1
    elif fault == "index too large":
        ind[-1] = 3
    elif fault == "negative index":
        ind[0] = -1
    elif fault == "short data":
        data = data[:-1]
    A.indptr, A.indices, A.data = ptr, ind, data
    return A


COMPRESSED_FAULTS = {
    "short pointer": "index pointer size 3 should be 4",
    "pointer not at 0": "index pointer should start with 0",
    "pointer past data": "Last value of index pointer should be less than the size of index and "
    "data arrays",
    "falling pointer": "indptr must be a non-decreasing sequence",
    "index too large": "indices must be < 3",
    "negative index": "indices must be >= 0",
    "short data": "indices and data should have the same size",
}


def coordinates(cls, itype, fault):
    """A 3 x 3 COO matrix (or array) over BASE with one fault written into its arrays."""
    A = cls(BASE)
    row, col, data = A.row.astype(itype), A.col.astype(itype), A.data
    if fault == "row too large":
        row[1] = 5
    elif fault == "negative column":
        col[0] = -1
    elif fault == "short row":
        row = row[:-1]
    A.coords = (row, col)
    A.data = data
    return A


COO_FAULTS = {
    "row too large": "axis 0 index 5 exceeds matrix dimension 3",
    "negative column": "negative axis 1 index: -1",
    "short row": "all index and data arrays must have the same length",
}

CASES = [
    (compressed, cls, fault, text)
    for cls in (sp.csr_matrix, sp.csc_matrix, sp.csr_array, sp.csc_array)
    for fault, text in COMPRESSED_FAULTS.items()
] + [
    (coordinates, cls, fault, text)
    for cls in (sp.coo_matrix, sp.coo_array)
    for fault, text in COO_FAULTS.items()
]


def snapshot(m):
    m.update()
    return (
        m.NumVars,
        m.NumConstrs,
        m.NumQConstrs,
        m.getA().toarray().tolist(),
        m.getQ().toarray().tolist(),
        m.getAttr("Obj", m.getVars()),
        m.ObjCon,
    )


@pytest.fixture
def filled(model):
    """A model with variables, a row, a quadratic constraint and a quadratic objective, so that a
    partial addition or a stored matrix would show."""
    x = model.addMVar(3)
    model.addMConstr(sp.csr_matrix(BASE[:1]), x, "<", np.ones(1))
    model.addMQConstr(sp.eye(3), None, "<", 1.0, x, x)
    model.setMObjective(sp.eye(3), np.ones(3), 2.0, x, x, x)
    return model, x


# Every entry that takes the sparse argument, each given the malformed matrix M.
ENTRIES = {
    "addMConstr": lambda tk, m, x, M: m.addMConstr(M, x, "<", np.ones(3)),
    "addMQConstr": lambda tk, m, x, M: m.addMQConstr(M, None, "<", 1.0, x, x),
    "setMObjective": lambda tk, m, x, M: m.setMObjective(M, None, 0.0, x, x),
    "A @ x": lambda tk, m, x, M: M @ x,
    "x @ Q @ x": lambda tk, m, x, M: x @ M @ x,
    "expression @ A": lambda tk, m, x, M: (2.0 * x) @ M,
    "A @ expression": lambda tk, m, x, M: M @ (2.0 * x),
    "_from_quadfun": lambda tk, m, x, M: tk.MQuadExpr._from_quadfun(x, M, x, None, None, None),
    # The operators of linear expressions and variables, the matrix on either side.
    "expression + B": lambda tk, m, x, M: (2.0 * x) + M,
    "expression - B": lambda tk, m, x, M: (2.0 * x) - M,
    "expression * B": lambda tk, m, x, M: (2.0 * x) * M,
    "expression / B": lambda tk, m, x, M: (2.0 * x) / M,
    "B / expression": lambda tk, m, x, M: M / (2.0 * x),
    "expression += B": lambda tk, m, x, M: operator.iadd(2.0 * x, M),
    "expression -= B": lambda tk, m, x, M: operator.isub(2.0 * x, M),
    "expression *= B": lambda tk, m, x, M: operator.imul(2.0 * x, M),
    "expression /= B": lambda tk, m, x, M: operator.itruediv(2.0 * x, M),
    "x + B": lambda tk, m, x, M: x + M,
    "x * B": lambda tk, m, x, M: x * M,
    "B / x": lambda tk, m, x, M: M / x,
    "nonlinear @ B": lambda tk, m, x, M: (x / x) @ M,
    "B @ nonlinear": lambda tk, m, x, M: M @ (x / x),
    # The roads that store a part matrix, and the module functions that read one.
    "_add_matmul_part": lambda tk, m, x, M: (2.0 * x)._add_matmul_part(M, x),
    "_imul_compact_spmatrix": lambda tk, m, x, M: (2.0 * x)._imul_compact_spmatrix(M),
    "_imul_full_spmatrix": lambda tk, m, x, M: (2.0 * x)._imul_full_spmatrix(M),
    "_matmul_compact_ndarray_or_spmatrix": lambda tk, m, x, M: (
        x * x
    )._matmul_compact_ndarray_or_spmatrix(M),
    "_rmatmul_full_ndarray_or_spmatrix": lambda tk, m, x, M: (
        x * x
    )._rmatmul_full_ndarray_or_spmatrix(M),
    "MLinExpr(matmulparts)": lambda tk, m, x, M: tk.MLinExpr(matmulparts=[(M, x)], b=np.zeros(3)),
    "MQuadExpr(quadparts)": lambda tk, m, x, M: tk.MQuadExpr(
        quadparts=[(x, M, x)], ndle=tk.MLinExpr.zeros(())
    ),
    "_sparse_right_matmul_kernel": lambda tk, m, x, M: _util._sparse_right_matmul_kernel(
        np.ones((1, 3), object), M, operator.mul, sum
    ),
    "_sparse_left_matmul_kernel": lambda tk, m, x, M: _util._sparse_left_matmul_kernel(
        M, np.ones((3, 1), object), operator.mul, sum
    ),
    "quicksum": lambda tk, m, x, M: _helpers.quicksum(M),
    "MVar.setAttr": lambda tk, m, x, M: x.setAttr("LB", M),
    "addVars": lambda tk, m, x, M: m.addVars(3, lb=M),
}


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize(
    "make, cls, fault, text", CASES, ids=[f"{c[1].__name__}-{c[2]}" for c in CASES]
)
def test_every_entry_refuses_the_fault(filled, tk, make, cls, fault, text, itype):
    m, x = filled
    before = snapshot(m)
    for entry, call in ENTRIES.items():
        M = make(cls, itype, fault)
        with pytest.raises(ValueError) as info:
            call(tk, m, x, M)
        assert str(info.value).startswith("Malformed sparse "), entry
        assert str(info.value).endswith(": " + text), entry
        assert snapshot(m) == before, entry


def strided_readonly(a):
    b = np.repeat(a, 2)[::2]
    b.flags.writeable = False
    return b


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def relaid(A, layout):
    """A with its index arrays in another layout, their values kept."""
    if A.format == "coo":
        A.coords = tuple(layout(c) for c in A.coords)
    else:
        A.indptr, A.indices = layout(A.indptr), layout(A.indices)
    return A


@pytest.mark.parametrize("layout", [strided_readonly, big_endian])
@pytest.mark.parametrize(
    "make, cls, fault",
    [
        (compressed, sp.csr_matrix, "index too large"),
        (compressed, sp.csc_matrix, "index too large"),
        (coordinates, sp.coo_matrix, "row too large"),
    ],
)
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_index_arrays_are_read_in_any_layout(model, make, cls, fault, layout, itype):
    """Strided, read-only and byte-swapped index arrays: a well-formed matrix gives the rows and
    the objective that SciPy's own conversion gives, a malformed one is refused."""
    x = model.addMVar(3)
    good = relaid(make(cls, itype, None), layout)
    model.addMConstr(good, x, "<", np.ones(3))
    model.setMObjective(good, None, 0.0, x, x)
    model.update()
    assert model.getA().toarray().tolist() == BASE.tolist()
    assert model.getQ().toarray().tolist() == BASE.tolist()
    text = COMPRESSED_FAULTS.get(fault) or COO_FAULTS[fault]
    with pytest.raises(ValueError, match=f"^Malformed sparse argument 'A': {re.escape(text)}$"):
        model.addMConstr(relaid(make(cls, itype, fault), layout), x, "<", np.ones(3))
    model.update()
    assert model.NumConstrs == 3


def bsr(fault):
    A = sp.bsr_matrix(np.eye(4), blocksize=(2, 2))  # two 2 x 2 blocks on the diagonal
    if fault == "pointer":
        A.indptr = np.array([0, 2, 1], np.int32)
    elif fault == "index":
        A.indices = np.array([0, 9], np.int32)
    elif fault == "blocks":
        A.data = np.ones((2, 3, 3))
    return A


def dia(fault):
    A = sp.dia_matrix(np.eye(4))
    if fault == "offsets":
        A.offsets, A.data = np.array([0, 0], np.int32), np.ones((2, 4))
    elif fault == "diagonals":
        A.offsets = np.array([0, 1], np.int32)
    return A


def lil(fault):
    A = sp.lil_matrix((4, 4))
    A.rows[0], A.data[0] = ([0, 1], [1.0]) if fault == "lengths" else ([0, 4], [1.0, 2.0])
    return A


@pytest.mark.parametrize(
    "A, text",
    [
        (bsr("pointer"), "index pointer values must form a non-decreasing sequence"),
        (bsr("index"), "column index values must be < 2 (now max 9)"),
        (bsr("blocks"), "shape must be multiple of blocksize"),
        (dia("offsets"), "offset array contains duplicate values"),
        (dia("diagonals"), "number of diagonals (1) does not match the number of offsets (2)"),
        # SciPy's own conversion of these reads and writes past its arrays.
        (lil("lengths"), "row 0 holds 2 indices and 1 values"),
        (lil("index"), "indices must be < 4"),
    ],
)
def test_other_formats_are_checked_too(model, A, text):
    x = model.addMVar(4)
    before = snapshot(model)
    for call in (
        lambda: model.addMConstr(A, x, "<", np.ones(4)),
        lambda: model.setMObjective(A, None, 0.0, x, x),
        lambda: x @ A,
    ):
        with pytest.raises(ValueError, match=f"^Malformed sparse .*: {re.escape(text)}$"):
            call()
    assert snapshot(model) == before


@pytest.mark.parametrize("attr", ["indptr", "indices"])
@pytest.mark.parametrize("dtype", [np.float64, np.bool_])
def test_index_arrays_must_hold_integers(model, attr, dtype):
    x = model.addMVar(3)
    A = sp.csr_matrix(BASE)
    setattr(A, attr, getattr(A, attr).astype(dtype))
    text = f"{attr} array has non-integer dtype ({np.dtype(dtype).name})"
    with pytest.raises(TypeError, match=f"^Malformed sparse argument 'A': {re.escape(text)}$"):
        model.addMConstr(A, x, "<", np.ones(3))


def test_sparse_coefficients_and_one_dimensional_operands(model, tk):
    x = model.addMVar(3)
    before = snapshot(model)
    c = sp.coo_array(np.array([1.0, 0.0, 2.0]))
    c.coords = (np.array([0, 9]),)
    for call in (
        lambda: model.setMObjective(None, c, 0.0, xc=x),
        lambda: model.addMQConstr(None, c, "<", 1.0, xc=x),
        lambda: tk.MQuadExpr._from_quadfun(x, np.eye(3), x, c, x, None),
    ):
        with pytest.raises(ValueError, match="^Malformed sparse argument 'c': axis 0 index 9 "):
            call()
    # A one-dimensional array is checked before it is reshaped into a row or a column.
    a = sp.csr_array(np.array([1.0, 0.0, 2.0]))
    a.indptr = np.array([0, 50], np.int32)
    for call in (lambda: a @ x, lambda: x @ a):
        with pytest.raises(ValueError, match="^Malformed sparse operand of @: Last value"):
            call()
    assert snapshot(model) == before


@pytest.mark.parametrize(
    "code",
    ["q + B", "q - B", "q * B", "q / B", "q @ B", "B + q", "B - q", "B * q", "B / q"]
    + ["B @ q", "q += B", "q -= B", "q *= B", "q /= B"],
)
def test_quadratic_expression_operators(model, code):
    x = model.addMVar(3)
    scope = {"q": x * x, "B": compressed(sp.csr_matrix, np.int32, "falling pointer")}
    with pytest.raises(ValueError, match="^Malformed sparse operand of .*: indptr must be a non-"):
        exec(code, scope)


@pytest.mark.parametrize(
    "tamper, text",
    [
        (
            lambda P: setattr(P, "indices", np.array([0, 2, 1, 0, 7], np.int32)),
            "indices must be < 3",
        ),
        (lambda P: setattr(P, "_shape", (3, 2)), "indices must be < 2"),
    ],
    ids=["replaced", "narrowed"],
)
def test_stored_parts_are_walked_again_once_changed(model, tamper, text):
    """The part matrix a product stores was walked when it was built and is not walked again by
    the adders it reaches; one whose arrays or shape change is walked and refused."""
    x = model.addMVar(3)
    model.addConstr(sp.csr_matrix(BASE) @ x <= 1.0)
    e = sp.csr_matrix(BASE) @ x
    part = e._matmulparts[0][0]
    before = snapshot(model)
    tamper(part)
    with pytest.raises(ValueError, match=f"^Malformed sparse argument 'A': {re.escape(text)}$"):
        model.addConstr(e <= 1.0)
    assert snapshot(model) == before


def test_stored_parts_cannot_be_written(model):
    """The index arrays of the matrices a product or a quadratic form stores refuse writes, and
    neither they nor their bases can be made writable again."""
    x = model.addMVar(3)
    linear = (sp.csr_matrix(BASE) @ x)._matmulparts[0][0]
    quadratic = (x @ sp.csr_matrix(BASE) @ x)._quadparts[0][1]
    for a in [linear.indptr, linear.indices, *quadratic.coords]:
        with pytest.raises(ValueError, match="read-only"):
            a[0] = 7
        for held in (a, a.base):
            with pytest.raises(ValueError, match="cannot set WRITEABLE flag"):
                held.flags.writeable = True


def test_the_record_of_a_stored_part_goes_with_it(model):
    x = model.addMVar(3)
    e = sp.csr_matrix(BASE) @ x
    arrays = [weakref.ref(a) for a in (e._matmulparts[0][0].indptr, e._matmulparts[0][0].indices)]
    model.addConstr(e <= 1.0)
    del e
    gc.collect()
    assert [a() for a in arrays] == [None, None]


def forged(kind, fmt, itype):
    """A 3 x 3 matrix over BASE whose COO row or CSC/CSR index 1 is 10**6, with the mark that
    the system once kept on the matrices it built set by hand, over index arrays that are
    read-only ("flags") or, like the system's own, lie over a bytes object ("sealed")."""
    if fmt == "coo":
        A = sp.coo_matrix(BASE)
        arrays = [A.row.astype(itype), A.col.astype(itype)]
        arrays[0][1] = 10**6
    else:
        A = (sp.csc_matrix if fmt == "csc" else sp.csr_matrix)(BASE)
        arrays = [A.indptr.astype(itype), A.indices.astype(itype)]
        arrays[1][1] = 10**6
    if kind == "sealed":
        arrays = [np.frombuffer(a.tobytes(), itype)[...] for a in arrays]
    for a in arrays:
        a.flags.writeable = False
    if fmt == "coo":
        A.coords = tuple(arrays)
    else:
        A.indptr, A.indices = arrays
    A._voviride_well_formed = (A.shape, *[v for a in arrays for v in (a, memoryview(a).format)])
    return A


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("kind", ["flags", "sealed"])
@pytest.mark.parametrize(
    "fmt, text",
    [
        ("coo", "axis 0 index 1000000 exceeds matrix dimension 3"),
        ("csc", "indices must be < 3"),
        ("csr", "indices must be < 3"),
    ],
)
def test_a_forged_mark_is_not_trusted(filled, tk, fmt, text, kind, itype):
    m, x = filled
    before = snapshot(m)
    entries = {**ENTRIES, "e += A @ x": lambda tk, m, x, M: operator.iadd(2.0 * x, M @ x)}
    for entry, call in entries.items():
        with pytest.raises(ValueError) as info:
            call(tk, m, x, forged(kind, fmt, itype))
        assert str(info.value).startswith("Malformed sparse "), entry
        assert str(info.value).endswith(": " + text), entry
        assert snapshot(m) == before, entry


class NoFormat(sp.csr_matrix):
    format = None


class OtherFormat(sp.csc_array):
    format = "coo"


class NamedFormat(sp.coo_matrix):
    @property
    def format(self):
        return "xyz"


class Plain(sp.csr_matrix):
    pass


@pytest.mark.parametrize(
    "cls, text",
    [
        (NoFormat, "format None is not that of its class, 'csr'"),
        (OtherFormat, "format 'coo' is not that of its class, 'csc'"),
        (NamedFormat, "format 'xyz' is not that of its class, 'coo'"),
    ],
)
def test_a_subclass_must_keep_its_format(filled, tk, cls, text):
    """A subclass whose format is not its class's is refused by every entry, whatever SciPy's
    own conversions would make of it."""
    m, x = filled
    before = snapshot(m)
    for entry, call in ENTRIES.items():
        with pytest.raises(TypeError) as info:
            call(tk, m, x, cls(BASE))
        assert re.fullmatch(f"Malformed sparse .*: {re.escape(text)}", str(info.value)), entry
        assert snapshot(m) == before, entry


def test_a_subclass_with_its_format_is_taken(model):
    x = model.addMVar(3)
    model.addMConstr(Plain(BASE), x, "<", np.ones(3))
    model.addConstr(Plain(BASE) @ x <= 1.0)
    model.update()
    assert model.getA().toarray().tolist() == np.vstack([BASE, BASE]).tolist()


# A child process runs the matrices whose arrays change after they are read: a fault there used to
# end the process, which must fail the test, not end pytest.
_SHIFTING = """
import numpy as np
import scipy.sparse as sp
from voviride._model import Model

BASE = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]])


def shifting(cls, name):
    '''A subclass of cls whose array `name` is as SciPy made it at its first read once built, and
    holds an index of 10**6 at every read after that.'''

    def corrupt(value):
        if isinstance(value, tuple):
            return (corrupt(value[0]), *value[1:])
        bad = value.copy()
        bad[1] = 10**6
        return bad

    def get(self):
        good, reads = self.__dict__["_good"], self.__dict__.get("_reads")
        if reads is None:  # still in SciPy's constructor
            return good
        self.__dict__["_reads"] = reads + 1
        return good if reads == 0 else corrupt(good)

    def put(self, value):
        self.__dict__["_good"] = value

    def init(self, *args):
        cls.__init__(self, *args)
        self.__dict__["_reads"] = 0

    return type("Shifting", (cls,), {name: property(get, put), "__init__": init})


ROADS = {
    "addMConstr": lambda m, x, A: m.addMConstr(A, x, "<", np.ones(3)),
    "A @ x": lambda m, x, A: m.addConstr(A @ x <= 1.0),
    "e += A @ x": lambda m, x, A: m.addConstr(iadd(2.0 * x, A @ x) <= 1.0),
}


def iadd(e, f):
    e += f
    return e


for cls, name in [(sp.coo_matrix, "coords"), (sp.csc_matrix, "indices")]:
    for road, add in ROADS.items():
        m = Model("shifting")
        m.Params.OutputFlag = 0
        x = m.addMVar(3)
        try:
            add(m, x, shifting(cls, name)(BASE))
        except ValueError as e:
            print(cls.__name__, road, "refused:", e, flush=True)
            continue
        m.update()
        want = BASE + (2.0 * np.eye(3) if road == "e += A @ x" else 0.0)
        built = np.array_equal(m.getA().toarray(), want)
        print(cls.__name__, road, "built" if built else "built wrong", flush=True)

# The bounds of addVars, read by position through the rows of a matrix.
m = Model("shifting")
m.Params.OutputFlag = 0
try:
    v = m.addVars(3, lb=shifting(sp.csr_array, "indices")(np.array([[1.0, 0.0, 2.0]])))
    m.update()
    built = [v[j].LB for j in range(3)] == [1.0, 0.0, 2.0]
    print("csr_array addVars lb", "built" if built else "built wrong", flush=True)
except ValueError as e:
    print("csr_array addVars lb refused:", e, flush=True)
"""


def test_the_arrays_checked_are_the_arrays_converted():
    """A matrix whose coordinates or indices change after their first read (a subclass's property)
    is converted from the arrays that were checked, on every road that converts one."""
    done = subprocess.run(
        [sys.executable, "-c", _SHIFTING], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stdout + done.stderr
    roads = ["addMConstr", "A @ x", "e += A @ x"]
    assert done.stdout.splitlines() == [
        f"{cls} {road} built" for cls in ("coo_matrix", "csc_matrix") for road in roads
    ] + ["csr_array addVars lb built"]
