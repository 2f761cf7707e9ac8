"""Time to OPTIMAL on models with convex quadratic rows: voviride beside Clarabel through CVXPY.

Models (seeded random data, the rows written as a user writes them):
  risk:N      max mu'x s.t. sum x = 1, x >= 0, x'Sx <= r, S = FF' + D dense (5 factors)
  factor:N    the same in factor form, y = F'x (20 factors), y'y + x'diag(d)x <= r
  tight:N     factor:N with r the risk of the equal-weight portfolio (a tight budget)
  lsq:MxN     min t s.t. (Ax - b)'(Ax - b) <= t^2, t >= 0 (CVXPY: ||Ax - b|| <= t)
  lsqr:MxN    the same with r = Ax - b as columns and rows, r'r <= t't (t a vector of one)
  robust:MxN  max c'x s.t. Ax <= b, x >= 0, ||Px||^2 <= s^2 (s a constant, P n x n)
  robustw:MxN the same with w = Px as columns and rows, w'w <= s's (s a vector of one, s <= 1)
  cap:N       max c'x s.t. x'x <= 1, a'x >= 0.5 with a dense: a ball cut to a cap
  dcol:N      min c'x + z s.t. x_i - x_(i+1) + z >= b_i, x'Qx <= n with Q tridiagonal: a banded
              convex QCQP whose column z is in every linear row
  tv:M        total variation of an M x M image: min sum t + lam/2 |x - y|^2 s.t.
              (x[i+1,j] - x[i,j])^2 + (x[i,j+1] - x[i,j])^2 <= t[i,j]^2, t >= 0, y seeded noise
  floc:KxN    K facilities (p, q) serving N customers (a, b) by cluster: min w't s.t.
              (p_f - a)^2 + (q_f - b)^2 <= t^2, t >= 0
  sparse:NxT  min c'x s.t. x'Qx <= 1, -1 <= x <= 1, Q = BB' with B sparse, T terms a row (3 when
              sparse:N; CVXPY gets ||B'x||^2 <= 1)
  feeder:N    the branch-flow relaxation of a radial feeder of N buses (a seeded random tree):
              P*P + Q*Q <= v_i * l a line from bus i to bus j, v_j == v_i - 2 (r P + x Q) +
              (r^2 + x^2) l, each bus's balance with the lines' losses, the substation's and some
              buses' generation at a convex cost (CVXPY: the rotated cone as
              ||(2P, 2Q, v_i - l)|| <= v_i + l)
  dist:NxS    the sum of N distances to points drawn with seed S (else 11): min sum t s.t.
              (x_i - p_i)^2 + (y_i - q_i)^2 <= t_i^2, sum x = sum y = 0 (optimum N |mean of the
              points|, in closed form)
  pdg:T       powered-descent guidance in T steps (lossless convexification): min fuel s.t. the
              dynamics, Tx^2 + Ty^2 + Tz^2 <= G^2, 2 <= G <= 8, a glide slope
  bcap:NxE    a ball (x - c0)'(x - c0) <= 1, written x'x - 2 c0'x <= 1 - c0'c0 (an identity Q),
              cut by a dense halfspace a'x >= a'c0 + |a| - E (a cap of depth E / |a|), box
              [-10, 10], min g'x
  tcap:NxE    cap:N with the cap of depth E (a'x >= 1 - E); bcap, tcap and dist against their
              optima in closed form
  truss:K     truss compliance on a K x K ground structure (tests/data/qcqp/truss_8x8 is K = 8):
              min L's s.t. B q = f, L'a <= V, q^2 <= s a, against its optimum in closed form
              (min L'|q| s.t. B q = f, squared, over V: a linear program)
  chain:N     a hanging chain of N springs of length 1 and stiffness 100, its ends fixed 0.8 N
              apart, each inner node of weight 9.8: min 9.8 sum y + 100 s s.t.
              dx^2 + dy^2 <= l^2 a segment, l - e == 1, e'e <= 2 s (its optimum far out, 4e7 at
              N = 1000), against its equilibrium's energy (a bisection on the horizontal tension)
  rot:NAME    the power-flow file pglib_opf_NAME_soc with its branch cones rotated,
              wr^2 + wi^2 <= w_f w_t (its column t = w_f + w_t and that row left out)
  opf:NAME    the same relaxation of the MATPOWER case NAME (bench/opf_relaxation.py, the case
              file from the peers' matpower package): 6,468 buses in case6468rte; opfrot:NAME
              with its branch cones rotated as rot:NAME; against Clarabel's value, at tolerances
              1e-10 with the objective divided by 1e4 as for the power-flow files
  file:NAME   a convex QCQP of tests/data/qcqp, its rows as the file writes them (CVXPY: each row
              a second-order cone, a rotated one y z >= u'u as ||(2u, y - z)|| <= y + z, the
              cones of one size in one constraint); the power-flow models (pglib_opf_*) with
              Clarabel at tolerances 1e-10 and the objective divided by 1e4, as its defaults
              leave points up to 1e-3 infeasible; tight:N with Clarabel at 1e-10 too (its
              defaults break the budget by 2e-5 of its size), and pdg:T, whose reference is
              Clarabel's value (at its defaults 2e-6 off on pdg:3000), and truss:K (its
              value at 1e-10 is 1e-3 off the closed form at K = 64)
Cells, each a fresh process, the median of --runs: build and solve (after the imports, SciPy's
included), in voviride with its TimeLimit (--limit) and its log in a file, in CVXPY with
Clarabel, one thread each. A voviride cell counts as OPTIMAL only within 1e-6 (relative) of the
file's published value, or of Clarabel's for the seeded models. From the log: the conic engine's
end and time ("Conic interior point: ... in X s"), the rest of the solve after an answer of
the engine being the proof's and the polish's share (shown from 0.1 s of solve). Targets:
OPTIMAL by the conic engine with QCPi, build + solve within 2x Clarabel's total + 0.3 s, at most
50 iterations (risk, factor, lsq, lsqr, robust, robustw, QPLIB_2482 and fdesign10 keep their
3x and 40). The peers (bench/requirements.txt: cvxpy, clarabel) are installed apart and found
through --peers.

    .venv/bin/python bench/bench_qcqp.py --peers DIR [--runs 3] [--only risk:100,...] [--limit S]
        [--cap S]   (a run past S seconds is ended; a Clarabel time shown as >S is a bound)
"""

import argparse
import json
import os
import re
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("RAYON_NUM_THREADS", "1")

from _harness import (  # noqa: E402
    add_peers_option,
    load_line,
    median_by,
    random_sparse_square,
    run_fresh_many,
)

# The instances of tests/data/qcqp as the QCQP tests build them.
sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "solving")
)
import qcqpkit  # noqa: E402

FIRST_MODELS = (
    "risk:100,risk:500,factor:200,factor:1000,factor:10000,lsq:300x100,lsq:2000x500,"
    "lsqr:300x100,lsqr:2000x500,robust:200x100,robust:1000x500,robustw:200x100,"
    "robustw:1000x500,file:QPLIB_2482,file:fdesign10"
)
USER_MODELS = (
    "file:pglib_opf_case118_ieee__api_soc,file:pglib_opf_case118_ieee__api_rot,"
    "file:pglib_opf_case200_activ_soc,file:pglib_opf_case300_ieee_soc,"
    "file:pglib_opf_case300_ieee_rot,file:pglib_opf_case1354_pegase_soc,file:truss_8x8,"
    "file:emfl050_3_3,tight:10000,cap:2000,dcol:2000,dcol:20000,tv:100,tv:200,floc:10x32000,"
    "sparse:8000x2,sparse:16000x2,sparse:32000x2,sparse:64000x2,sparse:8000,sparse:16000,"
    "sparse:32000,sparse:64000,"
    "feeder:2400,feeder:10000,feeder:24000"
)
# The cone models of the engine's own issues: units far apart, thin feasible sets, cones at
# their tips by the thousand, extreme admittances.
ENGINE_MODELS = (
    "dist:5000x9,dist:10000,pdg:50,pdg:500,pdg:3000,bcap:200x1e-3,bcap:500x1e-3,bcap:2000x1e-3,"
    "bcap:2000x1e-5,tcap:24x1e-5,truss:45,truss:64,file:pglib_opf_case4661_sdet_soc,"
    "rot:case4661_sdet,opf:case6468rte,opfrot:case6468rte,factor:64000x50,"
    "file:pglib_opf_case588_sdet_soc,rot:case588_sdet,rot:case1354_pegase,"
    "file:matpower_case533mt_lo_distflow_rot,feeder:3000,chain:1000,chain:10000"
)
MODELS = FIRST_MODELS + "," + USER_MODELS + "," + ENGINE_MODELS
# (ratio to Clarabel's total, seconds beside it, iterations) a cell meets.
FIRST_TARGETS = (3.0, 0.3, 40)
USER_TARGETS = (2.0, 0.3, 50)
ENGINE_TARGETS = (2.0, 0.5, 100)
AT_OPTIMUM = 1e-6  # relative distance to the reference value of an OPTIMAL cell
# Clarabel on the power-flow models: its defaults leave their rows up to 1e-3 infeasible.
OPF_TOLERANCE, OPF_OBJECTIVE_SCALE = 1e-10, 1e4
ENGINE_LINE = re.compile(r"Conic interior point: (.+?) after (\d+) iterations in ([0-9.]+) s")
# The log gives the engine's seconds to 1/100: a share of a shorter solve would be noise.
PROOF_SHOWN = 0.1
TV_LAMBDA = 8.0
CHAIN_STIFFNESS, CHAIN_SPAN = 100.0, 0.8  # chain:N's springs and how far apart its ends are
FEEDER_LOAD, FEEDER_DG = 0.01, 20  # a bus's mean load (per unit); a generator in 20 buses
SPARSE_TERMS = 3  # B's terms a row in sparse:N: Q = BB' proven convex, its factor's fill-in large


def data(model):
    import numpy as np

    kind, size = model.split(":")
    if kind == "file":
        d = qcqpkit.arrays(size)
        d["kind"], d["name"] = kind, size
        return d
    if kind == "rot":
        d = qcqpkit.rotated_spelling(qcqpkit.arrays(f"pglib_opf_{size}_soc"))
        d["kind"], d["name"] = "file", f"pglib_opf_{size}_rot"
        return d
    if kind in ("opf", "opfrot"):
        import opf_relaxation

        peers = os.environ.get("VOVIRIDE_BENCH_PEERS", "")
        d = opf_relaxation.soc_relaxation(os.path.join(peers, "matpower", "data", size + ".m"))
        d = qcqpkit.rotated_spelling(d) if kind == "opfrot" else d
        d["kind"], d["name"] = "file", f"opf_{size}_{'rot' if kind == 'opfrot' else 'soc'}"
        return d
    if kind == "truss":
        return truss_data(int(size))
    if kind == "chain":
        n = int(size)
        return dict(
            kind=kind, n=n, published=qcqpkit.hanging_chain_optimum(n, CHAIN_STIFFNESS, CHAIN_SPAN)
        )
    rng = np.random.default_rng(11)
    if kind == "risk":
        n, k = int(size), 5
        F = rng.normal(size=(n, k)) / np.sqrt(k) * 0.2
        d = rng.uniform(0.01, 0.04, n)
        return dict(kind=kind, mu=rng.uniform(0.0, 0.1, n), F=F, d=d, r=0.1**2)
    if kind in ("factor", "tight"):
        # Factor exposures of size 1/sqrt(n) and a risk bound of 0.02: the optimum spreads over
        # many columns, with the risk row and many bounds active.
        n, _, k = size.partition("x")
        n, k = int(n), int(k or 20)
        F = rng.normal(size=(n, k)) / np.sqrt(n)
        d = rng.uniform(0.01, 0.05, n)
        r = 0.02**2
        if kind == "tight":
            # The equal-weight portfolio meets the budget exactly: little room beside it.
            e = np.full(n, 1.0 / n)
            r = float(np.sum((F.T @ e) ** 2) + d @ e**2)
        return dict(kind=kind, mu=rng.uniform(0.0, 0.1, n), F=F, d=d, r=r)
    if kind == "cap":
        n = int(size)
        a = rng.normal(size=n)
        return dict(kind=kind, a=a / np.linalg.norm(a), c=rng.normal(size=n), depth=0.5)
    if kind == "tcap":
        n, depth = int(size.split("x")[0]), float(size.split("x")[1])
        a, c = rng.normal(size=n), rng.normal(size=n)
        a /= np.linalg.norm(a)
        best = -cap_minimum(-c, a, depth)
        return dict(kind="cap", a=a, c=c, depth=1.0 - depth, published=best)
    if kind == "bcap":
        n, depth = int(size.split("x")[0]), float(size.split("x")[1])
        c0, a, g = rng.uniform(-1.0, 1.0, n), rng.normal(size=n), rng.normal(size=n)
        size = np.linalg.norm(a)
        best = g @ c0 + cap_minimum(g, a / size, depth / size)
        return dict(kind=kind, c0=c0, a=a, side=a @ c0 + size - depth, g=g, published=best)
    if kind == "dist":
        n, seed = (int(v) for v in (size + "x11").split("x")[:2])
        rng = np.random.default_rng(seed)
        p, q = rng.normal(size=n), rng.normal(size=n)
        return dict(kind=kind, p=p, q=q, published=n * np.hypot(p.mean(), q.mean()))
    if kind == "pdg":
        return descent_data(int(size))
    if kind == "dcol":
        n = int(size)
        return dict(kind=kind, n=n, b=rng.uniform(-1.0, 1.0, n - 1), c=rng.normal(size=n) * 0.1)
    if kind == "tv":
        m = int(size)
        clean = np.zeros((m, m))
        clean[m // 4 : 3 * m // 4, m // 4 : 3 * m // 4] = 1.0
        clean[m // 2 :, : m // 3] = 0.5
        return dict(kind=kind, m=m, y=clean + rng.normal(scale=0.2, size=(m, m)), lam=TV_LAMBDA)
    if kind == "floc":
        k, n = (int(v) for v in size.split("x"))
        centre = rng.uniform(0.0, 1.0, (k, 2))
        serves = rng.integers(0, k, n)
        where = centre[serves] + rng.normal(scale=0.08, size=(n, 2))
        return dict(
            kind=kind, k=k, serves=serves, a=where[:, 0], b=where[:, 1], w=rng.uniform(0.5, 1.5, n)
        )
    if kind == "feeder":
        return feeder_data(rng, int(size))
    if kind == "sparse":
        n, terms = (int(v) for v in (size + f"x{SPARSE_TERMS}").split("x")[:2])
        B = random_sparse_square(rng, n, terms)
        return dict(kind=kind, B=B, c=rng.normal(size=n))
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


def feeder_data(rng, n):
    """A radial feeder of n buses, bus 0 the substation: a random tree (each bus hangs from one of
    the buses numbered before it, drawn uniformly), lines of small impedance, loads of 0.01 per
    unit on average, generation at the substation and at every FEEDER_DG-th bus (cheaper than
    the substation's, with room for a share of the loads around it)."""
    import numpy as np

    lines = np.arange(1, n)
    parent = np.floor(rng.uniform(size=n - 1) * lines).astype(np.int64)
    r = rng.uniform(0.5, 1.5, n - 1) * 1e-3
    x = r * rng.uniform(1.0, 2.0, n - 1)
    pd = np.append(0.0, rng.uniform(0.5, 1.5, n - 1) * FEEDER_LOAD)
    gen = np.append(0, rng.choice(lines, max(1, (n - 1) // FEEDER_DG), replace=False))
    cap = rng.uniform(0.5, 2.0, len(gen)) * FEEDER_DG * FEEDER_LOAD
    cap[0] = 1.5 * pd.sum()
    return dict(
        kind="feeder",
        parent=parent,
        r=r,
        x=x,
        pd=pd,
        qd=0.4 * pd,
        gen=gen,
        cap=cap,
        c2=rng.uniform(0.5, 2.0, len(gen)),
        c1=np.append(1.0, rng.uniform(0.2, 0.8, len(gen) - 1)),
    )


def build_chain(m, d, np, VLN):
    qcqpkit.build_hanging_chain(m, d["n"], CHAIN_STIFFNESS, CHAIN_SPAN)


def feeder_matrices(d):
    """The buses' balance by lines (into the child, out of the parent) and by generators: the
    matrices of the lines' flows into their buses, out of them, and of the generators at them."""
    import numpy as np
    import scipy.sparse as sp

    n, lines = len(d["pd"]), len(d["r"])
    k = np.arange(lines)
    into = sp.csr_matrix((np.ones(lines), (k + 1, k)), shape=(n, lines))
    out = sp.csr_matrix((np.ones(lines), (d["parent"], k)), shape=(n, lines))
    g = len(d["gen"])
    at = sp.csr_matrix((np.ones(g), (d["gen"], np.arange(g))), shape=(n, g))
    return into, out, at


def build_feeder(m, d, np, VLN):
    import scipy.sparse as sp

    n, lines = len(d["pd"]), len(d["r"])
    into, out, at = feeder_matrices(d)
    up, r, x = d["parent"], d["r"], d["x"]
    low, high = np.full(n, 0.9**2), np.full(n, 1.1**2)
    low[0] = high[0] = 1.0
    v = m.addMVar(n, lb=low, ub=high)
    p = m.addMVar(lines, lb=-np.inf)
    q = m.addMVar(lines, lb=-np.inf)
    loss = m.addMVar(lines, lb=0)
    pg = m.addMVar(len(d["gen"]), lb=0, ub=d["cap"])
    qg = m.addMVar(len(d["gen"]), lb=-d["cap"], ub=d["cap"])
    m.addConstr(p * p + q * q <= v[up] * loss)
    m.addConstr(v[1:] == v[up] - 2 * (r * p + x * q) + (r * r + x * x) * loss)
    m.addConstr(into @ (p - r * loss) - out @ p + at @ pg == d["pd"])
    m.addConstr(into @ (q - x * loss) - out @ q + at @ qg == d["qd"])
    m.setObjective(pg @ sp.diags(d["c2"]) @ pg + d["c1"] @ pg)


def cap_minimum(g, a, depth):
    """min g'y over the cap |y| <= 1, a'y >= 1 - depth (a a unit vector): where the ball's own
    minimum -g / |g| is off the cap, on the circle where the plane cuts the sphere."""
    import numpy as np

    y = -g / np.linalg.norm(g)
    if a @ y >= 1.0 - depth:
        return float(g @ y)
    across = g - (g @ a) * a
    h = 1.0 - depth
    return float(h * (g @ a) - np.sqrt(1.0 - h * h) * np.linalg.norm(across))


def truss_data(k):
    """The truss of a k x k ground structure: nodes (i, j) on the grid, members from each node
    along (0, 1), (1, -2), (1, -1), (1, 0), (1, 1), (1, 2), (2, -1), (2, 1) that stay on it, the
    nodes at i = 0 fixed, a unit load down at node (k - 1, (k - 1) // 2), the volume the members'
    total length. B's rows are the free nodes' x and y in order of (i, j)."""
    import numpy as np
    import scipy.sparse as sp

    steps = [(0, 1), (1, -2), (1, -1), (1, 0), (1, 1), (1, 2), (2, -1), (2, 1)]
    rows, cols, vals, lengths = [], [], [], []
    for i in range(k):
        for j in range(k):
            for di, dj in steps:
                if not (0 <= i + di < k and 0 <= j + dj < k):
                    continue
                member, length = len(lengths), np.hypot(di, dj)
                for (ni, nj), sign in (((i, j), -1.0), ((i + di, j + dj), 1.0)):
                    if ni == 0:
                        continue
                    node = (ni - 1) * k + nj
                    rows += [2 * node, 2 * node + 1]
                    cols += [member, member]
                    vals += [sign * di / length, sign * dj / length]
                lengths.append(length)
    free = (k - 1) * k
    B = sp.csr_matrix((vals, (rows, cols)), shape=(2 * free, len(lengths)))
    B.eliminate_zeros()
    f = np.zeros(2 * free)
    f[2 * ((k - 2) * k + (k - 1) // 2) + 1] = -1.0
    L = np.array(lengths)
    return dict(kind="truss", B=B, f=f, L=L, V=float(L.sum()))


def descent_data(steps):
    """Powered descent in `steps` steps of a lander of unit mass over 60 s from r0, v0 to rest at
    the origin: thrust per unit mass T_k (3) with |T_k| <= G_k, 2 <= G_k <= 8 (the lower bound on
    |T_k| relaxed, losslessly), the dynamics of zero-order hold, a glide slope of 30 degrees
    (|r_xy|^2 <= 3 r_z^2, r_z >= 0), the fuel dt sum G."""
    import numpy as np

    return dict(
        kind="pdg",
        steps=steps,
        dt=60.0 / steps,
        r0=np.array([400.0, -300.0, 1500.0]),
        v0=np.array([-20.0, 30.0, -75.0]),
        g=np.array([0.0, 0.0, -3.71]),
        thrust=(2.0, 8.0),
    )


def build_portfolio(m, d, np, VLN):
    n = len(d["mu"])
    x = m.addMVar(n, lb=0)
    m.addConstr(x.sum() == 1)
    if d["kind"] == "risk":
        S = d["F"] @ d["F"].T + np.diag(d["d"])
        m.addConstr(x @ S @ x <= d["r"])
    else:
        import scipy.sparse as sp

        y = m.addMVar(d["F"].shape[1], lb=-np.inf)
        m.addConstr(y == d["F"].T @ x)
        # factor:N keeps the dense diagonal its figures were measured with; factor:NxK (K
        # factors) is written as users write a large one, with a sparse diagonal.
        dense = d["kind"] == "factor" and d["F"].shape[1] == 20 and len(d["d"]) <= 10000
        D = np.diag(d["d"]) if dense else sp.diags(d["d"])
        m.addConstr(y @ y + x @ D @ x <= d["r"])
    m.setObjective(d["mu"] @ x, VLN.MAXIMIZE)


def build_least_squares(m, d, np, VLN):
    x = m.addMVar(d["A"].shape[1], lb=-np.inf)
    if d["kind"] == "lsq":
        t = m.addVar()
        r = d["A"] @ x - d["b"]
        m.addConstr(r @ r <= t * t)
        m.setObjective(1.0 * t)
        return
    r = m.addMVar(d["A"].shape[0], lb=-np.inf)
    t = m.addMVar(1)
    m.addConstr(r == d["A"] @ x - d["b"])
    m.addConstr(r @ r <= t @ t)
    m.setObjective(t.sum())


def build_robust(m, d, np, VLN):
    x = m.addMVar(d["A"].shape[1], lb=0)
    m.addConstr(d["A"] @ x <= d["b"])
    if d["kind"] == "robust":
        px = d["P"] @ x
        m.addConstr(px @ px <= d["s"] ** 2)
    else:
        w = m.addMVar(d["P"].shape[0], lb=-np.inf)
        s = m.addMVar(1, ub=d["s"])
        m.addConstr(w == d["P"] @ x)
        m.addConstr(w @ w <= s @ s)
    m.setObjective(d["c"] @ x, VLN.MAXIMIZE)


def build_cap(m, d, np, VLN):
    x = m.addMVar(len(d["a"]), lb=-np.inf)
    m.addConstr(x @ x <= 1)
    m.addConstr(d["a"] @ x >= d["depth"])
    m.setObjective(d["c"] @ x, VLN.MAXIMIZE)


def band_matrices(n):
    """The rows x_i - x_(i+1) of dcol:n and its Q, tridiagonal (2 on the diagonal, -1/2 beside)."""
    import scipy.sparse as sp

    D = sp.diags([1.0, -1.0], [0, 1], shape=(n - 1, n), format="csr")
    Q = sp.diags([-0.5, 2.0, -0.5], [-1, 0, 1], shape=(n, n), format="csr")
    return D, Q


def build_dense_column(m, d, np, VLN):
    n = d["n"]
    D, Q = band_matrices(n)
    x = m.addMVar(n, lb=-np.inf)
    z = m.addMVar(1, lb=-np.inf)
    m.addConstr(D @ x + z >= d["b"])
    m.addConstr(x @ Q @ x <= n)
    m.setObjective(d["c"] @ x + z.sum())


def build_total_variation(m, d, np, VLN):
    k = d["m"]
    x = m.addMVar((k, k), lb=-np.inf)
    t = m.addMVar((k - 1, k - 1), lb=0)
    down = x[1:, :-1] - x[:-1, :-1]
    right = x[:-1, 1:] - x[:-1, :-1]
    m.addConstr(down * down + right * right <= t * t)
    r = x.reshape(-1) - d["y"].ravel()
    m.setObjective(t.sum() + d["lam"] / 2 * (r @ r))


def assignment(d):
    """The customers' facilities as an N x K matrix of ones."""
    import numpy as np
    import scipy.sparse as sp

    n = len(d["serves"])
    return sp.csr_matrix((np.ones(n), (np.arange(n), d["serves"])), shape=(n, d["k"]))


def build_location(m, d, np, VLN):
    S = assignment(d)
    p = m.addMVar(d["k"], lb=-np.inf)
    q = m.addMVar(d["k"], lb=-np.inf)
    t = m.addMVar(len(d["w"]), lb=0)
    dp, dq = S @ p - d["a"], S @ q - d["b"]
    m.addConstr(dp * dp + dq * dq <= t * t)
    m.setObjective(d["w"] @ t)


def build_sparse(m, d, np, VLN):
    B = d["B"]
    Q = (B @ B.T).tocsr()
    x = m.addMVar(B.shape[0], lb=-1, ub=1)
    m.addConstr(x @ Q @ x <= 1)
    m.setObjective(d["c"] @ x)


def build_ball_cap(m, d, np, VLN):
    import scipy.sparse as sp

    n, c0 = len(d["c0"]), d["c0"]
    x = m.addMVar(n, lb=-10.0, ub=10.0)
    m.addMQConstr(sp.identity(n, format="csr"), -2.0 * c0, "<", 1.0 - c0 @ c0, x, x, x)
    m.addConstr(d["a"] @ x >= d["side"])
    m.setObjective(d["g"] @ x)


def build_distances(m, d, np, VLN):
    n = len(d["p"])
    x, y = m.addMVar(n, lb=-np.inf), m.addMVar(n, lb=-np.inf)
    t = m.addMVar(n, lb=0)
    m.addConstr((x - d["p"]) * (x - d["p"]) + (y - d["q"]) * (y - d["q"]) <= t * t)
    m.addConstr(x.sum() == 0)
    m.addConstr(y.sum() == 0)
    m.setObjective(t.sum())


def build_descent(m, d, np, VLN):
    k, dt = d["steps"], d["dt"]
    thrust = m.addMVar((k, 3), lb=-np.inf)
    G = m.addMVar(k, lb=d["thrust"][0], ub=d["thrust"][1])
    r = m.addMVar((k + 1, 3), lb=np.tile([-np.inf, -np.inf, 0.0], (k + 1, 1)))
    v = m.addMVar((k + 1, 3), lb=-np.inf)
    m.addConstr(v[1:] == v[:-1] + dt * thrust + dt * np.tile(d["g"], (k, 1)))
    m.addConstr(r[1:] == r[:-1] + dt / 2 * (v[:-1] + v[1:]))
    m.addConstr(r[0] == d["r0"])
    m.addConstr(v[0] == d["v0"])
    m.addConstr(r[k] == 0)
    m.addConstr(v[k] == 0)
    tx, ty, tz = thrust[:, 0], thrust[:, 1], thrust[:, 2]
    m.addConstr(tx * tx + ty * ty + tz * tz <= G * G)
    m.addConstr(r[:, 0] * r[:, 0] + r[:, 1] * r[:, 1] <= 3.0 * (r[:, 2] * r[:, 2]))
    m.setObjective(dt * G.sum())


def truss_optimum(d):
    """The truss's compliance in closed form: with s_j = q_j^2 / a_j and the areas shared out as
    a_j = V |q_j| / sum(L |q|), the objective is sum(L |q|)^2 / V, whose least value over B q = f
    is the linear program min L'|q| (the plastic design's), solved by HiGHS at 1e-10."""
    import numpy as np
    import scipy.sparse as sp
    from scipy.optimize import linprog

    L = d["L"]
    r = linprog(
        np.concatenate([L, L]),
        A_eq=sp.hstack([d["B"], -d["B"]]).tocsc(),
        b_eq=d["f"],
        bounds=(0, None),
        method="highs",
        options=dict(primal_feasibility_tolerance=1e-10, dual_feasibility_tolerance=1e-10),
    )
    return float(r.fun**2 / d["V"]) if r.status == 0 else None


def build_truss(m, d, np, VLN):
    members = len(d["L"])
    q = m.addMVar(members, lb=-np.inf)
    s, a = m.addMVar(members), m.addMVar(members)
    m.addConstr(d["B"] @ q == d["f"])
    m.addConstr(d["L"] @ a <= d["V"])
    m.addConstr(q * q <= s * a)
    m.setObjective(d["L"] @ s)


def build_file(m, d, np, VLN):
    qcqpkit.build(m, d)


BUILDERS = dict(
    risk=build_portfolio,
    factor=build_portfolio,
    tight=build_portfolio,
    lsq=build_least_squares,
    lsqr=build_least_squares,
    robust=build_robust,
    robustw=build_robust,
    cap=build_cap,
    dcol=build_dense_column,
    tv=build_total_variation,
    floc=build_location,
    sparse=build_sparse,
    feeder=build_feeder,
    chain=build_chain,
    file=build_file,
    bcap=build_ball_cap,
    dist=build_distances,
    pdg=build_descent,
    truss=build_truss,
)


def read_log(path):
    """The conic engine's last end in the solver's log, with the iterations and seconds of all its
    runs (a run that gave up is the engine's time, not the proof's), or Nones."""
    with open(path, encoding="utf-8", errors="replace") as f:
        found = ENGINE_LINE.findall(f.read())
    if not found:
        return None, None, None
    iterations = sum(int(run[1]) for run in found)
    seconds = sum(float(run[2]) for run in found)
    return found[-1][0], iterations, seconds


def has_qcpi(m):
    """Whether every quadratic row's dual value is there and finite."""
    import math

    rows = m.getQConstrs()
    try:
        return bool(rows) and all(math.isfinite(v) for v in m.getAttr("QCPi", rows))
    except Exception:  # the answer came without the rows' duals
        return False


def voviride_cell(model, limit):
    import numpy as np
    import scipy.sparse  # noqa: F401  (the matrix products import it; CVXPY does at its import)

    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN

    d = data(model)
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "solve.log")
        start = time.perf_counter()
        env = Env()
        env.setParam("OutputFlag", 1)
        env.setParam("LogToConsole", 0)
        env.setParam("LogFile", log)
        m = Model(env=env)
        m.Params.TimeLimit = limit
        m.Params.Threads = 1
        BUILDERS[d["kind"]](m, d, np, VLN)
        built = time.perf_counter()
        raised = None
        try:
            m.optimize()
        except Exception as e:  # a failure of the solve is a figure of the cell, not its end
            raised = f"{type(e).__name__}: {e}"
        solved = time.perf_counter()
        engine, engine_iterations, engine_seconds = read_log(log)
    names = {
        VLN.OPTIMAL: "OPTIMAL",
        VLN.TIME_LIMIT: "TIME_LIMIT",
        VLN.SUBOPTIMAL: "SUBOPTIMAL",
        VLN.INFEASIBLE: "INFEASIBLE",
        VLN.UNBOUNDED: "UNBOUNDED",
        VLN.INF_OR_UNBD: "INF_OR_UNBD",
        VLN.NUMERIC: "NUMERIC",
    }
    if raised is not None:
        return dict(
            seconds=solved - start,
            build=built - start,
            solve=solved - built,
            status="RAISED",
            obj=None,
            iters=0,
            engine=engine,
            engine_seconds=engine_seconds,
            raised=raised[:200],
        )
    return dict(
        seconds=solved - start,
        build=built - start,
        solve=solved - built,
        status=names.get(m.Status, str(m.Status)),
        obj=m.ObjVal if m.SolCount else None,
        iters=m.BarIterCount,
        engine=engine,
        engine_iters=engine_iterations,
        engine_seconds=engine_seconds,
        qcpi=m.Status == VLN.OPTIMAL and has_qcpi(m),
    )


def factor_of(H, a, rest_side):
    """F, z*, h* with z'Hz + a'z - rest_side = |F(z - z*)|^2 + h* for H positive semidefinite."""
    import numpy as np

    if H.size == 0:
        return np.zeros((0, 0)), np.zeros(0), -rest_side
    w, V = np.linalg.eigh(H)
    keep = w > 1e-12 * max(w.max(), 1.0)
    F = np.sqrt(w[keep])[:, None] * V[:, keep].T
    zs = np.linalg.lstsq(H, -0.5 * a, rcond=None)[0]
    return F, zs, zs @ H @ zs + a @ zs - rest_side


def cone_of_row(Q, a, side):
    """z'Qz + a'z <= side as a second-order cone ||G z + g|| <= h'z + h0 (arrays over the row's
    columns z), or None where Q's form is none of: positive semidefinite (h = 0), h(z) <= c t^2
    with t's square the one negative term, h(z) <= c y w with y w the one term beside a zero
    diagonal (as ||(2u / sqrt(c), y - w)|| <= y + w)."""
    import numpy as np

    n = len(a)
    w = np.linalg.eigvalsh(Q)
    neg = np.flatnonzero(np.diag(Q) < 0)
    if w.min() >= -1e-12 * max(np.abs(w).max(), 1.0):
        pair, c = [], 1.0
    elif len(neg):
        pair, c = [neg[0]], -Q[neg[0], neg[0]]
    else:
        p, q = np.unravel_index(np.argmin(Q), Q.shape)
        pair, c = [p, q], -2.0 * Q[p, q]
    z = [k for k in range(n) if k not in pair]
    H = Q[np.ix_(z, z)]
    F, zs, rest = factor_of(H, a[z], side)
    if not np.allclose(2.0 * H @ zs, -a[z], atol=1e-9 * max(1.0, np.abs(a).max())):
        return None  # a linear part outside Q's range: no such cone
    G = np.zeros((F.shape[0] + 1, n))
    G[:-1, z] = F
    g = np.append(-F @ zs, np.sqrt(max(rest, 0.0)))
    h = np.zeros(n)
    if not pair:
        g[-1] = 0.0
        return G, g, h, np.sqrt(max(-rest, 0.0))
    if len(pair) == 1:
        h[pair[0]] = np.sqrt(c)
        return G, g, h, 0.0
    G, g = np.vstack([2.0 / np.sqrt(c) * G, np.zeros(n)]), np.append(2.0 / np.sqrt(c) * g, 0.0)
    G[-1, pair] = (1.0, -1.0)
    h[pair] = 1.0
    return G, g, h, 0.0


def cone_constraints(cp, x, n, cones):
    """The cones (columns, G, g, h, h0) in CVXPY, those of one size as one SOC constraint (a
    constraint a row would take CVXPY seconds to compile on the larger instances)."""
    import numpy as np
    import scipy.sparse as sp

    out = []
    for size in sorted({len(c[2]) for c in cones}):
        group = [c for c in cones if len(c[2]) == size]
        count = len(group)
        ui, uj, uv, u0, ti, tj, tv, t0 = [], [], [], np.zeros(size * count), [], [], [], []
        for k, (cols, G, g, h, h0) in enumerate(group):
            r, s = np.nonzero(G)
            ui.append(k * size + r)
            uj.append(cols[s])
            uv.append(G[r, s])
            u0[k * size : (k + 1) * size] = g
            (on,) = np.nonzero(h)
            ti.append(np.full(len(on), k))
            tj.append(cols[on])
            tv.append(h[on])
            t0.append(h0)
        U = sp.csr_matrix(
            (np.concatenate(uv), (np.concatenate(ui), np.concatenate(uj))), shape=(size * count, n)
        )
        T = sp.csr_matrix(
            (np.concatenate(tv), (np.concatenate(ti), np.concatenate(tj))), shape=(count, n)
        )
        out.append(
            cp.SOC(T @ x + np.array(t0), cp.reshape(U @ x + u0, (size, count), order="F"), axis=0)
        )
    return out


def file_problem(cp, d, objective_scale=1.0):
    """The instance in CVXPY, its objective divided by objective_scale: each quadratic row a
    second-order cone where cone_of_row finds one, else a quad_form."""
    import numpy as np

    n = int(d["n"])
    x = cp.Variable(n)
    lb, ub = d["lb"], d["ub"]
    cons = [x[np.isfinite(lb)] >= lb[np.isfinite(lb)], x[np.isfinite(ub)] <= ub[np.isfinite(ub)]]
    A = qcqpkit.rows_matrix(d)
    for s in "ELG":
        rows = d["row_sense"] == s
        if rows.any():
            e, r = A[rows] @ x, d["row_rhs"][rows]
            cons.append(e == r if s == "E" else (e <= r if s == "L" else e >= r))
    cones = []
    rows = len(d["q_rhs"])
    terms, linear = qcqpkit.by_row(d["q_row"], rows), qcqpkit.by_row(d["qa_row"], rows)
    for k, (s, rhs) in enumerate(zip(d["q_sense"], d["q_rhs"])):
        sign = 1.0 if s == "L" else -1.0
        t, u = terms[k], linear[k]
        cols = np.unique(np.concatenate([d["q_i"][t], d["q_j"][t], d["qa_j"][u]]))
        Q, a = square_terms(cols, d["q_i"][t], d["q_j"][t], sign * d["q_val"][t])
        np.add.at(a, np.searchsorted(cols, d["qa_j"][u]), sign * d["qa_val"][u])
        cone = cone_of_row(Q, a, sign * rhs)
        if cone is None:
            cons.append(cp.quad_form(x[cols], cp.psd_wrap(Q)) + a @ x[cols] <= sign * rhs)
        else:
            cones.append((cols, *cone))
    cons += cone_constraints(cp, x, n, cones)
    obj = d["c"] @ x + float(d["c0"])
    if "p_val" in d:
        cols = np.unique(np.concatenate([d["p_i"], d["p_j"]]))
        P, _ = square_terms(cols, d["p_i"], d["p_j"], d["p_val"])
        obj = obj + cp.quad_form(x[cols], cp.psd_wrap(P))
    obj = obj / objective_scale
    return cp.Problem(cp.Minimize(obj) if d["sense"] == 1 else cp.Maximize(obj), cons)


def square_terms(cols, i, j, v):
    """The symmetric matrix over cols of the terms v x_i x_j, and a zero vector beside it."""
    import numpy as np

    Q = np.zeros((len(cols), len(cols)))
    pi, pj = np.searchsorted(cols, i), np.searchsorted(cols, j)
    np.add.at(Q, (pi, pj), 0.5 * v)
    np.add.at(Q, (pj, pi), 0.5 * v)
    return Q, np.zeros(len(cols))


def cvxpy_problem(cp, d):
    """The model in CVXPY and the factor of its objective's value."""
    import numpy as np

    kind = d["kind"]
    if kind in ("risk", "factor", "tight"):
        n = len(d["mu"])
        x = cp.Variable(n, nonneg=True)
        cons = [cp.sum(x) == 1]
        if kind == "risk":
            S = d["F"] @ d["F"].T + np.diag(d["d"])
            cons.append(cp.quad_form(x, cp.psd_wrap(S)) <= d["r"])
        elif kind == "factor":
            y = cp.Variable(d["F"].shape[1])
            cons += [y == d["F"].T @ x, cp.sum_squares(y) + d["d"] @ cp.square(x) <= d["r"]]
        else:
            # One cone of n + 20 terms: a cone a term takes Clarabel three times as long.
            y = cp.Variable(d["F"].shape[1])
            risk = cp.sum_squares(cp.hstack([y, cp.multiply(np.sqrt(d["d"]), x)]))
            cons += [y == d["F"].T @ x, risk <= d["r"]]
        return cp.Problem(cp.Maximize(d["mu"] @ x), cons), 1.0
    if kind in ("lsq", "lsqr"):
        x, t = cp.Variable(d["A"].shape[1]), cp.Variable(nonneg=True)
        return cp.Problem(cp.Minimize(t), [cp.norm(d["A"] @ x - d["b"]) <= t]), 1.0
    if kind in ("robust", "robustw"):
        x = cp.Variable(d["A"].shape[1], nonneg=True)
        if kind == "robust":
            cons = [d["A"] @ x <= d["b"], cp.sum_squares(d["P"] @ x) <= d["s"] ** 2]
        else:
            s = cp.Variable(nonneg=True)
            cons = [d["A"] @ x <= d["b"], cp.norm(d["P"] @ x) <= s, s <= d["s"]]
        return cp.Problem(cp.Maximize(d["c"] @ x), cons), 1.0
    if kind == "cap":
        x = cp.Variable(len(d["a"]))
        cons = [cp.sum_squares(x) <= 1, d["a"] @ x >= d["depth"]]
        return cp.Problem(cp.Maximize(d["c"] @ x), cons), 1.0
    if kind == "dcol":
        D, Q = band_matrices(d["n"])
        x, z = cp.Variable(d["n"]), cp.Variable()
        cons = [D @ x + z >= d["b"], cp.quad_form(x, cp.psd_wrap(Q)) <= d["n"]]
        return cp.Problem(cp.Minimize(d["c"] @ x + z), cons), 1.0
    if kind == "tv":
        k = d["m"]
        x, t = cp.Variable((k, k)), cp.Variable((k - 1, k - 1), nonneg=True)
        down = cp.vec(x[1:, :-1] - x[:-1, :-1], order="C")
        right = cp.vec(x[:-1, 1:] - x[:-1, :-1], order="C")
        cons = [cp.norm(cp.vstack([down, right]), 2, axis=0) <= cp.vec(t, order="C")]
        obj = cp.sum(t) + d["lam"] / 2 * cp.sum_squares(x - d["y"])
        return cp.Problem(cp.Minimize(obj), cons), 1.0
    if kind == "floc":
        S = assignment(d)
        p, q = cp.Variable(d["k"]), cp.Variable(d["k"])
        t = cp.Variable(len(d["w"]), nonneg=True)
        cons = [cp.norm(cp.vstack([S @ p - d["a"], S @ q - d["b"]]), 2, axis=0) <= t]
        return cp.Problem(cp.Minimize(d["w"] @ t), cons), 1.0
    if kind == "feeder":
        n, lines, gens = len(d["pd"]), len(d["r"]), len(d["gen"])
        into, out, at = feeder_matrices(d)
        up, r, x = d["parent"], d["r"], d["x"]
        v, p, q = cp.Variable(n), cp.Variable(lines), cp.Variable(lines)
        loss, pg, qg = cp.Variable(lines, nonneg=True), cp.Variable(gens), cp.Variable(gens)
        drop = 2 * (cp.multiply(r, p) + cp.multiply(x, q)) - cp.multiply(r * r + x * x, loss)
        cons = [
            v[0] == 1.0,
            v[1:] >= 0.9**2,
            v[1:] <= 1.1**2,
            pg >= 0,
            pg <= d["cap"],
            cp.abs(qg) <= d["cap"],
            cp.SOC(v[up] + loss, cp.vstack([2 * p, 2 * q, v[up] - loss]), axis=0),
            v[1:] == v[up] - drop,
            into @ (p - cp.multiply(r, loss)) - out @ p + at @ pg == d["pd"],
            into @ (q - cp.multiply(x, loss)) - out @ q + at @ qg == d["qd"],
        ]
        obj = cp.sum(cp.multiply(d["c2"], cp.square(pg))) + d["c1"] @ pg
        return cp.Problem(cp.Minimize(obj), cons), 1.0
    if kind == "sparse":
        x = cp.Variable(d["B"].shape[0])
        cons = [cp.sum_squares(d["B"].T @ x) <= 1, x >= -1, x <= 1]
        return cp.Problem(cp.Minimize(d["c"] @ x), cons), 1.0
    if kind == "bcap":
        x = cp.Variable(len(d["c0"]))
        cons = [cp.sum_squares(x - d["c0"]) <= 1, d["a"] @ x >= d["side"], x >= -10, x <= 10]
        return cp.Problem(cp.Minimize(d["g"] @ x), cons), 1.0
    if kind == "dist":
        n = len(d["p"])
        x, y, t = cp.Variable(n), cp.Variable(n), cp.Variable(n, nonneg=True)
        cons = [cp.norm(cp.vstack([x - d["p"], y - d["q"]]), 2, axis=0) <= t]
        cons += [cp.sum(x) == 0, cp.sum(y) == 0]
        return cp.Problem(cp.Minimize(cp.sum(t)), cons), 1.0
    if kind == "pdg":
        k, dt = d["steps"], d["dt"]
        thrust, G = cp.Variable((k, 3)), cp.Variable(k)
        r, v = cp.Variable((k + 1, 3)), cp.Variable((k + 1, 3))
        cons = [
            v[1:] == v[:-1] + dt * thrust + dt * np.tile(d["g"], (k, 1)),
            r[1:] == r[:-1] + dt / 2 * (v[:-1] + v[1:]),
            r[0] == d["r0"],
            v[0] == d["v0"],
            r[k] == 0,
            v[k] == 0,
            cp.norm(thrust, 2, axis=1) <= G,
            G >= d["thrust"][0],
            G <= d["thrust"][1],
            cp.norm(r[:, :2], 2, axis=1) <= np.sqrt(3.0) * r[:, 2],
        ]
        return cp.Problem(cp.Minimize(dt * cp.sum(G)), cons), 1.0
    if kind == "chain":
        n = d["n"]
        x, y = cp.Variable(n + 1), cp.Variable(n + 1)
        length, stretch, s = cp.Variable(n, nonneg=True), cp.Variable(n), cp.Variable()
        cons = [
            cp.norm(cp.vstack([x[1:] - x[:-1], y[1:] - y[:-1]]), 2, axis=0) <= length,
            length - stretch == 1.0,
            cp.sum_squares(stretch) <= 2 * s,
            x[0] == 0.0,
            y[0] == 0.0,
            x[n] == CHAIN_SPAN * n,
            y[n] == 0.0,
        ]
        return cp.Problem(cp.Minimize(9.8 * cp.sum(y) + CHAIN_STIFFNESS * s), cons), 1.0
    if kind == "truss":
        members = len(d["L"])
        q, s, a = cp.Variable(members), cp.Variable(members), cp.Variable(members)
        cons = [
            d["B"] @ q == d["f"],
            d["L"] @ a <= d["V"],
            s >= 0,
            a >= 0,
            cp.SOC(s + a, cp.vstack([2 * q, s - a]), axis=0),
        ]
        return cp.Problem(cp.Minimize(d["L"] @ s), cons), 1.0
    scale = OPF_OBJECTIVE_SCALE if is_power_flow(d) else 1.0
    return file_problem(cp, d, scale), scale


def is_power_flow(d):
    return d["kind"] == "file" and "opf_" in str(d.get("name", ""))


def clarabel_cell(model):
    import cvxpy as cp

    d = data(model)
    start = time.perf_counter()
    prob, scale = cvxpy_problem(cp, d)
    options = {}
    # Its defaults leave the tight budget broken by 2e-5 of its size, and a value above the optimum.
    if is_power_flow(d) or d["kind"] in ("tight", "pdg", "truss"):
        options = dict(tol_gap_abs=OPF_TOLERANCE, tol_gap_rel=OPF_TOLERANCE, tol_feas=OPF_TOLERANCE)
    prob.solve(solver=cp.CLARABEL, **options)
    took = time.perf_counter() - start
    value = None if prob.value is None else float(prob.value) * scale
    # Clarabel's own iterations and seconds, for the time an iteration (bench_conic_iteration.py).
    stats = prob.solver_stats
    return dict(
        seconds=took,
        status=prob.status.upper(),
        obj=value,
        iters=stats.num_iters,
        solve_seconds=stats.solve_time,
    )


def reference(model, clarabel):
    """The value an OPTIMAL cell must reach: the file's published one, else Clarabel's."""
    if is_published(model):
        return float(qcqpkit.arrays(source_file(model))["published"])
    if model.split(":")[0] in ("dist", "bcap", "tcap", "chain"):
        return float(data(model)["published"])  # in closed form
    if model.split(":")[0] == "truss":
        return truss_optimum(data(model))
    if clarabel and clarabel[-1]["status"] in ("OPTIMAL", "OPTIMAL_INACCURATE"):
        return clarabel[-1]["obj"]
    return None


def relative_error(value, ref):
    if value is None or ref is None:
        return None
    return abs(value - ref) / max(abs(ref), 1e-12)


def verdict(model, v, c, ref):
    """The cell's line after its model's name: the figures and whether it meets the targets."""
    ratio_target, extra, iteration_target = (
        FIRST_TARGETS
        if model in FIRST_MODELS.split(",")
        else ENGINE_TARGETS
        if model in ENGINE_MODELS.split(",")
        else USER_TARGETS
    )
    last = v[-1]
    total, build, solve = (median_by(v, key) for key in ("seconds", "build", "solve"))
    status, iters = last["status"], last.get("iters", 0)
    err = relative_error(last["obj"], ref)
    if status == "OPTIMAL" and ref is None:
        status = "UNCHECKED"  # no value to hold it against
    elif status == "OPTIMAL" and (err is None or err > AT_OPTIMUM):
        status = "WRONG"
    # What follows an engine's answer is its proof and polish; after an engine that gave up,
    # the hand-over's solve, which is no proof.
    engine_answered = str(last.get("engine")).startswith("solved")
    proof = "-"
    if engine_answered and last.get("engine_seconds") is not None and solve >= PROOF_SHOWN:
        proof = f"{max(solve - last['engine_seconds'], 0.0) / solve:.0%}"
    by_engine = engine_answered and last.get("qcpi")
    figures = f"{status:>12}{fmt(err, '.0e'):>8}{iters:>6.0f}{build:>8.2f}{solve:>8.2f}{proof:>7}"
    notes = f"engine: {last.get('engine')}, QCPi {'yes' if last.get('qcpi') else 'no'}"
    if "raised" in last:
        notes += f"; {last['raised']}"
    if c is None:
        return figures + f"{'-':>10}{'-':>7}  -  ({notes})"
    # A Clarabel run ended at --cap gives a bound on its time: a cell within the targets
    # against the bound is within them against the time.
    ct = median_by(c, "seconds")
    capped = any(r["status"] == "no answer" for r in c)
    c_err = relative_error(c[-1]["obj"], ref) if is_published(model) else None
    met = (
        status == "OPTIMAL"
        and by_engine
        and total <= ratio_target * ct + extra
        and iters <= iteration_target
    )
    clarabel = f"{'>' if capped else ''}{ct:.2f}"
    return (
        figures + f"{clarabel:>10}{total / ct:>7.1f}  {'met' if met else 'missed'}  ({notes}; "
        f"Clarabel {c[-1]['status']}"
        + (f", error {fmt(c_err, '.0e')})" if is_published(model) else ")")
    )


def source_file(model):
    """The file of tests/data/qcqp a model is read from, or None."""
    kind, name = model.split(":")
    return name if kind == "file" else f"pglib_opf_{name}_soc" if kind == "rot" else None


def is_published(model):
    name = source_file(model)
    return name is not None and "published" in qcqpkit.arrays(name)


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default=MODELS)
    ap.add_argument("--limit", type=float, default=40.0)
    ap.add_argument(
        "--cap", type=float, default=600.0, help="seconds after which a cell's run is ended"
    )
    add_peers_option(ap)
    ap.add_argument("--cell", help=argparse.SUPPRESS)
    ap.add_argument("--model", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peers:  # where the cells find the MATPOWER cases of opf:NAME
        os.environ["VOVIRIDE_BENCH_PEERS"] = os.path.abspath(args.peers)
    if args.cell:
        res = (
            voviride_cell(args.model, args.limit)
            if args.cell == "voviride"
            else clarabel_cell(args.model)
        )
        print(json.dumps(res))
        return
    print(load_line(args.runs))
    print(
        f"{'model':<38}{'status':>12}{'error':>8}{'iters':>6}{'build':>8}{'solve':>8}"
        f"{'proof':>7}{'Clarabel':>10}{'ratio':>7}  targets"
    )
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
                timeout=args.cap,
            )
        v, c = cells["voviride"], cells["clarabel"]
        v = [r for r in v or [] if "build" in r]
        if not v:
            print(f"{model:<38} failed or ended after {args.cap:.0f} s")
            continue
        print(f"{model:<38}{verdict(model, v, c, reference(model, c))}", flush=True)
    print(load_line())


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(__file__))
    main()
