"""Time to OPTIMAL on nonconvex box-constrained QPs, voviride against pyscipopt (the same SCIP 10):
max x'Qx/2 + c'x over [0, 1]^n, Q symmetric and c with integer entries uniform in [-50, 50], each
entry nonzero with the instance's density (the generator of the public BoxQP set). pyscipopt is
given the whole objective as one row, z <= c'x + x'Qx/2, the form SCIP closes fastest. One thread
each (SCIP solves sequentially; Threads=1, parallel/maxnthreads=1).

Each cell (instance, solver) runs --runs times in a fresh process; the figures are medians of the
time of optimize() alone (the model is built before the clock starts). The ratio is voviride's
median over pyscipopt's.

    .venv/bin/python bench/bench_scip_boxqp.py [--cells 30:0.3:1,40:0.6:1,...] [--runs R]
                                               [--limit S]
"""

import json
import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _harness import cells_parser, load_line, run_fresh  # noqa: E402

# n:density:seed, ten instances of 30, 40 and 50 columns that SCIP closes within a minute.
CELLS = "30:0.3:1,30:0.6:1,30:0.8:2,30:1.0:1,40:0.3:1,40:0.5:2,40:0.8:1,50:0.3:1,50:0.4:2,50:0.5:1"


def instance(n, density, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    upper = np.triu(rng.integers(-50, 51, (n, n)) * (rng.random((n, n)) < density))
    q = (upper + np.triu(upper, 1).T).astype(float)
    c = (rng.integers(-50, 51, n) * (rng.random(n) < density)).astype(float)
    return q, c


def ours(q, c, limit):
    import voviride as vv

    env = vv.Env()
    env.setParam("OutputFlag", 0)
    m = vv.Model(env=env)
    x = m.addMVar(len(c), ub=1.0)
    m.setObjective(0.5 * x @ q @ x + c @ x, vv.VLN.MAXIMIZE)
    m.Params.TimeLimit = limit
    m.Params.Threads = 1
    m.update()
    t0 = time.perf_counter()
    m.optimize()
    return time.perf_counter() - t0, m.Status == vv.VLN.OPTIMAL, m.ObjVal


def theirs(q, c, limit):
    import pyscipopt

    n = len(c)
    m = pyscipopt.Model()
    m.hideOutput()
    x = [m.addVar(ub=1.0) for _ in range(n)]
    z = m.addVar(lb=None)
    half = pyscipopt.quicksum(
        q[i, j] * (0.5 if i == j else 1.0) * x[i] * x[j]
        for i in range(n)
        for j in range(i, n)
        if q[i, j]
    )
    m.addCons(z <= half + pyscipopt.quicksum(c[i] * x[i] for i in range(n) if c[i]))
    m.setObjective(z, "maximize")
    m.setParam("limits/time", limit)
    m.setParam("parallel/maxnthreads", 1)
    t0 = time.perf_counter()
    m.optimize()
    return time.perf_counter() - t0, m.getStatus() == "optimal", m.getObjVal()


def run_cell(spec, who, limit):
    n, density, seed = spec.split(":")
    q, c = instance(int(n), float(density), int(seed))
    seconds, optimal, obj = (ours if who == "voviride" else theirs)(q, c, limit)
    print(json.dumps(dict(seconds=seconds, optimal=optimal, obj=obj)))


def fresh_runs(spec, who, runs, limit):
    args = ["--cell", f"{spec}/{who}", "--limit", str(limit)]
    return [run_fresh(__file__, args) for _ in range(runs)]


def main():
    ap = cells_parser(__doc__, CELLS, "n:density:seed triples, comma-separated")
    ap.add_argument("--limit", type=float, default=120.0, help="TimeLimit of every solve")
    args = ap.parse_args()
    if args.cell:
        spec, who = args.cell.split("/")
        run_cell(spec, who, args.limit)
        return
    print(load_line(args.runs))
    ratios = []
    for spec in args.cells.split(","):
        ours_runs = fresh_runs(spec, "voviride", args.runs, args.limit)
        theirs_runs = fresh_runs(spec, "pyscipopt", args.runs, args.limit)
        a = statistics.median(r["seconds"] for r in ours_runs)
        b = statistics.median(r["seconds"] for r in theirs_runs)
        closed = all(r["optimal"] for r in ours_runs), all(r["optimal"] for r in theirs_runs)
        ratios.append(a / b)
        print(
            f"{spec:>10}  voviride {a:7.2f} s{'' if closed[0] else ' (not all OPTIMAL)'}"
            f"  pyscipopt {b:7.2f} s{'' if closed[1] else ' (not all optimal)'}"
            f"  ratio {a / b:5.2f}  obj {ours_runs[0]['obj']:.6g} / {theirs_runs[0]['obj']:.6g}",
            flush=True,
        )
    print(
        f"ratio: median {statistics.median(ratios):.2f}, largest {max(ratios):.2f}; "
        f"{load_line()} at the end"
    )


if __name__ == "__main__":
    main()
