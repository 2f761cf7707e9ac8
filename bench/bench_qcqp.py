"""Time to OPTIMAL on models with convex quadratic rows: voviride beside Clarabel through CVXPY.

Models (seeded random data, the row written as a user writes it):
  risk:N      max mu'x s.t. sum x = 1, x >= 0, x'Sx <= r, S = FF' + D dense (5 factors)
  factor:N    the same with y = F'x (20 factors) and y'y + x'diag(d)x <= r
  lsq:MxN     min t s.t. (Ax - b)'(Ax - b) <= t^2, t >= 0 (CVXPY: ||Ax - b|| <= t)
  lsqr:MxN    the same with r = Ax - b as columns and rows, r'r <= t't (t a vector of one)
  robust:MxN  max c'x s.t. Ax <= b, x >= 0, ||Px||^2 <= s^2 (s a constant, P n x n)
Cells, each a fresh process, the median of --runs: build + solve (after the imports, SciPy's
included), in voviride with its TimeLimit
(--limit, 20 for factor:*) and in CVXPY with Clarabel's defaults, one thread each. A voviride cell
counts as OPTIMAL only when its objective is within 1e-6 (relative) of Clarabel's. The peers
(bench/requirements.txt: cvxpy, clarabel) are installed apart and found through --peers.

    .venv/bin/python bench/bench_qcqp.py --peers DIR [--runs 3] [--only risk:100,...]
"""

import argparse
import json
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("RAYON_NUM_THREADS", "1")

from _harness import add_peers_option, load_line, median_by, run_fresh_many  # noqa: E402

MODELS = (
    "risk:100,risk:500,factor:10000,lsq:300x100,lsq:2000x500,lsqr:300x100,lsqr:2000x500,"
    "robust:200x100,robust:1000x500"
)


def data(model):
    import numpy as np

    kind, size = model.split(":")
    rng = np.random.default_rng(11)
    if kind in ("risk", "factor"):
        n = int(size)
        k = 5 if kind == "risk" else 20
        F = rng.normal(size=(n, k)) / np.sqrt(k) * 0.2
        d = rng.uniform(0.01, 0.04, n)
        return dict(kind=kind, mu=rng.uniform(0.0, 0.1, n), F=F, d=d, r=0.1**2)
    m, n = (int(v) for v in size.split("x"))
    if kind in ("lsq", "lsqr"):
        return dict(kind=kind, A=rng.normal(size=(m, n)), b=rng.normal(size=m))
    return dict(
        kind=kind,
        A=rng.uniform(0.0, 1.0, (m, n)),
        b=rng.uniform(1.0, 2.0, m) * n / 4,
        c=rng.uniform(0.5, 1.5, n),
        P=rng.normal(size=(n, n)) / np.sqrt(n),
        s=1.0,
    )


def voviride_cell(model, limit):
    import numpy as np
    import scipy.sparse  # noqa: F401  (the matrix products import it; CVXPY does at its import)

    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN

    d = data(model)
    start = time.perf_counter()
    env = Env()
    env.setParam("OutputFlag", 0)
    m = Model(env=env)
    m.Params.TimeLimit = limit
    m.Params.Threads = 1
    if d["kind"] in ("risk", "factor"):
        n = len(d["mu"])
        x = m.addMVar(n, lb=0)
        m.addConstr(x.sum() == 1)
        if d["kind"] == "risk":
            S = d["F"] @ d["F"].T + np.diag(d["d"])
            m.addConstr(x @ S @ x <= d["r"])
        else:
            y = m.addMVar(d["F"].shape[1], lb=-np.inf)
            m.addConstr(y == d["F"].T @ x)
            m.addConstr(y @ y + x @ np.diag(d["d"]) @ x <= d["r"])
        m.setObjective(d["mu"] @ x, VLN.MAXIMIZE)
    elif d["kind"] == "lsq":
        x = m.addMVar(d["A"].shape[1], lb=-np.inf)
        t = m.addVar()
        r = d["A"] @ x - d["b"]
        m.addConstr(r @ r <= t * t)
        m.setObjective(1.0 * t)
    elif d["kind"] == "lsqr":
        x = m.addMVar(d["A"].shape[1], lb=-np.inf)
        r = m.addMVar(d["A"].shape[0], lb=-np.inf)
        t = m.addMVar(1)
        m.addConstr(r == d["A"] @ x - d["b"])
        m.addConstr(r @ r <= t @ t)
        m.setObjective(t.sum())
    else:
        x = m.addMVar(d["A"].shape[1], lb=0)
        m.addConstr(d["A"] @ x <= d["b"])
        px = d["P"] @ x
        m.addConstr(px @ px <= d["s"] ** 2)
        m.setObjective(d["c"] @ x, VLN.MAXIMIZE)
    m.optimize()
    took = time.perf_counter() - start
    names = {VLN.OPTIMAL: "OPTIMAL", VLN.TIME_LIMIT: "TIME_LIMIT", VLN.SUBOPTIMAL: "SUBOPTIMAL"}
    obj = m.ObjVal if m.SolCount else None
    return dict(seconds=took, status=names.get(m.Status, str(m.Status)), obj=obj)


def clarabel_cell(model):
    import cvxpy as cp
    import numpy as np

    d = data(model)
    start = time.perf_counter()
    if d["kind"] in ("risk", "factor"):
        n = len(d["mu"])
        x = cp.Variable(n, nonneg=True)
        cons = [cp.sum(x) == 1]
        if d["kind"] == "risk":
            S = d["F"] @ d["F"].T + np.diag(d["d"])
            cons.append(cp.quad_form(x, cp.psd_wrap(S)) <= d["r"])
        else:
            y = cp.Variable(d["F"].shape[1])
            cons += [y == d["F"].T @ x, cp.sum_squares(y) + d["d"] @ cp.square(x) <= d["r"]]
        prob = cp.Problem(cp.Maximize(d["mu"] @ x), cons)
    elif d["kind"] in ("lsq", "lsqr"):
        x, t = cp.Variable(d["A"].shape[1]), cp.Variable(nonneg=True)
        prob = cp.Problem(cp.Minimize(t), [cp.norm(d["A"] @ x - d["b"]) <= t])
    else:
        x = cp.Variable(d["A"].shape[1], nonneg=True)
        cons = [d["A"] @ x <= d["b"], cp.sum_squares(d["P"] @ x) <= d["s"] ** 2]
        prob = cp.Problem(cp.Maximize(d["c"] @ x), cons)
    prob.solve(solver=cp.CLARABEL)
    took = time.perf_counter() - start
    return dict(seconds=took, status=prob.status.upper(), obj=float(prob.value))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default=MODELS)
    ap.add_argument("--limit", type=float, default=40.0)
    add_peers_option(ap)
    ap.add_argument("--cell", help=argparse.SUPPRESS)
    ap.add_argument("--model", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.cell:
        limit = 20.0 if args.model.startswith("factor") else args.limit
        res = (
            voviride_cell(args.model, limit)
            if args.cell == "voviride"
            else clarabel_cell(args.model)
        )
        print(json.dumps(res))
        return
    print(load_line(args.runs))
    print(f"{'model':<16}{'voviride s':>12}{'status':>12}{'Clarabel s':>12}{'ratio':>8}  target")
    for model in args.only.split(","):
        cells = {}
        for cell in ("voviride", "clarabel"):
            cells[cell] = run_fresh_many(
                f"{model}/{cell}",
                __file__,
                ["--cell", cell, "--model", model, "--limit", str(args.limit)],
                args.runs,
                peers=args.peers,
                peer_cell=cell == "clarabel",
            )
        v, c = cells["voviride"], cells["clarabel"]
        if v is None:
            print(f"{model:<16} failed")
            continue
        vt = median_by(v, "seconds")
        status = v[-1]["status"]
        if c is None:
            print(f"{model:<16}{vt:>12.2f}{status:>12}{'-':>12}")
            continue
        ct = median_by(c, "seconds")
        ref = c[-1]["obj"]
        obj = v[-1]["obj"]
        if status == "OPTIMAL" and (obj is None or abs(obj - ref) > 1e-6 * max(1.0, abs(ref))):
            status = "WRONG"
        met = status == "OPTIMAL" and vt <= 3 * ct + 0.1
        print(
            f"{model:<16}{vt:>12.2f}{status:>12}{ct:>12.2f}{vt / ct:>8.1f}  "
            f"{'met' if met else 'missed'} (obj {obj} / {ref})"
        )
    print(load_line())


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(__file__))
    main()
