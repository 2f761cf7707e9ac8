"""Builds a model of 10^5 variables and 10^5 rows of 10 terms each element by element
(addVar, quicksum, addConstr) and compares it with the same rows loaded by the library in one
call from flat arrays (the floor)."""

import ctypes
import os
import random
import time

N_VARS = 100_000
N_ROWS = 100_000
TERMS = 10


def row_data(seed=1):
    rnd = random.Random(seed)
    cols = [rnd.sample(range(N_VARS), TERMS) for _ in range(N_ROWS)]
    coefs = [[rnd.uniform(-5.0, 5.0) for _ in range(TERMS)] for _ in range(N_ROWS)]
    rhs = [rnd.uniform(0.0, 10.0) for _ in range(N_ROWS)]
    return cols, coefs, rhs


def timed(label, fn):
    t0 = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t0
    print(f"{label:<44}{elapsed:>9.3f} s")
    return result, elapsed


def element_by_element(data):
    from voviride import _model
    from voviride._helpers import quicksum

    cols, coefs, rhs = data
    m = _model.Model("bench")
    timings = {}

    def add_vars():
        return [m.addVar(lb=0.0, ub=10.0, obj=1.0) for _ in range(N_VARS)]

    x, timings["addVar"] = timed(f"addVar x {N_VARS}", add_vars)

    def build_exprs():
        return [quicksum(a * x[j] for a, j in zip(coefs[i], cols[i])) for i in range(N_ROWS)]

    exprs, timings["quicksum"] = timed(f"quicksum of {TERMS} terms x {N_ROWS}", build_exprs)

    def add_rows():
        for i in range(N_ROWS):
            m.addConstr(exprs[i] <= rhs[i])

    _, timings["addConstr"] = timed(f"addConstr(expr <= rhs) x {N_ROWS}", add_rows)

    def add_lrows():
        for i in range(N_ROWS):
            m.addLConstr(exprs[i], "<", rhs[i])

    _, timings["addLConstr"] = timed(f"addLConstr(expr, '<', rhs) x {N_ROWS}", add_lrows)
    _, timings["update"] = timed("update", m.update)
    assert m.NumVars == N_VARS and m.NumConstrs == 2 * N_ROWS
    m.dispose()
    return timings


def library_floor(data):
    import numpy as np

    import voviride
    from voviride import _model

    cols, coefs, rhs = data
    lib = ctypes.CDLL(
        os.path.join(os.path.dirname(voviride.__file__), ".libs", "librirerevov140.so")
    )
    m = _model.Model("floor")
    cap = ctypes.pythonapi.PyCapsule_GetPointer
    cap.restype = ctypes.c_void_p
    cap.argtypes = [ctypes.py_object, ctypes.c_char_p]
    handle = ctypes.c_void_p(cap(m._cmodel, None))
    ind = np.asarray(cols, dtype=np.int32).ravel()
    val = np.asarray(coefs, dtype=np.float64).ravel()
    beg = np.arange(0, N_ROWS * TERMS, TERMS, dtype=np.int32)
    sense = np.full(N_ROWS, ord("<"), dtype=np.uint8)
    rhs_a = np.asarray(rhs, dtype=np.float64)
    lb = np.zeros(N_VARS)
    ub = np.full(N_VARS, 10.0)
    obj = np.ones(N_VARS)

    def ptr(a):
        return a.ctypes.data_as(ctypes.c_void_p)

    def load():
        assert (
            lib.VLNaddvars(
                handle, N_VARS, 0, None, None, None, ptr(obj), ptr(lb), ptr(ub), None, None
            )
            == 0
        )
        assert (
            lib.VLNaddconstrs(
                handle,
                N_ROWS,
                N_ROWS * TERMS,
                ptr(beg),
                ptr(ind),
                ptr(val),
                ptr(sense),
                ptr(rhs_a),
                None,
            )
            == 0
        )
        assert lib.VLNupdatemodel(handle) == 0

    _, elapsed = timed("library floor (VLNaddvars + VLNaddconstrs)", load)
    m.dispose()
    return elapsed


def main():
    data = row_data()
    timings = element_by_element(data)
    floor = library_floor(data)
    build = timings["addVar"] + timings["quicksum"] + timings["addConstr"] + timings["update"]
    print(
        f"{'whole build (addVar, quicksum, addConstr)':<44}{build:>9.3f} s"
        f"  ({build / floor:.1f}x the floor)"
    )


if __name__ == "__main__":
    main()
