"""Wall time of Model.optimize() on the convex QPs where the race of the interior point and the
active set, and the stops of their phases, show: on one core (taskset -c 0) and on two
(taskset -c 0,1).

Cells, each run in a fresh process pinned to the cores, median of --runs runs:
  gram       random sparse B'B, n = 10^4, 8000 rows of B (five entries a row), default settings
  boyd1      BOYD1 of the Maros-Meszaros folder (--qp-dir), default settings
  lasso2k    LASSO 2000 x 8000 (density 1e-3, x = x+ - x-), TimeLimit 5
  lasso5k    LASSO 5000 x 20000, TimeLimit 10
  dense      1500 dense rows over 6000 columns, separable objective, TimeLimit 2
  dense-stop the same without a limit, terminate() 1 s into optimize()
  tiny       DUAL4, PRIMAL2, QSHARE1B, QE226 and GOULDQP2 one after the other (the sum)
  laplace    the 2-D Laplacian of a 100 x 100 grid (Dirichlet), n = 10^4 free columns, one row:
             min x'Lx/2 - b'x, default settings (the active set's dense matrices would take n^2)
  laplace3d  the same on a 22 x 22 x 22 grid (n = 10,648), whose factor fills in more: the
             interior point takes longer than the active set's head start
  daily      a 12-asset minimum-variance portfolio in a daily variance: x >= 0, x.sum() == 1,
             mu @ x >= 0, min 1e-5 * x'Sx with S = B B'/12 + 0.1 I, default settings
  factor     a factor-model Markowitz QP of 10^5 assets and 20 factors: y == F'x, min y'y +
             x'Dx - g mu'x, x.sum() == 1, x >= 0, default settings
A cell still running after --cap seconds is killed and reported as "> cap". Each cell also gives
the process's peak memory (its resident high-water mark), median and largest of the runs.

With --stops, the stops of every phase instead: the wall time of optimize() and of dispose() on
the large models, each stopped one second in, by Method (1 the active set, 2 the interior point,
-1 both racing), on the cores of --cores' first list:
  lasso5k-cols  LASSO 5000 x 20000 (density 1e-3) with the residual r = A x+ - A x- - b as 5000
                columns: objective r'r + 0.1 sum(x+ + x-)
  dense         1500 dense rows over 6000 columns, separable objective
  gram          random sparse B'B, n = 10^4, 8000 rows of B (as above)
  gram-square   random sparse B'B, n = 10^4, B square (bench_qp_engines.py's gram)
stopped by TimeLimit 1 ("limit"), by terminate() from the callback's first call one second or
more into optimize() ("callback"), or by terminate() from its first call one second or more after
its first POLLING call, the engine's first question ("engine": the convexity test before the
engines, which a limit or a stop also ends, is over by then).

    .venv/bin/python bench/bench_qp_race.py [--cells gram,boyd1,...] [--runs 3] [--cap 120]
    .venv/bin/python bench/bench_qp_race.py --stops [--cells lasso5k-cols,...] [--runs 3]
"""

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = pathlib.Path(__file__).resolve().parent
CELLS = (
    "gram",
    "boyd1",
    "lasso2k",
    "lasso5k",
    "dense",
    "dense-stop",
    "tiny",
    "laplace",
    "laplace3d",
    "daily",
    "factor",
)
TINY = ("DUAL4", "PRIMAL2", "QSHARE1B", "QE226", "GOULDQP2")


def new_model():
    import voviride as vv

    env = vv.Env()
    env.setParam("OutputFlag", 0)
    return vv.Model(env=env)


def gram():
    import numpy as np
    import scipy.sparse as sp

    n, rows = 10000, 8000
    rng = np.random.default_rng(5)
    cols = np.column_stack([np.arange(rows) % n, rng.integers(0, n, size=(rows, 4))])
    B = sp.csr_matrix(
        (rng.uniform(-1, 1, 5 * rows), cols.ravel(), np.arange(0, 5 * rows + 1, 5)),
        shape=(rows, n),
    )
    m = new_model()
    x = m.addMVar(n, lb=0.0, ub=1.0)
    m.addConstr(x.sum() <= n / 20)
    m.setMObjective(0.5 * (B.T @ B).tocoo(), rng.uniform(-0.05, 1.0, n), 0.0, x, x, x)
    return m


def maros_meszaros(name, qp_dir):
    import numpy as np
    import scipy.sparse as sp

    import voviride as vv

    d = np.load(qp_dir / f"{name}.npz")
    rows, n = (int(v) for v in d["shape"])
    A = sp.csc_matrix((d["value"], d["index"], d["start"]), shape=(rows, n)).tocsr()
    L = sp.csc_matrix((d["qvalue"], d["qindex"], d["qstart"]), shape=(n, n))
    big = vv.VLN.INFINITY
    m = new_model()
    x = m.addMVar(n, lb=np.clip(d["lb"], -big, big), ub=np.clip(d["ub"], -big, big))
    rl, ru = d["rl"], d["ru"]
    for pick, sense, rhs in (
        (rl == ru, "=", rl),
        ((rl != ru) & np.isfinite(rl), ">", rl),
        ((rl != ru) & np.isfinite(ru), "<", ru),
    ):
        if pick.any():
            m.addMConstr(A[pick], x, sense, rhs[pick])
    m.setMObjective(L - 0.5 * sp.diags(L.diagonal()), d["c"], float(d["offset"]), x, x, x)
    return m


def laplace(side=100, dims=2):
    """The Laplacian of a grid of `dims` dimensions, `side` points each, with zero boundary values:
    x free, one row."""
    import numpy as np
    import scipy.sparse as sp

    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(side, side))
    E = sp.identity(side)
    if dims == 2:
        L = sp.kron(T, E) + sp.kron(E, T)
    else:
        L = sp.kron(sp.kron(T, E), E) + sp.kron(sp.kron(E, T), E) + sp.kron(sp.kron(E, E), T)
    L = L.tocoo()
    n = side**dims
    b = np.random.default_rng(11).uniform(0.0, 1.0, n)
    m = new_model()
    x = m.addMVar(n, lb=-float("inf"))
    m.addConstr(x.sum() <= n)
    m.setMObjective(0.5 * L, -b, 0.0, x, x, x)
    return m


def lasso(rows, cols):
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(7)
    A = sp.random(rows, cols, density=1e-3, format="csr", random_state=rng)
    b = rng.standard_normal(rows)
    m = new_model()
    x = m.addMVar(cols, lb=-float("inf"))
    xp, xm = m.addMVar(cols), m.addMVar(cols)
    m.addConstr(x == xp - xm)
    r = A @ x - b
    m.setObjective(r @ r + 0.1 * (xp.sum() + xm.sum()))
    return m


def dense(rows=1500, cols=6000):
    import numpy as np

    rng = np.random.default_rng(1)
    m = new_model()
    x = m.addMVar(cols, lb=0, ub=1)
    m.addMConstr(rng.uniform(-1, 1, (rows, cols)), x, "<", rng.uniform(0, 1, rows))
    m.setObjective(x @ x - rng.uniform(0, 2, cols) @ x)
    return m


def lasso_cols(rows, cols):
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(9)
    A = sp.random(rows, cols, density=1e-3, random_state=rng, format="csr")
    b = rng.standard_normal(rows)
    m = new_model()
    xp, xm = m.addMVar(cols), m.addMVar(cols)
    r = m.addMVar(rows, lb=-float("inf"))
    m.addMConstr(sp.hstack([A, -A, -sp.identity(rows)]).tocsr(), None, "=", b)
    q = sp.diags(np.r_[np.zeros(2 * cols), np.ones(rows)]).tocoo()
    m.setMObjective(q, np.r_[np.full(2 * cols, 0.1), np.zeros(rows)], 0.0)
    del xp, xm, r
    return m


def gram_square(n=10000):
    """The B'B of bench_qp_engines.py: B square, five entries a row (its diagonal among them)."""
    import numpy as np
    from _harness import random_sparse_square

    rng = np.random.default_rng(7)
    Q = random_sparse_square(rng, n, 5)
    Q = (Q.T @ Q).tocoo()
    m = new_model()
    x = m.addMVar(n, lb=0.0, ub=1.0)
    m.addConstr(x.sum() <= n / 20)
    m.setMObjective(0.5 * Q, rng.uniform(-0.05, 1.0, n), 0.0, x, x, x)
    return m


STOP_MODELS = {
    "lasso5k-cols": lambda: lasso_cols(5000, 20000),
    "dense": dense,
    "gram": gram,
    "gram-square": gram_square,
}
STOP_KINDS = ("limit", "callback", "engine")
METHODS = (1, 2, -1)


def stopped(name, kind, method):
    """optimize() stopped one second in, then dispose(): their wall times and the status."""
    from voviride._vln import VLN

    m = STOP_MODELS[name]()
    m.Params.Method = method
    callback = None
    polled = []
    if kind == "limit":
        m.Params.TimeLimit = 1.0
    else:
        started = []

        def callback(model, where):
            if kind == "engine" and not polled:
                if where != VLN.Callback.POLLING:
                    return
                polled.append(time.perf_counter())
            since = polled[0] if polled else started[0]
            if time.perf_counter() - since >= 1.0:
                model.terminate()

    m.update()
    t0 = time.perf_counter()
    if callback is not None:
        started.append(t0)
        m.optimize(callback)
    else:
        m.optimize()
    t1 = time.perf_counter()
    status = m.Status
    m.dispose()
    t2 = time.perf_counter()
    due = (polled[0] if kind == "engine" and polled else t0) + 1.0
    return dict(optimize=t1 - t0, late=t1 - due, dispose=t2 - t1, status=status)


def stop_table(args):
    cores = args.cores.split(";")[0]
    names = args.cells.split(",") if args.cells else list(STOP_MODELS)
    print(
        f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores, cores {cores}; "
        f"medians of {args.runs}; seconds"
    )
    print(
        f"{'model':13s} {'stop':8s} {'Method':>6s} {'optimize':>9s} {'late':>6s} {'dispose':>8s}"
        "  status"
    )
    for name in names:
        for kind in args.kinds.split(",") if args.kinds else STOP_KINDS:
            for method in [int(v) for v in args.methods.split(",")] if args.methods else METHODS:
                runs = []
                for _ in range(args.runs):
                    cmd = [
                        "taskset",
                        "-c",
                        cores,
                        sys.executable,
                        __file__,
                        "--stop-cell",
                        f"{name}:{kind}:{method}",
                    ]
                    try:
                        out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.cap)
                    except subprocess.TimeoutExpired:
                        runs.append(
                            dict(optimize=float("inf"), dispose=float("inf"), status="killed")
                        )
                        continue
                    if out.returncode != 0:
                        print(
                            f"{name} {kind} {method}: failed\n{out.stderr[-2000:]}", file=sys.stderr
                        )
                        continue
                    runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
                if not runs:
                    continue
                opt = statistics.median(r["optimize"] for r in runs)
                late = statistics.median(r.get("late", float("inf")) for r in runs)
                disp = statistics.median(r["dispose"] for r in runs)
                statuses = ",".join(sorted({str(r["status"]) for r in runs}))
                print(
                    f"{name:13s} {kind:8s} {method:6d} {opt:9.2f} {late:6.2f} {disp:8.2f}"
                    f"  {statuses}",
                    flush=True,
                )
    print(f"load average {os.getloadavg()[0]:.1f}")


def daily(k=1e-5):
    import numpy as np

    n = 12
    rng = np.random.default_rng(0)
    B = rng.standard_normal((n, n))
    S = B @ B.T / 12 + 0.1 * np.eye(n)
    mu = 0.005 + 0.01 * rng.standard_normal(n)
    m = new_model()
    x = m.addMVar(n, lb=0.0)
    m.addConstr(x.sum() == 1)
    m.addConstr(mu @ x >= 0)
    m.setObjective(k * (x @ S @ x))
    return m


def factor(n=100000, f=20):
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(3)
    F = sp.random(n, f, density=0.5, random_state=4, format="csr")
    D = sp.diags(rng.uniform(0.0, np.sqrt(f), n))
    mu = 3.0 + 9.0 * rng.standard_normal(n)
    g = 1.0
    m = new_model()
    x = m.addMVar(n, lb=0.0)
    y = m.addMVar(f, lb=-float("inf"))
    m.addConstr(y == F.T @ x)
    m.addConstr(x.sum() == 1)
    m.setObjective(y @ y + x @ D @ x - g * (mu @ x))
    return m


def timed(m, limit=None, stop_after=None):
    if limit is not None:
        m.Params.TimeLimit = limit
    m.update()
    if stop_after is not None:
        threading.Timer(stop_after, m.terminate).start()
    t0 = time.perf_counter()
    m.optimize()
    return time.perf_counter() - t0, m.Status


def cell(name, qp_dir):
    if name == "tiny":
        total, statuses = 0.0, set()
        for inst in TINY:
            seconds, status = timed(maros_meszaros(inst, qp_dir))
            total += seconds
            statuses.add(status)
        return total, sorted(statuses)
    build = {
        "gram": (gram, None, None),
        "boyd1": (lambda: maros_meszaros("BOYD1", qp_dir), None, None),
        "lasso2k": (lambda: lasso(2000, 8000), 5, None),
        "lasso5k": (lambda: lasso(5000, 20000), 10, None),
        "dense": (dense, 2, None),
        "dense-stop": (dense, None, 1.0),
        "laplace": (laplace, None, None),
        "laplace3d": (lambda: laplace(22, 3), None, None),
        "daily": (daily, None, None),
        "factor": (factor, None, None),
    }[name]
    return timed(build[0](), build[1], build[2])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cells", help="the cells to run, comma-separated (default: all)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cap", type=float, default=120.0)
    ap.add_argument("--cores", default="0;0,1", help="taskset core lists, ';' between them")
    ap.add_argument("--qp-dir", default=str(HERE.parents[1] / "shared" / "data" / "qp"))
    ap.add_argument("--stops", action="store_true", help="the stops' table (see above)")
    ap.add_argument("--kinds", help="the stops' kinds to run, comma-separated (default: all)")
    ap.add_argument("--methods", help="the stops' Methods to run, comma-separated (default: all)")
    ap.add_argument("--cell", help=argparse.SUPPRESS)
    ap.add_argument("--stop-cell", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.stop_cell:
        name, kind, method = args.stop_cell.split(":")
        print(json.dumps(stopped(name, kind, int(method))))
        return
    if args.stops:
        stop_table(args)
        return
    if args.cell:
        seconds, status = cell(args.cell, pathlib.Path(args.qp_dir))
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        print(json.dumps(dict(seconds=seconds, status=status, peak_mb=peak)))
        return
    print(
        f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; medians of {args.runs}"
    )
    for name in (args.cells or ",".join(CELLS)).split(","):
        for cores in args.cores.split(";"):
            times, statuses, peaks = [], set(), []
            for _ in range(args.runs):
                cmd = [
                    "taskset",
                    "-c",
                    cores,
                    sys.executable,
                    __file__,
                    "--cell",
                    name,
                    "--qp-dir",
                    args.qp_dir,
                ]
                try:
                    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.cap)
                except subprocess.TimeoutExpired:
                    times.append(float("inf"))
                    statuses.add("killed")
                    continue
                if out.returncode != 0:
                    print(f"{name} [{cores}]: failed\n{out.stderr[-2000:]}", file=sys.stderr)
                    times.append(float("nan"))
                    continue
                res = json.loads(out.stdout.strip().splitlines()[-1])
                times.append(res["seconds"])
                statuses.add(str(res["status"]))
                peaks.append(res["peak_mb"])
            med = statistics.median(times)
            shown = f"> {args.cap:.0f} s" if med == float("inf") else f"{med * 1000:9.1f} ms"
            memory = (
                f"  peak {statistics.median(peaks):6.0f} MB (largest {max(peaks):.0f})"
                if peaks
                else ""
            )
            print(
                f"{name:11s} cores {cores:4s} {shown}  status {','.join(sorted(statuses))}{memory}"
            )
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
