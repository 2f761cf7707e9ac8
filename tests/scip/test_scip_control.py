"""Solves on SCIP as seen from Python: statuses, the solution pool, callbacks and the log, threads,
terminate, warm starts on HiGHS, a missing libscip, and attribute texts and writes."""

import textwrap
import threading

import pytest

from _support import child_output
from voviride._helpers import quicksum
from voviride._vln import VLN


def hard_binary_qp(m, n=30):
    """An indefinite quadratic over n binaries with a cardinality row: SCIP branches a while."""
    xs = [m.addVar(vtype=VLN.BINARY) for _ in range(n)]
    m.addConstr(quicksum(xs) == n // 2)
    m.setObjective(
        quicksum(
            ((i * 7 + j * 13) % 19 - 9) * xs[i] * xs[j] for i in range(n) for j in range(i + 1, n)
        )
    )
    m.Params.TimeLimit = 120
    return xs


def small_nlp(m, vlib):
    """min (x-2)^2 + exp(0.5 y) - log(x y) on [0.5, 4]^2."""
    x, y = m.addVar(lb=0.5, ub=4), m.addVar(lb=0.5, ub=4)
    m.update()
    vlib.set_nl_objective(m, vlib.SMALL_NLP)
    return x, y


def test_statuses_on_scip(env, vlib):
    from voviride._model import Model

    cases = [
        ({}, "infeasible"),
        ({"TimeLimit": 0.2}, VLN.TIME_LIMIT),
        ({"NodeLimit": 3}, VLN.NODE_LIMIT),
        ({"SolutionLimit": 1}, VLN.SOLUTION_LIMIT),
    ]
    for params, expected in cases:
        with Model(env=env) as m:
            if expected == "infeasible":
                x, y = m.addVar(ub=1), m.addVar(ub=1)
                m.addQConstr(x * x + y * y >= 3)
                expected = VLN.INFEASIBLE
            else:
                hard_binary_qp(m)
                for name, value in params.items():
                    m.setParam(name, value)
            m.optimize()
            assert m.Status == expected, params


def test_terminate_before_and_during_a_scip_solve(env):
    from voviride._model import Model

    with Model(env=env) as m:
        hard_binary_qp(m)
        m.optimizeAsync()
        m.terminate()  # before SCIP has started: not lost
        m.sync()
        assert m.Status == VLN.INTERRUPTED
        started = threading.Event()

        def cb(model, where):
            if where == VLN.Callback.MIP:
                started.set()

        m.optimizeAsync(cb)
        assert started.wait(30)
        m.terminate()
        m.sync()
        assert m.Status == VLN.INTERRUPTED


def test_callbacks_and_log_on_scip(env):
    from voviride._model import Model

    with Model(env=env) as m:
        hard_binary_qp(m, 16)
        m.Params.TimeLimit = 30
        m.Params.OutputFlag = 1
        m.Params.LogToConsole = 0
        lines = []
        m._env.logcallback = lines.append
        wheres = []
        m.optimize(lambda model, where: wheres.append(where))
        assert m.Status == VLN.OPTIMAL
        assert {
            VLN.Callback.POLLING,
            VLN.Callback.MIP,
            VLN.Callback.MIPSOL,
            VLN.Callback.MESSAGE,
        } <= set(wheres)
        assert wheres.count(VLN.Callback.MESSAGE) > 5
        assert any("SCIP" in line for line in lines)
        assert any("optimal solution found" in line for line in lines)


def test_solution_pool_through_solution_number(env):
    from voviride._model import Model

    with Model(env=env) as m:
        xs = hard_binary_qp(m, 14)
        m.optimize()
        count = m.SolCount
        assert count >= 2
        objs = []
        for k in range(count):
            m.Params.SolutionNumber = k
            values = [x.Xn for x in xs]
            assert sum(values) == pytest.approx(7)
            value = sum(
                ((i * 7 + j * 13) % 19 - 9) * values[i] * values[j]
                for i in range(14)
                for j in range(i + 1, 14)
            )
            assert m.PoolObjVal == pytest.approx(value, abs=1e-6)
            objs.append(m.PoolObjVal)
        assert objs[0] == pytest.approx(m.ObjVal) and objs == sorted(objs)


def test_hundred_threads_solve_a_nonlinear_model(vlib):
    from voviride._core import Env
    from voviride._model import Model

    results, errors = [], []

    def work(background):
        try:
            # An environment of its own: a background solve holds its environment.
            with Env() as env, Model(env=env) as m:
                m.Params.OutputFlag = 0
                small_nlp(m, vlib)
                if background:
                    m.optimizeAsync()
                    m.sync()
                else:
                    m.optimize()
                results.append((m.Status, m.ObjVal))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i % 2 == 0,)) for i in range(100)]
    for start in range(0, 100, 20):
        for t in threads[start : start + 20]:
            t.start()
        for t in threads[start : start + 20]:
            t.join()
    assert not errors
    assert len(results) == 100 and len({s for s, _ in results}) == 1
    assert max(o for _, o in results) - min(o for _, o in results) < 1e-6


def test_two_models_on_both_engines_at_once(vlib):
    from voviride._core import Env
    from voviride._model import Model

    with Env() as e1, Env() as e2, Model(env=e1) as nlp, Model(env=e2) as lp:
        nlp.Params.OutputFlag = lp.Params.OutputFlag = 0
        small_nlp(nlp, vlib)
        x = [lp.addVar(ub=3) for _ in range(2)]
        lp.addConstr(x[0] + x[1] <= 4)
        lp.setObjective(x[0] + 2 * x[1], VLN.MAXIMIZE)
        nlp.optimizeAsync()
        lp.optimizeAsync()
        nlp.sync()
        lp.sync()
        assert lp.ObjVal == pytest.approx(7.0) and lp.getConstrs()[0].Pi == pytest.approx(1.0)
        assert nlp.Status == VLN.OPTIMAL


@pytest.mark.parametrize("through_file", [False, True])
def test_warm_starts_reach_highs(env, tmp_path, through_file):
    from voviride._model import Model

    def lp(m):
        x = [m.addVar(ub=10) for _ in range(4)]
        m.addConstr(x[0] + 2 * x[1] + x[2] <= 12)
        m.addConstr(3 * x[0] + x[1] + 2 * x[3] <= 15)
        m.addConstr(x[1] + x[2] + x[3] <= 9)
        m.setObjective(3 * x[0] + 2 * x[1] + 4 * x[2] + x[3], VLN.MAXIMIZE)
        return x

    # A basis (VBasis/CBasis or a .bas file): HiGHS starts from it and needs no iteration.
    with Model(env=env) as cold, Model(env=env) as warm:
        lp(cold)
        cold.optimize()
        assert cold.IterCount > 0
        lp(warm)
        warm.update()
        if through_file:
            cold.write(str(tmp_path / "start.bas"))
            warm.read(str(tmp_path / "start.bas"))
        else:
            warm.setAttr("VBasis", warm.getVars(), cold.getAttr("VBasis", cold.getVars()))
            warm.setAttr("CBasis", warm.getConstrs(), cold.getAttr("CBasis", cold.getConstrs()))
        warm.optimize()
        assert warm.ObjVal == pytest.approx(cold.ObjVal) and warm.IterCount == 0

    # Start values (the attribute or a .mst file): HiGHS reports the start it was given.
    with Model(env=env) as m:
        xs = [m.addVar(vtype=VLN.BINARY, name=f"x{i}") for i in range(6)]
        m.addConstr(quicksum(w * x for w, x in zip([4, 6, 3, 5, 4, 5], xs)) <= 13)
        m.setObjective(quicksum(c * x for c, x in zip([10, 13, 7, 8, 9, 11], xs)), VLN.MAXIMIZE)
        m.update()
        if through_file:
            (tmp_path / "start.mst").write_text(
                "".join(f"x{i} {v}\n" for i, v in enumerate([0, 1, 0, 0, 0, 1]))
            )
            m.read(str(tmp_path / "start.mst"))
        else:
            m.setAttr("Start", xs, [0, 1, 0, 0, 0, 1])
        m.Params.OutputFlag = 1
        m.Params.LogToConsole = 0
        lines = []
        m._env.logcallback = lines.append
        m.optimize()
        assert m.ObjVal == pytest.approx(30)
        assert "MIP start solution is feasible, objective value is 24" in lines


def test_missing_libscip_refuses_only_what_needs_it(tmp_path):
    script = textwrap.dedent("""
        from voviride._core import Env
        from voviride._model import Model
        from voviride._vln import VLN
        env = Env(); env.setParam("OutputFlag", 0)
        m = Model(env=env); x, y = m.addVar(ub=2), m.addVar(ub=2)
        # Not convex: only SCIP takes it (a convex row has an engine of its own).
        m.addQConstr(x * x + y * y >= 1); m.setObjective(x + y)
        try:
            m.optimize()
        except Exception as exc:
            print("REFUSED", exc.errno == VLN.ERROR_NOT_SUPPORTED, exc)
        lp = Model(env=env); a = lp.addVar(ub=3); lp.setObjective(a, VLN.MAXIMIZE); lp.optimize()
        print("LP", lp.Status == VLN.OPTIMAL, lp.ObjVal)
    """)
    out = child_output(script, {"VLN_SCIP_LIBRARY": str(tmp_path / "libscip.so")}, 120)
    assert "REFUSED True" in out and "which need the SCIP solver" in out
    assert "libscip.so" in out and "LP True 3.0" in out


def test_attribute_texts_and_writes(env):
    from voviride._core import Column
    from voviride._model import Model

    with Model(env=env) as m:
        x = m.addVar(ub=1, obj=1)
        c = m.addConstr(x <= 1)
        m.optimize()
        with pytest.raises(AttributeError, match="not available for a continuous model"):
            m.MIPGap
        x.VType = VLN.INTEGER
        m.optimize()
        with pytest.raises(
            AttributeError, match="not available for a model with integer variables"
        ):
            c.Pi
        x.Obj = VLN.UNDEFINED  # finite, beyond VLN.INFINITY: stored as given
        m.update()
        assert x.Obj == VLN.UNDEFINED
        with pytest.raises(AttributeError, match="NaN"):
            x.Obj = float("nan")
        column = Column([1.0], [c])
        column._coeffs[0] = "2"  # taken through float()
        y = m.addVar(column=column)
        x.Obj, x.VType = 0.0, VLN.CONTINUOUS
        m.setObjective(y, VLN.MAXIMIZE)
        m.optimize()  # x + 2 y <= 1
        assert y.X == pytest.approx(0.5)
