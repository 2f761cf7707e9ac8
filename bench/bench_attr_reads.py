"""Bulk attribute reads over 10^6 variables after one solve, against two floors.

Cells (each in a fresh process; the model is built and solved before the clock starts, and only
the read is timed, as the median of --inner reads in that process):
  tolist      ndarray.tolist() of 10^6 float64s: the least a read that makes a Python float per
              value can cost
  highspy     numpy.array(Highs.getSolution().col_value) of the same LP solved by highspy (from
              bench/requirements.txt, found through --peers)
  mvar_x      x.X of an MVar of 10^6 variables (a float64 array in x's shape)
  mvar_lb     x.getAttr("LB") of the same MVar
  mvar_slice  x[::2].X, the elements of a strided view (5 * 10^5 values)
  model_x     m.X, the model-level read of every variable's value (a list)
The figures are medians over --repeat processes; the ratios are taken within one run. --base
FOLDER also runs the voviride cells on another installed build of the package (a folder holding
an earlier commit's `voviride`), in rounds with this one, for before and after figures.

    .venv/bin/python bench/bench_attr_reads.py --peers .venv/peers [--base /tmp/before]
"""

import argparse
import json
import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _harness import add_peers_option, median_by, run_fresh_many

N = 1_000_000
CELLS = ("tolist", "highspy", "mvar_x", "mvar_lb", "mvar_slice", "model_x")


def timed(read, inner):
    read()  # the first read pays for first-use set-up (imports, caches) as any caller's does
    times = []
    for _ in range(inner):
        t0 = time.perf_counter()
        got = read()
        times.append(time.perf_counter() - t0)
        del got
    return statistics.median(times)


def cell(name, n, inner):
    import numpy as np

    if name == "tolist":
        values = np.random.default_rng(0).uniform(0.0, 1.0, n)
        return timed(values.tolist, inner)
    if name == "highspy":
        import highspy

        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        h.setOptionValue("threads", 1)
        h.addVariables(n, lb=0, ub=1, obj=-1)
        h.run()
        return timed(lambda: np.array(h.getSolution().col_value), inner)
    from voviride._model import Model

    m = Model()
    m.Params.OutputFlag = 0
    m.Params.Threads = 1
    x = m.addMVar(n, ub=1.0, obj=-1.0)
    m.optimize()
    if name == "mvar_x":
        return timed(lambda: x.X, inner)
    if name == "mvar_lb":
        return timed(lambda: x.getAttr("LB"), inner)
    if name == "mvar_slice":
        half = x[::2]
        return timed(lambda: half.X, inner)
    if name == "model_x":
        return timed(lambda: m.X, inner)
    raise ValueError(name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cell", help=argparse.SUPPRESS)
    parser.add_argument("-n", type=int, default=N)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--inner", type=int, default=5)
    parser.add_argument("--cells", default=",".join(CELLS))
    parser.add_argument("--base", help="folder holding another build of voviride")
    add_peers_option(parser)
    args = parser.parse_args()
    if args.cell:
        print(json.dumps({"seconds": cell(args.cell, args.n, args.inner)}))
        return
    names = args.cells.split(",")
    ours = [n for n in names if n not in ("tolist", "highspy")]
    # Every cell once a round, so that the machine's load falls alike on each.
    runs = {}
    for _ in range(args.repeat):
        for name in names + ([f"{n}@base" for n in ours] if args.base else []):
            cell_name, _, base = name.partition("@")
            got = run_fresh_many(
                name,
                os.path.abspath(__file__),
                ["--cell", cell_name, "-n", str(args.n), "--inner", str(args.inner)],
                1,
                peers=args.base if base else args.peers,
                peer_cell=bool(base) or cell_name == "highspy",
            )
            if got is not None:
                runs.setdefault(name, []).extend(got)
    medians = {name: median_by(r, "seconds") for name, r in runs.items()}
    floor = medians.get("tolist")
    peer = medians.get("highspy")
    print(f"{'cell':<16}{'seconds':>10}{'/ tolist':>10}{'/ highspy':>11}")
    for name, seconds in medians.items():
        r1 = f"{seconds / floor:.2f}x" if floor else "n/a"
        r2 = f"{seconds / peer:.2f}x" if peer else "n/a"
        print(f"{name:<16}{seconds:>10.4f}{r1:>10}{r2:>11}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
