"""What the benchmarks share: each cell runs in a fresh interpreter and reports one JSON line, the
figures are medians of several such runs, and the peers of bench/requirements.txt are found in a
folder apart from the project's own set-up (--peers or VOVIRIDE_BENCH_PEERS)."""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time


def add_peers_option(parser):
    parser.add_argument(
        "--peers",
        default=os.environ.get("VOVIRIDE_BENCH_PEERS", ""),
        help="folder holding the peers of bench/requirements.txt",
    )


def cell_parser(doc, size, size_help, runs):
    """The options of a benchmark whose cells run in fresh processes: --size, --runs, --peers,
    and the hidden --cell and --data that tell such a process what to run."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--size", type=int, default=size, help=size_help)
    ap.add_argument("--runs", type=int, default=runs)
    add_peers_option(ap)
    ap.add_argument("--cell", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    return ap


def cells_parser(doc, cells, cells_help):
    """The options of a benchmark of cells named on the command line, each run in fresh processes:
    --cells, --runs and the hidden --cell that tells such a process what to run."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--cells", default=cells, help=cells_help)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cell", help=argparse.SUPPRESS)
    return ap


def load_line(runs=None):
    """The machine's load, for the first and last lines of a benchmark's report."""
    line = f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
    return line + (f"; medians of {runs}" if runs else "")


def peer_env(peers):
    """The environment of a cell that imports the peers installed in the folder `peers`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [peers, env.get("PYTHONPATH")]))
    return env


def last_json(stdout):
    """The cell's result: the last line it printed (a solver log may come before it)."""
    return json.loads(stdout.strip().splitlines()[-1])


def run_fresh(script, args):
    """One run of `script` with `args` in a fresh interpreter; CalledProcessError when it fails."""
    out = subprocess.run(
        [sys.executable, script, *args], capture_output=True, text=True, check=True
    )
    return last_json(out.stdout)


def run_fresh_many(name, script, args, runs, peers=None, peer_cell=False, timeout=None):
    """`runs` fresh runs of the cell `name`; None, with the failure shown, when one fails. A
    peer cell imports its peer from the folder `peers`, and is not run without one. A run that
    takes longer than `timeout` seconds is ended and counts as {"seconds": timeout, "status":
    "no answer", "obj": None}."""
    env = None
    if peer_cell:
        if not peers:
            return None
        env = peer_env(peers)
    out = []
    for _ in range(runs):
        try:
            res = subprocess.run(
                [sys.executable, script, *args],
                env=env,
                capture_output=True,
                text=True,
                check=False,
                timeout=timeout,
            )
        except subprocess.TimeoutExpired:
            out.append({"seconds": timeout, "status": "no answer", "obj": None})
            continue
        if res.returncode != 0:
            print(f"{name}: failed\n{res.stderr[-2000:]}", file=sys.stderr)
            return None
        out.append(last_json(res.stdout))
    return out


def run_cases(cases, script, width=12):
    """The main of a benchmark of named cases (functions returning a dict of figures): with the
    arguments [repeats] [case ...], each case run `repeats` times (3) in fresh processes of
    `script` and its figures' medians printed a line a case; `script 1 --cell NAME` is such a
    process, printing the case's figures as one JSON line."""
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    if len(sys.argv) > 2 and sys.argv[2] == "--cell":
        print(json.dumps(cases[sys.argv[3]]()))
        return
    names = sys.argv[2:] if len(sys.argv) > 2 else list(cases)
    for name in names:
        runs = [run_fresh(script, ["1", "--cell", name]) for _ in range(repeats)]
        med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        print(f"{name:<{width}} " + "  ".join(f"{k} {v:.4g}" for k, v in med.items()))


def median_by(runs, key):
    return statistics.median(r[key] for r in runs)


def best_of(fn, repeat=3):
    """The shortest time of `repeat` calls of fn."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def unsolved_vars(core, n):
    """n Var handles of _core over a capsule of no model, for expressions that are never solved,
    and the object the capsule points into, to be kept alive as long as they are."""
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    target = ctypes.c_int(0)
    cap = new(ctypes.addressof(target), None, None)
    return [core.Var(cap, i) for i in range(n)], target


def random_lp(n, m, per_row, seed=0):
    """max c'x s.t. A x <= b, 0 <= x <= 10, A in CSR form with per_row distinct columns a row
    (HiGHS refuses repeated indices in a row)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    start = np.arange(0, m * per_row + 1, per_row, dtype=np.int32)
    stride = max(n // per_row, 1)
    base = rng.integers(0, n, size=m)
    index = ((base[:, None] + stride * np.arange(per_row)[None, :]) % n).astype(np.int32).ravel()
    value = rng.uniform(1.0, 10.0, size=m * per_row)
    return dict(
        c=rng.uniform(0.0, 1.0, size=n),
        lb=np.zeros(n),
        ub=np.full(n, 10.0),
        start=start,
        index=index,
        value=value,
        rhs=rng.uniform(50.0, 100.0, size=m),
    )


def random_sparse_square(rng, n, per_row):
    """An n x n CSR matrix with per_row entries uniform in [-1, 1] in each row: its diagonal one
    and per_row - 1 distinct other columns drawn at random (the B of the B'B benchmarks)."""
    import numpy as np
    import scipy.sparse as sp

    cols = np.empty((n, per_row), dtype=np.int64)
    cols[:, 0] = np.arange(n)
    for i in range(n):
        pick = rng.choice(n - 1, per_row - 1, replace=False)
        cols[i, 1:] = pick + (pick >= i)
    return sp.csr_matrix(
        (rng.uniform(-1.0, 1.0, n * per_row), cols.ravel(), np.arange(0, n * per_row + 1, per_row)),
        shape=(n, n),
    )
