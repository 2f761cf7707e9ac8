"""Tuning: timed trials on copies, results loaded into the model's parameters, written as a
parameter file the model reads back, the tuning callback and its stop."""

import pathlib

import pytest


@pytest.fixture
def lp(new_model, VLN):
    m = new_model()
    x = [m.addVar(ub=10, name=f"x{j}") for j in range(4)]
    m.update()
    m.addConstr(x[0] + 2 * x[1] + x[2] <= 14)
    m.addConstr(3 * x[0] - x[3] <= 9)
    m.addConstr(x[1] + x[2] + x[3] <= 12)
    m.setObjective(2 * x[0] + 3 * x[1] + x[2] + x[3], VLN.MAXIMIZE)
    m.update()
    return m


def test_results_loaded_written_and_read(lp, tmp_path, VelnorError, VLN):
    wheres = []
    lp.tune(wheres.append)
    assert set(wheres) == {VLN.Callback.POLLING} and len(wheres) >= 2  # once per trial
    count = 0
    while True:
        try:
            lp.getTuneResult(count)
        except VelnorError as e:
            assert e.errno == VLN.ERROR_INVALID_ARGUMENT
            break
        count += 1
    assert count >= 1
    lp.resetParams()
    lp.getTuneResult(count - 1)
    loaded = {name: lp.getParamInfo(name)[2] for name in ("Method", "Presolve")}
    for path in (tmp_path / "best.prm", str(tmp_path / "str.prm"), bytes(tmp_path / "b.prm")):
        lp.writeTuneResult(count - 1, path)
    text = (tmp_path / "best.prm").read_text()
    lp.resetParams()
    lp.read(str(tmp_path / "best.prm"))
    assert {name: lp.getParamInfo(name)[2] for name in ("Method", "Presolve")} == loaded
    assert pathlib.Path(bytes(tmp_path / "b.prm").decode()).read_text() == text
    with pytest.raises(VelnorError):
        lp.writeTuneResult(count, tmp_path / "none.prm")
    lp.optimize()
    assert lp.Status == VLN.OPTIMAL


def test_tune_result_limit_keeps_at_least_one(lp, VelnorError):
    lp.Params.TuneResults = 0
    lp.tune(0)  # a false callback is no callback
    lp.getTuneResult(0)
    with pytest.raises(VelnorError):
        lp.getTuneResult(1)


# The trampoline reports the callback's exception as unraisable and stops the tuning.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_callback_stop_and_refusals(lp, VelnorError, VLN):
    def stop(where):
        raise RuntimeError("enough")

    with pytest.raises(VelnorError) as info:
        lp.tune(stop)
    assert info.value.errno == VLN.ERROR_CALLBACK
    with pytest.raises(VelnorError, match="Callback argument must be a callable") as info:
        lp.tune("not callable")
    assert info.value.errno == -1
    # No registration is left behind: a later solve runs without the callback.
    lp.optimize()
    assert lp.Status == VLN.OPTIMAL
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        lp.getTuneResult(2**40)
