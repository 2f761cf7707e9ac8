"""Callback costs. (1) cbGetSolution of 10^5 variables in a MIPSOL callback (the library read,
the float list and the pick by variable) against ndarray.tolist() of the same 10^5 doubles, in
the same process: the target ratio is at most 2. (2) A TSP solved with lazy subtour rows from
the callback against the same instance with every subtour row given up front. Each cell runs
in a fresh process; figures are medians of --repeat runs."""

import argparse
import itertools
import json
import os
import statistics
import sys
import time

from _harness import median_by, run_fresh


def read_cell(n, reads):
    import numpy as np

    from voviride._model import Model
    from voviride._vln import VLN

    m = Model()
    m.Params.OutputFlag = 0
    x = m.addMVar((n,), vtype=VLN.BINARY, obj=-1.0).tolist()
    m.update()
    times = {"ours": [], "floor": []}

    def cb(model, where):
        if where != VLN.Callback.MIPSOL or times["ours"]:
            return
        state = model._callback
        for _ in range(reads):
            state._sol = None  # a new invocation reads the library again
            t = time.perf_counter()
            values = model.cbGetSolution(x)
            times["ours"].append(time.perf_counter() - t)
        assert len(values) == n
        arr = np.array(values)
        for _ in range(reads):
            t = time.perf_counter()
            arr.tolist()
            times["floor"].append(time.perf_counter() - t)

    m.optimize(cb)
    return {k: statistics.median(v) for k, v in times.items()}


def tsp_cell(n, lazy, seed=11):
    # The TSP of the callback tests: the same instance, model and lazy subtour rows.
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "tests", "callbacks"))
    from cbkit import subtour_callback, tsp_model, tsp_points

    from voviride._helpers import quicksum
    from voviride._model import Model

    pts = tsp_points(n, seed)
    t0 = time.perf_counter()
    m = Model()
    m.Params.OutputFlag = 0
    x = tsp_model(m, pts)
    if not lazy:
        for k in range(2, n - 1):
            for s in itertools.combinations(range(1, n), k):
                inside = set(s)
                m.addConstr(
                    quicksum(v for e, v in x.items() if e[0] in inside and e[1] in inside) <= k - 1
                )
        m.optimize()
    else:
        m.Params.LazyConstraints = 1
        m.optimize(subtour_callback(n, x))
    return {"seconds": time.perf_counter() - t0, "obj": m.ObjVal}


def run_cell(args):
    return run_fresh(__file__, ["--cell", json.dumps(args)])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cell")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--cities", type=int, default=11)
    a = p.parse_args()
    if a.cell:
        c = json.loads(a.cell)
        result = (
            read_cell(c["n"], c["reads"])
            if c["kind"] == "read"
            else tsp_cell(c["cities"], c["lazy"])
        )
        print(json.dumps(result))
        return
    reads = [run_cell({"kind": "read", "n": a.n, "reads": 7}) for _ in range(a.repeat)]
    ours = median_by(reads, "ours")
    floor = median_by(reads, "floor")
    print(
        f"cbGetSolution of {a.n} variables: {ours * 1e3:.2f} ms; ndarray.tolist(): "
        f"{floor * 1e3:.2f} ms; ratio {ours / floor:.2f} (target <= 2)"
    )
    lazy = [run_cell({"kind": "tsp", "cities": a.cities, "lazy": True}) for _ in range(a.repeat)]
    full = [run_cell({"kind": "tsp", "cities": a.cities, "lazy": False}) for _ in range(a.repeat)]
    assert abs(lazy[0]["obj"] - full[0]["obj"]) < 1e-6, (lazy[0], full[0])
    tl = median_by(lazy, "seconds")
    tf = median_by(full, "seconds")
    print(
        f"TSP of {a.cities} cities (optimum {lazy[0]['obj']:.3f}): lazy subtour rows "
        f"{tl:.3f} s; all {2 ** (a.cities - 1) - a.cities} subtour rows up front {tf:.3f} s; "
        f"ratio {tl / tf:.2f}"
    )


if __name__ == "__main__":
    main()
