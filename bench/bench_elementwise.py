"""Element-wise road: tupledict wildcard sums, built-in sum(), addVars, and attribute reads.

Each case runs in a fresh process (medians of several runs); every figure is a ratio against a
floor measured in the same process: the solve time of the transport model, quicksum over the same
variables, a loop of addVar, an empty method call, and ndarray.tolist() of as many floats.
Run: .venv/bin/python bench/bench_elementwise.py [repeats]
"""

import time

from _harness import run_cases

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def _quiet_model():
    import types

    from voviride._helpers import quicksum
    from voviride._model import Model

    vr = types.SimpleNamespace(Model=Model, quicksum=quicksum)
    m = vr.Model()
    m.Params.OutputFlag = 0
    m.Params.Threads = 1
    return vr, m


@case
def transport():
    """200x200 transport rows from x.sum(i, '*') and x.sum('*', j) against the solve."""
    vr, m = _quiet_model()
    n = 200
    x = m.addVars(n, n, obj=[(i * 7 + j * 13) % 17 + 1 for i in range(n) for j in range(n)])
    t0 = time.perf_counter()
    for i in range(n):
        m.addConstr(x.sum(i, "*") <= 10)
    for j in range(n):
        m.addConstr(x.sum("*", j) >= 5)
    build = time.perf_counter() - t0
    m.update()
    t0 = time.perf_counter()
    m.optimize()
    solve = time.perf_counter() - t0
    return {"build s": build, "solve s": solve, "ratio": build / solve}


@case
def builtin_sum():
    """Python's sum() over 4*10^4 variables against quicksum."""
    vr, m = _quiet_model()
    x = list(m.addVars(40_000).values())
    t0 = time.perf_counter()
    vr.quicksum(x)
    quick = time.perf_counter() - t0
    t0 = time.perf_counter()
    sum(x)
    builtin = time.perf_counter() - t0
    return {"quicksum s": quick, "sum s": builtin, "ratio": builtin / quick}


@case
def add_vars():
    """addVars(10^6) against a loop of 10^6 addVar."""
    vr, m = _quiet_model()
    n = 1_000_000
    t0 = time.perf_counter()
    x = m.addVars(n)  # kept, as a program keeps it: freeing it is no part of the build
    bulk = time.perf_counter() - t0
    _, m2 = _quiet_model()
    t0 = time.perf_counter()
    for _ in range(n):
        m2.addVar()
    loop = time.perf_counter() - t0
    del x
    return {"addVars s": bulk, "addVar loop s": loop, "ratio": bulk / loop}


@case
def add_var():
    """One addVar call (ns), plain and with bounds, against an empty method call in the loop."""
    _, m = _quiet_model()
    n = 1_000_000
    add = m.addVar
    t0 = time.perf_counter()
    for _ in range(n):
        add()
    plain = time.perf_counter() - t0
    t0 = time.perf_counter()
    for _ in range(n):
        add(lb=-1.0, ub=1.0)
    bounds = time.perf_counter() - t0
    empty = (0).bit_length
    t0 = time.perf_counter()
    for _ in range(n):
        empty()
    floor = time.perf_counter() - t0
    ns = 1e9 / n
    return {
        "addVar() ns": plain * ns,
        "addVar(lb, ub) ns": bounds * ns,
        "empty call ns": floor * ns,
        "ratio": plain / floor,
    }


@case
def read_x():
    """getAttr('X', 10^6 Var) and a loop of v.X against ndarray.tolist() of 10^6 floats."""
    import numpy as np

    vr, m = _quiet_model()
    n = 1_000_000
    x = list(m.addVars(n, ub=1.0).values())
    m.optimize()
    t0 = time.perf_counter()
    m.getAttr("X", x)
    bulk = time.perf_counter() - t0
    t0 = time.perf_counter()
    for v in x:
        v.X  # noqa: B018 (the read is what is timed)
    loop = time.perf_counter() - t0
    a = np.arange(n, dtype=float)
    t0 = time.perf_counter()
    a.tolist()
    floor = time.perf_counter() - t0
    return {"getAttr s": bulk, "v.X loop s": loop, "tolist s": floor, "ratio": bulk / floor}


def main():
    run_cases(CASES, __file__, 12)


if __name__ == "__main__":
    main()
