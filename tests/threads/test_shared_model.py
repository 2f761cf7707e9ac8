"""One Model shared by many threads: building, committing, removing, reading and writing attributes,
solving with and without callbacks, and disposing, all at once. Each thread checks that what it
gets matches some state the model really had, and that a refusal is one of the model's own."""

import itertools
import threading

import pytest

from _support import VLN, run_threads

SECONDS = 1.5
FREED = "Model has already been freed"
IN_PROGRESS = "optimization is in progress"


@pytest.fixture
def env():
    from voviride._core import Env

    e = Env()
    e.setParam("OutputFlag", 0)
    yield e
    e.close()


def refusal(e, *texts):
    """Whether the exception is a refusal the model gives by design, whose text holds one of
    `texts`; anything else (an internal KeyError, IndexError, SystemError, AssertionError, a
    refusal with another text) is a fault."""
    from voviride._exception import VelnorError

    return isinstance(e, (VelnorError, AttributeError)) and any(t in str(e) for t in texts)


class Failures:
    """What the workers saw that no consistent state explains, reported by the test at the end."""

    def __init__(self):
        self.items = []
        self._lock = threading.Lock()

    def add(self, what):
        with self._lock:
            if len(self.items) < 20:
                self.items.append(what)


@pytest.mark.parametrize("mode", [1, 0])
def test_builders_updaters_readers_and_removers_share_one_model(env, mode):
    from voviride._model import Model

    m = Model("shared", env=env)
    m.Params.UpdateMode = mode
    anchor = m.addVar(name="anchor")
    m.update()
    names = {}  # handle -> the name it was added with (each name is added once)
    removed = set()
    book = threading.Lock()
    counter = itertools.count()
    bad = Failures()

    def builder():
        n = next(counter)
        v = m.addVar(ub=float(n), name=f"v{n}")
        with book:
            names[v] = f"v{n}"
        # In update mode 1 a new variable can be used at once; otherwise it waits for a commit.
        try:
            m.addConstr((v if mode == 1 else anchor) <= n, name=f"c{n}")
        except Exception as e:
            # The remover may have taken the new variable out already.
            if not (refusal(e, "Variable not in model") and v in removed):
                raise

    def remover():
        with book:
            mine = [v for v in list(names)[-20:] if v not in removed]
        if mine:
            # Recorded first: its builder may find it gone before remove() returns.
            with book:
                removed.add(mine[0])
            try:
                m.remove(mine[0])
            except Exception as e:
                # Not yet committed in update mode 0: nothing to remove yet.
                if not refusal(e, "does not exist"):
                    raise
                with book:
                    removed.discard(mine[0])
        m.update()

    def reader():
        vs = m.getVars()
        try:
            got = m.getAttr("VarName", vs)
        except Exception as e:
            # A handle in the list may be removed (and committed) between the two calls.
            if not refusal(e, "out of range", "Var not in model"):
                raise
            return
        with book:
            known = dict(names)
        taken = set(known.values())
        for v, g in zip(vs, got):
            # A handle whose adder has not yet recorded its name shows a name nobody else has.
            ok = g == known[v] if v in known else g == "anchor" if v is anchor else g not in taken
            if not ok:
                bad.add(("VarName", g, known.get(v)))
        if len(set(vs)) != len(vs):
            bad.add("a handle twice in getVars()")
        for v, name in list(known.items())[-5:]:
            found = m.getVarByName(name)
            if found is not None and found is not v:
                bad.add(("getVarByName", name, known.get(found)))

    def writer():
        with book:
            some = list(names)[-10:]
        if not some:
            return
        try:
            m.setAttr("LB", some, [0.5] * len(some))
            some[0].UB = 7.0
        except Exception as e:
            if not refusal(e, "was removed", "not yet been added", "Index", "Var not in model"):
                raise

    errors = run_threads(
        builder,
        builder,
        builder,
        builder,
        m.update,
        remover,
        reader,
        reader,
        writer,
        writer,
        seconds=SECONDS,
    )
    assert errors == [], errors
    assert bad.items == []
    m.update()
    vs = m.getVars()
    assert m.NumVars == len(vs) and m.NumConstrs == len(m.getConstrs())
    assert [v._colno for v in vs] == list(range(len(vs)))
    assert set(vs) == (set(names) - removed) | {anchor}
    assert m.getAttr("VarName", vs) == [names.get(v, "anchor") for v in vs]
    assert all(v._colno == -2 and v._cmodel is None for v in removed)
    m.dispose()


def small_lp(m, n=40):
    """x_i >= i and sum(x) at least 10 above the bounds' sum, at distinct costs: the 10 go to the
    cheapest variable, the last one (cost 1) or, once it costs more than 2, the first."""
    costs = [2.0 + 0.01 * i for i in range(n - 1)] + [1.0]
    x = m.addMVar(n, lb=[float(i) for i in range(n)], ub=1000.0, obj=costs)
    m.addConstr(x.sum() >= n * (n - 1) / 2 + 10)
    return x


def test_reads_while_another_thread_optimizes(env):
    from voviride._model import Model

    m = Model("solved", env=env)
    x = small_lp(m)
    xs = x.tolist()
    last = xs[-1]
    m.optimize()
    # The optimizer moves the cheap variable's cost between two values, so each read must show the
    # one solution or the other (or no solution, between a change and its solve).
    solutions = {}
    for cost in (1.0, 3.0):
        last.Obj = cost
        m.optimize()
        solutions[cost] = tuple(x.X)
    assert len(set(solutions.values())) == 2
    known = set(solutions.values())
    bad = Failures()
    allowed = (IN_PROGRESS, "Unable to retrieve attribute")

    def optimizer():
        last.Obj = 1.0 if last.Obj == 3.0 else 3.0
        m.optimize()

    def check(values, how):
        if how == "Var.X":
            # Read one by one: each value is that of one solution, not all of the same one.
            a, b = known
            if any(v not in (a[i], b[i]) for i, v in enumerate(values)):
                bad.add((how, values))
        elif tuple(values) not in known:
            bad.add((how, sorted(set(values))[:4]))

    def reads(read, how):
        def work():
            try:
                check(read(), how)
            except Exception as e:
                if not refusal(e, *allowed):
                    raise

        return work

    errors = run_threads(
        optimizer,
        reads(lambda: m.getAttr("X", xs), "getAttr list"),
        reads(lambda: m.getAttr("X", xs), "getAttr list"),
        reads(lambda: x.X, "MVar.X"),
        reads(lambda: x.X, "MVar.X"),
        reads(lambda: [v.X for v in xs], "Var.X"),
        reads(lambda: m.X, "model getAttr"),
        reads(lambda: m.getAttr("X", {i: v for i, v in enumerate(xs)}).values(), "dict"),
        seconds=SECONDS,
    )
    assert errors == [], errors
    assert bad.items == []
    m.dispose()


def test_callbacks_during_a_solve_while_other_threads_read(env):
    from voviride._model import Model

    m = Model("mip", env=env)
    n = 12
    x = m.addVars(n, vtype=VLN.BINARY, obj=[-(i % 5 + 1) for i in range(n)])
    m.addConstr(x.sum() <= n // 2)
    m.addConstr(sum((i % 3 + 1) * x[i] for i in range(n)) <= 9)
    m.update()
    m.optimize()
    best = m.ObjVal
    seen = []
    bad = Failures()

    def callback(model, where):
        if where == VLN.Callback.MIPSOL:
            values = model.cbGetSolution(list(x.values()))
            if any(v not in (0.0, 1.0) and abs(v - round(v)) > 1e-6 for v in values):
                bad.add(("cbGetSolution", values))
            seen.append(where)
        try:
            model.NumVars  # a read from the callback itself: refused or answered, never a fault
        except Exception as e:
            if not refusal(e, IN_PROGRESS):
                bad.add(("callback read", repr(e)))

    def solver():
        try:
            m.reset()
            m.optimize(callback)
        except Exception as e:
            if not refusal(e, IN_PROGRESS):
                raise
            return
        try:
            value = m.ObjVal
        except Exception as e:
            # The other solver's reset may have dropped the solution already.
            if not refusal(e, IN_PROGRESS, "Unable to retrieve attribute"):
                raise
            return
        if abs(value - best) > 1e-6:
            bad.add(("ObjVal", value, best))

    def reader():
        try:
            assert m.NumVars == n and len(m.getVars()) == n
            values = m.getAttr("X", list(x.values()))
            if abs(sum(-(i % 5 + 1) * v for i, v in enumerate(values)) - best) > 1e-6:
                bad.add(("X", values))
        except Exception as e:
            if not refusal(e, IN_PROGRESS, "Unable to retrieve attribute"):
                raise

    errors = run_threads(solver, solver, *[reader] * 8, seconds=SECONDS)
    assert errors == [], errors
    assert bad.items == []
    m.dispose()


def test_waiting_for_one_background_solve_from_two_threads(env):
    from voviride._model import Model

    m = Model("async", env=env)
    small_lp(m)

    def start():
        try:
            m.optimizeAsync()
        except Exception as e:
            if not refusal(e, IN_PROGRESS):
                raise

    errors = run_threads(start, m.sync, m.sync, m.sync, seconds=SECONDS)
    assert errors == [], errors
    m.sync()
    assert m._internal_state._async_in_progress is False and env._async_in_progress is False
    m.dispose()


def test_log_callbacks_that_wait_while_other_threads_read(env):
    import time

    from voviride._model import Model

    m = Model("logged", env=env)
    x = small_lp(m)
    m.optimize()
    lines = []

    def on_line(line):
        # A callback that waits (as one writing to a file does) lets go of the interpreter.
        time.sleep(0)
        lines.append(line)

    m._env.logcallback = on_line
    m.Params.OutputFlag = 1
    m.Params.LogToConsole = 0
    m.optimize()

    def reader():
        try:
            m.getAttr("X", x.tolist())
        except Exception as e:
            if not refusal(e, IN_PROGRESS):
                raise

    errors = run_threads(m.printQuality, m.printQuality, reader, reader, reader, seconds=SECONDS)
    assert errors == [], errors
    assert any("Maximum violation" in line for line in lines)
    m._env.logcallback = None
    m.dispose()


def test_reads_racing_dispose_report_the_freed_model(env):
    from voviride._model import Model

    current = {}
    swap = threading.Lock()
    bad = Failures()

    def fresh():
        m = Model("d", env=env)
        x = small_lp(m, 10)
        m.optimize()
        with swap:
            current["m"], current["x"] = m, x

    fresh()

    def disposer():
        with swap:
            m = current["m"]
        m.dispose()
        fresh()

    def reads(read):
        def work():
            with swap:
                m, x = current["m"], current["x"]
            try:
                read(m, x)
            except Exception as e:
                # Besides the freed model: no solution after the adding reader's commit.
                if not refusal(e, FREED, "Unable to retrieve attribute"):
                    bad.add(repr(e))

        return work

    errors = run_threads(
        disposer,
        reads(lambda m, x: m.getAttr("LB", x.tolist())),
        reads(lambda m, x: m.NumVars),
        reads(lambda m, x: [v.X for v in x.tolist()]),
        reads(lambda m, x: x.X),
        reads(lambda m, x: m.getAttr("X")),
        reads(lambda m, x: (m.getVars(), m.getConstrs())),
        reads(lambda m, x: m.setAttr("UB", x.tolist(), [5e2] * 10)),
        reads(lambda m, x: (m.addVar(), m.update())),
        reads(lambda m, x: x.tolist()[0].VarName),
        seconds=SECONDS,
    )
    assert errors == [], errors
    assert bad.items == []
    current["m"].dispose()


def test_set_ups_at_once_leave_the_collector_threshold_as_it_was(env):
    import gc

    from voviride._model import Model

    base = Model("base", env=env)
    base.addVars(3000)
    base.update()
    before = gc.get_threshold()
    gc.set_threshold(700, *before[1:])
    try:
        # Each copy builds its handle caches, raising the threshold for its 3000 handles.
        assert run_threads(*[lambda: base.copy().dispose()] * 8, seconds=SECONDS) == []
        assert gc.get_threshold()[0] == 700
    finally:
        gc.set_threshold(*before)
        base.dispose()


# ---- Solve calls starting while others start or dispose ----------------------------------------
# Solve calls starting while other threads start solves on other Models of the same environment,
# or dispose of the Model: of two background starts on one environment the later is refused
# clearly and every solve that runs is marked; a disposal racing a solve with a callback, or the
# wait for a background one, either comes first (the call finds the model freed) or is refused.


def test_background_solves_started_on_models_of_one_environment(env):
    from voviride._model import Model

    models = [Model(f"m{i}", env=env) for i in range(8)]
    for m in models:
        small_lp(m, 3)
    started = []
    lock = threading.Lock()

    def starter(m):
        def work():
            try:
                m.optimizeAsync()
            except Exception as e:
                if not refusal(e, IN_PROGRESS):
                    raise
                # Refused: this Model has no solve, the environment has another one's.
                assert not m._internal_state._async_in_progress
                return
            assert m._internal_state._async_in_progress and env._async_in_progress
            with lock:
                started.append(m)
            m.sync()

        return work

    errors = run_threads(*[starter(m) for m in models], seconds=SECONDS)
    assert errors == [], errors[:3]
    assert started and env._async_in_progress is False
    for m in models:
        assert m._internal_state._async_in_progress is False
        m.dispose()


def test_dispose_racing_solves_tuning_and_waits_with_a_callback(env):
    from voviride._model import Model

    current = {}
    swap = threading.Lock()
    solved, tuned = [], []

    def fresh():
        m = Model("d", env=env)
        small_lp(m, 3)
        with swap:
            current["m"] = m

    fresh()

    def solver():
        with swap:
            m = current["m"]
        try:
            m.optimize(lambda model, where: None)
        except Exception as e:
            # Besides the freed model: the other solver's call on the same Model.
            if not refusal(e, FREED, IN_PROGRESS):
                raise
            return
        solved.append(m)

    def tuner():
        # Tuning registers its callback the same way.
        with swap:
            m = current["m"]
        try:
            m.tune(lambda *args: None)
        except Exception as e:
            if not refusal(e, FREED, IN_PROGRESS):
                raise
            return None
        # A tuning run holds the Model for many solves: a few race the disposals, and then the
        # solvers get their turn.
        tuned.append(m)
        return len(tuned) < 10

    def background():
        # The wait for a background solve removes the callback's registration at its end.
        with swap:
            m = current["m"]
        try:
            m.optimizeAsync(lambda model, where: None)
            m.sync()
        except Exception as e:
            if not refusal(e, FREED, IN_PROGRESS):
                raise

    def disposer():
        # Each Model goes only once a solve got through on it, so that solves keep getting through.
        with swap:
            m = current["m"]
        if not any(s is m for s in solved[-3:]):
            return
        try:
            m.dispose()
        except Exception as e:
            if not refusal(e, IN_PROGRESS):
                raise
            return
        fresh()

    def reader():
        # Contention on the Model makes the solver's call let go of its lock at odd moments.
        with swap:
            m = current["m"]
        try:
            m.NumVars
        except AttributeError as e:
            if IN_PROGRESS not in str(e):
                raise
        except Exception as e:
            if not refusal(e, FREED):
                raise

    errors = run_threads(
        solver, solver, tuner, background, disposer, reader, reader, reader, seconds=SECONDS
    )
    assert errors == [], errors[:3]
    assert solved
    current["m"].dispose()
