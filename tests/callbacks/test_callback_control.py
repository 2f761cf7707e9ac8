"""cbGet, cbSetParam, cbProceed, cbStopOneMultiObj and terminate inside and outside callbacks."""

import pytest
from cbkit import knapsack, knapsack_optimum, solve

from voviride._exception import VelnorError
from voviride._vln import VLN

CB = VLN.Callback


def test_cbget_types_and_refusals(new_model):
    m = new_model()
    knapsack(m)

    def body(model, where):
        if where != CB.MIPSOL:
            return None
        out = {
            "obj": model.cbGet(CB.MIPSOL_OBJ),
            "solcnt": model.cbGet(CB.MIPSOL_SOLCNT),
            "runtime": model.cbGet(CB.RUNTIME),
        }
        with pytest.raises(VelnorError, match=r"^Array data requested from cbGet\(\)$") as info:
            model.cbGet(CB.MIPSOL_SOL)
        out["array_errno"] = info.value.errno
        # An item of another where: the library refuses the pair with the fixed text.
        with pytest.raises(VelnorError, match="^Callback error$") as info:
            model.cbGet(CB.MIP_NODCNT)
        out["pair_errno"] = info.value.errno
        with pytest.raises(VelnorError) as info:
            model.cbGet(987654)  # no such item
        out["unknown"] = info.value.errno
        with pytest.raises(TypeError):
            model.cbGet("MIPSOL_OBJ")
        return out

    seen = solve(m, body)
    assert seen
    for out in seen:
        assert type(out["obj"]) is float and type(out["solcnt"]) is int
        assert type(out["runtime"]) is float and out["runtime"] >= 0
        assert out["array_errno"] == 0
        assert out["pair_errno"] != 0 and out["unknown"] == VLN.ERROR_INVALID_ARGUMENT


def test_cbget_message_text_is_str(new_model):
    m = new_model(OutputFlag=1, LogToConsole=0)
    knapsack(m)
    lines = solve(
        m, lambda model, where: model.cbGet(CB.MSG_STRING) if where == CB.MESSAGE else None
    )
    assert lines and all(type(s) is str for s in lines)


def test_cbsetparam_refusals(new_model):
    m = new_model()
    knapsack(m)

    def body(model, where):
        if where == CB.MIP:
            out = []
            for name, value in [("NoSuchParam", 1), ("Threads", 2), ("LogFile", "x.log")]:
                with pytest.raises(VelnorError) as info:
                    model.cbSetParam(name, value)
                out.append((name, info.value.errno, str(info.value)))
            return out
        return None

    seen = solve(m, body)
    assert seen
    (unknown, threads, logfile) = seen[0]
    assert unknown[1] == VLN.Error.UNKNOWN_PARAMETER
    assert threads[1] == VLN.ERROR_NOT_SUPPORTED and "Threads" in threads[2]
    assert "TimeLimit" in threads[2]  # the text names what may be changed
    assert logfile[1] == VLN.ERROR_NOT_SUPPORTED and "LogFile" in logfile[2]


def test_cbsetparam_in_polling_is_refused_before_the_name(new_model):
    m = new_model(Presolve=0)
    x = m.addVar(obj=-1.0)
    y = m.addVar(obj=-2.0)
    m.addConstr(x + y <= 4)
    m.addConstr(x + 3 * y <= 7)
    errors = solve(m, lambda model, where: _set_in_polling(model) if where == CB.POLLING else None)
    assert errors and all(
        e == (VLN.ERROR_CALLBACK, "Parameters can not be set from a POLLING callback")
        for e in errors
    )


def _set_in_polling(model):
    with pytest.raises(VelnorError) as info:
        model.cbSetParam("NoSuchParam", 1)
    return info.value.errno, str(info.value)


@pytest.mark.parametrize(
    "limit, status",
    [
        (("TimeLimit", 0.0), VLN.TIME_LIMIT),
        (("NodeLimit", 0), VLN.NODE_LIMIT),
        (("SolutionLimit", 1), VLN.SOLUTION_LIMIT),
    ],
)
@pytest.mark.parametrize("engine", ["highs", "scip"])
def test_cbsetparam_limits_end_the_running_solve(new_model, limit, status, engine):
    from cbkit import hard_knapsack

    m = new_model(**({"LazyConstraints": 1} if engine == "scip" else {}))
    hard_knapsack(m)
    set_once = []

    def body(model, where):
        # The solution count is reached once an incumbent exists.
        wanted = (CB.MIPSOL,) if limit[0] == "SolutionLimit" else (CB.MIP, CB.MIPSOL)
        if where in wanted and not set_once:
            model.cbSetParam(*limit)
            set_once.append(where)

    solve(m, body)
    assert set_once and m.Status == status
    # The limit changed the running solve only.
    assert m.getParamInfo(limit[0])[2] == m.getParamInfo(limit[0])[5]


def test_control_calls(new_model):
    m = new_model()
    knapsack(m)
    with pytest.raises(AttributeError):  # no callback state before a solve with a callback
        m.cbGet(CB.RUNTIME)
    m.terminate()  # outside a solve: the library only records the request

    def body(model, where):
        if where != CB.MIP:
            return None
        out = []
        for call in (model.cbProceed, lambda: model.cbStopOneMultiObj(0)):
            with pytest.raises(VelnorError) as info:
                call()
            out.append((info.value.errno, str(info.value)))
        with pytest.raises(TypeError):
            model.cbStopOneMultiObj("0")
        return out

    seen = solve(m, body)
    assert seen and m.Status == VLN.OPTIMAL and m.ObjVal == knapsack_optimum(14)
    proceed, stop_one = seen[0]
    assert proceed[0] == VLN.ERROR_NOT_SUPPORTED and "phase" in proceed[1]
    assert stop_one[0] == VLN.ERROR_NOT_SUPPORTED and "objective" in stop_one[1]


def test_a_large_lp_polls_and_stops_in_its_presolve(new_model):
    # Presolve reads a dense matrix of millions of nonzeros in before any interrupt point: it asks
    # the stop test there, which calls POLLING, and the stop ends the run with its own status. A
    # model solved from that callback runs apart from the HiGHS run it is called from.
    np = pytest.importorskip("numpy")
    inner = new_model()
    y = inner.addVar(ub=2.0)
    inner.setObjective(y, VLN.MAXIMIZE)
    m = new_model()
    m.Params.OutputFlag = 1
    m.Params.LogToConsole = 0
    rng = np.random.default_rng(1)
    x = m.addMVar(4000, lb=0.0, ub=1.0)
    m.addMConstr(rng.uniform(-1, 1, (1000, 4000)), x, "<", rng.uniform(0, 1, 1000))
    m.setObjective(-rng.uniform(0, 2, 4000) @ x)
    seen = []

    def cb(model, where):
        if where == CB.POLLING:
            inner.optimize()
            seen.append(f"POLLING {inner.ObjVal}")
            model.terminate()
        elif where == CB.MESSAGE:
            seen.append(model.cbGet(CB.MSG_STRING))

    m.optimize(cb)
    assert m.Status == VLN.INTERRUPTED and m.IterCount == 0
    ended = next(i for i, line in enumerate(seen) if line.startswith("Presolve reductions"))
    assert "POLLING 2.0" in seen[:ended], "".join(seen)
