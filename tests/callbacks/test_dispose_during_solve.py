"""dispose() while the Model's own solve runs is refused, from its callback and from another
thread, on both engines; the solve's result stays intact and the Model can be disposed after."""

import threading

import pytest
from cbkit import KNAP_VALUE, knapsack, knapsack_optimum

from voviride._vln import VLN

IN_PROGRESS = "Invalid operation: optimization is in progress"


def scip_routed(m):
    """The knapsack with a quadratic constraint that changes nothing, so that SCIP solves it."""
    x = knapsack(m)
    m.addQConstr(x[0] * x[0] <= 1)
    m.update()


@pytest.mark.parametrize("build", [knapsack, scip_routed], ids=["HiGHS", "SCIP"])
def test_dispose_from_the_callback_is_refused(new_model, build):
    from voviride._exception import VelnorError

    m = new_model()
    build(m)
    refused = []

    def callback(model, where):
        if refused:
            return
        with pytest.raises(VelnorError) as info:
            model.dispose()
        refused.append((info.value.errno, str(info.value)))

    m.optimize(callback)
    assert refused == [(VLN.Error.OPTIMIZATION_IN_PROGRESS, IN_PROGRESS)]
    assert m.Status == VLN.OPTIMAL
    assert m.ObjVal == pytest.approx(knapsack_optimum(14))
    assert len(m.X) == len(KNAP_VALUE)
    m.dispose()
    assert m._cmodel is None


def test_dispose_from_another_thread_waits_for_no_solve(new_model):
    from voviride._exception import VelnorError

    m = new_model()
    knapsack(m)
    started, release = threading.Event(), threading.Event()

    def callback(model, where):
        if not started.is_set():
            started.set()
            assert release.wait(60)

    outcome = []

    def other():
        assert started.wait(60)
        try:
            m.dispose()
            outcome.append("disposed")
        except VelnorError as exc:
            outcome.append(str(exc))
        finally:
            release.set()

    t = threading.Thread(target=other)
    t.start()
    m.optimize(callback)
    t.join()
    assert outcome == [IN_PROGRESS]
    assert m.Status == VLN.OPTIMAL
    m.dispose()
