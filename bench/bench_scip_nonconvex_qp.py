"""TimeLimit and memory on large nonconvex QPs that SCIP solves. The models (kind:n:TimeLimit):

- bb: min x'Qx + c'x over [0, 1]^n, sum(x) <= n/20, Q = B'B/2 - 0.1 I for a random sparse B of n
  rows (each row holds its own column and 4 random ones, so the columns form one block), c uniform
  in [-0.05, 1];
- cvxqp2: CVXQP2 of the Maros-Meszaros set generated (n columns, n/4 equality rows, 0.1 <= x <=
  10; 39,984 objective terms at n = 10^4) with its cross terms negated, so that it is nonconvex;
  SCIP's root LP on it runs for many seconds;
- dense: min x'Hx/2 over -1 <= x <= 1 with H = V diag(-10, 1e-3 ... 3e6) V', V random
  orthogonal (n(n+1)/2 terms), as bench_convexity.py --dense builds it;
- simplex: min x'Qx over {x >= 0, sum x = 1} with a dense indefinite Q of entries around U(0, 2).

The convexity test finds each objective nonconvex and the model goes to SCIP. Each cell runs in a
fresh process, --runs times; the figures are medians. The model is built before the clock starts;
the clock covers optimize(), that is the convexity test, the translation for SCIP, SCIP's run and
freeing it. A run that has not returned after --cap seconds (default: three times its TimeLimit
plus a minute) is killed and reported as such.

With --pyscipopt each cell also runs in pyscipopt (the same SCIP 10), the objective given as one
row z >= x'Qx/2 + c'x, for the peak RSS of SCIP's own reading of it. Every process runs under an
address-space cap (--cap-gb, default 8) so that neither reading can take the machine's memory; a
run that fails under it is reported with the error.

    .venv/bin/python bench/bench_scip_nonconvex_qp.py [--cells bb:3000:10,dense:1000:15,...]
                                                      [--runs R] [--cap S] [--pyscipopt]
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _harness import cells_parser, last_json, load_line, random_sparse_square  # noqa: E402

PER_ROW = 5
CELLS = "bb:3000:10,bb:5000:20,bb:10000:60,cvxqp2:10000:30,dense:1000:15,dense:3000:40"


def bb(n, rng):
    import numpy as np
    import scipy.sparse as sp

    B = random_sparse_square(rng, n, PER_ROW)
    Q = (B.T @ B / 2 - 0.1 * sp.eye(n)).tocsr()
    ones = sp.csr_matrix(np.ones((1, n)))
    c = rng.uniform(-0.05, 1.0, n)
    return dict(H=2 * Q, c=c, lb=0.0, ub=1.0, A=ones, sense="<", rhs=n / 20)


def cvxqp2(n, rng):
    import numpy as np
    import scipy.sparse as sp

    i = np.arange(1, n + 1)
    idx = [i - 1, (2 * i - 1) % n, (3 * i - 1) % n]
    rows = np.concatenate([a for a in idx for _ in idx])
    cols = np.concatenate([b for _ in idx for b in idx])
    H = sp.coo_matrix((np.tile(i, 9).astype(float), (rows, cols)), shape=(n, n)).tocsr()
    m = n // 4
    k = np.arange(1, m + 1)
    A = sp.csr_matrix(
        (
            np.repeat([1.0, 2.0, 3.0], m),
            (np.tile(np.arange(m), 3), np.concatenate([k - 1, (4 * k - 1) % n, (5 * k - 1) % n])),
        ),
        shape=(m, n),
    )
    H = (2 * sp.diags(H.diagonal()) - H).tocsr()
    return dict(H=H, c=np.zeros(n), lb=0.1, ub=10.0, A=A, sense="=", rhs=6.0)


def dense(n, rng):
    import numpy as np

    V, _ = np.linalg.qr(rng.standard_normal((n, n)))
    H = (V * np.concatenate([[-10.0], np.geomspace(1e-3, 3e6, n - 1)])) @ V.T
    return dict(H=(H + H.T) / 2, c=np.zeros(n), lb=-1.0, ub=1.0, A=None)


def simplex(n, rng):
    import numpy as np
    import scipy.sparse as sp

    a = rng.uniform(0.0, 2.0, (n, n))
    ones = sp.csr_matrix(np.ones((1, n)))
    return dict(H=a + a.T, c=np.zeros(n), lb=0.0, ub=None, A=ones, sense="=", rhs=1.0)


MODELS = dict(bb=(bb, 7), cvxqp2=(cvxqp2, 0), dense=(dense, 11), simplex=(simplex, 5))


def model_data(kind, n):
    import numpy as np

    make, seed = MODELS[kind]
    return make(n, np.random.default_rng(seed))


def ours(d, limit):
    import numpy as np
    import scipy.sparse as sp

    import voviride as vv

    n = len(d["c"])
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    m = vv.Model(env=env)
    x = m.addMVar(n, lb=d["lb"], ub=vv.VLN.INFINITY if d["ub"] is None else d["ub"])
    if d["A"] is not None:
        m.addMConstr(d["A"], x, d["sense"], np.full(d["A"].shape[0], float(d["rhs"])))
    m.setMObjective(sp.coo_matrix(0.5 * d["H"]), d["c"], 0.0, x, x, x)
    m.Params.TimeLimit = limit
    m.update()
    t0 = time.perf_counter()
    m.optimize()
    seconds = time.perf_counter() - t0
    return dict(seconds=seconds, status=m.Status, obj=m.ObjVal if m.SolCount else None)


def theirs(d, limit):
    import pyscipopt
    import scipy.sparse as sp

    n = len(d["c"])
    m = pyscipopt.Model()
    m.hideOutput()
    x = [m.addVar(lb=d["lb"], ub=d["ub"]) for _ in range(n)]
    if d["A"] is not None:
        A = sp.csr_matrix(d["A"])
        for r in range(A.shape[0]):
            row = slice(A.indptr[r], A.indptr[r + 1])
            lhs = pyscipopt.quicksum(v * x[j] for j, v in zip(A.indices[row], A.data[row]))
            m.addCons(lhs <= d["rhs"] if d["sense"] == "<" else lhs == d["rhs"])
    H = sp.triu(sp.coo_matrix(d["H"])).tocoo()
    z = m.addVar(lb=None)
    half = pyscipopt.quicksum(
        (0.5 if i == j else 1.0) * v * x[i] * x[j] for i, j, v in zip(H.row, H.col, H.data)
    )
    m.addCons(z >= half + pyscipopt.quicksum(c * x[j] for j, c in enumerate(d["c"]) if c))
    m.setObjective(z)
    m.setParam("limits/time", limit)
    t0 = time.perf_counter()
    m.optimize()
    seconds = time.perf_counter() - t0
    return dict(seconds=seconds, status=m.getStatus(), obj=m.getObjVal() if m.getNSols() else None)


def run_cell(spec, who, cap_gb):
    kind, n, limit = spec.split(":")
    d = model_data(kind, int(n))
    size = int(cap_gb * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (size, size))
    try:
        out = (ours if who == "voviride" else theirs)(d, float(limit))
    except Exception as e:  # a reading that fails under the cap is a result too
        out = dict(seconds=None, status=f"error: {str(e)[:80]}", obj=None)
    out["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(out))


def one_run(spec, who, cap, cap_gb):
    """One fresh process; None when it was killed at the cap."""
    try:
        res = subprocess.run(
            [sys.executable, __file__, "--cell", f"{spec}/{who}", "--cap-gb", str(cap_gb)],
            capture_output=True,
            text=True,
            check=True,
            timeout=cap,
        )
    except subprocess.TimeoutExpired:
        return None
    return last_json(res.stdout)


def line_of(spec, who, runs, cap):
    done = [r for r in runs if r is not None]
    killed = len(runs) - len(done)
    limit = float(spec.split(":")[2])
    line = f"{spec:>16} {who:>9}  "
    timed = [r for r in done if r["seconds"] is not None]
    if timed:
        secs = statistics.median(r["seconds"] for r in timed)
        line += f"optimize() {secs:7.2f} s (over the limit by {secs - limit:+.2f} s)  "
    if done:
        rss = statistics.median(r["rss_mb"] for r in done)
        line += f"status {done[0]['status']}  obj {done[0]['obj']}  peak RSS {rss:.0f} MB"
    if killed:
        line += f"  {killed} of {len(runs)} killed after {cap:.0f} s"
    return line


def main():
    ap = cells_parser(__doc__, CELLS, "kind:n:TimeLimit triples, comma-separated")
    ap.add_argument("--cap", type=float, default=None, help="seconds before a run is killed")
    ap.add_argument("--cap-gb", type=float, default=8.0, help="address-space cap of each run")
    ap.add_argument("--pyscipopt", action="store_true", help="also run each cell in pyscipopt")
    args = ap.parse_args()
    if args.cell:
        spec, who = args.cell.split("/")
        run_cell(spec, who, args.cap_gb)
        return
    print(load_line(args.runs))
    for spec in args.cells.split(","):
        limit = float(spec.split(":")[2])
        cap = args.cap if args.cap is not None else 3 * limit + 60
        for who in ("voviride", "pyscipopt") if args.pyscipopt else ("voviride",):
            runs = [one_run(spec, who, cap, args.cap_gb) for _ in range(args.runs)]
            print(line_of(spec, who, runs, cap), flush=True)
    print(f"{load_line()} at the end")


if __name__ == "__main__":
    main()
