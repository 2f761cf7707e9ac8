"""Times loading a whole model from NumPy arrays in compressed-column form: 10^5 columns, 10^5
rows and 10 nonzeros a column. _load_model_memoryview with and without its argument checks,
against highspy's passModel of the same arrays (the floor, bench/requirements.txt), and against
the library's own load called through ctypes (what the module adds on top of it); then load plus
optimize with a time limit of 0 against passModel plus run.

Each cell runs in a fresh process and reports the median of several runs.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

# Idle BLAS worker threads left spinning by NumPy's set-up steal cores from whichever side runs
# next; neither side needs BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

CELLS = {
    "load_checked": "voviride  _load_model_memoryview(check=True)",
    "load_unchecked": "voviride  _load_model_memoryview(check=False)",
    "load_library": "library   VLNXloadmodel through ctypes",
    "load_floor": "highspy   Highs.passModel",
    "solve0": "voviride  load + optimize (TimeLimit 0)",
    "solve0_floor": "highspy   passModel + run (time_limit 0)",
}
PEERS = {
    "load_checked": "load_floor",
    "load_unchecked": "load_floor",
    "load_library": "load_floor",
    "solve0": "solve0_floor",
}
LIBRARY_PEERS = {"load_checked": "load_library", "load_unchecked": "load_library"}


def csc_model(n, m, per_col, seed=0):
    """min c'x s.t. A x <= b, 0 <= x <= 10; A in CSC form with distinct rows in each column."""
    rng = np.random.default_rng(seed)
    rows = np.empty((n, per_col), dtype=np.int32)
    for j in range(n):  # distinct rows per column, sorted as a canonical CSC matrix has them
        rows[j] = np.sort(rng.choice(m, per_col, replace=False))
    nnz = n * per_col
    return dict(
        n=n,
        m=m,
        vbeg=np.arange(0, nnz, per_col, dtype=np.uint64),
        vlen=np.full(n, per_col, dtype=np.int32),
        vind=rows.ravel(),
        vval=rng.uniform(1.0, 10.0, nnz),
        obj=-rng.uniform(0.0, 1.0, n),
        lb=np.zeros(n),
        ub=np.full(n, 10.0),
        rhs=rng.uniform(50.0, 100.0, m),
        sense=b"<" * m,
    )


def median_of(fn, repeat, after=None):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        if after is not None:
            after(result)
    return statistics.median(times)


def ours(data, repeat, check, solve):
    from voviride._core import Env
    from voviride._rawload import _load_model_memoryview

    env = Env()
    kw = {k: data[k] for k in ("vbeg", "vlen", "vind", "vval", "obj", "lb", "ub", "rhs", "sense")}

    def load():
        return _load_model_memoryview(
            env=env, numvars=data["n"], numconstrs=data["m"], check=check, **kw
        )

    def load_and_solve():
        model = load()
        model.Params.OutputFlag = 0
        model.Params.TimeLimit = 0.0
        model.optimize()
        return model

    def check_model(model):
        assert model.NumVars == data["n"] and model.NumConstrs == data["m"]
        model.dispose()

    return median_of(load_and_solve if solve else load, repeat, check_model)


def library(data, repeat):
    """VLNXloadmodel called directly with the arrays' addresses; the model is freed after."""
    import ctypes

    import voviride
    from voviride._core import Env

    lib = ctypes.CDLL(
        os.path.join(os.path.dirname(voviride.__file__), ".libs", "librirerevov140.so")
    )
    vp, ip = ctypes.c_void_p, ctypes.c_int
    lib.VLNXloadmodel.argtypes = [vp, ctypes.POINTER(vp), vp, ip, ip, ip, ctypes.c_double] + [
        vp
    ] * 12
    lib.VLNfreemodel.argtypes = [vp]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = vp, [ctypes.py_object, ctypes.c_char_p]
    env = Env()
    envp = get_pointer(env._cenv, None)
    address = {
        k: data[k].ctypes.data for k in ("obj", "rhs", "vbeg", "vlen", "vind", "vval", "lb", "ub")
    }
    sense = ctypes.c_char_p(data["sense"])

    def load():
        handle = vp()
        a = address
        rc = lib.VLNXloadmodel(
            envp,
            ctypes.byref(handle),
            None,
            data["n"],
            data["m"],
            1,
            0.0,
            a["obj"],
            sense,
            a["rhs"],
            a["vbeg"],
            a["vlen"],
            a["vind"],
            a["vval"],
            a["lb"],
            a["ub"],
            None,
            None,
            None,
        )
        assert rc == 0
        return handle

    return median_of(load, repeat, lambda handle: lib.VLNfreemodel(handle))


def floor(data, repeat, solve):
    import highspy

    n, m = data["n"], data["m"]
    start = data["vbeg"].astype(np.int32)
    row_lower = np.full(m, -highspy.kHighsInf)
    integrality = np.zeros(n, dtype=np.int32)

    def make():
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        h.setOptionValue("time_limit", 0.0)
        return h

    def load(h):
        h.passModel(
            n,
            m,
            len(data["vind"]),
            1,
            1,
            0.0,
            data["obj"],
            data["lb"],
            data["ub"],
            row_lower,
            data["rhs"],
            start,
            data["vind"],
            data["vval"],
            integrality,
        )

    times = []
    for _ in range(repeat):
        h = make()  # creating the solver object is not part of the load on either side
        t0 = time.perf_counter()
        load(h)
        if solve:
            h.run()
        times.append(time.perf_counter() - t0)
        assert h.getNumCol() == n and h.getNumRow() == m
    return statistics.median(times)


def run_cell(cell, args):
    data = csc_model(args.cols, args.rows, args.per_col)
    if cell == "load_library":
        return library(data, args.repeat)
    if cell in ("load_floor", "solve0_floor"):
        return floor(data, args.repeat, cell == "solve0_floor")
    return ours(data, args.repeat, cell != "load_unchecked", cell == "solve0")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cols", type=int, default=100_000)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--per-col", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cell", choices=sorted(CELLS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cell:
        print(json.dumps(run_cell(args.cell, args)))
        return

    try:
        import highspy  # noqa: F401
    except ImportError:
        print("highspy is not installed: pip install -r bench/requirements.txt")
        return
    print(
        f"model: {args.cols} columns, {args.rows} rows, {args.cols * args.per_col} nonzeros; "
        f"median of {args.repeat} runs, each cell in a fresh process"
    )
    results = {}
    for cell in CELLS:
        cmd = [
            sys.executable,
            __file__,
            "--cell",
            cell,
            "--cols",
            str(args.cols),
            "--rows",
            str(args.rows),
            "--per-col",
            str(args.per_col),
            "--repeat",
            str(args.repeat),
        ]
        out = subprocess.run(cmd, capture_output=True, text=True, check=True)
        results[cell] = json.loads(out.stdout.strip().splitlines()[-1])
    for cell, label in CELLS.items():
        ratio = f"  {results[cell] / results[PEERS[cell]]:5.2f}x floor" if cell in PEERS else ""
        if cell in LIBRARY_PEERS:
            ratio += f"  {results[cell] / results[LIBRARY_PEERS[cell]]:5.2f}x library call"
        print(f"{label:<48}{results[cell] * 1e3:9.1f} ms{ratio}")


if __name__ == "__main__":
    main()
