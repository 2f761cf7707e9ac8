"""Phases of the peer suite's element-wise build cells (facility, rand): making the variables, the
row comparisons, addConstr, update and the hand-over (optimize at TimeLimit 0), timed apart.

Each model runs in a fresh process; the figures are medians of several runs. The comparisons are
made once alone and dropped, then once more and added, so that addConstr's share is the
difference.
With --split, the rows of rand are taken apart instead: each step adds one piece of the row to
the loop before it (iterating the zipped lists, x[j], v * x[j], quicksum, `<= rhs[i]`,
addConstr), and its figure is what that piece adds (each loop the best of three runs).
Run: .venv/bin/python bench/bench_build_phases.py [--repeats 5] [--models facility,rand] [--wall]
     .venv/bin/python bench/bench_build_phases.py --split [--models rand,rand-1e5]
     .venv/bin/python bench/bench_build_phases.py --cell facility   (one run, for a profiler)
"""

import argparse
import os
import statistics
import sys
import time

# The phases are timed in the process's CPU time, which other work on a shared machine disturbs
# less than the wall clock (--wall times them by the wall clock); BLAS threads, which would add
# their spinning to it, are kept to one.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
clock = time.perf_counter if os.environ.get("VOVIRIDE_BENCH_WALL") else time.process_time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))
sys.path.insert(0, HERE)


def _model():
    from voviride._model import Model

    m = Model()
    m.Params.OutputFlag = 0
    m.Params.Threads = 1
    m.Params.TimeLimit = 0.0
    return m


def facility(size):
    import models

    fcost, ccost = models.facility_data(**size)
    F, C = size["F"], size["C"]
    m = _model()
    t0 = clock()
    y = m.addVars(F, ub=1.0, obj=fcost.tolist())
    x = m.addVars(C, F, obj={(c, f): ccost[c, f] for c in range(C) for f in range(F)})
    t1 = clock()

    def rows():
        for c in range(C):
            yield x.sum(c, "*") == 1
        for c in range(C):
            for f in range(F):
                yield x[c, f] <= y[f]

    return m, t1 - t0, rows


def rand(size):
    import models

    from voviride._helpers import quicksum

    cols, vals, obj, rhs = models.rand_data(**size)
    m = _model()
    t0 = clock()
    x = m.addVars(size["n"], ub=10.0, obj=obj.tolist())
    t1 = clock()

    def rows():
        for i in range(size["n"]):
            yield quicksum(v * x[j] for j, v in zip(cols[i].tolist(), vals[i].tolist())) <= rhs[i]

    return m, t1 - t0, rows


# rows: the comparisons made and dropped, as the cell's loop drops them; addConstr: the cell's
# loop (comparison and addConstr) less that; total: vars, the loop, update and optimize.
PHASES = ("vars", "rows", "addConstr", "update", "optimize", "total")


def cell(name):
    import json

    import models

    # rand-1e5: the rand model, larger
    m, t_vars, rows = {"facility": facility, "rand": rand}[name.split("-")[0]](models.SIZES[name])
    t0 = clock()
    for _ in rows():
        pass
    t1 = clock()
    for r in rows():
        m.addConstr(r)
    t2 = clock()
    m.update()
    t3 = clock()
    m.optimize()
    t4 = clock()
    out = {
        "vars": t_vars,
        "rows": t1 - t0,
        "addConstr": (t2 - t1) - (t1 - t0),
        "update": t3 - t2,
        "optimize": t4 - t3,
    }
    out["total"] = t_vars + (t2 - t1) + (t4 - t2)
    print(json.dumps(out))


# The row steps of --split, each the loop of the one before with one more piece.
STEPS = ("iterate", "x[j]", "v*x[j]", "quicksum", "<= rhs", "addConstr")


def split_cell(name):
    import json

    import models

    from voviride._helpers import quicksum

    size = models.SIZES[name]
    cols, vals, obj, rhs = models.rand_data(**size)
    n = size["n"]
    m = _model()
    x = m.addVars(n, ub=10.0, obj=obj.tolist())

    def iterate():
        for i in range(n):
            for _j, _v in zip(cols[i].tolist(), vals[i].tolist()):
                pass

    def subscript():
        for i in range(n):
            for j, _v in zip(cols[i].tolist(), vals[i].tolist()):
                x[j]

    def product():
        for i in range(n):
            for j, v in zip(cols[i].tolist(), vals[i].tolist()):
                v * x[j]

    def summed():
        for i in range(n):
            quicksum(v * x[j] for j, v in zip(cols[i].tolist(), vals[i].tolist()))

    def compared():
        for i in range(n):
            tc = quicksum(v * x[j] for j, v in zip(cols[i].tolist(), vals[i].tolist())) <= rhs[i]
            del tc

    def added():
        for i in range(n):
            m.addConstr(
                quicksum(v * x[j] for j, v in zip(cols[i].tolist(), vals[i].tolist())) <= rhs[i]
            )

    def best(body):  # the best of three: the first run of each pays for warming up
        times = []
        for _ in range(3):
            t0 = clock()
            body()
            times.append(clock() - t0)
        return min(times)

    out, before = {}, 0.0
    for step, body in zip(STEPS, (iterate, subscript, product, summed, compared, added)):
        t = best(body)
        out[step] = t - before
        before = t
    out["rows"] = before
    print(json.dumps(out))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cell")
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--models", default="facility,rand")
    p.add_argument("--wall", action="store_true", help="time by the wall clock")
    p.add_argument("--split", action="store_true", help="the steps of rand's rows")
    p.add_argument("--split-cell")
    a = p.parse_args()
    if a.wall:
        os.environ["VOVIRIDE_BENCH_WALL"] = "1"  # inherited by the cells
    if a.cell:
        cell(a.cell)
        return
    if a.split_cell:
        split_cell(a.split_cell)
        return
    from _harness import run_fresh_many

    columns, flag = (STEPS + ("rows",), "--split-cell") if a.split else (PHASES, "--cell")
    models = a.models
    if a.split and models == p.get_default("models"):
        models = "rand,rand-1e5"
    print(f"{'model':<10}" + "".join(f"{ph:>11}" for ph in columns))
    for name in models.split(","):
        if a.split and not name.startswith("rand"):
            continue
        runs = run_fresh_many(name, __file__, [flag, name], a.repeats)
        if runs is None:
            continue
        print(
            f"{name:<10}"
            + "".join(f"{statistics.median(r[ph] for r in runs):>10.3f}s" for ph in columns)
        )


if __name__ == "__main__":
    main()
