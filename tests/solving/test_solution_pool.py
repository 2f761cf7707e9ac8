"""The solution pool through the Model: PoolSearchMode 2 against enumeration of every feasible
point, read back through SolutionNumber, Xn and PoolObjVal; the refusal of a mode the model
cannot honour."""

import itertools
import random

import pytest

from _support import VLN, quiet_env_fixture

env = quiet_env_fixture()


def binary_model(m, seed, quadratic):
    """Six binaries under two random knapsack rows, a random objective (with products of pairs
    when `quadratic`, which SCIP then solves); returns the variables and an evaluator."""
    rng = random.Random(seed)
    c = [rng.randint(-5, 9) for _ in range(6)]
    rows = [([rng.randint(1, 6) for _ in range(6)], rng.randint(8, 14)) for _ in range(2)]
    pairs = itertools.combinations(range(6), 2) if quadratic else ()
    q = {(i, j): rng.randint(-4, 4) for i, j in pairs}
    xs = [m.addVar(vtype="B", name=f"x{j}") for j in range(6)]
    for a, b in rows:
        m.addConstr(sum(a[j] * xs[j] for j in range(6)) <= b)
    obj = sum(c[j] * xs[j] for j in range(6))
    if q:
        obj += sum(v * xs[i] * xs[j] for (i, j), v in q.items())
    m.setObjective(obj, sense=-1)

    def value(x):
        return sum(c[j] * x[j] for j in range(6)) + sum(v * x[i] * x[j] for (i, j), v in q.items())

    def feasible(x):
        return all(sum(a[j] * x[j] for j in range(6)) <= b for a, b in rows)

    return xs, value, feasible


@pytest.mark.parametrize("quadratic", [False, True], ids=["HiGHS", "SCIP"])
@pytest.mark.parametrize("seed", [1, 2])
def test_mode_2_pool_holds_the_best_points_best_first(env, quadratic, seed):
    from voviride._model import Model

    with Model(env=env) as m:
        xs, value, feasible = binary_model(m, seed, quadratic)
        m.Params.PoolSearchMode = 2
        m.Params.PoolSolutions = 5
        m.optimize()
        ranked = sorted(
            (value(x) for x in itertools.product((0, 1), repeat=6) if feasible(x)), reverse=True
        )
        assert m.SolCount == min(5, len(ranked))
        points = set()
        for k in range(m.SolCount):
            m.Params.SolutionNumber = k
            x = tuple(round(v.Xn) for v in xs)
            assert feasible(x) and x not in points
            points.add(x)
            assert m.PoolObjVal == pytest.approx(value(x), abs=1e-6)
            assert m.PoolObjVal == pytest.approx(ranked[k], abs=1e-6)


def test_a_mode_that_cannot_be_honoured_is_refused(env, VelnorError):
    from voviride._model import Model

    with Model(env=env) as m:
        x = m.addVar(ub=4)
        m.addConstr(x >= 1)
        m.setObjective(x)
        m.Params.PoolSearchMode = 2
        with pytest.raises(VelnorError, match="PoolSearchMode 2 needs integer variables"):
            m.optimize()
        m.Params.PoolSearchMode = 0
        m.optimize()
        assert m.SolCount == 1 and m.ObjVal == pytest.approx(1)


def test_mode_2_keeps_the_first_solves_points_and_a_callback_sees_one_search(env):
    """min b3 s.t. b3 = and(b0, b1, b2), b0 = 1 (SCIP): the pool holds all four feasible points,
    the one with objective 1 that only the first solve found among them; the callback's incumbent
    never goes back, and the further solves report nothing but the pool's new points."""
    from voviride._model import Model

    CB = VLN.Callback
    with Model(env=env) as m:
        b = [m.addVar(vtype="B", name=f"b{j}") for j in range(4)]
        m.addGenConstrAnd(b[3], b[:3])
        m.addConstr(b[0] == 1)
        m.setObjective(b[3])
        m.Params.PoolSearchMode = 2
        m.Params.PoolSolutions = 10
        seen = []

        def callback(model, where):
            if where == CB.MIPSOL:
                seen.append((model.cbGet(CB.MIPSOL_OBJ), model.cbGet(CB.MIPSOL_OBJBST)))

        m.optimize(callback)
        pool = set()
        for k in range(m.SolCount):
            m.Params.SolutionNumber = k
            pool.add(tuple(round(v.Xn) for v in b))
        feasible = {(1, i, j, i & j) for i in (0, 1) for j in (0, 1)}
        assert pool == feasible and m.SolCount == 4
        bests = [best for _, best in seen]
        assert bests == sorted(bests, reverse=True)
        assert len(seen) <= len(feasible) + 1
