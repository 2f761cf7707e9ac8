"""Time to OPTIMAL on convex QPs: voviride beside HiGHS's QP solver (highspy) and PIQP run directly
on the same arrays.

Instances: every .npz of the Maros-Meszaros folder (--qp-dir, by default ../shared/data/qp beside
the checkout; each with its published optimum in the folder's README) and the separable QP
min sum(x_i^2 - 2 t_i x_i) over 0 <= x <= 1 with one row sum(x) = n/3, t uniform in [0, 1]
(--separable, default 1000,4000,100000).

Cells, each run in a fresh process, median of --runs runs:
  voviride:  Model.optimize() of the model built before the clock starts (TimeLimit --limit)
  highs:     highspy's passModel + run (time_limit --limit)
  piqp:      PIQP's SparseSolver setup + solve with its default settings
The peers (bench/requirements.txt) are installed apart and found through --peers. A cell's status
is "OPTIMAL" only when its objective is within 1e-6 of the published optimum (relative; 1e-9
absolute for tiny ones), else the engine's own word for what it ended with.

    .venv/bin/python bench/bench_qp_engines.py --peers DIR [--runs R] [--only NAME,...]
"""

import argparse
import json
import os
import pathlib
import re
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _harness import add_peers_option, median_by, run_fresh_many  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ENGINES = ("voviride", "highs", "piqp")


def published(qp_dir):
    """name -> published optimum, from the table of the folder's README."""
    text = (qp_dir / "README.md").read_text()
    return {
        m.group(1): float(m.group(2))
        for m in re.finditer(r"^\|\s*(\w+)\.npz\s*\|[^|]*\|\s*([-+0-9.eE]+)\s*\|", text, re.M)
    }


def arrays(instance, qp_dir):
    """The QP as HiGHS lays it out: c, lb, ub, rl, ru, A (CSC), L (lower triangle of Q, CSC),
    offset; min offset + c'x + x'Qx/2."""
    import numpy as np
    import scipy.sparse as sp

    if instance.startswith("separable:"):
        n = int(instance.split(":")[1])
        t = np.random.default_rng(5).uniform(0.0, 1.0, n)
        return dict(
            c=-2.0 * t,
            lb=np.zeros(n),
            ub=np.ones(n),
            rl=np.array([n / 3.0]),
            ru=np.array([n / 3.0]),
            A=sp.csc_matrix(np.ones((1, n))),
            L=sp.diags(np.full(n, 2.0)).tocsc(),
            offset=0.0,
        )
    d = np.load(qp_dir / f"{instance}.npz")
    m, n = (int(v) for v in d["shape"])
    return dict(
        c=d["c"],
        lb=d["lb"],
        ub=d["ub"],
        rl=d["rl"],
        ru=d["ru"],
        A=sp.csc_matrix((d["value"], d["index"], d["start"]), shape=(m, n)),
        L=sp.csc_matrix((d["qvalue"], d["qindex"], d["qstart"]), shape=(n, n)),
        offset=float(d["offset"]),
    )


def run_voviride(q, limit):
    import numpy as np
    import scipy.sparse as sp

    import voviride as vv

    big = vv.VLN.INFINITY
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    model = vv.Model(env=env)
    x = model.addMVar(len(q["c"]), lb=np.clip(q["lb"], -big, big), ub=np.clip(q["ub"], -big, big))
    A = q["A"].tocsr()
    rl, ru = q["rl"], q["ru"]
    for rows, sense, rhs in (
        (rl == ru, "=", rl),
        ((rl != ru) & np.isfinite(rl), ">", rl),
        ((rl != ru) & np.isfinite(ru), "<", ru),
    ):
        if rows.any():
            model.addMConstr(A[rows], x, sense, rhs[rows])
    # x'Qx / 2 is x'Mx with M the lower triangle whose diagonal is halved.
    M = q["L"] - 0.5 * sp.diags(q["L"].diagonal())
    model.setMObjective(M, q["c"], q["offset"], x, x, x, vv.VLN.MINIMIZE)
    model.Params.TimeLimit = limit
    model.update()
    t0 = time.perf_counter()
    model.optimize()
    seconds = time.perf_counter() - t0
    status = {2: "OPTIMAL", 9: "TIME_LIMIT"}.get(model.Status, f"status {model.Status}")
    return seconds, status, model.ObjVal if model.SolCount else None


def run_highs(q, limit):
    import highspy
    import numpy as np

    n, m = len(q["c"]), len(q["rl"])
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = n, m
    lp.col_cost_, lp.col_lower_, lp.col_upper_ = q["c"], q["lb"], q["ub"]
    lp.row_lower_, lp.row_upper_ = q["rl"], q["ru"]
    lp.offset_ = q["offset"]
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = q["A"].indptr.astype(np.int32)
    lp.a_matrix_.index_ = q["A"].indices.astype(np.int32)
    lp.a_matrix_.value_ = q["A"].data
    hess = highspy.HighsHessian()
    hess.dim_, hess.format_ = n, highspy.HessianFormat.kTriangular
    L = q["L"]
    hess.start_, hess.index_, hess.value_ = L.indptr, L.indices, L.data
    model = highspy.HighsModel()
    model.lp_, model.hessian_ = lp, hess
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("time_limit", float(limit))
    t0 = time.perf_counter()
    h.passModel(model)
    h.run()
    seconds = time.perf_counter() - t0
    status = h.getModelStatus()
    word = (
        "OPTIMAL" if status == highspy.HighsModelStatus.kOptimal else h.modelStatusToString(status)
    )
    return seconds, word, h.getInfo().objective_function_value


def run_piqp(q):
    import piqp
    import scipy.sparse as sp

    L = q["L"]
    P = (L + L.T - sp.diags(L.diagonal())).tocsc()
    A = q["A"].tocsr()
    eq = q["rl"] == q["ru"]
    t0 = time.perf_counter()
    solver = piqp.SparseSolver()
    solver.setup(
        P,
        q["c"],
        A[eq].tocsc(),
        q["rl"][eq],
        A[~eq].tocsc(),
        q["rl"][~eq],
        q["ru"][~eq],
        q["lb"],
        q["ub"],
    )
    status = solver.solve()
    seconds = time.perf_counter() - t0
    word = "OPTIMAL" if status == piqp.PIQP_SOLVED else str(status).split(".")[-1]
    return seconds, word, float(solver.result.info.primal_obj + q["offset"])


def separable_optimum(n):
    """The separable QP's optimum: x_i = clip(t_i - mu / 2, 0, 1) with mu such that sum x = n/3,
    found by bisection."""
    import numpy as np

    t = np.random.default_rng(5).uniform(0.0, 1.0, n)
    lo, hi = -2.0, 2.0
    for _ in range(200):
        mu = 0.5 * (lo + hi)
        if np.clip(t - mu / 2, 0, 1).sum() > n / 3.0:
            lo = mu
        else:
            hi = mu
    x = np.clip(t - mu / 2, 0, 1)
    return float(x @ x - 2 * t @ x)


def cell(engine, instance, qp_dir, limit):
    q = arrays(instance, qp_dir)
    if engine == "voviride":
        seconds, status, obj = run_voviride(q, limit)
    elif engine == "highs":
        seconds, status, obj = run_highs(q, limit)
    else:
        seconds, status, obj = run_piqp(q)
    print(json.dumps(dict(seconds=seconds, status=status, obj=obj)))


def verdict(status, obj, optimum):
    if status != "OPTIMAL" or obj is None:
        return status
    if abs(obj - optimum) <= max(1e-6 * abs(optimum), 1e-9):
        return "OPTIMAL"
    return f"OPTIMAL at {obj:.8g}, off"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qp-dir", default=str(HERE.parents[1] / "shared" / "data" / "qp"))
    ap.add_argument("--separable", default="1000,4000,100000")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--limit", type=float, default=30.0, help="TimeLimit of voviride and HiGHS")
    ap.add_argument("--only", default="", help="instances to run, comma-separated")
    ap.add_argument("--engines", default=",".join(ENGINES))
    add_peers_option(ap)
    ap.add_argument("--cell", help=argparse.SUPPRESS)
    ap.add_argument("--instance", help=argparse.SUPPRESS)
    args = ap.parse_args()
    qp_dir = pathlib.Path(args.qp_dir)
    if not qp_dir.is_dir():
        qp_dir = HERE.parents[2] / "shared" / "data" / "qp"  # a worktree one level further down
    if args.cell:
        cell(args.cell, args.instance, qp_dir, args.limit)
        return
    optima = published(qp_dir)
    names = sorted(optima, key=lambda k: (qp_dir / f"{k}.npz").stat().st_size)
    names += [f"separable:{n}" for n in args.separable.split(",") if n]
    if args.only:
        names = [n for n in names if n in args.only.split(",")]
    engines = args.engines.split(",")
    print(f"{'instance':<18}" + "".join(f"{e:>26}" for e in engines) + "   target")
    for name in names:
        optimum = optima.get(name)
        if optimum is None:
            optimum = separable_optimum(int(name.split(":")[1]))
        row, medians = f"{name:<18}", {}
        for engine in engines:
            runs = run_fresh_many(
                f"{name}/{engine}",
                __file__,
                ["--cell", engine, "--instance", name, "--qp-dir", str(qp_dir)]
                + ["--limit", str(args.limit)],
                args.runs,
                peers=args.peers,
                peer_cell=engine != "voviride",
            )
            if runs is None:
                row += f"{'-':>26}"
                continue
            seconds = median_by(runs, "seconds")
            words = {verdict(r["status"], r["obj"], optimum) for r in runs}
            word = words.pop() if len(words) == 1 else "mixed"
            medians[engine] = (seconds, word)
            row += f"{seconds:>10.3f} s {word[:13]:>13}"
        ours = medians.get("voviride")
        peers = [s for e, (s, w) in medians.items() if e != "voviride" and w == "OPTIMAL"]
        if ours and peers:
            target = 1.5 * min(peers) + (0.05 if min(peers) < 0.1 else 0.0)
            met = ours[1] == "OPTIMAL" and ours[0] <= target
            row += f"   {'met' if met else 'missed'} ({target:.3f} s)"
        print(row, flush=True)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
