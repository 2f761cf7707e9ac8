"""Builders of the callback tests: small MIPs through the Model, their optima by brute force, the
lazy subtour callback of a TSP, and a solve helper that keeps what a callback returned."""

import itertools
import math
import random

from voviride._helpers import quicksum
from voviride._vln import VLN

KNAP_VALUE = [8.0, 11.0, 6.0, 4.0, 7.0, 3.0]
KNAP_WEIGHT = [5, 7, 4, 3, 6, 2]


def knapsack(m, capacity=14):
    """max sum value x  s.t.  sum weight x <= capacity, x binary; returns the variables."""
    x = [m.addVar(vtype=VLN.BINARY, obj=v, name=f"x{i}") for i, v in enumerate(KNAP_VALUE)]
    m.ModelSense = VLN.MAXIMIZE
    m.addConstr(quicksum(w * v for w, v in zip(KNAP_WEIGHT, x)) <= capacity)
    m.update()
    return x


def knapsack_optimum(capacity, extra=None):
    """Brute force over the knapsack's 0/1 points; extra(point) filters them."""
    best = -math.inf
    for point in itertools.product([0, 1], repeat=len(KNAP_VALUE)):
        if sum(w * p for w, p in zip(KNAP_WEIGHT, point)) > capacity:
            continue
        if extra is not None and not extra(point):
            continue
        best = max(best, sum(v * p for v, p in zip(KNAP_VALUE, point)))
    return best


def tsp_points(n, seed):
    rng = random.Random(seed)
    return [(rng.uniform(0, 100), rng.uniform(0, 100)) for _ in range(n)]


def tsp_brute_force(pts):
    n = len(pts)

    def tour(p):
        return sum(math.dist(pts[a], pts[b]) for a, b in zip((0,) + p, p + (0,)))

    return min(tour(p) for p in itertools.permutations(range(1, n)))


def smallest_cycle(n, edges):
    """The node set of the smallest connected component of the graph of the chosen edges."""
    left, best = set(range(n)), None
    while left:
        stack = [left.pop()]
        comp = set(stack)
        while stack:
            v = stack.pop()
            for a, b in edges:
                w = b if a == v else a if b == v else None
                if w is not None and w not in comp:
                    comp.add(w)
                    stack.append(w)
        left -= comp
        if best is None or len(comp) < len(best):
            best = comp
    return best


def tsp_model(m, pts):
    """The degree-2 formulation over the edges i < j; returns the edge variables by edge."""
    n = len(pts)
    x = {
        (i, j): m.addVar(vtype=VLN.BINARY, obj=math.dist(pts[i], pts[j]))
        for i in range(n)
        for j in range(i + 1, n)
    }
    for i in range(n):
        m.addConstr(quicksum(v for e, v in x.items() if i in e) == 2)
    m.update()
    return x


def subtour_callback(n, x, counts=None):
    """The lazy subtour rows of a TSP: each integral candidate with a short cycle is cut off."""

    def cb(model, where):
        if where != VLN.Callback.MIPSOL:
            return
        values = model.cbGetSolution(list(x.values()))
        cycle = smallest_cycle(n, [e for e, v in zip(x, values) if v > 0.5])
        if len(cycle) < n:
            if counts is not None:
                counts["lazy"] = counts.get("lazy", 0) + 1
            model.cbLazy(
                quicksum(x[e] for e in x if e[0] in cycle and e[1] in cycle) <= len(cycle) - 1
            )

    return cb


def solve(m, body, wheres=None):
    """optimize with a callback that runs body(model, where) and keeps what it returns."""
    seen = []

    def cb(model, where):
        result = body(model, where)
        if result is not None:
            seen.append(result)

    m.optimize(cb, wheres)
    return seen


def hard_knapsack(m, n=30, k=5, seed=7):
    """A multi-dimensional knapsack that both engines solve by branching for a while."""
    import numpy as np

    rng = np.random.default_rng(seed)
    w = rng.integers(20, 100, size=(k, n))
    c = rng.integers(10, 60, size=n)
    x = [m.addVar(vtype=VLN.BINARY, obj=float(v)) for v in c]
    m.ModelSense = VLN.MAXIMIZE
    for row in w:
        m.addConstr(quicksum(int(a) * v for a, v in zip(row, x)) <= float(row.sum()) / 2.0)
    m.update()
    return x
