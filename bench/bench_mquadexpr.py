"""Matrix quadratic expressions: building x @ Q @ x + c @ x, handing it to the model as the
objective, and solving the QP, for a sparse Q (about 10 terms a row) and a Q 10 % dense.

Cells, each run in a fresh process, median of --runs runs, per density:
  (a) build:      expr = x @ Q @ x + c @ x                      vs  SciPy forming the same triplets
  (b) objective:  setObjective(expr) + update()                 vs  highspy lower-triangle Hessian
                                                                    + passModel
  (c) solve:      (b) + optimize()                              vs  highspy passModel + run
The objectives of the two solves must agree. The peer comes from bench/requirements.txt, installed
apart from the project, e.g.
  .venv/bin/python -m pip install --target .peers -r bench/requirements.txt
and found through --peers (never the project's set-up).

    .venv/bin/python bench/bench_mquadexpr.py [--size N] [--runs R] [--peers DIR]
"""

import json
import os
import tempfile
import time

from _harness import cell_parser, median_by, run_fresh_many

DENSITIES = {"sparse": None, "dense10": 0.10}
TERMS = 10


def make_data(n, density, path, seed=3):
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    # Symmetric and diagonally dominant, so the QP is convex: S + S' holds about the wanted
    # number of terms a row.
    half = (TERMS / 2.0 / n) if density is None else density / 2.0
    S = sp.random(n, n, density=half, random_state=rng, format="csr")
    Q = (S + S.T).tocsr()
    Q = (Q + sp.diags(np.asarray(abs(Q).sum(axis=1)).ravel() + 1.0)).tocsr()
    Q.sum_duplicates()
    Q.sort_indices()
    np.savez(
        path, data=Q.data, indices=Q.indices, indptr=Q.indptr, n=n, c=rng.uniform(-1.0, 1.0, n)
    )


def load(path):
    import numpy as np
    import scipy.sparse as sp

    d = np.load(path)
    n = int(d["n"])
    return sp.csr_matrix((d["data"], d["indices"], d["indptr"]), shape=(n, n)), d["c"]


# ---- cells ------------------------------------------------------------------------------------


def model_with_x(n):
    from voviride._model import Model

    m = Model("bench")
    m.Params.OutputFlag = 0
    x = m.addMVar(n, lb=-1.0, ub=1.0)
    m.update()
    return m, x


def cell_build(data, clock):
    Q, c = data
    m, x = model_with_x(Q.shape[0])
    t0 = clock()
    expr = x @ Q @ x + c @ x
    elapsed = clock() - t0
    assert expr._is_compact
    return elapsed, None


def cell_objective(data, clock, solve=False):
    Q, c = data
    m, x = model_with_x(Q.shape[0])
    expr = x @ Q @ x + c @ x
    t0 = clock()
    m.setObjective(expr)
    m.update()
    if solve:
        m.optimize()
    elapsed = clock() - t0
    assert m.NumQNZs == Q.nnz
    return elapsed, (m.ObjVal if solve else None)


def cell_scipy_triplets(data, clock):
    import numpy as np

    Q, c = data
    idx = np.arange(Q.shape[0], dtype=np.int32)
    t0 = clock()
    coo = Q.tocoo()
    rows, cols, vals = idx[coo.row], idx[coo.col], coo.data.copy()
    lin = c.copy()
    elapsed = clock() - t0
    assert len(rows) == len(cols) == len(vals) == Q.nnz and len(lin) == Q.shape[0]
    return elapsed, None


def cell_highs(data, clock, solve=False):
    import highspy
    import numpy as np
    import scipy.sparse as sp

    Q, c = data
    n = Q.shape[0]
    t0 = clock()
    H = sp.tril((Q + Q.T).tocsc(), format="csc")  # HiGHS minimises c'x + x'Hx / 2
    model = highspy.HighsModel()
    lp = model.lp_
    lp.num_col_, lp.num_row_ = n, 0
    lp.col_cost_, lp.col_lower_, lp.col_upper_ = c, np.full(n, -1.0), np.full(n, 1.0)
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = np.zeros(n + 1, dtype=np.int32)
    lp.a_matrix_.num_col_, lp.a_matrix_.num_row_ = n, 0
    hess = model.hessian_
    hess.dim_ = n
    hess.format_ = highspy.HessianFormat.kTriangular
    hess.start_, hess.index_, hess.value_ = H.indptr, H.indices, H.data
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.passModel(model)
    if solve:
        h.run()
    elapsed = clock() - t0
    return elapsed, (h.getInfo().objective_function_value if solve else None)


CELLS = {
    "build": cell_build,
    "scipy_triplets": cell_scipy_triplets,
    "objective": cell_objective,
    "highs_pass": cell_highs,
    "solve": lambda d, clock: cell_objective(d, clock, solve=True),
    "highs_solve": lambda d, clock: cell_highs(d, clock, solve=True),
}
PEER_CELLS = {"highs_pass", "highs_solve"}


def run_cell(name, path):
    import importlib

    data = load(path)
    for module in ["voviride._model", "voviride._tensorkit", "scipy.sparse"] + (
        ["highspy"] if name in PEER_CELLS else []
    ):
        importlib.import_module(module)  # module loading is no part of a cell
    elapsed, objective = CELLS[name](data, time.perf_counter)
    print(json.dumps({"seconds": elapsed, "objective": objective}))


def measure(name, path, runs, peers):
    out = run_fresh_many(
        name, __file__, ["--cell", name, "--data", path], runs, peers, name in PEER_CELLS
    )
    if out is None:
        return None
    return {
        "seconds": median_by(out, "seconds"),
        "objective": out[0]["objective"],
    }


def main():
    ap = cell_parser(__doc__, 2000, "variables", 5)
    ap.add_argument("--skip-solve", action="store_true", help="leave out cell (c)")
    args = ap.parse_args()
    if args.cell:
        run_cell(args.cell, args.data)
        return
    names = [k for k in CELLS if not (args.skip_solve and "solve" in k)]
    for label, density in DENSITIES.items():
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "qp.npz")
            make_data(args.size, density, path)
            nnz = load(path)[0].nnz
            print(
                f"{label}: n = {args.size}, Q with {nnz} stored entries; median of {args.runs} "
                f"fresh processes per cell"
            )
            r = {name: measure(name, path, args.runs, args.peers) for name in names}
        for name, res in r.items():
            shown = "(not run)" if res is None else f"{res['seconds'] * 1e3:9.2f} ms"
            print(f"  {name:<16} {shown}")

        def ratio(a, b):
            return None if not r.get(a) or not r.get(b) else r[a]["seconds"] / r[b]["seconds"]

        for text, value, target in [
            ("(a) build / SciPy triplets", ratio("build", "scipy_triplets"), "<= 2"),
            ("(b) setObjective+update / passModel", ratio("objective", "highs_pass"), "<= 1.5"),
            ("(c) solve / HiGHS passModel+run", ratio("solve", "highs_solve"), ""),
        ]:
            shown = "n/a" if value is None else f"{value:.2f}"
            print(f"  {text:<38} {shown:>7}" + (f"   target {target}" if target else ""))
        if r.get("solve") and r.get("highs_solve"):
            a, b = r["solve"]["objective"], r["highs_solve"]["objective"]
            print(
                f"  objectives: voviride {a:.9g}, HiGHS {b:.9g}, "
                f"relative difference {abs(a - b) / max(1.0, abs(b)):.1e}"
            )


if __name__ == "__main__":
    main()
