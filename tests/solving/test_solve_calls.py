"""optimize, computeIIS, optimizeAsync, sync and terminate: callback registration and removal,
where masks, errors raised by callbacks, and background solves stopped from another thread."""

import threading

import pytest


def test_optimize_without_callback_registers_nothing(lp, VLN):
    lp.optimize(wheres=[1, 3])  # wheres is ignored without a callback
    assert lp._callback is None and lp.Status == VLN.OPTIMAL


def test_callback_where_codes_and_removal(lp, hard_mip, VLN, raw_solve):
    from voviride._core import CallbackClass

    lp.Params.Presolve = 0  # so that the simplex runs and polls
    for m, wanted in [
        (lp, {VLN.Callback.POLLING}),
        (hard_mip, {VLN.Callback.MIP, VLN.Callback.MIPSOL}),
    ]:
        seen = []

        def cb(model, where):
            assert model is m
            # The log data names the model only while a waiting solve runs.
            assert model._env._logcbdata.cmodel is model._cmodel
            seen.append(where)

        m.optimize(cb)
        assert wanted <= set(seen)
        assert isinstance(m._callback, CallbackClass) and m._callback._usercallback is cb
        assert m._env._logcbdata.cmodel is None
        # The registration went with the call: a solve through the library calls nothing.
        count = len(seen)
        assert raw_solve(m) == 0 and len(seen) == count


@pytest.mark.parametrize(
    "wheres, expected",
    [
        ([], set()),
        ([4], {4}),  # MIPSOL only
        ([3, 0], {3}),  # MIP and POLLING; a MIP solve does not poll
        (iter([4, 3]), {3, 4}),
    ],
)
def test_where_masks_select_the_calls(hard_mip, wheres, expected):
    seen = set()
    hard_mip.optimize(lambda model, where: seen.add(where), wheres)
    assert seen == expected


def test_refused_arguments(lp, VelnorError, raw_solve):
    lp.optimize(lambda m, w: None)
    previous = lp._callback
    lp.ModelName = "committed first"
    with pytest.raises(VelnorError, match="^Callback argument must be a callable$") as info:
        lp.optimize(42)
    assert info.value.errno == -1 and lp._callback is previous
    assert lp.ModelName == "committed first"
    for wheres, error in [([40], OverflowError), ([-1], ValueError), (5, TypeError)]:
        with pytest.raises(error):
            lp.optimize(lambda m, w: None, wheres)
        # Refused before registering: nothing is called back afterwards.
        assert raw_solve(lp) == 0


def test_callback_error_stops_the_solve(hard_mip, VLN, raw_solve):
    calls = []

    class Stop(Exception):
        pass

    def cb(model, where):
        calls.append(where)
        if where == VLN.Callback.MIP:
            raise Stop("from the callback")

    with pytest.raises(Stop, match="^from the callback$"):
        hard_mip.optimize(cb)
    assert calls.count(VLN.Callback.MIP) == 1
    assert hard_mip._callback._exception is None  # raised once, not kept
    assert hard_mip._env._logcbdata.cmodel is None
    count = len(calls)
    assert raw_solve(hard_mip) == 0 and len(calls) == count


def test_library_failure_with_and_without_callback(refused, VelnorError, VLN):
    # A second objective is refused by the solver.
    for callback in (None, lambda m, w: None):
        m = refused()
        with pytest.raises(VelnorError, match="multiple objectives") as info:
            m.optimize(callback)
        assert info.value.errno == VLN.ERROR_NOT_SUPPORTED
        assert m._env._logcbdata.cmodel is None


def test_failure_after_registration_removes_it(lp, monkeypatch, raw_solve):
    calls = []

    def boom(*args):
        raise RuntimeError("no signals")

    env_type = type(lp._env)
    monkeypatch.setattr(lp, "_env", _EnvProxy(lp._env, boom), raising=False)
    with pytest.raises(RuntimeError, match="no signals"):
        lp.optimize(lambda m, w: calls.append(w))
    monkeypatch.undo()
    assert type(lp._env) is env_type
    assert lp._env._logcbdata.cmodel is None
    assert raw_solve(lp) == 0 and calls == []


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.optimize(),
        lambda m: m.tune(),
        lambda m: m.feasRelaxS(0, False, True, True),
    ],
    ids=["optimize", "tune", "feasRelaxS"],
)
def test_signal_setup_takes_no_arguments(lp, monkeypatch, call):
    # The Env finds the model a Ctrl-C stops in its log data, which names it by then.
    env = lp._env
    seen = []

    def setup(*args):
        seen.append((args, env._logcbdata.cmodel is lp._cmodel))
        return env._setup_nosignals()

    monkeypatch.setattr(lp, "_env", _EnvProxy(env, setup), raising=False)
    call(lp)
    assert seen == [((), True)]
    assert env._logcbdata.cmodel is None


class _EnvProxy:
    """An Env whose signal set-up fails, everything else delegated."""

    def __init__(self, env, setup):
        self._wrapped = env
        self._setup_nosignals = setup

    def __getattr__(self, name):
        return getattr(self._wrapped, name)


def test_compute_iis(models, VLN, raw_solve):
    m = models([1.0, 1.0, 1.0], [[1, 1, 0], [1, 1, 0], [0, 0, 1]], "<><", [1.0, 3.0, 5.0])
    seen = []
    m.computeIIS(lambda model, where: seen.append(where))
    assert m.IISConstr == [1, 1, 0] and m.IISMinimal == 1
    count = len(seen)
    assert m._callback is not None and raw_solve(m) == 0 and len(seen) == count
    feasible = models([1.0], [[1]], "<", [1.0])
    with pytest.raises(Exception) as info:
        feasible.computeIIS()
    assert info.value.errno == VLN.ERROR_IIS_NOT_INFEASIBLE


class Blocker:
    """A callback that holds the solve at its first MIP call until released, so that a test can
    act while the solve is known to be running."""

    def __init__(self, where):
        self.where = where
        self.started = threading.Event()
        self.release = threading.Event()

    def __call__(self, model, where):
        if where == self.where and not self.started.is_set():
            self.started.set()
            assert self.release.wait(60)


def test_async_solve_terminated_from_another_thread(hard_mip, models, VLN, VelnorError, raw_solve):
    from voviride._core import Env

    sibling = models([1.0], [[1]], "<", [1.0])  # same (default) Env
    blocker = Blocker(VLN.Callback.MIP)
    hard_mip.optimizeAsync(blocker)
    try:
        assert blocker.started.wait(60)
        assert hard_mip._internal_state._async_in_progress
        in_progress = VLN.Error.OPTIMIZATION_IN_PROGRESS
        for call in (sibling.optimize, hard_mip.update, hard_mip.optimizeAsync):
            with pytest.raises(
                VelnorError, match="^Invalid operation: optimization is in progress$"
            ) as info:
                call()
            assert info.value.errno == in_progress
        # Refused by the library while it solves (the attribute table lookup already fails).
        with pytest.raises(AttributeError, match="'ObjVal'"):
            hard_mip.ObjVal
        # A model of another Env is not held up.
        with Env() as other_env:
            other = models([1.0], [[1]], "<", [1.0], maximize=True, env=other_env)
            other.optimize()
            assert other.ObjVal == pytest.approx(1.0)
            other.dispose()
        stopper = threading.Thread(target=hard_mip.terminate)
        stopper.start()
        stopper.join()
    finally:
        blocker.release.set()
    hard_mip.sync()
    assert not hard_mip._internal_state._async_in_progress
    assert hard_mip.Status == VLN.INTERRUPTED
    hard_mip.sync()  # nothing running: returns at once
    # Registration removed by sync.
    assert raw_solve(hard_mip) == 0


def test_async_solve_without_callback_and_its_errors(
    knapsack, refused, VLN, VelnorError, raw_solve
):
    knapsack.optimizeAsync()
    knapsack.sync()
    assert knapsack.Status == VLN.OPTIMAL and knapsack.ObjVal == pytest.approx(21.0)

    # Refused at the start: nothing runs, the registration is gone and sync has nothing to do.
    calls = []
    failing = refused()
    with pytest.raises(VelnorError, match="multiple objectives") as info:
        failing.optimizeAsync(lambda m, w: calls.append(w))
    assert info.value.errno == VLN.ERROR_NOT_SUPPORTED
    assert not failing._internal_state._async_in_progress
    assert not failing._uenv._async_in_progress
    failing.sync()
    failing.Params.Presolve = 0
    assert raw_solve(failing) == VLN.ERROR_NOT_SUPPORTED and calls == []


def test_async_callback_error_is_raised_by_sync(hard_mip, VLN):
    def cb(model, where):
        if where == VLN.Callback.MIP:
            raise KeyError("async")

    hard_mip.optimizeAsync(cb)
    with pytest.raises(KeyError, match="async"):
        hard_mip.sync()
    assert not hard_mip._internal_state._async_in_progress


def test_dispose_stops_a_background_solve(hard_mip, VLN):
    blocker = Blocker(VLN.Callback.MIP)
    hard_mip.optimizeAsync(blocker)
    assert blocker.started.wait(60)
    uenv = hard_mip._uenv
    releaser = threading.Timer(0.0, blocker.release.set)
    releaser.start()
    hard_mip.dispose()
    releaser.join()
    assert not uenv._async_in_progress


def test_dropping_the_model_during_a_background_solve(loader, hard_mip_data, VLN):
    import gc
    import weakref

    m = loader(**hard_mip_data)
    blocker = Blocker(VLN.Callback.MIP)
    calls = []

    def cb(model, where):
        calls.append(model._internal_state)  # touches the Model from the solving thread
        blocker(model, where)

    m.optimizeAsync(cb)
    assert blocker.started.wait(60)
    gone = weakref.ref(m)
    uenv = m._uenv
    del m
    blocker.release.set()
    # The solving thread holds the Model while it is inside the callback; once it lets go, the
    # collector finds the Model and its finaliser stops the solve on an intact object.
    for _ in range(1000):
        gc.collect()
        if gone() is None:
            break
        threading.Event().wait(0.01)
    assert gone() is None and calls and not uenv._async_in_progress


def test_terminate_outside_a_solve(lp):
    lp.terminate()
    lp.optimize()  # the stop request does not outlive the call it was meant for
    assert lp.ObjVal == pytest.approx(11.0)
