"""Runs the peer benchmark: every (model, tool) cell in a fresh process, medians of several runs,
and prints one table of time ratios against the floor (highspy passModel from arrays), with the
peak RSS of each cell.

Peers are installed for benchmarking only, into a folder of their own:
    .venv/bin/python -m pip install --target .venv/peers -r bench/requirements.txt
    .venv/bin/python bench/peers/run.py [--repeats 3] [--peers .venv/peers] [--models a,b]
voviride cells run without the peers' folder on the path; a tool that is missing or fails shows
as n/a.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def cell(model, tool):
    sys.path.insert(0, HERE)
    import importlib

    import models

    size = models.SIZES[model]
    for name in models.IMPORTS[tool]:
        importlib.import_module(name)
    t0 = time.perf_counter()
    read = models.TOOLS[tool](model.split("-")[0], size)  # rand-1e5: the rand model, larger
    seconds = time.perf_counter() - t0
    if read is not None:  # the read cell times the read alone
        t0 = time.perf_counter()
        read()
        seconds = time.perf_counter() - t0
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"s": seconds, "rss": rss}))


def run_cell(model, tool, peers, timeout):
    env = dict(os.environ)
    # One thread everywhere, NumPy's own BLAS pool included: its idle workers spin on the cores
    # the cell runs on.
    env.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    if tool != "voviride" and peers:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (peers, env.get("PYTHONPATH")) if p)
    try:
        out = subprocess.run(
            [sys.executable, __file__, "--cell", model, tool],
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cell", nargs=2)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--peers", default=os.path.join(HERE, "..", "..", ".venv", "peers"))
    p.add_argument("--models", default="facility,rand,rand-1e5,lqcp,knapsack,readx,readloop")
    p.add_argument("--tools", default="floor,voviride,highspy,pyoptinterface,linopy,pyomo,pulp")
    p.add_argument("--timeout", type=float, default=600)
    a = p.parse_args()
    if a.cell:
        cell(*a.cell)
        return
    tools = a.tools.split(",")
    print(f"{'model':<10}" + "".join(f"{t:>20}" for t in tools))
    for model in a.models.split(","):
        results = {}
        for tool in tools:
            runs = [run_cell(model, tool, a.peers, a.timeout) for _ in range(a.repeats)]
            runs = [r for r in runs if r is not None]
            if runs:
                results[tool] = (
                    statistics.median(r["s"] for r in runs),
                    statistics.median(r["rss"] for r in runs),
                )
        floor = results.get("floor")
        row = f"{model:<10}"
        for tool in tools:
            if tool not in results:
                row += f"{'n/a':>20}"
                continue
            s, rss = results[tool]
            ratio = f"{s / floor[0]:.2f}x" if floor else f"{s:.3f}s"
            row += f"{ratio + ' ' + format(rss, '.0f') + 'MB':>20}"
        print(row, flush=True)
        print(
            f"{'':<10}"
            + "".join(
                f"{(format(results[t][0], '.3f') + 's') if t in results else '':>20}" for t in tools
            ),
            flush=True,
        )


if __name__ == "__main__":
    main()
