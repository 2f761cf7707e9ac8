"""Build + solve of a MIQCP and an NLP of a few thousand variables through voviride (solved by
SCIP inside the solver library) against pyscipopt building and solving the same models.
Each cell runs in a fresh process; the figure is the median of --repeat runs and the ratio is
voviride's total over pyscipopt's."""

import argparse
import ctypes
import json
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from _harness import median_by, run_fresh  # noqa: E402


def data(n, seed=3):
    rng = np.random.default_rng(seed)
    return dict(
        c=rng.uniform(1, 5, n),
        f=rng.uniform(5, 20, n),
        a=rng.uniform(0, 4, n),
        budget=n * 1.5,
        need=n * 0.9,
    )


# ---- MIQCP: max sum c x - f y  s.t.  x_i^2 <= 25 y_i,  sum x <= budget,  x in [0, 5], y binary
# ---- NLP:   min sum (x_i - a_i)^2 + exp(0.1 x_i)  s.t.  sum log(1 + x_i) >= need,  x in [0, 10]


def _tree_arrays(op, dat, par):
    """A tree's node count and its opcode, data and parent arrays, as the library takes them."""

    def arr(ctype, values):
        return (ctype * len(values))(*values)

    return len(op), arr(ctypes.c_int, op), arr(ctypes.c_double, dat), arr(ctypes.c_int, par)


def ours(kind, n):
    import voviride
    from voviride._core import Env
    from voviride._helpers import quicksum
    from voviride._model import Model
    from voviride._vln import VLN

    d = data(n)
    env = Env()
    env.setParam("OutputFlag", 0)
    t0 = time.perf_counter()
    m = Model(kind, env=env)
    if kind == "miqcp":
        x = [m.addVar(ub=5.0) for _ in range(n)]
        y = [m.addVar(vtype=VLN.BINARY) for _ in range(n)]
        for i in range(n):
            m.addQConstr(x[i] * x[i] <= 25.0 * y[i])
        m.addConstr(quicksum(x) <= d["budget"])
        m.setObjective(
            quicksum(d["c"][i] * x[i] - d["f"][i] * y[i] for i in range(n)), VLN.MAXIMIZE
        )
    else:
        m.addVars(n, ub=10.0)
        m.update()
        lib = ctypes.CDLL(
            os.path.join(os.path.dirname(voviride.__file__), ".libs", "librirerevov140.so")
        )
        cap = ctypes.pythonapi.PyCapsule_GetPointer
        cap.restype, cap.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        handle = ctypes.c_void_p(cap(m._cmodel, None))
        # Objective tree: PLUS over n blocks of SQUARE(MINUS(x, a)) and EXP(MULTIPLY(0.1, x)).
        op, dat, par = [2], [0.0], [-1]
        for i in range(n):
            base = len(op)
            op += [7, 3, 1, 0, 13, 4, 0, 1]
            dat += [0, 0, i, d["a"][i], 0, 0, 0.1, i]
            par += [0, base, base + 1, base + 1, 0, base + 4, base + 5, base + 5]
        assert lib.VLNsetnlobj(handle, *_tree_arrays(op, dat, par)) == 0
        # Constraint tree: PLUS over n LOG(PLUS(1, x)).
        op, dat, par = [2], [0.0], [-1]
        for i in range(n):
            base = len(op)
            op += [14, 2, 0, 1]
            dat += [0, 0, 1, i]
            par += [0, base, base + 1, base + 1]
        assert (
            lib.VLNaddnlconstr(
                handle,
                *_tree_arrays(op, dat, par),
                ctypes.c_char(b">"),
                ctypes.c_double(d["need"]),
                None,
            )
            == 0
        )
    m.update()
    t1 = time.perf_counter()
    m.optimize()
    t2 = time.perf_counter()
    result = dict(build=t1 - t0, solve=t2 - t1, obj=m.ObjVal, status=m.Status)
    m.dispose()
    return result


def peer(kind, n):
    import pyscipopt

    d = data(n)
    t0 = time.perf_counter()
    m = pyscipopt.Model()
    m.hideOutput()
    m.setParam("limits/gap", 1e-4)
    m.setParam("limits/absgap", 1e-10)
    if kind == "miqcp":
        x = [m.addVar(ub=5.0) for _ in range(n)]
        y = [m.addVar(vtype="B") for _ in range(n)]
        for i in range(n):
            m.addCons(x[i] * x[i] <= 25.0 * y[i])
        m.addCons(pyscipopt.quicksum(x) <= d["budget"])
        m.setObjective(
            pyscipopt.quicksum(d["c"][i] * x[i] - d["f"][i] * y[i] for i in range(n)), "maximize"
        )
    else:
        x = [m.addVar(ub=10.0) for _ in range(n)]
        t = m.addVar(lb=None)
        m.addCons(
            pyscipopt.quicksum(
                (x[i] - d["a"][i]) ** 2 + pyscipopt.exp(0.1 * x[i]) for i in range(n)
            )
            <= t
        )
        m.addCons(pyscipopt.quicksum(pyscipopt.log(1 + x[i]) for i in range(n)) >= d["need"])
        m.setObjective(t)
    t1 = time.perf_counter()
    m.optimize()
    t2 = time.perf_counter()
    return dict(build=t1 - t0, solve=t2 - t1, obj=m.getObjVal(), status=m.getStatus())


def cell(side, kind, n):
    return run_fresh(__file__, ["--cell", side, kind, str(n)])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cell", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cell:
        side, kind, n = args.cell
        print(json.dumps((ours if side == "ours" else peer)(kind, int(n))))
        return
    totals = {"ours": 0.0, "peer": 0.0}
    for kind in ("miqcp", "nlp"):
        # The two sides alternate, so that a change of the machine's load hits both alike.
        runs = {"ours": [], "peer": []}
        for _ in range(args.repeat):
            for side in runs:
                runs[side].append(cell(side, kind, args.size))
        for side in ("ours", "peer"):
            build = median_by(runs[side], "build")
            solve = median_by(runs[side], "solve")
            totals[side] += build + solve
            name = "voviride " if side == "ours" else "pyscipopt"
            print(
                f"{kind:<6} {name} build {build:7.3f} s  solve {solve:7.3f} s  "
                f"total {build + solve:7.3f} s  obj {runs[side][0]['obj']:.6f}"
            )
    print(
        f"total  voviride {totals['ours']:.3f} s  pyscipopt {totals['peer']:.3f} s  "
        f"ratio {totals['ours'] / totals['peer']:.2f}"
    )


if __name__ == "__main__":
    main()
