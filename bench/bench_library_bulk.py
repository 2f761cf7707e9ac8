"""Bulk loading of the solver library against handing the same arrays to HiGHS directly.

Cells (n variables, n rows, --per-row nonzeros a row, random; each cell in a fresh process,
median of --repeat processes taken in rounds over the cells, in shuffled order):
  addconstrs      VLNnewmodel + one VLNaddconstrs of the CSR arrays + VLNupdatemodel
  addconstrs+run  the same, then VLNoptimize with TimeLimit 0
  loadmodel       VLNXloadmodel of the CSC arrays
  loadmodel+run   the same, then VLNoptimize with TimeLimit 0
and the floor beside each: highspy's passModel of the same arrays (CSR or CSC), then run() with
time_limit 0 for the +run cells (highspy from bench/requirements.txt), and the same calls through
the C API of the HiGHS build the library links ("same-build"), which separates the library's own
cost from the difference between the two HiGHS builds (--highs LIBHIGHS times another build of
HiGHS, highsbox's for one, through the same calls beside it); and a plain copy of the
arrays a build cell hands over (NumPy), the least a store of its own can cost. The library is
reached through ctypes, so only its own cost is measured. --base LIBRARY measures another build
of the library (an earlier commit's) in the same run, for before/after figures. Beside the time,
each cell reports the peak resident memory the measured steps add to the process (its peak above
what it held before them; Linux only).
"""

import argparse
import ctypes
import json
import os
import random
import statistics
import time

# Idle BLAS worker threads left spinning by NumPy's set-up steal cores from whichever side runs
# next and make the comparison noisy; neither side needs BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from _harness import run_fresh

CELLS = ("addconstrs", "addconstrs+run", "loadmodel", "loadmodel+run")


def random_lp(n, per_row, seed=0):
    """max c'x s.t. A x <= b, 0 <= x <= 10; A in CSR and in CSC form. Each row holds distinct
    columns in no particular order (HiGHS refuses a matrix with repeated entries)."""
    rng = np.random.default_rng(seed)
    nnz = n * per_row
    start = np.arange(0, nnz + 1, per_row, dtype=np.int32)
    cols = np.sort(rng.integers(0, n, size=(n, per_row), dtype=np.int32), axis=1)
    while True:
        repeated = np.zeros(cols.shape, dtype=bool)
        repeated[:, 1:] = cols[:, 1:] == cols[:, :-1]
        if not repeated.any():
            break
        cols[repeated] = rng.integers(0, n, size=int(repeated.sum()), dtype=np.int32)
        cols.sort(axis=1)
    index = rng.permuted(cols, axis=1).ravel()
    value = rng.uniform(1.0, 10.0, size=nnz)
    # CSC of the same matrix.
    rows = np.repeat(np.arange(n, dtype=np.int32), per_row)
    order = np.argsort(index, kind="stable")
    cind = rows[order]
    cval = value[order]
    counts = np.bincount(index, minlength=n)
    cbeg = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=cbeg[1:])
    return {
        "n": n,
        "c": rng.uniform(0.0, 1.0, size=n),
        "lb": np.zeros(n),
        "ub": np.full(n, 10.0),
        "rhs": rng.uniform(50.0, 100.0, size=n),
        "start": start,
        "index": index,
        "value": value,
        "cbeg": cbeg,
        "clen": counts.astype(np.int32),
        "cind": cind,
        "cval": cval,
    }


def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_mark():
    """The resident size now, with the peak mark reset to it (Linux: clear_refs 5)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status_kb("VmRSS")


def peak_mb_above(before):
    """How far the peak resident size rose above `before` (from rss_mark), in MB."""
    return (_status_kb("VmHWM") - before) / 1024


def _p(array, ctype):
    return array.ctypes.data_as(ctypes.POINTER(ctype))


def library(path=None):
    if path is None:
        import voviride

        path = os.path.join(os.path.dirname(voviride.__file__), ".libs", "librirerevov140.so")
    lib = ctypes.CDLL(path)
    vp, ip, dp, cp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_char_p
    ipp, dpp = ctypes.POINTER(ip), ctypes.POINTER(dp)
    lib.VLNloadenv.argtypes = [ctypes.POINTER(vp), cp]
    lib.VLNsetintparam.argtypes = [vp, cp, ip]
    lib.VLNsetdblparam.argtypes = [vp, cp, dp]
    lib.VLNnewmodel.argtypes = [vp, ctypes.POINTER(vp), cp, ip, dpp, dpp, dpp, cp, vp]
    lib.VLNaddconstrs.argtypes = [vp, ip, ip, ipp, ipp, dpp, cp, dpp, vp]
    lib.VLNXloadmodel.argtypes = [
        vp,
        ctypes.POINTER(vp),
        cp,
        ip,
        ip,
        ip,
        dp,
        dpp,
        cp,
        dpp,
        ctypes.POINTER(ctypes.c_size_t),
        ipp,
        ipp,
        dpp,
        dpp,
        dpp,
        cp,
        vp,
        vp,
    ]
    lib.VLNupdatemodel.argtypes = [vp]
    lib.VLNoptimize.argtypes = [vp]
    lib.VLNfreemodel.argtypes = [vp]
    lib.VLNgetintattr.argtypes = [vp, cp, ipp]
    return lib


def ours(cell, d, path=None):
    lib = library(path)
    vp, ip, dp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double
    env = vp()
    assert lib.VLNloadenv(ctypes.byref(env), None) == 0
    assert lib.VLNsetintparam(env, b"OutputFlag", 0) == 0
    assert lib.VLNsetdblparam(env, b"TimeLimit", 0.0) == 0
    n = d["n"]
    model = vp()
    sense = b"<" * n
    before = rss_mark()
    t0 = time.perf_counter()
    if cell.startswith("addconstrs"):
        assert (
            lib.VLNnewmodel(
                env,
                ctypes.byref(model),
                b"bulk",
                n,
                _p(d["c"], dp),
                _p(d["lb"], dp),
                _p(d["ub"], dp),
                None,
                None,
            )
            == 0
        )
        assert (
            lib.VLNaddconstrs(
                model,
                n,
                len(d["index"]),
                _p(d["start"], ip),
                _p(d["index"], ip),
                _p(d["value"], dp),
                sense,
                _p(d["rhs"], dp),
                None,
            )
            == 0
        )
        assert lib.VLNupdatemodel(model) == 0
    else:
        assert (
            lib.VLNXloadmodel(
                env,
                ctypes.byref(model),
                b"bulk",
                n,
                n,
                1,
                0.0,
                _p(d["c"], dp),
                sense,
                _p(d["rhs"], dp),
                _p(d["cbeg"], ctypes.c_size_t),
                _p(d["clen"], ip),
                _p(d["cind"], ip),
                _p(d["cval"], dp),
                _p(d["lb"], dp),
                _p(d["ub"], dp),
                None,
                None,
                None,
            )
            == 0
        )
    if cell.endswith("+run"):
        assert lib.VLNoptimize(model) == 0
    elapsed = time.perf_counter() - t0
    peak = peak_mb_above(before)
    lib.VLNfreemodel(model)
    return elapsed, peak


def floor(cell, d):
    import highspy

    n = d["n"]
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("time_limit", 0.0)
    row_lower = np.full(n, -highspy.kHighsInf)
    integrality = np.zeros(n, dtype=np.int32)
    # The same matrix by row (format 2) or by column (format 1).
    if cell.startswith("addconstrs"):
        matrix = (2, d["start"][:-1], d["index"], d["value"])
    else:
        matrix = (1, d["cbeg"][:-1].astype(np.int32), d["cind"], d["cval"])
    fmt, start, index, value = matrix
    before = rss_mark()
    t0 = time.perf_counter()
    h.passModel(
        n,
        n,
        len(index),
        fmt,
        1,
        0.0,
        d["c"],
        d["lb"],
        d["ub"],
        row_lower,
        d["rhs"],
        start,
        index,
        value,
        integrality,
    )
    if cell.endswith("+run"):
        h.run()
    elapsed = time.perf_counter() - t0
    return elapsed, peak_mb_above(before)


def same_build(cell, d, highs_path=None):
    """The floor's calls made on the HiGHS library the solver library itself uses (through its C
    API): what is left of the gap to highspy's own build is the library's. With `highs_path`,
    the same calls on that build of HiGHS instead."""
    if highs_path is None:
        library()
        highs_path = "libhighs.so.1"  # the one the solver library brought in, by its soname
    h = ctypes.CDLL(highs_path)
    vp, ip, dp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double
    h.Highs_create.restype = vp
    h.Highs_setDoubleOptionValue.argtypes = [vp, ctypes.c_char_p, dp]
    h.Highs_setBoolOptionValue.argtypes = [vp, ctypes.c_char_p, ip]
    h.Highs_passLp.argtypes = [vp, ip, ip, ip, ip, ip, dp] + [vp] * 8
    h.Highs_run.argtypes = [vp]
    h.Highs_destroy.argtypes = [vp]
    n = d["n"]
    highs = h.Highs_create()
    h.Highs_setBoolOptionValue(highs, b"output_flag", 0)
    h.Highs_setDoubleOptionValue(highs, b"time_limit", 0.0)
    row_lower = np.full(n, -np.inf)
    if cell.startswith("addconstrs"):
        fmt, start, index, value = 2, d["start"][:-1], d["index"], d["value"]
    else:
        fmt, start, index, value = 1, d["cbeg"][:-1].astype(np.int32), d["cind"], d["cval"]
    arrays = (d["c"], d["lb"], d["ub"], row_lower, d["rhs"], start, index, value)
    before = rss_mark()
    t0 = time.perf_counter()
    rc = h.Highs_passLp(highs, n, n, len(index), fmt, 1, 0.0, *(a.ctypes.data for a in arrays))
    assert rc == 0, rc
    if cell.endswith("+run"):
        h.Highs_run(highs)
    elapsed = time.perf_counter() - t0
    peak = peak_mb_above(before)
    h.Highs_destroy(highs)
    return elapsed, peak


def copy_floor(cell, d):
    """A copy of the arrays the cell hands over (the least a store of its own can cost)."""
    keys = ("c", "lb", "ub", "rhs")
    if cell.startswith("addconstrs"):
        keys += ("start", "index", "value")
    else:
        keys += ("clen", "cind", "cval")
    before = rss_mark()
    t0 = time.perf_counter()
    copies = [d[k].copy() for k in keys]
    elapsed = time.perf_counter() - t0
    assert len(copies) == len(keys)
    return elapsed, peak_mb_above(before)


def run_cell(side, cell, args, library_path=None):
    """One measurement in a fresh process; returns seconds."""
    command = ["--one", side, cell, "--size", str(args.size), "--per-row", str(args.per_row)]
    if library_path:
        command += ["--library", library_path]
    return run_fresh(__file__, command)


def measure_all(jobs, args):
    """Median time (ms) and median peak memory (MB) of --repeat fresh runs of each job (side,
    cell, library path). The runs go round the jobs, one run of each per round in a shuffled
    order, so that a change in the machine's load weighs on every job alike."""
    runs = {job: [] for job in jobs}
    for round_no in range(args.repeat):
        order = list(jobs)
        random.Random(round_no).shuffle(order)
        for job in order:
            runs[job].append(run_cell(*job[:2], args, job[2]))
    return {
        job: (statistics.median(r[0] for r in out) * 1e3, statistics.median(r[1] for r in out))
        for job, out in runs.items()
    }


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--per-row", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument(
        "--base",
        metavar="LIBRARY",
        help="another build of librirerevov140.so (an earlier commit) measured beside this one",
    )
    parser.add_argument(
        "--highs",
        metavar="LIBHIGHS",
        help="another build of libhighs.so timed through the same-build calls beside them",
    )
    parser.add_argument("--library", help=argparse.SUPPRESS)
    parser.add_argument("--one", nargs=2, metavar=("SIDE", "CELL"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        side, cell = args.one
        d = random_lp(args.size, args.per_row)
        run = {"ours": lambda: ours(cell, d, args.library), "floor": lambda: floor(cell, d)}
        run["same-build"] = lambda: same_build(cell, d)
        run["other-build"] = lambda: same_build(cell, d, args.library)
        run["copy"] = lambda: copy_floor(cell, d)
        print(json.dumps(run[side]()))
        return
    try:
        import highspy  # noqa: F401

        have_floor = True
    except ImportError:
        have_floor = False
    print(
        f"{args.size} variables, {args.size} rows, {args.size * args.per_row} nonzeros; "
        f"median of {args.repeat} fresh processes per cell, in rounds"
    )
    head = f"{'cell':16} {'library ms':>11} {'MB':>6}"
    if args.base:
        head += f" {'base ms':>9} {'MB':>6} {'base/lib':>8}"
    head += f" {'highspy ms':>11} {'MB':>6} {'lib/highspy':>11} {'MB ratio':>8}"
    head += f" {'same-build ms':>13} {'MB':>6} {'lib/same':>8}"
    if args.highs:
        head += f" {'other HiGHS ms':>14} {'other/same':>10}"
    print(head + f" {'copy ms':>8} {'MB':>6}")
    jobs = []
    for cell in CELLS:
        jobs += [("ours", cell, None), ("same-build", cell, None)]
        if args.base:
            jobs.append(("ours", cell, args.base))
        if have_floor:
            jobs.append(("floor", cell, None))
        if args.highs:
            jobs.append(("other-build", cell, args.highs))
        if not cell.endswith("+run"):
            jobs.append(("copy", cell, None))
    medians = measure_all(jobs, args)
    for cell in CELLS:
        t, mb = medians["ours", cell, None]
        line = f"{cell:16} {t:11.1f} {mb:6.1f}"
        if args.base:
            b, bmb = medians["ours", cell, args.base]
            line += f" {b:9.1f} {bmb:6.1f} {b / t:8.2f}"
        if have_floor:
            f, fmb = medians["floor", cell, None]
            line += f" {f:11.1f} {fmb:6.1f} {t / f:11.2f} {mb / fmb:8.2f}"
        s, smb = medians["same-build", cell, None]
        line += f" {s:13.1f} {smb:6.1f} {t / s:8.2f}"
        if args.highs:
            o, _ = medians["other-build", cell, args.highs]
            line += f" {o:14.1f} {o / s:10.2f}"
        if not cell.endswith("+run"):
            c, cmb = medians["copy", cell, None]
            line += f" {c:8.1f} {cmb:6.1f}"
        print(line)
    if not have_floor:
        print("highspy not installed: pip install -r bench/requirements.txt for the floor")


if __name__ == "__main__":
    main()
