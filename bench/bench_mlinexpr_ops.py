"""Times the operations of matrix linear expressions against their peers, each cell in a fresh
process, medians of several runs:

1. compact chain  e = A @ x; e += B @ y; e *= w; e += b; f = 2.0 * e; g = S @ e; e.getValue()
   with 10^6 nonzeros in A and B, against SciPy doing the same on the coefficient matrices
   (target: at most 2x SciPy's time);
2. full form  +=, *= by an array, sum(axis=0) and copy over 10^5 elements of 10 terms each,
   against a Python loop of LinExpr calls doing the same (target: at least 3x faster).

Run: .venv/bin/python bench/bench_mlinexpr_ops.py [--runs 5]
"""

import argparse
import json
import statistics
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp
from _harness import unsolved_vars

N = 100_000
DENSITY = 1e-4  # 10^6 nonzeros in each n-by-n matrix
ROWS, COLS, TERMS = 1_000, 100, 10  # the full-form cell: 10^5 elements of 10 terms


def _chain_data():
    rng = np.random.default_rng(0)
    A = sp.random(N, N, density=DENSITY, format="csr", random_state=rng)
    B = sp.random(N, N, density=DENSITY, format="csr", random_state=rng)
    S = sp.random(N, N, density=DENSITY / 10, format="csr", random_state=rng)
    w = rng.uniform(0.5, 2.0, size=N)
    b = rng.standard_normal(N)
    values = rng.uniform(0.0, 1.0, size=2 * N)
    return A, B, S, w, b, values


def cell_chain_voviride():
    from voviride._model import Model
    from voviride._tensorkit import MVar

    A, B, S, w, b, values = _chain_data()
    m = Model("bench")
    m.Params.OutputFlag = 0
    handles = [m.addVar(lb=v, ub=v) for v in values]
    m.update()
    m.optimize()
    arr = np.empty(2 * N, dtype=object)
    arr[:] = handles
    x, y = MVar(arr[:N]), MVar(arr[N:])
    t0 = time.perf_counter()
    e = A @ x
    e += B @ y
    e *= w
    e += b
    f = 2.0 * e
    g = S @ e
    value = e.getValue()
    elapsed = time.perf_counter() - t0
    assert f._is_compact and g._is_compact and value.shape == (N,)
    m.dispose()
    return elapsed


def cell_chain_scipy():
    A, B, S, w, b, values = _chain_data()
    t0 = time.perf_counter()
    M = sp.csr_matrix(A, copy=True)
    c = np.zeros(N)
    M = sp.hstack([M, B.copy()], format="csr")
    c *= w
    M = sp.csr_matrix(sp.diags(w) @ M)
    c += b
    F, fc = 2.0 * M, 2.0 * c
    G, gc = sp.csr_matrix(S @ M), S @ c
    value = M @ values + c
    elapsed = time.perf_counter() - t0
    assert F.shape == G.shape and fc.shape == gc.shape == value.shape
    return elapsed


def _full_data():
    import voviride._core as core

    handles, keep = unsolved_vars(core, 1_000)
    rng = np.random.default_rng(1)
    count = ROWS * COLS

    def exprs():
        out = np.empty(count, dtype=object)
        picks = rng.integers(0, len(handles), size=(count, TERMS))
        coeffs = rng.uniform(-1.0, 1.0, size=(count, TERMS))
        for i in range(count):
            out[i] = core.LinExpr(coeffs[i].tolist(), [handles[j] for j in picks[i]])
        return out.reshape(ROWS, COLS)

    scale = rng.uniform(0.5, 2.0, size=(ROWS, COLS))
    return core, exprs(), exprs(), scale, keep


def cell_full_voviride():
    from voviride._tensorkit import MLinExpr

    _core, left, right, scale, _keep = _full_data()
    e, f = MLinExpr(left), MLinExpr(right)
    t0 = time.perf_counter()
    e += f
    e *= scale
    s = e.sum(axis=0)
    c = e.copy()
    elapsed = time.perf_counter() - t0
    assert s.shape == (COLS,) and c.shape == (ROWS, COLS)
    return elapsed


def cell_full_loop():
    core, left, right, scale, _keep = _full_data()
    t0 = time.perf_counter()
    for le, re in zip(left.flat, right.flat):
        le.add(re)
    for le, v in zip(left.flat, scale.flat):
        le._mul(float(v))
    sums = []
    for j in range(COLS):
        acc = core.LinExpr()
        for i in range(ROWS):
            acc.add(left[i, j])
        sums.append(acc)
    copies = [le.copy() for le in left.flat]
    elapsed = time.perf_counter() - t0
    assert len(sums) == COLS and len(copies) == ROWS * COLS
    return elapsed


CELLS = {
    "chain_voviride": cell_chain_voviride,
    "chain_scipy": cell_chain_scipy,
    "full_voviride": cell_full_voviride,
    "full_loop": cell_full_loop,
}


def run_cell(name):
    out = subprocess.run(
        [sys.executable, __file__, "--cell", name], check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout.strip().splitlines()[-1])["seconds"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cell", choices=sorted(CELLS))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if args.cell:
        print(json.dumps({"seconds": CELLS[args.cell]()}))
        return 0
    medians = {}
    for name in CELLS:
        times = [run_cell(name) for _ in range(args.runs)]
        medians[name] = statistics.median(times)
        print(f"{name:16s} median {medians[name] * 1e3:9.1f} ms  over {args.runs} runs")
    chain = medians["chain_voviride"] / medians["chain_scipy"]
    full = medians["full_loop"] / medians["full_voviride"]
    print(f"compact chain: {chain:.2f}x SciPy's time (target <= 2x)")
    print(f"full form:     {full:.2f}x faster than the LinExpr loop (target >= 3x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
