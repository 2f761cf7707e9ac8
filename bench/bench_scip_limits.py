"""How late optimize() comes back after TimeLimit, terminate() and Ctrl-C on the large convex cone
models whose solve reaches SCIP, and the longest silence between two POLLING callbacks.

Models (the generators are below):
  feeder   the branch-flow relaxation of a radial feeder of --buses buses (24,000: about 10^5
           columns): per line i -> j with resistance r and reactance x, its flows P, Q and squared
           current l, P*P + Q*Q <= v_i * l, v_j == v_i - 2*(r*P + x*Q) + (r*r + x*x)*l; at each
           bus, what flows in less its losses and the load, plus what its generator makes, flows
           on; a convex quadratic cost of generation
  truss    truss compliance on a K x K grid of nodes (--k, 90): members along (1,0), (0,1),
           (1,+-1), (1,+-2), (2,+-1), the nodes at x = 0 fixed, a unit load downward at node
           (K-1, (K-1)//2), volume the total member length: min L@s, B@q == f, L@a <= V,
           q*q <= s*a (K = 8 is tests/data/qcqp/truss_8x8.npz)

Cells, each run in a fresh process (median of --runs runs), with VLN_TEST_SWITCHES=skip_engines
for the feeder (its own engines hand over at once, so that SCIP takes it, as where they give up):
  feeder-limit     TimeLimit --limit (60): the seconds of optimize() past it, and the longest gap
                   between two POLLING calls (or from the start to the first, or the last to the
                   end)
  feeder-stop      terminate() from the first callback call --after (20) seconds or more into
                   optimize(): the seconds from that call to optimize()'s return
  feeder-ctrlc     SIGINT --after seconds into optimize(): the seconds to its return
  truss-limit      the truss with TimeLimit --truss-limit (100), its own roads: the seconds past it

    .venv/bin/python bench/bench_scip_limits.py [--cells feeder-limit,...] [--runs 3]
"""

import argparse
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = pathlib.Path(__file__).resolve().parent
CELLS = ("feeder-limit", "feeder-stop", "feeder-ctrlc", "truss-limit")


def new_model(name):
    import voviride as vv

    env = vv.Env()
    env.setParam("OutputFlag", 0)
    return vv.Model(name, env=env)


def feeder(buses, seed=3):
    """The branch-flow relaxation of a radial feeder of `buses` buses; the model and its columns."""
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    n = buses
    lines = n - 1
    # Bus k > 0 hangs from a bus up to 60 before it: a tree a few hundred lines deep.
    child = np.arange(1, n)
    parent = np.maximum(0, child - rng.integers(1, 61, size=lines))
    r = rng.uniform(1e-4, 6e-4, lines)
    x = rng.uniform(1e-4, 6e-4, lines)
    pd = rng.uniform(0.0, 2e-4, n)
    qd = 0.4 * pd
    gen = np.flatnonzero(rng.random(n) < 0.1)
    gen = np.union1d(gen, [0])
    pmax = np.where(gen == 0, 10.0, 0.01)
    c2 = np.where(gen == 0, 5.0, rng.uniform(0.5, 2.0, gen.size))
    c1 = np.where(gen == 0, 10.0, rng.uniform(1.0, 5.0, gen.size))

    m = new_model(f"feeder{buses}")
    inf = float("inf")
    P = m.addMVar(lines, lb=-inf)
    Q = m.addMVar(lines, lb=-inf)
    L = m.addMVar(lines, lb=0.0, ub=4.0)
    v = m.addMVar(n, lb=0.81, ub=1.21)
    pg = m.addMVar(gen.size, lb=0.0, ub=pmax)
    qg = m.addMVar(gen.size, lb=-pmax, ub=pmax)
    m.addConstr(v[0] == 1.0)
    m.addConstr(P * P + Q * Q <= v[parent] * L)
    m.addConstr(v[child] == v[parent] - 2 * (r * P + x * Q) + (r * r + x * x) * L)
    # At bus k: the line into it brings P - r l, the lines out of it take their P.
    into = sp.csr_matrix((np.ones(lines), (child, np.arange(lines))), shape=(n, lines))
    out = sp.csr_matrix((np.ones(lines), (parent, np.arange(lines))), shape=(n, lines))
    G = sp.csr_matrix((np.ones(gen.size), (gen, np.arange(gen.size))), shape=(n, gen.size))
    m.addConstr(into @ P - (into @ sp.diags(r)) @ L - out @ P + G @ pg == pd)
    m.addConstr(into @ Q - (into @ sp.diags(x)) @ L - out @ Q + G @ qg == qd)
    m.setObjective(pg @ (c2 * pg) + c1 @ pg)
    return m


def truss_arrays(K):
    """The truss's member lengths L, its equilibrium matrix B, load f and volume V."""
    import numpy as np
    import scipy.sparse as sp

    directions = [(1, 0), (0, 1), (1, 1), (1, -1), (1, 2), (1, -2), (2, 1), (2, -1)]
    ij = np.array([(i, j) for i in range(K) for j in range(K)])
    node = {tuple(p): k for k, p in enumerate(ij)}
    ends = []
    for a, (i, j) in enumerate(ij):
        for di, dj in directions:
            b = node.get((i + di, j + dj))
            if b is not None:
                ends.append((a, b))
    ends = np.array(ends)
    vec = ij[ends[:, 1]] - ij[ends[:, 0]]
    L = np.hypot(vec[:, 0], vec[:, 1])
    u = vec / L[:, None]
    free = ij[:, 0] > 0
    dof = np.full(K * K, -1)
    dof[free] = np.arange(free.sum())
    rows, cols, vals = [], [], []
    members = np.arange(len(ends))
    for end, sign in ((0, -1.0), (1, 1.0)):
        d = dof[ends[:, end]]
        keep = d >= 0
        for axis in (0, 1):
            rows.append(2 * d[keep] + axis)
            cols.append(members[keep])
            vals.append(sign * u[keep, axis])
    B = sp.csr_matrix(
        (np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
        shape=(2 * free.sum(), len(ends)),
    )
    f = np.zeros(B.shape[0])
    f[2 * dof[node[(K - 1, (K - 1) // 2)]] + 1] = -1.0
    return L, B, f, L.sum()


def truss(K):
    """The truss compliance model on a K x K grid; the model."""
    L, B, f, V = truss_arrays(K)
    m = new_model(f"truss{K}")
    e = L.size
    s = m.addMVar(e, lb=0.0)
    q = m.addMVar(e, lb=-float("inf"))
    a = m.addMVar(e, lb=0.0)
    m.addConstr(B @ q == f)
    m.addConstr(L @ a <= V)
    m.addConstr(q * q <= s * a)
    m.setObjective(L @ s)
    return m


def build(args):
    return feeder(args.buses) if args.cell.startswith("feeder") else truss(args.k)


def run_cell(args):
    """One run of a cell in this process: its figures as one JSON line."""
    from voviride._vln import VLN

    m = build(args)
    m.update()
    polls = []
    asked = []
    kind = args.cell.split("-")[1]
    limit = args.truss_limit if args.cell.startswith("truss") else args.limit
    if kind == "limit":
        m.Params.TimeLimit = limit

    def callback(model, where):
        now = time.perf_counter()
        if where == VLN.Callback.POLLING:
            polls.append(now)
        if kind == "stop" and not asked and now - t0 >= args.after:
            asked.append(now)
            model.terminate()

    if kind == "ctrlc":
        timer = threading.Timer(args.after, lambda: os.kill(os.getpid(), signal.SIGINT))
        timer.start()
    t0 = time.perf_counter()
    try:
        m.optimize(callback)
    except KeyboardInterrupt:
        pass
    t1 = time.perf_counter()
    marks = [t0, *polls, t1]
    gap = max(b - a for a, b in zip(marks, marks[1:]))
    if kind == "limit":
        late = t1 - t0 - limit
    elif kind == "stop":
        late = t1 - asked[0] if asked else None
    else:
        late = t1 - t0 - args.after
    out = {
        "cell": args.cell,
        "status": m.Status,
        "seconds": t1 - t0,
        "late": late,
        "gap": gap,
        "polls": len(polls),
        "cols": m.NumVars,
    }
    print(json.dumps(out))


def fresh(args, cell):
    env = dict(os.environ)
    if cell.startswith("feeder"):
        env["VLN_TEST_SWITCHES"] = "skip_engines"
    cmd = [sys.executable, __file__, "--cell", cell, "--buses", str(args.buses), "--k", str(args.k)]
    cmd += ["--limit", str(args.limit), "--truss-limit", str(args.truss_limit)]
    cmd += ["--after", str(args.after)]
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=args.cap)
    if out.returncode != 0:
        print(out.stderr[-2000:], file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cells", default=",".join(CELLS))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--buses", type=int, default=24000)
    ap.add_argument("--k", type=int, default=90)
    ap.add_argument("--limit", type=float, default=60.0)
    ap.add_argument("--truss-limit", type=float, default=100.0)
    ap.add_argument("--after", type=float, default=20.0)
    ap.add_argument("--cap", type=float, default=600.0)
    ap.add_argument("--cell", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.cell:
        run_cell(args)
        return
    print(
        f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; medians of {args.runs}"
    )
    print(f"{'cell':14} {'status':>7} {'seconds':>8} {'late':>7} {'gap':>7} {'polls':>6}")
    for cell in args.cells.split(","):
        runs = [r for r in (fresh(args, cell) for _ in range(args.runs)) if r is not None]
        if not runs:
            print(f"{cell:14} failed")
            continue

        def med(key):
            vals = [r[key] for r in runs if r[key] is not None]
            return statistics.median(vals) if vals else float("nan")

        statuses = sorted({r["status"] for r in runs})
        print(
            f"{cell:14} {'/'.join(map(str, statuses)):>7} {med('seconds'):8.2f} "
            f"{med('late'):7.2f} {med('gap'):7.2f} {med('polls'):6.0f}",
            flush=True,
        )
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
