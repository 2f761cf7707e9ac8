"""Matrix-form build of one LP from NumPy/SciPy data: n variables with bounds, n rows of a random
CSR matrix (10 terms a row, 10 n nonzeros) and a linear objective.

Cells, each run in a fresh process, median of --runs runs taken in rounds over the cells:
  (a) build:  addMVar + addConstr(A @ x <= b) + setObjective(c @ x) + update
  (b) solve:  (a) + optimize() with TimeLimit 0
  floor:      highspy passModel of the same arrays, and passModel + run at time_limit 0
  peer:       linopy build + hand-over to highspy (to_highspy)
  library:    the library's own share of (a) and (b): the same arrays handed to VLNaddvars,
              VLNaddconstrs, VLNsetobjective and VLNupdatemodel through ctypes (arrays made before
              the clock), then optimize(); (a) minus this cell is the module's side
A cell's time takes in the release of what it built (the objects go when the cell returns, as
they would when a user's function returns); the release is also timed on its own (kept alive in
KEPT until the build's clock has stopped), so that the build alone is shown beside it. The
library cell's time is its library calls alone. Peak
memory is the rise of the process's peak resident size over what it held once the data was
loaded. The peers come from bench/requirements.txt, installed apart from the project, e.g.
  .venv/bin/python -m pip install --target ../peers -r bench/requirements.txt
and are found through --peers (never the project's set-up).

    .venv/bin/python bench/bench_matrix_build.py [--size N] [--runs R] [--peers DIR]
"""

import json
import os
import random
import resource
import tempfile
import time

from _harness import cell_parser, median_by, run_fresh_many

TERMS = 10
# What a cell built, kept alive until its build has been timed; its release is timed apart.
KEPT = []


def make_data(n, path, seed=1):
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    cols = np.sort(rng.integers(0, n, (n, TERMS)), axis=1)  # the rare repeats are summed below
    vals = rng.uniform(-5.0, 5.0, (n, TERMS))
    A = sp.csr_matrix(
        (vals.ravel(), cols.ravel(), np.arange(0, n * TERMS + 1, TERMS)), shape=(n, n)
    )
    A.sum_duplicates()
    np.savez(
        path,
        data=A.data,
        indices=A.indices.astype(np.int32),
        indptr=A.indptr.astype(np.int32),
        n=n,
        b=rng.uniform(0.0, 10.0, n),
        c=rng.uniform(-1.0, 1.0, n),
        lb=np.zeros(n),
        ub=rng.uniform(1.0, 10.0, n),
    )


def load(path):
    import numpy as np
    import scipy.sparse as sp

    d = np.load(path)
    n = int(d["n"])
    A = sp.csr_matrix((d["data"], d["indices"], d["indptr"]), shape=(n, n))
    return A, d["b"], d["c"], d["lb"], d["ub"]


# ---- cells ------------------------------------------------------------------------------------


def comparisons_available():
    """Whether `A @ x <= b` can be written; until the matrix expression comparisons land, the
    build takes addMConstr with the same arrays. Asked before the clock starts."""
    import numpy as np

    from voviride._model import Model

    with Model("probe") as m:
        x = m.addMVar(1)
        try:
            _ = np.ones((1, 1)) @ x <= np.ones(1)  # builds the comparison or refuses it
        except NotImplementedError:
            return False
    return True


def cell_voviride(data, solve, comparisons):
    from voviride._model import Model

    A, b, c, lb, ub = data
    m = Model("bench")
    m.Params.OutputFlag = 0
    x = m.addMVar(A.shape[1], lb=lb, ub=ub)
    if comparisons:
        m.addConstr(A @ x <= b)
        road = "addConstr(A @ x <= b)"
    else:
        m.addMConstr(A, x, "<", b)
        road = "addMConstr(A, x, '<', b)"
    m.setObjective(c @ x)
    m.update()
    if solve:
        m.Params.TimeLimit = 0.0
        m.optimize()
    assert m.NumConstrs == A.shape[0] and m.NumNZs == A.nnz
    KEPT.extend([m, x])
    return road


def cell_library(data, solve):
    import ctypes

    import numpy as np

    import voviride
    from voviride._model import Model

    A, b, c, lb, ub = data
    m_rows, n = A.shape
    lib = ctypes.CDLL(
        os.path.join(os.path.dirname(voviride.__file__), ".libs", "librirerevov140.so")
    )
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    vp, ip, dp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double
    lib.VLNaddvars.argtypes = [vp, ip, ip, vp, vp, vp, vp, vp, vp, vp, vp]
    lib.VLNaddconstrs.argtypes = [vp, ip, ip, vp, vp, vp, vp, vp, vp]
    lib.VLNsetobjective.argtypes = [vp, ip, dp, ip, vp, vp, ip, vp, vp, vp]
    lib.VLNupdatemodel.argtypes = [vp]

    def ptr(a):
        return a.ctypes.data

    indptr, indices = A.indptr.astype(np.int32), A.indices.astype(np.int32)
    senses = np.full(m_rows, b"<", dtype="S1")
    columns = np.arange(n, dtype=np.int32)
    scratch = np.zeros(1, dtype=np.int32)
    m = Model("bench")
    m.Params.OutputFlag = 0
    model = get_pointer(m._cmodel, None)
    t0 = time.perf_counter()
    rc = lib.VLNaddvars(model, n, 0, None, None, None, None, ptr(lb), ptr(ub), None, None)
    rc |= lib.VLNaddconstrs(
        model, m_rows, A.nnz, ptr(indptr), ptr(indices), ptr(A.data), ptr(senses), ptr(b), None
    )
    rc |= lib.VLNsetobjective(
        model, 0, 0.0, n, ptr(columns), ptr(c), 0, ptr(scratch), ptr(scratch), ptr(c)
    )
    rc |= lib.VLNupdatemodel(model)
    assert rc == 0
    if solve:
        m.Params.TimeLimit = 0.0
        m.optimize()
    elapsed = time.perf_counter() - t0
    assert m.NumConstrs == m_rows and m.NumNZs == A.nnz
    KEPT.append(m)
    return "library calls" + (" + optimize" if solve else ""), elapsed


def cell_highs(data, solve):
    import highspy
    import numpy as np

    A, b, c, lb, ub = data
    m, n = A.shape
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    # The array form of passModel: the same CSR arrays handed over as they are.
    h.passModel(
        n,
        m,
        A.nnz,
        int(highspy.MatrixFormat.kRowwise),
        int(highspy.ObjSense.kMinimize),
        0.0,
        c,
        lb,
        ub,
        np.full(m, -highspy.kHighsInf),
        b,
        A.indptr,
        A.indices,
        A.data,
        np.zeros(n, dtype=np.int32),
    )
    assert h.getNumRow() == m and h.getNumCol() == n and h.getNumNz() == A.nnz
    if solve:
        h.setOptionValue("time_limit", 0.0)
        h.run()
    KEPT.append(h)
    return "passModel" + (" + run" if solve else "")


def cell_linopy(data, solve):
    import linopy
    import numpy as np
    import xarray as xr

    A, b, c, lb, ub = data
    m_rows = A.shape[0]
    m = linopy.Model()
    x = m.add_variables(
        lower=xr.DataArray(lb, dims="i"), upper=xr.DataArray(ub, dims="i"), name="x"
    )
    labels = x.labels.values
    per_row = np.diff(A.indptr)
    width = int(per_row.max())
    vars_ = np.full((m_rows, width), -1, dtype=np.int64)
    coeffs = np.zeros((m_rows, width))
    pos = np.arange(A.nnz) - np.repeat(A.indptr[:-1], per_row)
    rows = np.repeat(np.arange(m_rows), per_row)
    vars_[rows, pos] = labels[A.indices]
    coeffs[rows, pos] = A.data
    lhs = linopy.LinearExpression(
        xr.Dataset({"coeffs": (("r", "_term"), coeffs), "vars": (("r", "_term"), vars_)}), m
    )
    m.add_constraints(lhs <= xr.DataArray(b, dims="r"), name="c")
    m.add_objective((xr.DataArray(c, dims="i") * x).sum())
    h = m.to_highspy()
    if solve:
        h.setOptionValue("output_flag", False)
        h.setOptionValue("time_limit", 0.0)
        h.run()
    KEPT.extend([m, x, lhs, h])
    return "linopy build + to_highspy"


CELLS = {
    "voviride_build": (cell_voviride, False),
    "voviride_solve": (cell_voviride, True),
    "highs_pass": (cell_highs, False),
    "highs_pass_run": (cell_highs, True),
    "linopy_build": (cell_linopy, False),
    "library_build": (cell_library, False),
    "library_solve": (cell_library, True),
}
PEER_CELLS = {"highs_pass", "highs_pass_run", "linopy_build"}
# Imported before the clock starts: module loading is no part of a build.
IMPORTS = {
    "voviride": ["voviride._model", "voviride._tensorkit"],
    "highs": ["highspy"],
    "linopy": ["highspy", "linopy", "xarray"],
    "library": ["voviride._model"],
}


def run_cell(name, path):
    import importlib

    data = load(path)
    for module in IMPORTS[name.split("_")[0]]:
        importlib.import_module(module)
    fn, solve = CELLS[name]
    extra = (comparisons_available(),) if fn is cell_voviride else ()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    road = fn(data, solve, *extra)
    built = time.perf_counter()
    KEPT.clear()
    released = time.perf_counter()
    build, release = built - t0, released - built
    total = build + release
    if isinstance(road, tuple):  # a cell that times only part of its work, its release left out
        road, build = road
        total = build
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(
        json.dumps(
            {
                "seconds": total,
                "build": build,
                "release": release,
                "peak_mb": (peak - base) / 1024.0,
                "road": road,
            }
        )
    )


def measure(path, runs, peers):
    """Every cell's medians. The runs go round the cells, one run of each cell per round, so that
    a change in the machine's load over the session weighs on every cell alike; the order within a
    round is shuffled, so that no cell always runs right after the same neighbour (a build right
    after a solve ran measurably slower here)."""
    rows = {name: [] for name in CELLS}
    for round_no in range(runs):
        order = list(CELLS)
        random.Random(round_no).shuffle(order)
        for name in order:
            if rows[name] is None:
                continue
            out = run_fresh_many(
                name, __file__, ["--cell", name, "--data", path], 1, peers, name in PEER_CELLS
            )
            if out is None:
                rows[name] = None
            else:
                rows[name].extend(out)
    return {
        name: None
        if not out
        else {
            "seconds": median_by(out, "seconds"),
            "build": median_by(out, "build"),
            "release": median_by(out, "release"),
            "peak_mb": median_by(out, "peak_mb"),
            "road": out[0]["road"],
        }
        for name, out in rows.items()
    }


def main():
    ap = cell_parser(__doc__, 100_000, "variables and rows", 3)
    args = ap.parse_args()
    if args.cell:
        run_cell(args.cell, args.data)
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "lp.npz")
        make_data(args.size, path)
        print(
            f"n = {args.size} variables, {args.size} rows, {TERMS * args.size} nonzeros; "
            f"median of {args.runs} fresh processes per cell, in rounds"
        )
        results = measure(path, args.runs, args.peers)
    for name, r in results.items():
        if r is None:
            print(f"{name:<16} (not run: peers missing or failed)")
        else:
            print(
                f"{name:<16} {r['seconds']:8.3f} s  (build {r['build']:.3f} + release "
                f"{r['release']:.3f})  peak +{r['peak_mb']:7.1f} MB   {r['road']}"
            )

    def ratio(a, b, key="seconds"):
        ra, rb = results.get(a), results.get(b)
        return None if not ra or not rb or rb[key] == 0 else ra[key] / rb[key]

    checks = [
        ("(b) solve / floor passModel+run", ratio("voviride_solve", "highs_pass_run"), "<= 1.2"),
        ("linopy build+hand-over / (a) build", ratio("linopy_build", "voviride_build"), ">= 3"),
        (
            "  the same, builds alone (no release)",
            ratio("linopy_build", "voviride_build", "build"),
            "",
        ),
        (
            "(b) peak memory / floor's",
            ratio("voviride_solve", "highs_pass_run", "peak_mb"),
            "<= 1.5",
        ),
        ("(a) build / floor passModel", ratio("voviride_build", "highs_pass"), ""),
        ("library's share of (a)", ratio("library_build", "voviride_build"), ""),
        ("library's share of (b)", ratio("library_solve", "voviride_solve"), ""),
    ]
    for label, value, target in checks:
        shown = "n/a" if value is None else f"{value:.2f}"
        print(f"{label:<40} {shown:>7}   target {target}" if target else f"{label:<40} {shown:>7}")


if __name__ == "__main__":
    main()
