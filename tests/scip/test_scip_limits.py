"""SCIP's runs end at TimeLimit, at a stop and when memory runs out with a status and the best point
found, each in a child process where the run could take the process down."""

import json
import textwrap

import pytest

from _support import SANITIZED, child_output
from voviride._vln import VLN

memory_capped = pytest.mark.skipif(SANITIZED, reason="a sanitizer's allocator ends the process")

_PRELUDE = """\
import json, resource, threading, time
import numpy as np, scipy.sparse as sp
import voviride as vv

def model():
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    return vv.Model(env=env)

def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024

def simplex_qp(n):
    # min x'Qx over {x >= 0, sum x = 1}, Q dense and indefinite (n(n+1)/2 terms).
    a = np.random.default_rng(5).uniform(0.0, 2.0, (n, n))
    m = model()
    x = m.addMVar(n)
    m.addConstr(x.sum() == 1)
    m.setMObjective(sp.coo_matrix((a + a.T) / 2), None, 0.0, x, x, x)
    return m, x, (a + a.T) / 2

def report(m, x, **more):
    found = m.SolCount > 0
    print(json.dumps(dict(status=m.Status, solcount=m.SolCount,
                          obj=m.ObjVal if found else None, x=x.X.tolist() if found else None,
                          **more)))
"""


def run_child(code, setup="", timeout=300, env=None):
    out = child_output(_PRELUDE + setup + textwrap.dedent(code), env=env, timeout=timeout)
    return json.loads(out.splitlines()[-1])


@memory_capped
def test_dense_simplex_qp_under_an_address_space_cap_ends_with_a_status():
    # 125,250 products: SCIP's LP solver used to fail to allocate in its first LP under this cap
    # ("failed on the solve (SCIP code -6)"), and grew to 21 GB without one.
    out = run_child(
        """
        resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
        m, x, q = simplex_qp(500)
        m.Params.TimeLimit = 20
        m.optimize()
        report(m, x)
        """
    )
    assert out["status"] in (VLN.MEM_LIMIT, VLN.TIME_LIMIT)
    if out["solcount"]:
        assert sum(out["x"]) == pytest.approx(1.0, abs=1e-6)


@memory_capped
def test_an_allocation_failing_inside_scip_ends_at_mem_limit_with_the_best_point():
    # The cap falls to a little above what is mapped once SCIP solves, below SCIP's own memory
    # limit, so that one of SCIP's allocations fails.
    out = run_child(
        """
        m, x, q = simplex_qp(200)
        m.Params.TimeLimit = 120
        capped = []

        def cb(model, where):
            if where == vv.VLN.Callback.MIP and not capped:
                capped.append(True)
                room = vm_size() + (150 << 20)
                resource.setrlimit(resource.RLIMIT_AS, (room, resource.RLIM_INFINITY))

        m.optimize(cb)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        report(m, x, at_x=float(m.getObjective().getValue()))
        """
    )
    assert out["status"] == VLN.MEM_LIMIT
    assert out["solcount"] >= 1
    assert min(out["x"]) >= -1e-6 and sum(out["x"]) == pytest.approx(1.0, abs=1e-6)
    assert out["obj"] == pytest.approx(out["at_x"], abs=1e-9)


_DENSE = """
def dense(n):
    # min x'Hx/2 over [-1, 1]^n, H = V diag(-10, 1e-3 ... 3e6) V' (n(n+1)/2 products).
    rng = np.random.default_rng(11)
    v, _ = np.linalg.qr(rng.standard_normal((n, n)))
    h = (v * np.concatenate([[-10.0], np.geomspace(1e-3, 3e6, n - 1)])) @ v.T
    h = (h + h.T) / 2
    m = model()
    x = m.addMVar(n, lb=-1.0, ub=1.0)
    m.setMObjective(sp.coo_matrix(0.5 * h), None, 0.0, x, x, x)
    return m, x, h, v
"""


def test_dense_nonconvex_objective_keeps_time_limit_and_its_start():
    # SCIP's presolve of the 500,500 products alone took 20 s or more. The start along the
    # eigenvector of -10 is kept. Under ThreadSanitizer the convexity test alone takes 15 s, and
    # a run that ends before SCIP starts has no point to report: it gets more time there.
    out = run_child(
        f"""
        m, x, h, v = dense(1000)
        start = v[:, 0] / np.abs(v[:, 0]).max()
        x.Start = start
        m.Params.TimeLimit = {50 if SANITIZED else 15}
        m.update()
        t = time.perf_counter()
        m.optimize()
        seconds = time.perf_counter() - t
        report(m, x, seconds=seconds, at_x=float(0.5 * x.X @ h @ x.X),
               at_start=float(0.5 * start @ h @ start), bound=m.ObjBound)
        """,
        _DENSE,
    )
    assert out["status"] == VLN.TIME_LIMIT
    assert SANITIZED or out["seconds"] < 17.0
    assert out["obj"] == pytest.approx(out["at_x"], rel=1e-9, abs=1e-6)
    assert out["obj"] <= out["at_start"] + 1e-6 < -400
    assert out["bound"] <= out["obj"]


@pytest.mark.skipif(SANITIZED, reason="under a sanitizer the time left is all the sanitizer's")
@pytest.mark.parametrize("start", [None, "feasible", "outside"])
def test_an_objective_scip_cannot_set_up_within_time_limit_ends_at_time_limit(start):
    # min x'Hx/2 over [-1, 1]^n, H dense and indefinite: 1,125,750 terms, whose set-up in any form
    # takes SCIP longer than the second given. The run ends at TIME_LIMIT before SCIP starts, with
    # the start as its point where it lies within the bounds.
    out = run_child(
        f"""
        n = 1500
        rng = np.random.default_rng(11)
        a = rng.uniform(-1.0, 1.0, (n, n))
        h = (a + a.T) / 2
        m = model()
        x = m.addMVar(n, lb=-1.0, ub=1.0)
        m.setMObjective(sp.coo_matrix(0.5 * h), None, 0.0, x, x, x)
        start = rng.uniform(-1.0, 1.0, n) * {3.0 if start == "outside" else 1.0}
        if {start is not None}:
            x.Start = start
        m.Params.TimeLimit = 1.0
        m.Params.OutputFlag = 1
        m.Params.LogToConsole = 0
        lines = []
        m._env.logcallback = lines.append
        m.optimize()
        report(m, x, at_start=float(0.5 * start @ h @ start), log="".join(lines))
        """
    )
    assert out["status"] == VLN.TIME_LIMIT
    assert "sets up the objective's 1125750 quadratic terms" in out["log"]
    if start == "feasible":
        assert out["solcount"] == 1
        assert out["obj"] == pytest.approx(out["at_start"], rel=1e-9)
    else:
        assert out["solcount"] == 0


def test_rows_scip_cannot_set_up_within_time_limit_keep_the_start():
    # Total-variation denoising of a 100 x 100 image, sent to SCIP as where the conic engine gives
    # up: its 9,801 cone rows take SCIP longer to set up than the second given (this used to raise
    # "cannot be stopped while it sets up"). The run ends at TIME_LIMIT with the start, which
    # meets every row.
    out = run_child(
        """
        k, lam = 100, 2.0
        y = np.random.default_rng(3).standard_normal((k, k))
        m = model()
        x = m.addMVar((k, k), lb=-vv.VLN.INFINITY)
        t = m.addMVar((k - 1, k - 1))
        dx, dy = x[1:, :-1] - x[:-1, :-1], x[:-1, 1:] - x[:-1, :-1]
        m.addConstr(dx * dx + dy * dy <= t * t)
        r = x.reshape(-1) - y.ravel()
        m.setObjective(t.sum() + lam / 2 * (r @ r))
        xs = y / 2
        ts = np.hypot(xs[1:, :-1] - xs[:-1, :-1], xs[:-1, 1:] - xs[:-1, :-1]) + 1e-3
        x.Start, t.Start = xs, ts
        m.Params.TimeLimit = 1.0
        m.optimize()
        report(m, t, at_start=float(ts.sum() + lam / 2 * ((xs - y) ** 2).sum()))
        """,
        env={"VLN_TEST_SWITCHES": "skip_engines"},
    )
    assert out["status"] == VLN.TIME_LIMIT
    assert out["solcount"] >= 1
    assert out["obj"] <= out["at_start"] * (1 + 1e-9)


def test_terminate_stops_scip_inside_its_root_lp():
    # The root LP of this nonconvex QP (CVXQP2 of 10^4 columns with its cross terms negated) runs
    # for many seconds; a stop used to wait for its end, as TimeLimit did.
    out = run_child(
        """
        n, rows = 10_000, 2_500
        i = np.arange(1, n + 1)
        idx = [i - 1, (2 * i - 1) % n, (3 * i - 1) % n]
        h = sp.coo_matrix((np.tile(i, 9).astype(float),
                           (np.concatenate([a for a in idx for _ in idx]),
                            np.concatenate([b for _ in idx for b in idx]))), shape=(n, n)).tocsr()
        h = 2 * sp.diags(h.diagonal()) - h
        k = np.arange(1, rows + 1)
        a = sp.csr_matrix((np.repeat([1.0, 2.0, 3.0], rows),
                           (np.tile(np.arange(rows), 3),
                            np.concatenate([k - 1, (4 * k - 1) % n, (5 * k - 1) % n]))),
                          shape=(rows, n))
        m = model()
        x = m.addMVar(n, lb=0.1, ub=10.0)
        m.addMConstr(a, x, "=", np.full(rows, 6.0))
        m.setMObjective(0.5 * h, None, 0.0, x, x, x)
        m.Params.TimeLimit = 120
        at_root = threading.Event()

        def cb(model, where):
            if where == vv.VLN.Callback.MIP:
                at_root.set()

        m.optimizeAsync(cb)
        assert at_root.wait(60)
        time.sleep(1.0)
        t = time.perf_counter()
        m.terminate()
        m.sync()
        report(m, x, latency=time.perf_counter() - t, nodes=m.NodeCount)
        """
    )
    assert out["status"] == VLN.INTERRUPTED
    assert SANITIZED or out["latency"] < 3.0
