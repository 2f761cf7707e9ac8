"""TimeLimit on models whose quadratic rows SCIP solves: how long optimize() takes to return. Each
model is the nonconvex twin of a convex one (one diagonal term of its row's matrix negated), so
that it goes to SCIP whatever the route makes of convex rows. The models (kind:size:TimeLimit):

- portfolio:n: max mu'x over {x >= 0, sum x = 1, x'Sx <= s2}, S = FF' + D dense (10 factors),
  one row of n(n+1)/2 terms;
- factor:n: the same in factor form, y = F'x (20 factors) and the row y'y + x'diag(d)x <= s2 of
  n + 20 squares;
- lsq:m:n: min t over {(Ax - b)'(Ax - b) <= t^2, t >= 0, -1 <= x <= 1}, A dense m x n;
- robust:m:n: max mu'x - s over {x'P'Px <= s^2, s >= 0, 0 <= x <= 1, sum x <= n/10}, P dense
  m x n.

Each cell runs in a fresh process, --runs times; the figures are medians. The model is built
before the clock starts; the clock covers optimize(). A run that has not returned after --cap
seconds (default: twice its TimeLimit plus 30 s) is killed and reported as such.

    .venv/bin/python bench/bench_scip_qcrows.py [--cells portfolio:500:20,...] [--runs R]
                                                [--cap S]
"""

import json
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _harness import cells_parser, last_json, load_line  # noqa: E402

CELLS = (
    "portfolio:100:20,portfolio:500:20,factor:10000:20,lsq:300x100:20,lsq:2000x500:20,"
    "robust:200x100:20,robust:1000x500:20"
)


def build(kind, size):
    import numpy as np
    import scipy.sparse as sp

    import voviride as vv

    rng = np.random.default_rng(3)
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    m = vv.Model(env=env)
    if kind in ("portfolio", "factor"):
        n = int(size)
        k = 10 if kind == "portfolio" else 20
        F = rng.standard_normal((n, k)) * 0.1
        d = rng.uniform(0.01, 0.05, n)
        mu = rng.uniform(0.01, 0.1, n)
        s2 = 0.5 * float(np.mean(d)) + 0.02
        if kind == "portfolio":
            x = m.addMVar(n)
            S = F @ F.T + np.diag(d)
            S[0, 0] = -S[0, 0]
            m.addMQConstr(S, None, "<", s2, x, x)
        else:
            z = m.addMVar(n + k, lb=np.concatenate([np.zeros(n), np.full(k, -vv.VLN.INFINITY)]))
            x = z[:n]
            m.addMConstr(sp.hstack([sp.csr_matrix(F.T), -sp.eye(k)]).tocsr(), z, "=", np.zeros(k))
            d[0] = -d[0]
            m.addMQConstr(sp.diags(np.concatenate([d, np.ones(k)])), None, "<", s2, z, z)
        m.addConstr(x.sum() == 1)
        m.setObjective(mu @ x, vv.VLN.MAXIMIZE)
        return m
    rows, n = (int(v) for v in size.split("x"))
    A = rng.standard_normal((rows, n))
    z = m.addMVar(n + 1, lb=np.concatenate([np.full(n, -vv.VLN.INFINITY), [0.0]]))
    G = A.T @ A
    G[0, 0] = -G[0, 0]
    if kind == "lsq":
        z[:n].lb, z[:n].ub = -1.0, 1.0  # so that the negated term cannot take t to 0
        b = rng.standard_normal(rows) * 10
        Q = sp.block_diag([G, [[-1.0]]])
        c = np.concatenate([-2 * A.T @ b, [0.0]])
        m.addMQConstr(Q, c, "<", -float(b @ b), z, z, z)
        m.setObjective(z[n : n + 1].sum())
        return m
    x = z[:n]
    x.lb, x.ub = 0.0, 1.0
    mu = rng.uniform(0.5, 1.5, n)
    m.addMQConstr(sp.block_diag([G, [[-1.0]]]), None, "<", 0.0, z, z)
    m.addConstr(x.sum() <= n / 10)
    m.setObjective(mu @ x - z[n : n + 1].sum(), vv.VLN.MAXIMIZE)
    return m


def run_cell(spec):
    kind, size, limit = spec.split(":")
    m = build(kind, size)
    m.Params.TimeLimit = float(limit)
    m.update()
    t0 = time.perf_counter()
    m.optimize()
    seconds = time.perf_counter() - t0
    print(json.dumps(dict(seconds=seconds, status=m.Status, obj=m.ObjVal if m.SolCount else None)))


def one_run(spec, cap):
    """One fresh process; None when it was killed at the cap."""
    try:
        res = subprocess.run(
            [sys.executable, __file__, "--cell", spec],
            capture_output=True,
            text=True,
            check=True,
            timeout=cap,
        )
    except subprocess.TimeoutExpired:
        return None
    return last_json(res.stdout)


def line_of(spec, runs, cap):
    done = [r for r in runs if r is not None]
    killed = len(runs) - len(done)
    limit = float(spec.split(":")[2])
    line = f"{spec:>22}  "
    if done:
        secs = statistics.median(r["seconds"] for r in done)
        line += f"optimize() {secs:7.2f} s (x{secs / limit:.2f} of TimeLimit)  "
        line += f"status {done[0]['status']}  obj {done[0]['obj']}"
    if killed:
        line += f"  {killed} of {len(runs)} killed after {cap:.0f} s"
    return line


def main():
    ap = cells_parser(__doc__, CELLS, "kind:size:TimeLimit triples, comma-separated")
    ap.add_argument("--cap", type=float, default=None, help="seconds before a run is killed")
    args = ap.parse_args()
    if args.cell:
        run_cell(args.cell)
        return
    print(load_line(args.runs))
    for spec in args.cells.split(","):
        limit = float(spec.split(":")[2])
        cap = args.cap if args.cap is not None else 2 * limit + 30
        runs = [one_run(spec, cap) for _ in range(args.runs)]
        print(line_of(spec, runs, cap), flush=True)
    print(f"{load_line()} at the end")


if __name__ == "__main__":
    main()
