"""Models solved from inside the callback of a solve: each such solve gives the answer it gives on
its own, and the outer solve goes on to its own answer."""

import pytest

from voviride._vln import VLN

# Inner models: load() arguments and, for those solved to an optimum, that optimum.
LP = dict(
    c=[3.0, 2.0], A=[[1, 1], [1, 3]], sense="<<", rhs=[4.0, 7.0], ub=[3.0, 1e100], maximize=True
)
MIP = dict(
    c=[8.0, 11.0, 6.0, 4.0],
    A=[[5, 7, 4, 3]],
    sense="<",
    rhs=[14.0],
    ub=[1] * 4,
    vtype="BBBB",
    maximize=True,
)
OPTIMUM = {"LP": 11.0, "MIP": 21.0}
# x + y <= 1 and x + y >= 2: both rows form the IIS; relaxing the rows costs 1.
INFEASIBLE = dict(c=[1.0, 1.0], A=[[1, 1], [1, 1]], sense="<>", rhs=[1.0, 2.0])


def solve_outer(models, data, where, work, calls=3):
    """Solves a Model over `data` with `work()` run at its first `calls` callbacks of kind
    `where`; returns the results of work and checks that the outer answer is the plain one."""
    plain = models(**data)
    plain.optimize()
    outer = models(**data)
    results = []

    def callback(model, w):
        if w == where and len(results) < calls:
            results.append(work())

    outer.optimize(callback)
    assert outer.Status == VLN.OPTIMAL
    assert outer.ObjVal == pytest.approx(plain.ObjVal)
    assert results
    return results


def solved(models, data):
    m = models(**data)
    m.optimize()
    return m.Status, m.ObjVal


@pytest.mark.parametrize("where", [VLN.Callback.MIPSOL, VLN.Callback.MIP], ids=["MIPSOL", "MIP"])
@pytest.mark.parametrize("inner", ["LP", "MIP"])
def test_a_model_solves_inside_the_callback_of_a_highs_mip(models, hard_mip_data, where, inner):
    data = LP if inner == "LP" else MIP
    results = solve_outer(models, hard_mip_data, where, lambda: solved(models, data))
    assert results == [(VLN.OPTIMAL, pytest.approx(OPTIMUM[inner]))] * len(results)


def _presolved_optimum(m):
    p = m.presolve()
    try:
        p.optimize()
        return p.ObjVal
    finally:
        p.dispose()


def _ranges(m):
    m.optimize()
    return m.getAttr("SARHSLow", m.getConstrs()), m.getAttr("SARHSUp", m.getConstrs())


def _background_optimum(m):
    m.optimizeAsync()
    m.sync()
    return m.ObjVal


def _iis(m):
    m.computeIIS()
    return m.getAttr("IISConstr", m.getConstrs())


def _relaxed_optimum(m):
    m.feasRelaxS(0, False, False, True)
    m.optimize()
    return m.ObjVal


# Library calls that run HiGHS besides optimize, each on a fresh model of its own.
OTHER_CALLS = {
    "presolve": (LP, _presolved_optimum),
    "ranges": (LP, _ranges),
    "optimizeAsync and sync": (LP, _background_optimum),
    "computeIIS": (INFEASIBLE, _iis),
    "feasRelax": (INFEASIBLE, _relaxed_optimum),
}


@pytest.mark.parametrize("call", OTHER_CALLS)
def test_other_solver_calls_inside_a_callback_answer_as_outside(models, hard_mip_data, call):
    data, run = OTHER_CALLS[call]
    expected = run(models(**data))
    results = solve_outer(models, hard_mip_data, VLN.Callback.MIPSOL, lambda: run(models(**data)))
    assert results == [expected] * len(results)


def test_a_callback_of_the_inner_solve_solves_a_third_model(models, hard_mip_data):
    def inner():
        thirds = []

        def callback(model, where):
            if where == VLN.Callback.MIPSOL:
                thirds.append(solved(models, LP))

        m = models(**MIP)
        m.Params.Presolve = 0  # so that the inner solve searches and reports incumbents
        m.optimize(callback)
        return m.ObjVal, bool(thirds) and set(thirds) == {(VLN.OPTIMAL, 11.0)}

    assert (
        solve_outer(models, hard_mip_data, VLN.Callback.MIPSOL, inner, calls=2)
        == [(21.0, True)] * 2
    )


def test_highs_solves_inside_the_callback_of_a_scip_solve(models):
    # An indefinite quadratic objective over binaries goes to SCIP.
    data = dict(
        c=[1.0, -2.0, 1.0],
        A=[[1, 1, 1]],
        sense="<",
        rhs=[2.0],
        ub=[1] * 3,
        vtype="BBB",
        P=[[0, 3, -2], [3, 0, 1], [-2, 1, 0]],
    )
    results = solve_outer(models, data, VLN.Callback.MIPSOL, lambda: solved(models, LP))
    assert results == [(VLN.OPTIMAL, 11.0)] * len(results)
