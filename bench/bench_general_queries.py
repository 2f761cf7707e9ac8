"""Indicator constraints and row reads at 10^5 rows, each against its peer in the same run:
  - 10^5 indicator constraints, one by one (addGenConstrIndicator with a LinExpr, sense and rhs)
    and through the matrix road (one addGenConstrIndicator call with an MVar of binaries and
    A @ x from a sparse matrix), against the same 10^5 linear rows through addLConstr (target:
    at most 1.5 times as long); the matrix cell is left out where MGenConstr is not built yet;
  - getRow over 10^5 rows against building the same LinExprs from Python lists of coefficients
    and variables (target: at most 2 times as long).
Every cell runs in a fresh process; the figures are medians of RUNS runs.

    .venv/bin/python bench/bench_general_queries.py
"""

import random
import statistics
import subprocess
import sys
import time

N_VARS = 10_000
N_ROWS = 100_000
TERMS = 5
RUNS = 5


def setup():
    from voviride import _model
    from voviride._core import LinExpr

    rnd = random.Random(1)
    m = _model.Model("bench")
    m.Params.OutputFlag = 0
    x = [m.addVar(ub=10.0) for _ in range(N_VARS)]
    b = [m.addVar(vtype="B") for _ in range(100)]
    m.update()
    cols = [rnd.sample(range(N_VARS), TERMS) for _ in range(N_ROWS)]
    coefs = [[rnd.uniform(-5.0, 5.0) for _ in range(TERMS)] for _ in range(N_ROWS)]
    exprs = [LinExpr(coefs[i], [x[j] for j in cols[i]]) for i in range(N_ROWS)]
    return m, x, b, cols, coefs, exprs


def cell(name):
    from voviride._core import LinExpr

    m, x, b, cols, coefs, exprs = setup()
    if name == "addLConstr":
        t0 = time.perf_counter()
        for i in range(N_ROWS):
            m.addLConstr(exprs[i], "<", 1.0)
        elapsed = time.perf_counter() - t0
    elif name == "indicator":
        t0 = time.perf_counter()
        for i in range(N_ROWS):
            m.addGenConstrIndicator(b[i % 100], 1, exprs[i], "<", 1.0)
        elapsed = time.perf_counter() - t0
        m.update()
        assert m.NumGenConstrs == N_ROWS
    elif name == "indicator_nd":
        import numpy as np
        import scipy.sparse as sp

        from voviride._tensorkit import MVar

        bins = MVar(np.array([m.addVar(vtype="B") for _ in range(N_ROWS)], dtype=object))
        xv = MVar(np.array(x, dtype=object))
        a = sp.csr_matrix(
            (np.concatenate(coefs), np.concatenate(cols), np.arange(0, TERMS * N_ROWS + 1, TERMS)),
            shape=(N_ROWS, N_VARS),
        )
        m.update()
        t0 = time.perf_counter()
        m.addGenConstrIndicator(bins, 1, a @ xv, "<", np.ones(N_ROWS))
        elapsed = time.perf_counter() - t0
        m.update()
        assert m.NumGenConstrs == N_ROWS
    elif name in ("getRow", "LinExpr"):
        rows = [m.addLConstr(exprs[i], "<", 1.0) for i in range(N_ROWS)]
        m.update()
        var_lists = [[x[j] for j in cols[i]] for i in range(N_ROWS)]
        t0 = time.perf_counter()
        if name == "getRow":
            out = [m.getRow(c) for c in rows]
        else:
            out = [LinExpr(coefs[i], var_lists[i]) for i in range(N_ROWS)]
        elapsed = time.perf_counter() - t0
        assert out[-1].size() == TERMS
    else:
        raise SystemExit(f"unknown cell {name}")
    print(elapsed)


def median_of(name):
    times = []
    for _ in range(RUNS):
        done = subprocess.run(
            [sys.executable, __file__, name], capture_output=True, text=True, check=True
        )
        times.append(float(done.stdout.split()[-1]))
    return statistics.median(times)


def matrix_road_built():
    from voviride._tensorkit import MGenConstr

    try:
        MGenConstr(__import__("numpy").empty(0, dtype=object))
    except NotImplementedError:
        return False
    return True


def main():
    names = ["addLConstr", "indicator", "getRow", "LinExpr"]
    if matrix_road_built():
        names.insert(2, "indicator_nd")
    figures = {name: median_of(name) for name in names}
    for name, t in figures.items():
        print(f"{name:<14}{t:>9.3f} s  (median of {RUNS}, {N_ROWS} rows of {TERMS} terms)")
    for name in ("indicator", "indicator_nd"):
        if name in figures:
            ratio = figures[name] / figures["addLConstr"]
            print(f"{name} / addLConstr = {ratio:.2f}  (target <= 1.5)")
    row = figures["getRow"] / figures["LinExpr"]
    print(f"getRow / LinExpr from lists = {row:.2f}  (target <= 2)")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        cell(sys.argv[1])
    else:
        main()
