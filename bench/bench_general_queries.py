"""Indicator constraints and row reads at 10^5 rows, each against its peer in the same run:
  - 10^5 indicator constraints (addGenConstrIndicator with a LinExpr, sense and rhs) against the
    same 10^5 linear rows through addLConstr (target: at most 1.5 times as long);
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
        done = subprocess.run([sys.executable, __file__, name], capture_output=True, text=True,
                              check=True)
        times.append(float(done.stdout.split()[-1]))
    return statistics.median(times)


def main():
    figures = {name: median_of(name) for name in ("addLConstr", "indicator", "getRow", "LinExpr")}
    for name, t in figures.items():
        print(f"{name:<12}{t:>9.3f} s  (median of {RUNS}, {N_ROWS} rows of {TERMS} terms)")
    ind = figures["indicator"] / figures["addLConstr"]
    row = figures["getRow"] / figures["LinExpr"]
    print(f"indicator / addLConstr = {ind:.2f}  (target <= 1.5)")
    print(f"getRow / LinExpr from lists = {row:.2f}  (target <= 2)")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        cell(sys.argv[1])
    else:
        main()
