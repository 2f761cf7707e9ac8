"""The console log through Python's sys.stdout: what redirect_stdout and a notebook see, its order
with print(), message() lines, silence with OutputFlag=0 down to the process's file descriptor,
the fallback when sys.stdout is gone, lines of several threads kept whole and in each thread's
order, the engines' lines written by the thread that solves, a sys.stdout whose write() takes a
lock that a thread making the library write holds, and the console at exit and after a fork."""

import contextlib
import io
import random
import re
import subprocess
import sys
import threading
import warnings

import pytest

from _support import run_threads
from voviride._helpers import quicksum
from voviride._vln import VLN


@pytest.fixture
def env():
    from voviride._core import Env

    e = Env()
    yield e
    e.close()


def knapsack(env):
    from voviride._model import Model

    m = Model("knap", env=env)
    xs = [m.addVar(vtype=VLN.BINARY) for _ in range(6)]
    m.addConstr(quicksum(w * x for w, x in zip([4, 6, 3, 5, 4, 5], xs)) <= 13)
    m.setObjective(quicksum(c * x for c, x in zip([10, 13, 7, 8, 9, 11], xs)), VLN.MAXIMIZE)
    return m


def on_scip(env):
    """A model SCIP solves: a quadratic constraint that is not convex."""
    from voviride._model import Model

    m = Model("qc", env=env)
    x, y = m.addVar(ub=2), m.addVar(ub=2)
    m.addQConstr(x * x + y * y >= 1)
    m.setObjective(x + y)
    return m


@pytest.mark.parametrize("make", [knapsack, on_scip], ids=["HiGHS", "SCIP"])
def test_redirect_stdout_gets_the_solve_log_in_order(env, make, capfd):
    with make(env) as m:
        seen = []
        m._env.logcallback = seen.append
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            print("before")
            m.optimize()
            m.message("hi")
            print("after")
        assert m.Status == VLN.OPTIMAL
    text = out.getvalue()
    lines = text.splitlines()
    assert lines[0] == "before" and lines[-2:] == ["hi", "after"]
    assert len(lines) > 5 and text.endswith("hi\nafter\n")
    # The log callback is unchanged: it gets the same lines, without their line ends.
    assert seen == lines[1:-1]
    assert capfd.readouterr() == ("", "")  # nothing went past sys.stdout


def troubled_on_scip(env):
    """Rows scaled over fourteen orders and big-M bounds at a feasibility tolerance of 1e-9: SCIP's
    LPs run into numerical trouble, and SCIP tightens their tolerance far below 1e-9."""
    from voviride._model import Model

    rng = random.Random(7)
    m = Model("troubled", env=env)
    m.Params.FeasibilityTol = 1e-9
    m.Params.TimeLimit = 1
    x = [m.addVar(lb=-1e4, ub=1e4, vtype=VLN.INTEGER if i % 4 == 0 else "C") for i in range(15)]
    b = [m.addVar(vtype=VLN.BINARY) for _ in range(15)]
    for xi, bi in zip(x, b):
        m.addConstr(xi <= 1e9 * bi)
        m.addConstr(xi >= -1e9 * bi)
    for _ in range(12):
        scales = [1e-7, 1e-3, 1, 1e3, 1e7]
        row = quicksum(rng.choice(scales) * rng.uniform(0.5, 2) * v for v in rng.sample(x, 6))
        m.addConstr(row <= rng.uniform(-1e3, 1e3))
    m.addQConstr(x[0] * x[1] - x[2] * x[3] <= 5)
    m.setObjective(quicksum(rng.uniform(-10, 10) * v for v in x) + quicksum(b))
    return m


@pytest.mark.parametrize(
    "make", [knapsack, on_scip, troubled_on_scip], ids=["HiGHS", "SCIP", "SCIP in trouble"]
)
def test_output_flag_zero_prints_nothing(env, make, capfd):
    env.setParam("OutputFlag", 0)
    with make(env) as m:
        m.optimize()
        m.message("hidden")
        m.printStats()
        assert m.Status in (VLN.OPTIMAL, VLN.TIME_LIMIT)
    assert capfd.readouterr() == ("", "")


def test_message_and_reports_write_one_line_end_per_line(env):
    with knapsack(env) as m:
        m.update()
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            m.message("hi")
            m.message("two\nlines")
        assert out.getvalue() == "hi\ntwo\nlines\n"
        for report in (m.printStats, lambda: m.printAttr("Obj"), m.display):
            out = io.StringIO()
            with contextlib.redirect_stdout(out), warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # display()
                report()
            assert "\n\n" not in out.getvalue().strip("\n"), report


def test_without_sys_stdout_the_process_stdout_gets_the_lines(env, capfd, monkeypatch):
    with knapsack(env) as m:
        m.update()
        monkeypatch.setattr(sys, "stdout", None)
        m.message("to the descriptor")
        monkeypatch.undo()
    assert capfd.readouterr().out == "to the descriptor\n"


def test_lines_of_several_threads_stay_whole(env):
    models = [knapsack(env) for _ in range(6)]
    for m in models:
        m.update()

    def writer(i, m):
        count = [0]

        def work():
            m.message(f"thread {i} line {count[0]} " + "x" * 200)
            count[0] += 1

        return work

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        errors = run_threads(*(writer(i, m) for i, m in enumerate(models)), seconds=0.5)
    assert errors == []
    pattern = re.compile(r"thread \d line \d+ x{200}")
    lines = out.getvalue().splitlines()
    assert lines and all(pattern.fullmatch(line) for line in lines)
    for m in models:
        m.dispose()


def test_each_line_is_written_before_its_call_returns(env):
    # One thread alternates message() and print() (at least 3000 times) while another solves ten
    # times, its lines made on SCIP's thread, which holds no interpreter: each "msg" line must be
    # out before the call that made it returns, so before its "print".
    m, other = knapsack(env), on_scip(env)
    m.update()
    count, solves = [0], [0]

    def alternate():
        if count[0] >= 3000 and solves[0] >= 10:
            return False
        m.message(f"msg {count[0]}")
        print(f"print {count[0]}\n", end="")  # one write: print's own line end is a second one
        count[0] += 1

    def solve():
        other.reset()
        other.optimize()
        solves[0] += 1
        return solves[0] < 10

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        errors = run_threads(alternate, solve, seconds=120)
    assert errors == [] and solves[0] == 10
    mine = [line for line in out.getvalue().splitlines() if re.fullmatch(r"(msg|print) \d+", line)]
    assert mine == [f"{kind} {i}" for i in range(count[0]) for kind in ("msg", "print")]
    m.dispose()
    other.dispose()


class ThreadRecorder:
    """A sys.stdout that notes which thread wrote each text."""

    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append((threading.get_ident(), text))
        return len(text)

    def flush(self):
        pass


@pytest.mark.parametrize("make", [knapsack, on_scip], ids=["HiGHS", "SCIP"])
def test_the_solving_thread_writes_the_engines_lines(env, make):
    with make(env) as m:
        out = ThreadRecorder()
        with contextlib.redirect_stdout(out):
            m.optimize()
            print("after")
        assert m.Status == VLN.OPTIMAL
    assert len(out.writes) > 5 and "".join(text for _, text in out.writes).endswith("after\n")
    assert {thread for thread, _ in out.writes} == {threading.get_ident()}


# Thread B makes the library write and waits, inside the writer's write(), for the writer's lock;
# the main thread holds that lock while it makes the library write too, on the same Model. The
# lock is one its holder can take again, as it must be for the holder's own print() to work. Run in
# a process of its own: were the two to wait for each other, the timeout ends it instead of the
# whole run.
LOCKED_WRITER = """
import sys, threading
from voviride._core import Env
from voviride._helpers import quicksum
from voviride._model import Model

class LockedWriter:
    def __init__(self):
        self.lock = threading.RLock()
        self.entered = threading.Event()
        self.parts = []

    def write(self, text):
        self.entered.set()
        with self.lock:
            self.parts.append(text)
        return len(text)

    def flush(self):
        pass

env = Env()
m = Model("m", env=env)
x = m.addVars(4, vtype="B", obj=[3, 4, 5, 6])
m.addConstr(quicksum(w * v for w, v in zip([2, 3, 4, 5], x.values())) <= 7)
m.ModelSense = -1
m.update()
writer, real = LockedWriter(), sys.stdout
sys.stdout = writer
action = m.optimize if sys.argv[1] == "optimize" else lambda: m.message("from B")
with writer.lock:
    b = threading.Thread(target=action)
    b.start()
    writer.entered.wait()
    m.message("from the lock holder")
b.join()
sys.stdout = real
print(repr(writer.parts))
"""


@pytest.mark.parametrize("action", ["message", "optimize"])
def test_a_writer_lock_held_while_the_library_writes_does_not_deadlock(action):
    run = subprocess.run(
        [sys.executable, "-c", LOCKED_WRITER, action], capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0, run.stderr
    parts = eval(run.stdout)
    # Every line whole, with one line end, nothing lost; the holder's line is out before its
    # call returned, so ahead of B's first line, whose write() waited for the lock.
    assert all(p.endswith("\n") and p.count("\n") == 1 for p in parts), parts
    assert parts.count("from the lock holder\n") == 1 and parts[0] == "from the lock holder\n"
    if action == "message":
        assert parts == ["from the lock holder\n", "from B\n"]
    else:
        assert len(parts) > 5 and any("ptimal" in p for p in parts[2:])


# The main thread logs twelve lines through a sys.stdout that takes 50 ms a write and ends, while
# a daemon thread keeps the library writing through it: messages, or solves whose lines are made
# on SCIP's thread. Every line of the main thread is out, and the daemon thread, caught by the
# interpreter's end in the middle of a line, takes nothing down with it.
EXIT_WHILE_A_DAEMON_LOGS = """
import sys, threading, time
from voviride._core import Env
from voviride._model import Model

class SlowWriter:
    def write(self, text):
        time.sleep(0.05)
        sys.__stdout__.write(text)
        sys.__stdout__.flush()
        return len(text)

    def flush(self):
        pass

env = Env()
main, busy = Model("main", env=env), Model("busy", env=env)
main.update()
sys.stdout = SlowWriter()
if sys.argv[1] == "messages":
    busy.update()

    def chatter():
        while True:
            busy.message("daemon line")

else:
    x, y = busy.addVar(ub=2), busy.addVar(ub=2)
    busy.addQConstr(x * x + y * y >= 1)
    busy.setObjective(x + y)

    def chatter():
        while True:
            busy.reset()
            busy.optimize()

threading.Thread(target=chatter, daemon=True).start()
time.sleep(0.3)
for i in range(12):
    main.message(f"main line {i}")
"""


@pytest.mark.parametrize("daemon", ["messages", "solves"])
def test_exit_while_a_daemon_thread_logs(daemon):
    run = subprocess.run(
        [sys.executable, "-c", EXIT_WHILE_A_DAEMON_LOGS, daemon],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert re.findall(r"main line \d+", run.stdout) == [f"main line {i}" for i in range(12)]


# The process forks while another thread is inside the console's write() (a Python thread's
# message, or the line of a background solve, whose thread Python did not start), and the child
# logs. After a message the child runs the exit functions, as an ending process does; a child of a
# background solve leaves without them, since its copy of that solve's model waits for a thread
# the child does not have.
FORK_DURING_A_WRITE = """
import atexit, os, sys, threading, time
from voviride._core import Env
from voviride._model import Model

class SlowWriter:
    def __init__(self):
        self.entered = threading.Event()

    def write(self, text):
        self.entered.set()
        time.sleep(0.1)
        os.write(1, text.encode())
        return len(text)

    def flush(self):
        pass

env = Env()
m, other = Model("m", env=env), Model("other", env=env)
other.update()
writer = SlowWriter()
sys.stdout = writer
if sys.argv[1] == "message":
    m.update()
    busy = threading.Thread(target=m.message, args=("from the parent",))
    busy.start()
    wait = busy.join
else:
    x = m.addVars(4, vtype="B", obj=[3, 4, 5, 6])
    m.addConstr(sum(w * v for w, v in zip([2, 3, 4, 5], x.values())) <= 7)
    m.optimizeAsync()
    wait = m.sync
writer.entered.wait()
pid = os.fork()
if pid == 0:
    other.message("from the child")
    if sys.argv[1] == "message":
        atexit._run_exitfuncs()
    os._exit(0)
wait()
_, status = os.waitpid(pid, 0)
os.write(1, f"child status {status}\\n".encode())
"""


@pytest.mark.parametrize("writer", ["message", "background solve"])
def test_after_a_fork_during_a_write_the_childs_lines_arrive(writer):
    run = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_DURING_A_WRITE, writer],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines.count("from the child") == 1 and lines[-1] == "child status 0", run.stdout
