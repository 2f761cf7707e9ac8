"""Build of n nonlinear constraints y[i] == exp(x[i]), the 2 n variables included.

Cells, each run in a fresh process, median of --runs runs:
  (a) element:  addVar twice and addConstr(y == exp(x)) per element, then update
  (b) matrix:   addMVar twice and one addConstr(Y == exp(X)), then update; its phases are
                also shown apart (the variables are another part's work)
  (c) pyomo:    a Pyomo ConcreteModel with two indexed variables and an indexed constraint
The peer comes from bench/requirements.txt, installed apart from the project, e.g.
  .venv/bin/python -m pip install --target ../peers -r bench/requirements.txt
and is found through --peers (never the project's set-up).

    .venv/bin/python bench/bench_nonlinear.py [--size N] [--runs R] [--peers DIR]
"""

import json
import statistics
import time

from _harness import cell_parser, median_by, run_fresh_many


def cell_element(n):
    import voviride._model as vm
    from voviride._helpers import exp

    m = vm.Model("element")
    m.Params.OutputFlag = 0
    t0 = time.perf_counter()
    for _ in range(n):
        x = m.addVar(lb=-1.0, ub=1.0)
        y = m.addVar(lb=0.0, ub=10.0)
        m.addConstr(y == exp(x))
    m.update()
    return time.perf_counter() - t0


def cell_matrix(n):
    # NumPy is imported before the clock, as the peer's own imports are: the matrix road loads it
    # on first use, and a program that builds arrays of variables has it loaded anyway.
    import numpy  # noqa: F401

    import voviride._model as vm
    from voviride._helpers import exp

    m = vm.Model("matrix")
    m.Params.OutputFlag = 0
    t = [time.perf_counter()]
    X = m.addMVar(n, lb=-1.0, ub=1.0)
    Y = m.addMVar(n, lb=0.0, ub=10.0)
    t.append(time.perf_counter())
    E = exp(X)
    t.append(time.perf_counter())
    m.addConstr(Y == E)
    t.append(time.perf_counter())
    m.update()
    t.append(time.perf_counter())
    return t[-1] - t[0], {name: b - a for name, a, b in zip(MATRIX_PHASES, t, t[1:])}


# The steps of the matrix cell, timed apart: the variables, exp(X) (which keeps X's variables and
# makes its NLExpr elements only when they are read), the comparison with its constraints (one
# library call per element, each tree written from Y's variable and X's variable under the exp
# node, without forming E - Y or E's elements), the update.
MATRIX_PHASES = ("addMVar x2", "exp(X)", "addConstr(Y == E)", "update")


def cell_pyomo(n):
    import pyomo.environ as pyo

    t0 = time.perf_counter()
    m = pyo.ConcreteModel()
    m.I = pyo.RangeSet(0, n - 1)
    m.x = pyo.Var(m.I, bounds=(-1.0, 1.0))
    m.y = pyo.Var(m.I, bounds=(0.0, 10.0))
    m.c = pyo.Constraint(m.I, rule=lambda mm, i: mm.y[i] == pyo.exp(mm.x[i]))
    return time.perf_counter() - t0


CELLS = {"element": cell_element, "matrix": cell_matrix, "pyomo": cell_pyomo}


def measure(name, n, runs, peers):
    """Median seconds of the cell, and the median of each of its phases (when it has phases)."""
    out = run_fresh_many(
        name, __file__, ["--cell", name, "--size", str(n)], runs, peers, name == "pyomo"
    )
    if out is None:
        return None, {}
    phases = {k: statistics.median(r["phases"][k] for r in out) for k in out[0].get("phases", {})}
    return median_by(out, "seconds"), phases


def main():
    ap = cell_parser(__doc__, 100_000, "constraints", 3)
    args = ap.parse_args()
    if args.cell:
        result = CELLS[args.cell](args.size)
        seconds, phases = result if isinstance(result, tuple) else (result, {})
        print(json.dumps({"seconds": seconds, "phases": phases}))
        return
    print(f"n = {args.size} constraints y[i] == exp(x[i]); median of {args.runs} fresh processes")
    measured = {name: measure(name, args.size, args.runs, args.peers) for name in CELLS}
    results = {name: seconds for name, (seconds, _) in measured.items()}
    for name, (seconds, phases) in measured.items():
        shown = "not run (peer missing or failed)" if seconds is None else f"{seconds:8.3f} s"
        print(f"{name:<10} {shown}")
        for phase, part in phases.items():
            print(f"  {phase:<20} {part:8.3f} s  {part / seconds:6.1%}")
    if results["pyomo"] is not None:
        for name, target in (("matrix", 10), ("element", 3)):
            if results[name]:
                print(
                    f"pyomo / {name:<8} {results['pyomo'] / results[name]:7.2f}   "
                    f"target >= {target}"
                )


if __name__ == "__main__":
    main()
