"""The MPC build as users write it: X[t + 1] == A @ X[t] + B @ U[t] for t < T, 12 states, 4 inputs,
A (12 x 12) and B (12 x 4) dense NumPy arrays, X = addMVar((T + 1, 12)), U = addMVar((T, 4)).

Cells, each run in a fresh process, medians of --runs runs taken in rounds over the cells:
  slices:   T addConstr(X[t + 1] == A @ X[t] + B @ U[t]) and update()
  stacked:  the same rows from one addMConstr of the stacked sparse matrix, and update(); the
            matrix is assembled before the clock (its assembly is shown apart)
  ops:      each operation of one step, timed alone over the T steps (median per call): X[t],
            A @ X[t], B @ U[t], the sum, the ==, and addConstr of the constraint
The target is slices / stacked <= 5. Times are the main thread's CPU time (time.thread_time), which
a busy shared machine disturbs far less than wall time; the slices' wall time is shown beside.

    .venv/bin/python bench/bench_mpc_build.py [--size T] [--runs R]
"""

import json
import random
import statistics
import time

from _harness import cell_parser, load_line, median_by, run_fresh_many

STATES, INPUTS = 12, 4
OPS = ("X[t]", "A @ X[t]", "B @ U[t]", "sum", "==", "addConstr")


def mpc_data(seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    return rng.uniform(-1.0, 1.0, (STATES, STATES)), rng.uniform(-1.0, 1.0, (STATES, INPUTS))


def new_model(steps):
    from voviride._model import Model

    m = Model("mpc")
    m.Params.OutputFlag = 0
    X = m.addMVar((steps + 1, STATES), lb=-10.0)
    U = m.addMVar((steps, INPUTS), lb=-1.0, ub=1.0)
    m.update()
    return m, X, U


def stacked_matrix(A, B, steps):
    """The rows of all steps over the columns [X flattened, U flattened]: X[t + 1] - A X[t] -
    B U[t] = 0, row t * STATES + i."""
    import numpy as np
    import scipy.sparse as sp

    n_x = (steps + 1) * STATES
    eye = sp.eye(steps * STATES, format="csr")
    shift = sp.hstack([sp.csr_matrix((steps * STATES, STATES)), eye])  # X[t + 1]
    state = sp.hstack(
        [sp.kron(sp.eye(steps), sp.csr_matrix(A)), sp.csr_matrix((steps * STATES, STATES))]
    )
    inputs = sp.kron(sp.eye(steps), sp.csr_matrix(B))
    M = sp.hstack([shift - state, -inputs], format="csr")
    assert M.shape == (steps * STATES, n_x + steps * INPUTS)
    return M, np.zeros(steps * STATES)


def cell_slices(steps):
    A, B = mpc_data()
    m, X, U = new_model(steps)
    w0, t0 = time.perf_counter(), time.thread_time()
    for t in range(steps):
        m.addConstr(X[t + 1] == A @ X[t] + B @ U[t])
    m.update()
    elapsed, wall = time.thread_time() - t0, time.perf_counter() - w0
    assert m.NumConstrs == steps * STATES
    return {"seconds": elapsed, "wall": wall}


def cell_stacked(steps):
    import voviride._tensorkit as tk

    A, B = mpc_data()
    m, X, U = new_model(steps)
    t0 = time.thread_time()
    M, rhs = stacked_matrix(A, B, steps)
    assembled = time.thread_time()
    x = tk.MVar.fromlist(X.reshape(-1).tolist() + U.reshape(-1).tolist())
    t1 = time.thread_time()
    m.addMConstr(M, x, "=", rhs)
    m.update()
    elapsed = time.thread_time() - t1
    assert m.NumConstrs == steps * STATES
    return {"seconds": elapsed, "assemble": assembled - t0}


def cell_ops(steps):
    """The median time of each operation of one step, every operation timed alone on its own
    operands (made by the operations before it, outside its clock)."""
    A, B = mpc_data()
    m, X, U = new_model(steps)
    times = {op: [] for op in OPS}
    clock = time.thread_time_ns
    for t in range(steps):
        s = clock()
        x = X[t]
        e = clock()
        times["X[t]"].append(e - s)
        s = clock()
        ax = A @ x
        e = clock()
        times["A @ X[t]"].append(e - s)
        u = U[t]
        s = clock()
        bu = B @ u
        e = clock()
        times["B @ U[t]"].append(e - s)
        s = clock()
        rhs = ax + bu
        e = clock()
        times["sum"].append(e - s)
        nxt = X[t + 1]
        s = clock()
        con = nxt == rhs
        e = clock()
        times["=="].append(e - s)
        s = clock()
        m.addConstr(con)
        e = clock()
        times["addConstr"].append(e - s)
    m.update()
    assert m.NumConstrs == steps * STATES
    return {op: statistics.median(v) / 1e3 for op, v in times.items()}


CELLS = {"slices": cell_slices, "stacked": cell_stacked, "ops": cell_ops}


def run_cell(name, steps):
    import numpy  # noqa: F401  (loaded before the clock, as the model's modules are)
    import scipy.sparse  # noqa: F401

    import voviride._model  # noqa: F401
    import voviride._tensorkit  # noqa: F401

    print(json.dumps(CELLS[name](steps)))


def main():
    ap = cell_parser(__doc__, 2000, "steps T", 5)
    args = ap.parse_args()
    if args.cell:
        run_cell(args.cell, args.size)
        return
    print(f"T = {args.size} steps, {STATES} states, {INPUTS} inputs; {load_line(args.runs)}")
    rows = {name: [] for name in CELLS}
    for round_no in range(args.runs):
        order = list(CELLS)
        random.Random(round_no).shuffle(order)
        for name in order:
            out = run_fresh_many(name, __file__, ["--cell", name, "--size", str(args.size)], 1)
            if out is None:
                raise SystemExit(f"cell {name} failed")
            rows[name].extend(out)
    slices = median_by(rows["slices"], "seconds")
    wall = median_by(rows["slices"], "wall")
    stacked = median_by(rows["stacked"], "seconds")
    assemble = median_by(rows["stacked"], "assemble")
    print(f"slices   {args.size} x addConstr + update   {slices:8.4f} s   (wall {wall:.4f} s)")
    print(f"stacked  addMConstr + update          {stacked:8.4f} s   (assembly {assemble:.4f} s)")
    print(f"slices / stacked                      {slices / stacked:8.1f}    target <= 5")
    print("one step, median per call:")
    for op in OPS:
        print(f"  {op:<12} {median_by(rows['ops'], op):8.1f} us")
    print(load_line())


if __name__ == "__main__":
    main()
