"""TimeLimit on a large nonconvex QP that SCIP solves:
min x'Qx + c'x  s.t.  sum(x) <= n/20,  0 <= x <= 1,  with Q = B'B/2 - 0.1 I for a random sparse B
of n rows (each row holds its own column and 4 random ones, so the columns form one block) and c
uniform in [-0.05, 1]. The convexity test finds Q indefinite and the model goes to SCIP.

Each cell (n, TimeLimit) runs in a fresh process, --runs times; the figures are medians. The
model is built before the clock starts; the clock covers optimize(), that is the convexity test,
the translation for SCIP and SCIP's run. A run that has not returned after --cap seconds (default:
three times its TimeLimit plus a minute) is killed and reported as such.

    .venv/bin/python bench/bench_scip_nonconvex_qp.py [--cells 3000:10,5000:20,10000:60]
                                                      [--runs R] [--cap S]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _harness import last_json, random_sparse_square  # noqa: E402

PER_ROW = 5
CELLS = "3000:10,5000:20,10000:60"


def model(n, seed=7):
    import numpy as np
    import scipy.sparse as sp

    import voviride as vv

    rng = np.random.default_rng(seed)
    B = random_sparse_square(rng, n, PER_ROW)
    Q = (B.T @ B / 2 - 0.1 * sp.eye(n)).tocsr()
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    m = vv.Model(env=env)
    x = m.addMVar(n, lb=0.0, ub=1.0)
    m.addMConstr(sp.csr_matrix(np.ones((1, n))), x, "<", np.array([n / 20.0]))
    m.setMObjective(Q, rng.uniform(-0.05, 1.0, n), 0.0, x, x, x)
    m.update()
    return m, env, Q.nnz


def run_cell(n, limit):
    m, env, nnz = model(n)
    m.Params.TimeLimit = limit
    t0 = time.perf_counter()
    m.optimize()
    seconds = time.perf_counter() - t0
    out = dict(
        seconds=seconds,
        status=m.Status,
        obj=m.ObjVal if m.SolCount else None,
        nnz=nnz,
        rss_mb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
    )
    m.dispose()
    env.dispose()
    print(json.dumps(out))


def one_run(n, limit, cap):
    """One fresh process; None when it was killed at the cap."""
    try:
        res = subprocess.run(
            [sys.executable, __file__, "--cell", f"{n}:{limit}"],
            capture_output=True,
            text=True,
            check=True,
            timeout=cap,
        )
    except subprocess.TimeoutExpired:
        return None
    return last_json(res.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cells", default=CELLS, help="n:TimeLimit pairs, comma-separated")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cap", type=float, default=None, help="seconds before a run is killed")
    ap.add_argument("--cell", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.cell:
        n, limit = args.cell.split(":")
        run_cell(int(n), float(limit))
        return
    print(
        f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; medians of {args.runs}"
    )
    for spec in args.cells.split(","):
        n, limit = int(spec.split(":")[0]), float(spec.split(":")[1])
        cap = args.cap if args.cap is not None else 3 * limit + 60
        runs = [one_run(n, limit, cap) for _ in range(args.runs)]
        done = [r for r in runs if r is not None]
        killed = len(runs) - len(done)
        line = f"n = {n:6d}  TimeLimit {limit:5.0f} s  "
        if done:
            secs = statistics.median(r["seconds"] for r in done)
            rss = statistics.median(r["rss_mb"] for r in done)
            line += (
                f"optimize() {secs:7.2f} s (over the limit by {secs - limit:+.2f} s)  "
                f"status {done[0]['status']}  obj {done[0]['obj']}  peak RSS {rss:.0f} MB"
            )
        if killed:
            line += f"  {killed} of {len(runs)} killed after {cap:.0f} s"
        print(line, flush=True)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
