"""Times a two-level lexicographic LP (10^4 variables, 10^4 constraints, 10^5 nonzeros):
setObjectiveN twice and Model.optimize, against highspy's passModel and its linear objectives
(addLinearObjective, the C API's passLinearObjectives) of the same arrays (bench/requirements.txt);
and printStats on 10^6 nonzeros against NumPy computing the same ranges. Each cell runs in a
fresh process; the figures are medians of several runs."""

import argparse
import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _harness import median_by, random_lp, run_fresh  # noqa: E402
from bench_solve import load_model, pass_model  # noqa: E402


def second_objective(n):
    return np.random.default_rng(1).uniform(0.0, 1.0, size=n)


def cell_ours(size, per_row):
    from voviride._core import LinExpr

    data = random_lp(size, size, per_row)
    c1 = second_objective(size)
    model = load_model(data)
    model.Params.TimeLimit = float("inf")
    x = model.getVars()
    t0 = time.perf_counter()
    model.setObjectiveN(LinExpr(data["c"].tolist(), x), 0, priority=2, abstol=1e-6)
    model.setObjectiveN(LinExpr(c1.tolist(), x), 1, priority=1)
    model.optimize()
    elapsed = time.perf_counter() - t0
    model.params.objNumber = 1
    result = dict(time=elapsed, status=model.Status, obj0=model.ObjVal, obj1=model.ObjNVal)
    model.dispose()
    return result


def cell_highspy(size, per_row):
    import highspy

    data = random_lp(size, size, per_row)
    c1 = second_objective(size)
    t0 = time.perf_counter()
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("blend_multi_objectives", False)
    pass_model(highspy, h, data)
    # highspy passes the objectives one by one (passLinearObjectives of the C API).
    for coef, prio in ((-data["c"], 2), (-c1, 1)):
        o = highspy.HighsLinearObjective()
        o.weight, o.offset, o.coefficients = 1.0, 0.0, coef
        o.abs_tolerance, o.rel_tolerance, o.priority = 1e-6, 0.0, prio
        h.addLinearObjective(o)
    h.run()
    elapsed = time.perf_counter() - t0
    x = np.array(h.getSolution().col_value)
    return dict(
        time=elapsed, status=int(h.getModelStatus()), obj0=float(data["c"] @ x), obj1=float(c1 @ x)
    )


def cell_stats(size, per_row):
    data = random_lp(size, size, per_row)
    model = load_model(data)
    model.Params.OutputFlag = 1
    model.Params.LogToConsole = 0
    lines = []
    model._env.logcallback = lines.append
    t0 = time.perf_counter()
    model.printStats()
    elapsed = time.perf_counter() - t0
    model.dispose()
    return dict(time=elapsed, lines=lines[-5:])


def cell_numpy(size, per_row):
    data = random_lp(size, size, per_row)
    t0 = time.perf_counter()
    ranges = []
    for arr in (data["value"], data["c"], np.concatenate([data["lb"], data["ub"]]), data["rhs"]):
        a = np.abs(arr)
        a = a[(a != 0) & np.isfinite(a) & (a < 1e100)]
        ranges.append((float(a.min()), float(a.max())) if a.size else (0.0, 0.0))
    elapsed = time.perf_counter() - t0
    return dict(time=elapsed, ranges=ranges)


CELLS = dict(ours=cell_ours, highspy=cell_highspy, stats=cell_stats, numpy=cell_numpy)


def run_cell(name, size, per_row):
    return run_fresh(__file__, ["--cell", name, "--size", str(size), "--per-row", str(per_row)])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cell", choices=sorted(CELLS))
    parser.add_argument("--size", type=int, default=10_000)
    parser.add_argument("--per-row", type=int, default=10)
    parser.add_argument("--stats-size", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if args.cell:
        print(json.dumps(CELLS[args.cell](args.size, args.per_row)))
        return

    def median(name, size):
        runs = [run_cell(name, size, args.per_row) for _ in range(args.repeat)]
        return median_by(runs, "time"), runs[0]

    t_ours, ours = median("ours", args.size)
    print(
        f"lexicographic LP: {args.size} x {args.size}, {args.size * args.per_row} nonzeros, "
        f"2 levels (medians of {args.repeat} fresh processes)"
    )
    print(
        f"voviride  setObjectiveN x2 + optimize      : {t_ours * 1e3:9.1f} ms  "
        f"(status {ours['status']}, obj0 {ours['obj0']:.6f}, obj1 {ours['obj1']:.6f})"
    )
    try:
        t_highs, highs = median("highspy", args.size)
        print(
            f"highspy   passModel + linear objectives     : {t_highs * 1e3:9.1f} ms  "
            f"(status {highs['status']}, obj0 {highs['obj0']:.6f}, obj1 {highs['obj1']:.6f})"
        )
        print(f"ratio     {t_ours / t_highs:.2f} (target <= 1.3)")
    except subprocess.CalledProcessError:
        print("highspy   not installed: pip install -r bench/requirements.txt for the comparison")
    t_stats, stats = median("stats", args.stats_size)
    t_np, _ = median("numpy", args.stats_size)
    print(
        f"printStats on {args.stats_size * args.per_row} nonzeros: {t_stats * 1e3:9.1f} ms; "
        f"NumPy ranges: {t_np * 1e3:9.1f} ms; ratio {t_stats / t_np:.2f}"
    )
    for line in stats["lines"]:
        print("   ", line)


if __name__ == "__main__":
    main()
