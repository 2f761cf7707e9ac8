"""Rows convex only within rounding: how long optimize() takes on a model of many such rows, against
the same model with its forms semidefinite, so that the figure is the cost of judging, factorising
and measuring those forms beyond what their factorisation takes anyway. Each model:

    max c'x  over  -1 <= x <= 1 (n columns),  x'(B_k'B_k / r - e I)x <= 1 for k = 1..rows,

B_k r x n normal (r = 20), e = 1e-10 (a form below zero by about 3e-10 of its unit diagonal, beyond
its rounding: convex only within rounding, its part below zero measured against the box) or e = 0
(semidefinite to its rounding). Cells kind:n:rows, kind `rounded` (e = 1e-10) or `exact` (e = 0).

Each cell runs in a fresh process, --runs times; the figures are medians. The model is built before
the clock starts; the clock covers optimize(), with TimeLimit --time-limit. Beside it, the time the
log gives the conic form (each row's factor, the measure of what it drops and the reach of its
columns; a build that factorises such forms by their eigenvalues spends it there).

    .venv/bin/python bench/bench_rounding.py [--cells rounded:400:100,...] [--runs R]
                                             [--time-limit S]
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _harness import cells_parser, last_json, load_line  # noqa: E402

CELLS = "exact:400:100,rounded:400:100,exact:401:100,rounded:401:100"
RANK = 20
E = {"rounded": 1e-10, "exact": 0.0}
NAMES = {2: "OPTIMAL", 9: "TIME_LIMIT", 13: "SUBOPTIMAL", 12: "NUMERIC"}


FORM_LINE = re.compile(r"Conic form: .* in ([0-9.]+) s")


def build(kind, n, rows, time_limit, log):
    import numpy as np

    import voviride as vv

    rng = np.random.default_rng(5)
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    env.setParam("LogToConsole", 0)
    env.setParam("LogFile", log)
    env.setParam("OutputFlag", 1)
    m = vv.Model(env=env)
    x = m.addMVar(n, lb=-1.0, ub=1.0)
    for _ in range(rows):
        B = rng.standard_normal((RANK, n))
        m.addMQConstr(B.T @ B / RANK - E[kind] * np.eye(n), None, "<", 1.0, x, x)
    m.setObjective(rng.standard_normal(n) @ x, vv.VLN.MAXIMIZE)
    m.Params.TimeLimit = time_limit
    m.update()
    return m


def run_cell(spec, time_limit):
    kind, n, rows = spec.split(":")
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "solve.log")
        m = build(kind, int(n), int(rows), time_limit, log)
        t0 = time.perf_counter()
        m.optimize()
        seconds = time.perf_counter() - t0
        obj = m.ObjVal if m.SolCount else None
        with open(log, encoding="utf-8", errors="replace") as f:
            found = FORM_LINE.findall(f.read())
    form = float(found[-1]) if found else None
    print(json.dumps(dict(seconds=seconds, form=form, status=m.Status, obj=obj)))


def main():
    ap = cells_parser(__doc__, CELLS, "kind:n:rows triples, comma-separated")
    ap.add_argument("--time-limit", type=float, default=10.0)
    args = ap.parse_args()
    if args.cell:
        run_cell(args.cell, args.time_limit)
        return
    print(load_line(args.runs))
    cap = 3 * args.time_limit + 120
    seconds = {}
    for spec in args.cells.split(","):
        runs = []
        for _ in range(args.runs):
            cmd = [sys.executable, __file__, "--cell", spec, "--time-limit", str(args.time_limit)]
            try:
                out = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=cap)
                runs.append(last_json(out.stdout))
            except subprocess.TimeoutExpired:
                runs.append(dict(seconds=cap, status=None, obj=None))
        secs = statistics.median(r["seconds"] for r in runs)
        forms = [r["form"] for r in runs if r.get("form") is not None]
        form = f"  conic form {statistics.median(forms):6.2f} s" if forms else "  no conic form"
        seconds[spec] = secs
        kind, n, rows = spec.split(":")
        exact = seconds.get(f"exact:{n}:{rows}")
        ratio = f"  x{secs / exact:.2f} of exact" if kind != "exact" and exact else ""
        status = NAMES.get(runs[0]["status"], runs[0]["status"])
        print(f"{spec:>18}  optimize() {secs:7.2f} s{ratio}{form}  {status}  obj {runs[0]['obj']}")
    print(f"{load_line()} at the end")


if __name__ == "__main__":
    main()
