"""Builds and solves an LP of 1,295,044 rows and 31 columns (40 million nonzeros), written as one
broadcast matrix constraint, under a cap on the address space: the build's and the solve's time,
the peak resident memory, and how the solve ends (its status, or the error optimize() raises and
the status of a second solve once the cap is lifted). Not run by CI: a run takes minutes and
gigabytes.

    .venv/bin/python bench/bench_broadcast_lp.py [--rows 1138] [--cap-gb 12] [--runs 1]

Each run is a fresh interpreter; one that dies (the library's end of the process) is reported
with the tail of its standard error."""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def peak_mb():
    """The process's peak resident size so far, in MB (Linux reports KB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def cell(rows, cap_gb):
    import numpy as np

    import voviride as vv

    if cap_gb > 0:
        # A soft cap, as `ulimit -v` sets it, that the run lifts again after the first solve.
        cap = int(cap_gb * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
    rng = np.random.default_rng(7)
    p = rng.uniform(0.0, 1.0, (rows, 30))
    out = {"rows": rows * rows, "cap_gb": cap_gb}
    t0 = time.perf_counter()
    m = vv.Model("broadcast")
    m.Params.OutputFlag = 0
    x = m.addMVar(30, ub=1.0, name="x")
    r = m.addMVar(1, lb=-10.0, ub=10.0, name="r")
    # Row (i, j) is p[j] @ x + r <= 1: every row of P @ x broadcast against each of `rows` rows.
    m.addConstr(p @ x + np.ones(rows)[:, None] * r <= 1.0)
    m.setObjective(x.sum() + r.sum(), vv.VLN.MAXIMIZE)
    m.update()
    out["build_s"] = round(time.perf_counter() - t0, 2)
    out["nonzeros"] = m.NumNZs
    out["build_peak_mb"] = round(peak_mb())
    # The build's figures stand should the solve end the process.
    print(json.dumps(out), flush=True)
    t0 = time.perf_counter()
    try:
        m.optimize()
        out["status"] = m.Status
        out["obj"] = m.ObjVal if m.SolCount else None
    except vv.VelnorError as e:
        out["error"] = e.errno
        out["text"] = str(e)
    out["solve_s"] = round(time.perf_counter() - t0, 2)
    out["peak_mb"] = round(peak_mb())
    if "error" in out:
        # The model lives on: without the cap, the same model is solved again.
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        t0 = time.perf_counter()
        m.optimize()
        out["again_status"] = m.Status
        out["again_obj"] = m.ObjVal if m.SolCount else None
        out["again_s"] = round(time.perf_counter() - t0, 2)
        out["again_peak_mb"] = round(peak_mb())
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1138, help="rows of P; the LP has rows^2 rows")
    ap.add_argument("--cap-gb", type=float, default=12.0, help="RLIMIT_AS in GB (0: none)")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--cell", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.cell:
        cell(args.rows, args.cap_gb)
        return
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    for _ in range(args.runs):
        done = subprocess.run(
            [
                sys.executable,
                __file__,
                "--cell",
                "--rows",
                str(args.rows),
                "--cap-gb",
                str(args.cap_gb),
            ],
            capture_output=True,
            text=True,
            check=False,
        )
        if done.returncode != 0:
            built = done.stdout.strip().splitlines()[-1:] or ["(nothing built)"]
            print(f"{built[0]}\nthe run died (exit code {done.returncode}):")
            print(done.stderr[-1500:], flush=True)
            continue
        print(done.stdout.strip().splitlines()[-1], flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
