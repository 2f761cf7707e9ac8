"""The package's refusals of the solve calls before they reach the library: callbacks that are
not callable, where masks, and prefetchAttr on a disposed Model."""

import pytest
from cbkit import knapsack

from voviride._exception import VelnorError
from voviride._vln import VLN


@pytest.mark.parametrize("call", ["optimize", "optimizeAsync", "computeIIS"])
@pytest.mark.parametrize("bad", [5, "callback", [print]])
def test_a_callback_that_is_not_callable(new_model, call, bad):
    m = new_model()
    knapsack(m)
    m.optimize(lambda model, where: None)
    previous = m._callback
    with pytest.raises(VelnorError, match="^Callback argument must be a callable$") as info:
        getattr(m, call)(bad)
    assert info.value.errno == -1 and m._callback is previous
    # Nothing was registered or started: the model solves as before, without callbacks.
    m.optimize()
    assert m.Status == VLN.OPTIMAL


@pytest.mark.parametrize("call", ["optimizeAsync", "computeIIS"])
def test_where_masks_of_async_and_iis(new_model, call):
    m = new_model()
    x = knapsack(m) if call == "optimizeAsync" else [m.addVar(ub=1.0)]
    for wheres, error in [([40], OverflowError), ([-1], ValueError), (5, TypeError)]:
        with pytest.raises(error):
            getattr(m, call)(lambda model, where: None, wheres)
    seen = []
    if call == "optimizeAsync":
        m.optimizeAsync(lambda model, where: seen.append(where), [VLN.Callback.MIPSOL])
        m.sync()
        assert seen and set(seen) == {VLN.Callback.MIPSOL}
    else:
        m.addConstr(x[0] >= 2)  # beyond its upper bound: infeasible
        m.computeIIS(lambda model, where: seen.append(where), [])
        assert seen == [] and m.getConstrs()[0].IISConstr


def test_prefetch_attr_on_a_disposed_model(new_model):
    m = new_model()
    knapsack(m)
    m.dispose()
    for name in ("X", "NoSuchAttribute", 3):
        with pytest.raises(VelnorError, match="^Model has already been freed$") as info:
            m.prefetchAttr(name)
        assert info.value.errno == 0
