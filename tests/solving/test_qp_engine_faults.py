"""Two convex QPs whose solve aborted the process: on STADAT1 HiGHS's QP solver met a singular
basis matrix and wrote out of bounds, and on both the SCIP that took over corrupted the heap in
the ordering of its sparse factorisations. Each is solved in a child process, which must exit
normally with nothing on its standard output under OutputFlag=0 and end at the published optimum,
or with another status and a feasible point, or, its time spent, with TIME_LIMIT. The interior
point answers both first; Method 1 sends STADAT1 to HiGHS's active set first, which fails on it."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from voviride._vln import VLN

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "qp"

# Each two-sided row of the file becomes a >= row and a <= row with the same coefficients, as a
# model written constraint by constraint has them: so written, STADAT1 makes HiGHS's basis matrix
# singular. The child prints nothing: its result goes to a file.
_CHILD = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import scipy.sparse as sp
    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN

    path, limit, out, method = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    d = np.load(path)
    m_rows, n = (int(v) for v in d["shape"])
    A = sp.csc_matrix((d["value"], d["index"], d["start"]), shape=(m_rows, n)).tocsr()
    rl, ru, lb, ub = d["rl"], d["ru"], d["lb"], d["ub"]
    L = sp.csc_matrix((d["qvalue"], d["qindex"], d["qstart"]), shape=(n, n))
    env = Env()
    env.setParam("OutputFlag", 0)
    env.setParam("TimeLimit", limit)
    env.setParam("Method", method)
    model = Model(env=env)
    x = model.addMVar(n, lb=np.clip(lb, -VLN.INFINITY, VLN.INFINITY),
                      ub=np.clip(ub, -VLN.INFINITY, VLN.INFINITY))
    for rows, sense, rhs in (((rl == ru), "=", rl),
                             ((rl != ru) & np.isfinite(rl), ">", rl),
                             ((rl != ru) & np.isfinite(ru), "<", ru)):
        if rows.any():
            model.addMConstr(A[rows], x, sense, rhs[rows])
    # x'Qx / 2 is x'Mx with M the stored lower triangle of Q, its diagonal halved.
    M = L - 0.5 * sp.diags(L.diagonal())
    model.setMObjective(M, d["c"], float(d["offset"]), x, x, x, VLN.MINIMIZE)
    result = {}
    start = time.monotonic()
    try:
        model.optimize()
        result.update(status=model.Status, count=model.SolCount)
        if model.SolCount:
            v = x.X
            act = A @ v
            result["violation"] = float(max(0.0, (rl - act).max(), (act - ru).max(),
                                            (lb - v).max(), (v - ub).max()))
            result["obj"] = model.ObjVal
            result["obj_at_x"] = float(d["offset"] + d["c"] @ v + v @ (M @ v))
    except Exception as exc:
        result["error"] = [getattr(exc, "errno", None), str(exc)]
    result["seconds"] = time.monotonic() - start
    with open(out, "w") as f:
        json.dump(result, f)
""")

# HiGHS checks its time limit between iterations only, and its first one on these instances (the
# Cholesky factor of a reduced Hessian of about 2000 columns) took from 10 to 57 seconds on a
# shared machine: this limit keeps a run near a minute.
TIME_LIMIT = 60


@pytest.mark.parametrize(
    "name, optimum, method, with_scip",
    [
        pytest.param("STADAT1", -2.8526864e7, -1, False, id="STADAT1 without SCIP"),
        pytest.param("STADAT1", -2.8526864e7, -1, True, id="STADAT1 with SCIP"),
        pytest.param("STADAT2", -32.626665, -1, False, id="STADAT2 without SCIP"),
        pytest.param("STADAT2", -32.626665, -1, True, id="STADAT2 with SCIP"),
        pytest.param("STADAT1", -2.8526864e7, 1, False, id="STADAT1 active set first"),
    ],
)
def test_a_qp_that_aborted_the_process_ends_cleanly(
    tmp_path, scip, with_scip, name, optimum, method
):
    env = dict(os.environ)
    if not with_scip:
        env["VLN_SCIP_LIBRARY"] = str(tmp_path / "missing" / "libscip.so")
    elif not scip:
        pytest.skip("SCIP cannot be loaded")
    out = tmp_path / "result.json"
    run = subprocess.run(
        [
            sys.executable,
            "-c",
            _CHILD,
            str(DATA / f"{name}.npz"),
            str(TIME_LIMIT),
            str(out),
            str(method),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout == ""
    r = json.loads(out.read_text())
    assert "error" not in r, r
    if r["status"] == VLN.OPTIMAL:
        assert r["obj"] == pytest.approx(optimum, rel=1e-6), r
    elif r["count"] == 0:
        assert r["status"] == VLN.TIME_LIMIT and r["seconds"] >= TIME_LIMIT, r
    else:
        assert r["violation"] <= 1e-6, r
        assert r["obj"] == pytest.approx(r["obj_at_x"], rel=1e-9), r
