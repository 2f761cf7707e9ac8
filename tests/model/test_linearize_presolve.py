"""The linearised and the presolved model through the Model: products with a binary factor
replaced by columns named after their factors, the optimum kept, a product without one refused;
a presolve of what HiGHS cannot reduce returned as an equivalent copy, with a log line."""

import pytest


def quiet(env):
    env.setParam("OutputFlag", 0)
    return env


def test_linearize_keeps_the_optimum_of_a_miqcp(env):
    from voviride._model import Model

    with Model(env=quiet(env)) as m:
        b = m.addVar(vtype="B", name="b")
        c = m.addVar(vtype="B", name="c")
        x = m.addVar(lb=-1, ub=3, name="x")
        k = m.addVar(vtype="I", ub=4, name="k")
        m.addConstr(x + k >= 2)
        m.addQConstr(x + 3 * b * c + 2 * c * x + b * k <= 5)
        m.setObjective(2 * x - 3 * b * c - 2 * b * x + k - 4 * b * k + c * c, sense=1)
        lin = m.linearize()
        try:
            assert lin.NumQNZs == 0 and lin.NumQConstrs == 0
            names = {v.VarName for v in lin.getVars()}
            assert {"b*c", "b*x", "c*x", "b*k"} <= names
            m.optimize()
            lin.optimize()
            assert lin.ObjVal == pytest.approx(m.ObjVal, abs=1e-6)
        finally:
            lin.dispose()


def test_linearize_refuses_a_product_without_a_binary_factor(env, VelnorError):
    from voviride._model import Model

    with Model(env=quiet(env)) as m:
        x = m.addVar(ub=3, name="x")
        y = m.addVar(ub=3, name="y")
        m.setObjective(x * y)
        with pytest.raises(VelnorError, match=r"the product x \* y in the objective has no binary"):
            m.linearize()


def test_presolve_of_a_qp_is_an_equivalent_copy_with_a_log_line(env):
    from voviride._model import Model

    env.setParam("LogToConsole", 0)
    with Model(env=env) as m:
        lines = []
        m._env.logcallback = lines.append
        x = m.addVar(ub=5)
        y = m.addVar(ub=1.5)
        m.addConstr(x + y >= 3)
        m.setObjective(x * x + y * y - x - 3 * y)
        pre = m.presolve()
        try:
            assert any("no reductions were made" in line for line in lines)
            m.Params.OutputFlag = 0
            pre.Params.OutputFlag = 0
            m.optimize()
            pre.optimize()
            assert pre.ObjVal == pytest.approx(m.ObjVal, abs=1e-6)
        finally:
            pre.dispose()
