"""Callback costs. (1) cbGetSolution of 10^5 variables in a MIPSOL callback (the library read,
the float list and the pick by variable) against ndarray.tolist() of the same 10^5 doubles, in
the same process: the target ratio is at most 2. (2) A TSP solved with lazy subtour rows from
the callback against the same instance with every subtour row given up front. Each cell runs
in a fresh process; figures are medians of --repeat runs."""

import argparse
import itertools
import json
import math
import random
import statistics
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
    from voviride._helpers import quicksum
    from voviride._model import Model
    from voviride._vln import VLN

    rng = random.Random(seed)
    pts = [(rng.uniform(0, 100), rng.uniform(0, 100)) for _ in range(n)]
    t0 = time.perf_counter()
    m = Model()
    m.Params.OutputFlag = 0
    x = {
        (i, j): m.addVar(vtype=VLN.BINARY, obj=math.dist(pts[i], pts[j]))
        for i in range(n)
        for j in range(i + 1, n)
    }
    for i in range(n):
        m.addConstr(quicksum(v for e, v in x.items() if i in e) == 2)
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
        keys = list(x)
        vals = list(x.values())

        def cb(model, where):
            if where != VLN.Callback.MIPSOL:
                return
            chosen = [e for e, v in zip(keys, model.cbGetSolution(vals)) if v > 0.5]
            left = set(range(n))
            while left:
                stack = [left.pop()]
                comp = set(stack)
                while stack:
                    v = stack.pop()
                    for a, b in chosen:
                        w = b if a == v else a if b == v else None
                        if w is not None and w not in comp:
                            comp.add(w)
                            stack.append(w)
                left -= comp
                if len(comp) < n:
                    model.cbLazy(
                        quicksum(x[e] for e in keys if e[0] in comp and e[1] in comp)
                        <= len(comp) - 1
                    )
                    break

        m.optimize(cb)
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
