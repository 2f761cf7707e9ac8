"""Solve calls starting while other threads start solves on other Models of the same environment,
or dispose of the Model: of two background starts on one environment the later is refused
clearly and every solve that runs is marked; a disposal racing a solve with a callback, or the
wait for a background one, either comes first (the call finds the model freed) or is refused."""

import threading

import pytest

from _support import run_threads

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


def small_lp(m):
    x = m.addVars(3, ub=1.0, obj=-1.0)
    m.addConstr(x.sum() <= 2)
    m.update()


def refused(e, *texts):
    from voviride._exception import VelnorError

    return isinstance(e, VelnorError) and any(t in str(e) for t in texts)


def test_background_solves_started_on_models_of_one_environment(env):
    from voviride._model import Model

    models = [Model(f"m{i}", env=env) for i in range(8)]
    for m in models:
        small_lp(m)
    started = []
    lock = threading.Lock()

    def starter(m):
        def work():
            try:
                m.optimizeAsync()
            except Exception as e:
                if not refused(e, IN_PROGRESS):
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
    solved = []

    def fresh():
        m = Model("d", env=env)
        small_lp(m)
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
            if not refused(e, FREED, IN_PROGRESS):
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
            if not refused(e, FREED, IN_PROGRESS):
                raise

    def background():
        # The wait for a background solve removes the callback's registration at its end.
        with swap:
            m = current["m"]
        try:
            m.optimizeAsync(lambda model, where: None)
            m.sync()
        except Exception as e:
            if not refused(e, FREED, IN_PROGRESS):
                raise

    def disposer():
        with swap:
            m = current["m"]
        try:
            m.dispose()
        except Exception as e:
            if not refused(e, IN_PROGRESS):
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
            if not refused(e, FREED):
                raise

    errors = run_threads(
        solver, solver, tuner, background, disposer, reader, reader, reader, seconds=SECONDS
    )
    assert errors == [], errors[:3]
    assert solved
    current["m"].dispose()
