"""Small quadratic rows added one by one, and element-wise cones held until they are added.

Cells, each run in a fresh process (medians of several runs):
  mvar_rows:  3,000 cones X[[i, j]] @ X[[i, j]] <= X[h] * X[h] of an MVar X, each added by
              addConstr, against the same rows as QuadExpr of Var handles through addQConstr
              (rows a second each, and their ratio);
  facility:   the cones dp * dp + dq * dq <= t * t of 64,000 customers over Var handles, built
              into a list and then added, with the two linear rows that define dp and dq: the
              build in microseconds a cone, the cycle collector's runs and seconds during it, and
              the objects it tracks once the comparisons are built.
Run: .venv/bin/python bench/bench_small_rows.py [repeats] [cell ...]
"""

import gc
import time

from _harness import run_cases

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def _quiet_model():
    from voviride._model import Model

    m = Model()
    m.Params.OutputFlag = 0
    return m


@case
def mvar_rows():
    """Cones of three terms from MVar elements against addQConstr of the same QuadExpr rows."""
    import scipy.sparse  # noqa: F401 (loaded before the clock starts, as a program has it)

    m = _quiet_model()
    n = 3_000
    X = m.addMVar(3 * n, lb=-10.0)
    m.update()
    X[[0, 1]] @ X[[0, 1]] <= X[2] * X[2]  # noqa: B015 (first use of the matrix classes)
    t0 = time.perf_counter()
    for k in range(n):
        i, j, h = 3 * k, 3 * k + 1, 3 * k + 2
        m.addConstr(X[[i, j]] @ X[[i, j]] <= X[h] * X[h])
    matrix = time.perf_counter() - t0
    x = X.tolist()
    t0 = time.perf_counter()
    for k in range(n):
        i, j, h = 3 * k, 3 * k + 1, 3 * k + 2
        m.addQConstr(x[i] * x[i] + x[j] * x[j] <= x[h] * x[h])
    quad = time.perf_counter() - t0
    return {"MVar rows/s": n / matrix, "QuadExpr rows/s": n / quad, "ratio": matrix / quad}


@case
def facility():
    """64,000 element-wise cones over Var handles, held in a list, then added."""
    m = _quiet_model()
    n = 64_000
    px = [(i * 37 % 101) / 101 for i in range(n)]
    py = [(i * 53 % 103) / 103 for i in range(n)]
    fx, fy = m.addVar(), m.addVar()
    dp = m.addMVar(n, lb=-1e3).tolist()
    dq = m.addMVar(n, lb=-1e3).tolist()
    t = m.addMVar(n).tolist()
    m.update()
    runs = {"n": 0, "s": 0.0, "t0": 0.0}

    def timer(phase, info):
        if phase == "start":
            runs["t0"] = time.perf_counter()
        else:
            runs["n"] += 1
            runs["s"] += time.perf_counter() - runs["t0"]

    before = len(gc.get_objects())
    gc.callbacks.append(timer)
    t0 = time.perf_counter()
    cones = []
    for i in range(n):
        m.addConstr(dp[i] == fx - px[i])
        m.addConstr(dq[i] == fy - py[i])
        cones.append(dp[i] * dp[i] + dq[i] * dq[i] <= t[i] * t[i])
    tracked = len(gc.get_objects()) - before
    for c in cones:
        m.addConstr(c)
    build = time.perf_counter() - t0
    gc.callbacks.remove(timer)
    return {
        "us a cone": build / n * 1e6,
        "gc runs": runs["n"],
        "gc s": runs["s"],
        "tracked": tracked,
    }


def main():
    run_cases(CASES, __file__, 10)


if __name__ == "__main__":
    main()
