"""The convexity test of a quadratic objective on a convex QP whose Hessian is one block:
min x'Qx/2 + c'x  s.t.  sum(x) <= n/20,  0 <= x <= 1,  with Q = B'B for a random sparse B of n
rows (each row holds its own column and 4 random ones, so the columns form one block) and c
uniform in [-0.05, 1].

Cells, each run in a fresh process, median of --runs runs taken in rounds over the cells:
  solve:  Model.optimize() with TimeLimit --time-limit and Method --method (by default 1, HiGHS's
          active set first as the floor runs it; -1 the library's own roads, where both engines
          race on two cores), and the run time HiGHS reports in its log; the difference is the
          time before (and after) the engine: the translation and the convexity test, an upper
          bound of the test's own time. A block whose search for negative curvature does not
          settle, and whose factorisation would take more than ten times the test's budget, is
          not proven convex and goes to SCIP (the status then says how far SCIP got within the
          limit)
  floor:  highspy's passModel + run of the same arrays (bench/requirements.txt, installed apart,
          found through --peers)
The model is built before the clock starts in the solve cell.

With --dense N1,N2,...: for each size, min x'Hx/2 over -1 <= x <= 1 with a dense indefinite
H = V diag(lambda) V' (V a random orthogonal matrix, lambda = -10 and then n - 1 values
geometric from 1e-3 to 3e6), solved without SCIP (VLN_SCIP_LIBRARY points nowhere), so that a
nonconvex verdict is a refusal: the time optimize() took, less HiGHS's own run where HiGHS ran
(the time of the convexity test and the translation), and the verdict (refused, or the status
and objective HiGHS was let to report). A point along the eigenvector of -10 is worth about -500.

    .venv/bin/python bench/bench_convexity.py [--size N] [--runs R] [--peers DIR] [--time-limit S]
                                              [--method M]
    .venv/bin/python bench/bench_convexity.py --dense 1000,2000,3000 [--runs R]
"""

import json
import os
import re
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _harness import cell_parser, median_by, random_sparse_square, run_fresh_many  # noqa: E402

PER_ROW = 5
CELLS = ("solve", "floor")
DENSE_TIME_LIMIT = 120.0


def make_data(n, path, seed=7):
    import numpy as np

    rng = np.random.default_rng(seed)
    B = random_sparse_square(rng, n, PER_ROW)
    Q = (B.T @ B).tocsc()
    Q.sum_duplicates()
    np.savez(
        path, Q_data=Q.data, Q_indices=Q.indices, Q_indptr=Q.indptr, c=rng.uniform(-0.05, 1.0, n)
    )


def make_dense(n, path, seed=11):
    import numpy as np

    rng = np.random.default_rng(seed)
    V, _ = np.linalg.qr(rng.standard_normal((n, n)))
    lam = np.concatenate([[-10.0], np.geomspace(1e-3, 3e6, n - 1)])
    H = (V * lam) @ V.T
    np.save(path, (H + H.T) / 2)


def load(path):
    import numpy as np
    import scipy.sparse as sp

    d = np.load(path)
    n = len(d["c"])
    Q = sp.csc_matrix((d["Q_data"], d["Q_indices"], d["Q_indptr"]), shape=(n, n))
    return Q, d["c"]


def verdict_of(text):
    """What the convexity test's lines in a log say: how the verdict came about."""
    if "is not proven" in text:
        return "not proven"
    if "by its factorisation after all" in text:
        return "factorised after an unsettled search"
    return "rests on a settled search" if "rests on a search" in text else "factorised"


def build(path, log=None, method=1):
    import numpy as np
    import scipy.sparse as sp

    import voviride as vv

    Q, c = load(path)
    n = len(c)
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    if log:
        env.setParam("LogToConsole", 0)
        env.setParam("LogFile", log)
        env.setParam("OutputFlag", 1)
    m = vv.Model(env=env)
    x = m.addMVar(n, lb=0.0, ub=1.0)
    m.addMConstr(sp.csr_matrix(np.ones((1, n))), x, "<", np.array([n / 20.0]))
    m.setMObjective(0.5 * Q, c, 0.0, x, x, x)
    # By default HiGHS's active set first, as the floor runs it alone: its log gives its own run
    # time. -1 leaves the roads to the library (the race of both engines where two cores allow).
    m.Params.Method = method
    m.update()
    return m, env


def ours(path, time_limit, method):
    fd, log = tempfile.mkstemp(suffix=".log")
    os.close(fd)
    m, env = build(path, log, method)
    m.Params.TimeLimit = time_limit
    t0 = time.perf_counter()
    m.optimize()
    seconds = time.perf_counter() - t0
    out = dict(seconds=seconds, status=m.Status, obj=m.ObjVal if m.SolCount else None)
    with open(log) as f:
        text = f.read()
    out["verdict"] = verdict_of(text)
    found = re.findall(r"HiGHS run time\s*:\s*([0-9.]+)", text)
    out["highs_reported"] = float(found[-1]) if found else None
    out["before_engine"] = seconds - out["highs_reported"] if found else None
    os.unlink(log)
    m.dispose()
    env.dispose()
    return out


def floor(path):
    import highspy
    import numpy as np
    import scipy.sparse as sp

    Q, c = load(path)
    n = len(c)
    L = sp.tril(Q).tocsc()
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = n, 1
    lp.col_cost_, lp.col_lower_, lp.col_upper_ = c, np.zeros(n), np.ones(n)
    lp.row_lower_, lp.row_upper_ = np.array([-highspy.kHighsInf]), np.array([n / 20.0])
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = np.arange(n + 1, dtype=np.int32)
    lp.a_matrix_.index_ = np.zeros(n, dtype=np.int32)
    lp.a_matrix_.value_ = np.ones(n)
    hess = highspy.HighsHessian()
    hess.dim_, hess.format_ = n, highspy.HessianFormat.kTriangular
    hess.start_, hess.index_, hess.value_ = L.indptr, L.indices, L.data
    model = highspy.HighsModel()
    model.lp_, model.hessian_ = lp, hess
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    t0 = time.perf_counter()
    h.passModel(model)
    h.run()
    seconds = time.perf_counter() - t0
    return dict(
        seconds=seconds,
        status=h.modelStatusToString(h.getModelStatus()),
        obj=h.getInfo().objective_function_value,
    )


def dense(path):
    os.environ["VLN_SCIP_LIBRARY"] = os.path.join(os.path.dirname(path), "no-libscip.so")
    import numpy as np
    import scipy.sparse as sp

    import voviride as vv

    H = np.load(path)
    n = len(H)
    fd, log = tempfile.mkstemp(suffix=".log")
    os.close(fd)
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    env.setParam("LogToConsole", 0)
    env.setParam("LogFile", log)
    env.setParam("OutputFlag", 1)
    env.setParam("TimeLimit", DENSE_TIME_LIMIT)
    m = vv.Model(env=env)
    x = m.addMVar(n, lb=-1.0, ub=1.0)
    m.setMObjective(sp.coo_matrix(0.5 * H), np.zeros(n), 0.0, x, x, x)
    m.update()
    del H
    t0 = time.perf_counter()
    try:
        m.optimize()
        verdict = f"status {m.Status}, obj {m.ObjVal if m.SolCount else None}"
    except vv.VelnorError as e:
        verdict = "refused" if "SCIP" in str(e) else f"error {e}"
    seconds = time.perf_counter() - t0
    with open(log) as f:
        text = f.read()
    found = re.findall(r"HiGHS run time\s*:\s*([0-9.]+)", text)
    before = seconds - float(found[-1]) if found else seconds
    os.unlink(log)
    m.dispose()
    env.dispose()
    return dict(seconds=seconds, before_engine=before, verdict=verdict, test=verdict_of(text))


def run_cell(name, path, time_limit, method):
    if name == "solve":
        out = ours(path, time_limit, method)
    else:
        out = {"floor": floor, "dense": dense}[name](path)
    print(json.dumps(out))


def main_dense(sizes, runs):
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            path = os.path.join(tmp, f"dense{n}.npy")
            make_dense(n, path)
            out = run_fresh_many("dense", __file__, ["--cell", "dense", "--data", path], runs)
            if not out:
                continue
            verdicts = sorted({o["verdict"] for o in out})
            tests = sorted({o["test"] for o in out})
            print(
                f"n = {n:5d}  before the engine {median_by(out, 'before_engine'):7.3f} s"
                f"  optimize() {median_by(out, 'seconds'):7.3f} s  {' / '.join(verdicts)}"
                f"  (convexity test: {' / '.join(tests)})"
            )
            os.unlink(path)


def main():
    ap = cell_parser(__doc__, 10_000, "columns of the Hessian", 3)
    ap.add_argument("--dense", help="sizes of the dense indefinite blocks, comma-separated")
    ap.add_argument("--time-limit", type=float, default=60.0, help="TimeLimit of the solve cell")
    ap.add_argument("--method", type=int, default=1, help="Method of the solve cell")
    args = ap.parse_args()
    if args.cell:
        run_cell(args.cell, args.data, args.time_limit, args.method)
        return
    if args.dense:
        main_dense([int(v) for v in args.dense.split(",")], args.runs)
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "qp.npz")
        make_data(args.size, path)
        print(
            f"n = {args.size} columns in one Hessian block; median of {args.runs} fresh processes"
        )
        rows = {name: [] for name in CELLS}
        for _ in range(args.runs):
            for name in CELLS:
                if rows[name] is None:
                    continue
                out = run_fresh_many(
                    name,
                    __file__,
                    ["--cell", name, "--data", path, "--time-limit", str(args.time_limit)]
                    + ["--method", str(args.method)],
                    1,
                    args.peers,
                    name == "floor",
                )
                rows[name] = None if out is None else rows[name] + out
    res = {}
    for name, out in rows.items():
        if not out:
            print(f"{name:<6} (not run: peers missing or failed)")
            continue
        res[name] = median_by(out, "seconds")
        extra = ""
        if name == "solve" and out[0].get("highs_reported") is not None:
            res["reported"] = median_by(out, "highs_reported")
            res["before"] = median_by(out, "before_engine")
            extra = f"  HiGHS reports {res['reported']:.3f} s"
        if name == "solve":
            extra += f"  (convexity test: {' / '.join(sorted({o['verdict'] for o in out}))})"
        print(
            f"{name:<6} {res[name]:8.3f} s  status {out[0]['status']}  obj {out[0]['obj']}{extra}"
        )
    if "before" in res:
        label = "optimize() - HiGHS's run (translation + test)"
        print(f"{label:<44} {res['before']:7.3f} s")
    base = res.get("floor", res.get("reported"))
    if "solve" in res and base:
        what = "floor" if "floor" in res else "HiGHS's reported run time"
        print(f"{'solve / ' + what:<44} {res['solve'] / base:7.2f}     target <= 2")


if __name__ == "__main__":
    main()
