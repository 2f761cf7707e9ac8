"""Ctrl-C during the calls that wait for the solver: each case runs in a child process that builds
a model which takes far longer than the test, starts the call and is sent SIGINT while it runs."""

import ast
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from _support import THREAD_SANITIZED, ready_child
from voviride._vln import VLN

# The child's models: a market-split MIP (equality knapsacks over binaries that branch-and-bound
# cannot close) for HiGHS, and an indefinite binary quadratic, which SCIP solves, for the other
# engine. Both would run for minutes.
_PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading, time
    from voviride._core import Env
    from voviride._helpers import quicksum
    from voviride._model import Model
    from voviride._vln import VLN

    def market_split(env, rows=4, seed=3, slack=True):
        # With slack, the rows' violations are minimised; without, feasRelax does that.
        import random
        rng = random.Random(seed)
        n = 10 * (rows - 1)
        m = Model(env=env)
        x = [m.addVar(vtype=VLN.BINARY) for _ in range(n)]
        gaps = []
        for _ in range(rows):
            a = [rng.randrange(100) for _ in range(n)]
            row = quicksum(c * v for c, v in zip(a, x))
            if slack:
                s, t = m.addVar(lb=-VLN.INFINITY), m.addVar()
                m.addConstr(t >= s)
                m.addConstr(t >= -s)
                row = row + s
                gaps.append(t)
            m.addConstr(row == sum(a) // 2)
        m.setObjective(quicksum(gaps) + 0.001 * quicksum(x))
        m.Params.TimeLimit = 300
        return m

    def binary_qp(env, n=40):
        m = Model(env=env)
        xs = [m.addVar(vtype=VLN.BINARY) for _ in range(n)]
        m.addConstr(quicksum(xs) == n // 2)
        m.setObjective(quicksum(((i * 7 + j * 13) % 19 - 9) * xs[i] * xs[j]
                                for i in range(n) for j in range(i + 1, n)))
        m.Params.TimeLimit = 300
        return m

    def small_lp(env):
        m = Model(env=env)
        a = m.addVar(ub=3)
        m.setObjective(a, VLN.MAXIMIZE)
        m.optimize()
        return m.Status == VLN.OPTIMAL and m.ObjVal == 3.0

    def quiet_env():
        e = Env()
        e.setParam("OutputFlag", 0)
        return e

    def report(models):
        # The statuses the stop left, then those of a short solve of each model again.
        print("STOPPED", [m.Status for m in models], flush=True)
        for m in models:
            m.Params.TimeLimit = 0.5
            m.optimize()
        print("RESOLVED", [m.Status for m in models], flush=True)

    before = signal.getsignal(signal.SIGINT)
    env = quiet_env()
""")

_AFTER = textwrap.dedent("""
    print("SAME_HANDLER", signal.getsignal(signal.SIGINT) is before, flush=True)
    print("NEXT_SOLVES", small_lp(env), flush=True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
        print("AFTER_CALL no KeyboardInterrupt", flush=True)
    except KeyboardInterrupt:
        print("AFTER_CALL KeyboardInterrupt", flush=True)
""")


def run_interrupted(body, signals=(1.5,), timeout=120):
    """Runs _PRELUDE, then `body` (which prints READY right before the waiting call and STOPPED
    with its findings after it), then _AFTER, in a child; SIGINT goes to the child at each of
    `signals` seconds after READY. Returns the child's lines as a dict of first word -> rest, and
    how many seconds after the first SIGINT the call returned."""
    script = _PRELUDE + textwrap.dedent(body) + _AFTER
    with ready_child(script) as (child, start):
        for at in signals:
            time.sleep(max(0.0, start + at - time.monotonic()))
            child.send_signal(signal.SIGINT)
        first_signal = start + signals[0]
        lines = {}
        returned = None
        for line in child.stdout:
            word, _, rest = line.strip().partition(" ")
            if word == "STOPPED" and returned is None:
                returned = time.monotonic() - first_signal
            lines[word] = rest
        child.wait(timeout)
    assert child.returncode == 0, child.stderr.read()
    return lines, returned


def check_after(lines):
    assert lines["SAME_HANDLER"] == "True"
    assert lines["NEXT_SOLVES"] == "True"
    assert lines["AFTER_CALL"] == "KeyboardInterrupt"


SOLVES = {
    "optimize on HiGHS": """
        m = market_split(env)
        print("READY", flush=True)
        m.optimize()
        print("STOPPED", m.Status == VLN.INTERRUPTED, m.SolCount >= 0, flush=True)
    """,
    "optimize on SCIP": """
        m = binary_qp(env)
        print("READY", flush=True)
        m.optimize()
        print("STOPPED", m.Status == VLN.INTERRUPTED, m.SolCount >= 1, flush=True)
    """,
    "sync of a background solve": """
        m = market_split(env)
        m.optimizeAsync()
        print("READY", flush=True)
        m.sync()
        print("STOPPED", m.Status == VLN.INTERRUPTED, True, flush=True)
    """,
    "tune": """
        m = market_split(env)
        print("READY", flush=True)
        m.tune()
        m.getTuneResult(0)  # the interrupted trial counts as one that did not finish
        print("STOPPED", True, True, flush=True)
    """,
    "feasRelax": """
        m = market_split(env, slack=False)
        print("READY", flush=True)
        try:
            m.feasRelaxS(0, True, False, True)
            print("STOPPED", "finished", flush=True)
        except Exception as exc:
            print("STOPPED", type(exc).__name__, exc, flush=True)
    """,
}


@pytest.mark.parametrize(
    "case", ["optimize on HiGHS", "optimize on SCIP", "sync of a background solve", "tune"]
)
def test_ctrl_c_stops_the_solve(case):
    lines, returned = run_interrupted(SOLVES[case])
    assert lines["STOPPED"] == "True True", lines
    assert returned < 5.0, returned
    check_after(lines)


def test_a_second_ctrl_c_during_the_call_changes_nothing():
    # The background solve's callback holds it for three seconds, so that both signals come
    # while the main thread still waits in sync().
    lines, returned = run_interrupted(
        """
        m = market_split(env)
        held = []
        def hold(model, where):
            if not held:
                held.append(where)
                time.sleep(3)
        m.optimizeAsync(hold)
        while not held:
            time.sleep(0.01)
        print("READY", flush=True)
        m.sync()
        print("STOPPED", m.Status == VLN.INTERRUPTED, flush=True)
    """,
        signals=(0.5, 1.0),
    )
    assert lines["STOPPED"] == "True", lines
    check_after(lines)


def test_ctrl_c_stops_a_relaxation():
    lines, returned = run_interrupted(SOLVES["feasRelax"])
    assert lines["STOPPED"].startswith("VelnorError"), lines
    assert returned < 5.0, returned
    check_after(lines)


def test_ctrl_c_in_a_callback_is_a_keyboard_interrupt():
    # The callback runs Python code when the signal comes: the interpreter raises in it, and the
    # solve ends as it does for any exception of the callback.
    lines, returned = run_interrupted("""
        m = market_split(env)
        calls = []
        def busy(model, where):
            if where == VLN.Callback.MIP and not calls:
                calls.append(where)
                print("READY", flush=True)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    pass
        try:
            m.optimize(busy)
            print("STOPPED no exception", flush=True)
        except KeyboardInterrupt:
            print("STOPPED KeyboardInterrupt", m.Status == VLN.INTERRUPTED, flush=True)
    """)
    assert lines["STOPPED"] == "KeyboardInterrupt True", lines
    assert returned < 5.0, returned
    check_after(lines)


# The main thread runs Python code while a solve runs elsewhere: the Ctrl-C is Python's
# (KeyboardInterrupt in the main thread), the solve goes on, and terminate() stops it.
PYTHON_ON_MAIN = {
    "join of a thread that solves": """
        m = market_split(env)
        worker = threading.Thread(target=m.optimize)
        worker.start()
        print("READY", flush=True)
        try:
            worker.join()
            print("STOPPED no KeyboardInterrupt", flush=True)
        except KeyboardInterrupt:
            went_on = worker.is_alive()
            m.terminate()
            worker.join()
            print("STOPPED", went_on, m.Status == VLN.INTERRUPTED, flush=True)
    """,
    "sleep beside a background solve": """
        m = market_split(env)
        m.optimizeAsync()
        print("READY", flush=True)
        try:
            time.sleep(30)
            print("STOPPED no KeyboardInterrupt", flush=True)
        except KeyboardInterrupt:
            time.sleep(2)
            m.terminate()
            m.sync()
            # Stopped two seconds after the Ctrl-C, not by it.
            print("STOPPED", m.Runtime > 3.0, m.Status == VLN.INTERRUPTED, flush=True)
    """,
}


@pytest.mark.parametrize("case", list(PYTHON_ON_MAIN))
def test_ctrl_c_while_python_runs_on_the_main_thread_is_left_to_python(case):
    lines, returned = run_interrupted(PYTHON_ON_MAIN[case])
    assert lines["STOPPED"] == "True True", lines
    check_after(lines)


@pytest.mark.parametrize("inner", ["HiGHS", "SCIP"])
def test_ctrl_c_during_a_solve_made_by_a_callback_stops_it(inner):
    # The main thread waits in the inner solve, which the callback's Python code started: the
    # signal stops it, and then the outer solve, as every call the main thread waits in.
    lines, returned = run_interrupted(f"""
        outer = market_split(env, seed=5)
        inner = {"market_split" if inner == "HiGHS" else "binary_qp"}(env)
        inner_status = []
        def solve_inner(model, where):
            if where == VLN.Callback.MIPSOL and not inner_status:
                print("READY", flush=True)
                inner.optimize()
                inner_status.append(inner.Status)
        outer.optimize(solve_inner)
        print("STOPPED", inner_status == [VLN.INTERRUPTED], outer.Status == VLN.INTERRUPTED,
              flush=True)
    """)
    assert lines["STOPPED"] == "True True", lines
    assert returned < 5.0, returned
    check_after(lines)


# Solves that run beside the one the main thread waits for, or inside its callbacks on threads of
# their own: one Ctrl-C stops each of them. Their time limit is 20 s; each case prints READY once
# every solve runs.
EVERY_SOLVE = {
    "HiGHS in a SCIP callback": """
        outer, inner = binary_qp(env), market_split(env)
        started = []
        def solve_inner(model, where):
            if where in (VLN.Callback.MIP, VLN.Callback.MIPSOL) and not started:
                started.append(where)
                print("READY", flush=True)
                inner.optimize()
        models = [outer, inner]
        for m in models:
            m.Params.TimeLimit = 20
        outer.optimize(solve_inner)
        report(models)
    """,
    "third level of HiGHS in HiGHS": """
        models = [market_split(env, seed=s) for s in (5, 6, 7)]
        started = set()
        def solve(level):
            started.add(level)
            m = models[level]
            m.Params.TimeLimit = 20
            if level == len(models) - 1:
                print("READY", flush=True)
                m.optimize()
                return
            def nest(model, where):
                if where == VLN.Callback.MIPSOL and level + 1 not in started:
                    solve(level + 1)
            m.optimize(nest)
        solve(0)
        report(models)
    """,
    "sync of one of four background solves": """
        models = [market_split(quiet_env(), seed=s) for s in (3, 4, 5, 6)]
        for m in models:
            m.Params.TimeLimit = 20
            m.optimizeAsync()
        print("READY", flush=True)
        models[0].sync()
        for m in models[1:]:
            m.sync()
        report(models)
    """,
    "HiGHS in a background solve's callback": """
        outer, inner = market_split(quiet_env(), seed=5), market_split(env)
        started = threading.Event()
        def solve_inner(model, where):
            if where == VLN.Callback.MIPSOL and not started.is_set():
                started.set()
                inner.optimize()
        models = [outer, inner]
        for m in models:
            m.Params.TimeLimit = 20
        outer.optimizeAsync(solve_inner)
        started.wait()
        print("READY", flush=True)
        outer.sync()
        report(models)
    """,
}


@pytest.mark.parametrize("case", list(EVERY_SOLVE))
def test_one_ctrl_c_stops_every_solve(case):
    lines, returned = run_interrupted(EVERY_SOLVE[case], signals=(1.0,))
    stopped = ast.literal_eval(lines["STOPPED"])
    assert stopped == [VLN.INTERRUPTED] * len(stopped), lines
    # Well under the 20 s the solves would run unstopped.
    assert returned < 5.0, returned
    resolved = ast.literal_eval(lines["RESOLVED"])
    assert resolved == [VLN.TIME_LIMIT] * len(stopped), lines
    check_after(lines)


# Another thread forks while the main thread waits in optimize(), as a pool's fork-based start
# does. The child has only the forking thread, its main thread now, and Ctrl-C there is the
# child's own: the checks of _AFTER hold in it at once (KeyboardInterrupt in Python code among
# them), and a Ctrl-C stops a solve of its own (whose time limit is 20 s).
FORKED_DURING_A_SOLVE = textwrap.dedent("""
    def in_child():
        exec(AFTER)
        own = market_split(quiet_env(), seed=4)
        own.Params.TimeLimit = 20
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        own.optimize()
        print("SOLVE", own.Status == VLN.INTERRUPTED, time.monotonic() - start, flush=True)

    m = market_split(env)
    waiting = threading.Event()

    def fork_during_the_solve():
        waiting.wait()
        time.sleep(0.5)
        pid = os.fork()
        if pid == 0:
            try:
                in_child()
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("CHILD", status, flush=True)
        m.terminate()

    forker = threading.Thread(target=fork_during_the_solve)
    forker.start()
    waiting.set()
    m.optimize()
    forker.join()
    print("PARENT", m.Status == VLN.INTERRUPTED, flush=True)
""")


@pytest.mark.skipif(THREAD_SANITIZED, reason="ThreadSanitizer ends a child that starts threads")
def test_a_child_forked_during_a_solve_has_ctrl_c_of_its_own():
    script = _PRELUDE + f"AFTER = {_AFTER!r}\n" + FORKED_DURING_A_SOLVE
    run = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    lines = dict(line.partition(" ")[::2] for line in run.stdout.splitlines())
    stopped, seconds = lines["SOLVE"].split()
    assert stopped == "True" and float(seconds) < 5.0, run.stdout
    check_after(lines)
    assert lines["CHILD"] == "0" and lines["PARENT"] == "True", run.stdout
