"""One _core object shared by many threads: some change it while the others read it. Nothing
raises from the object's own state, every answer is one the object held at some moment (a term
keeps its coefficient, a row its keys in order with their values), and the end state counts every
change."""

import pytest

from _support import make_capsule, run_threads

THREADS = 12
WRITERS = THREADS // 2


@pytest.fixture
def xs(core):
    cap = make_capsule()
    return [core.Var(cap, i) for i in range(60)]


def linear_terms(le):
    """The (variable, coefficient) terms and the constant of a LinExpr, read from one copy."""
    c = le.copy()
    return [(c.getVar(i), c.getCoeff(i)) for i in range(c.size())], c.getConstant()


# ---- tupledict --------------------------------------------------------------------------------
#
# Row 1 of a 4 x 5 grid changes all the time: the value of each column j < 5 switches between
# xs[10 + j] and xs[40 + j], and columns 5 to 8 come and go (value xs[30 + j]), through item
# assignment and deletion and through the dict methods that drop the indexes. The other rows stay.


def test_tupledict_read_while_keys_come_and_go(core, xs):
    d = core.tupledict(((i, j), xs[5 * i + j]) for i in range(4) for j in range(5))
    for j in range(5):
        d[1, j] = xs[10 + j]
    column = {id(xs[b + j]): j for b in (10, 40) for j in range(5)}
    column |= {id(xs[30 + j]): j for j in range(5, 9)}
    others = {i: [xs[5 * i + j] for j in range(5)] for i in (0, 2, 3)}
    coeff = {(1, j): float(j + 1) for j in range(9)}

    def check_row(values):
        """Columns 0-4 first and in order, then the ones coming and going, each once."""
        cols = [column[id(v)] for v in values]
        assert cols[:5] == list(range(5)) and len(set(cols)) == len(cols), cols

    def assign(w):
        turn = [0]

        def work():
            turn[0] += 1
            j = (turn[0] + w) % 5
            d[1, j] = xs[(10 if turn[0] % 2 else 40) + j]
            d[1, 5 + w] = xs[35 + w]
            del d[1, 5 + w]

        return work

    def through_methods():
        d.update({(1, 8): xs[38]})
        d.pop((1, 8))
        d.setdefault((1, 8), xs[38])
        d.pop((1, 8), None)

    def read_rows():
        check_row(d.select(1, "*"))
        row = d.sum(1, "*")
        check_row([row.getVar(i) for i in range(row.size())])
        for i, expected in others.items():
            assert d.select(i, "*") == expected

    def read_products():
        terms, constant = linear_terms(d.prod(coeff, 1, "*"))
        check_row([v for v, _ in terms])
        assert all(c == column[id(v)] + 1 for v, c in terms) and constant == 0.0
        assert column[id(d.select("*", 2)[1])] == 2

    def read_everything():
        assert 20 <= len(d.select()) <= 24 and 20 <= d.sum().size() <= 24
        assert 20 <= len(d.select("*", "*")) <= 24  # no index: key by key
        chosen = d.select(1, [0, 4, 5, 6, 7, 8])
        assert [column[id(v)] for v in chosen[:2]] == [0, 4]

    writers = [assign(w) for w in range(3)] + [through_methods]
    readers = [read_rows, read_products, read_everything] * 3
    assert run_threads(*writers, *readers) == []
    assert set(d) == {(i, j) for i in range(4) for j in range(5)}
    assert d.select(1, "*") == [d[1, j] for j in range(5)]
    assert all(d[1, j] in (xs[10 + j], xs[40 + j]) for j in range(5))


# ---- LinExpr and QuadExpr ---------------------------------------------------------------------
#
# Writer t adds only terms of xs[t] with coefficient t + 1, through every in-place road, for a
# bounded number of rounds (readers copy the whole expression); readers check that each term they
# see keeps that pairing, and the end state holds every term added.

ROUNDS = 300


def writers(step, rounds):
    """One worker per entry of `rounds`: worker t runs step(t, t + 1.0) at most ROUNDS times and
    counts the rounds it ran in rounds[t]."""

    def writer(t):
        def work():
            step(t, float(t + 1))
            rounds[t] += 1
            return rounds[t] < ROUNDS

        return work

    return [writer(t) for t in range(len(rounds))]


def written_by_writers(xs):
    """The coefficient a variable has wherever the writers above wrote it: t + 1 for xs[t]."""
    position = {id(x): t for t, x in enumerate(xs)}
    return lambda v: position[id(v)] + 1


def test_linexpr_changed_and_read_by_threads(core, xs):
    coefficient = written_by_writers(xs)
    le = core.LinExpr()
    rounds = [0] * WRITERS

    def change(t, c):
        x = xs[t]
        le.add(x, c)
        le.__iadd__(c * x)  # a LinExpr operand
        le.addTerms([c, c], [x, x])
        le.add(c * x + 1.0, 1.0)  # a term and the constant

    def paired(terms):
        return all(c == coefficient(v) for v, c in terms)

    def reader():
        terms, constant = linear_terms(le)
        assert paired(terms) and constant == int(constant)
        n = le.size()
        assert paired([(le.getVar(n - 1), le.getCoeff(n - 1))] if n else [])
        total, _ = linear_terms(le + xs[WRITERS])  # a sum that may share the terms
        assert paired(total[:-1]) and total[-1] == (xs[WRITERS], 1.0)
        le._mul(1.0)  # every coefficient made anew, in place

    assert run_threads(*writers(change, rounds), *[reader] * (THREADS - WRITERS)) == []
    terms, constant = linear_terms(le)
    assert len(terms) == 5 * sum(rounds) and constant == sum(rounds)
    for t in range(WRITERS):
        assert [c for v, c in terms if v is xs[t]] == [t + 1.0] * (5 * rounds[t])


def test_quadexpr_changed_and_read_by_threads(core, xs):
    coefficient = written_by_writers(xs)
    qe = core.QuadExpr()
    rounds = [0] * WRITERS

    def change(t, c):
        x = xs[t]
        qe.__iadd__(c * x * x + c * x)  # a QuadExpr operand: a term of each kind
        qe.addTerms(c, x, x)
        qe.add(x, c)
        qe.getLinExpr().add(x, c)  # the linear part itself

    def reader():
        copy = qe.copy()
        quad = [(copy.getVar1(i), copy.getVar2(i), copy.getCoeff(i)) for i in range(copy.size())]
        assert all(v1 is v2 and c == coefficient(v1) for v1, v2, c in quad)
        assert all(c == coefficient(v) for v, c in linear_terms(copy.getLinExpr())[0])
        assert all(v1 is v2 and c == coefficient(v1) for c, v1, v2 in qe.quadTerms())
        assert (qe + qe).size() >= 2 * len(quad)

    assert run_threads(*writers(change, rounds), *[reader] * (THREADS - WRITERS)) == []
    assert qe.size() == 2 * sum(rounds) and qe.getLinExpr().size() == 3 * sum(rounds)


# ---- Env parameters ---------------------------------------------------------------------------


def test_env_parameters_read_and_written_by_threads(core, VelnorError):
    env = core.Env()
    env.setParam("OutputFlag", 0)
    limits = {float(n) for n in range(1, 9)} | {1e100}  # the values written, and the default

    def writer(t):
        def work():
            env.setParam("TimeLimit", float(t % 8 + 1))
            env.setParam("Threads", t)
            if t == 0:
                env.resetParams()
                env.setParam("OutputFlag", 0)

        return work

    def reader():
        assert env.getParam("TimeLimit") in limits
        assert env.getParam("Threads") in range(THREADS)
        assert env._getParamInfo("timelimit")[2] in limits
        assert env._paramlist("Time*") == ["TimeLimit"]
        assert env._getChangeList().startswith(("Parameter changes: ", "No parameter changes"))

    def failing(t):
        def work():
            # The texts come from the environment's one last error, which another thread's failure
            # may have replaced by the time it is read.
            with pytest.raises(VelnorError, match="^(Unknown parameter|Unable to set)"):
                env.getParam(f"NoSuch{t}")
            with pytest.raises(VelnorError, match="^(Unknown parameter|Unable to set)"):
                env.setParam("Threads", -(t + 1))

        return work

    workers = [writer(t) for t in range(4)] + [reader] * 4 + [failing(t) for t in range(4)]
    try:
        assert run_threads(*workers) == []
    finally:
        env.close()


# ---- TempConstr -------------------------------------------------------------------------------


def test_tempconstr_left_side_formed_once_for_every_reader(core):
    import numpy as np

    from voviride._tensorkit import MLinExpr

    # Comparisons of matrix objects form lhs - rhs on the first read of _lhs; the operands are
    # held by nothing else, so a reader that lost them while forming the difference would read
    # freed objects.
    comparisons = [MLinExpr.zeros((4,)) <= np.full(4, float(i)) for i in range(200)]
    seen = [[] for _ in range(8)]

    def reader(k):
        def work():
            seen[k].extend(tc._lhs for tc in comparisons)
            return False

        return work

    assert run_threads(*[reader(k) for k in range(8)]) == []
    for i, tc in enumerate(comparisons):
        assert all(s[i] is tc._lhs for s in seen) and tc._rhs == 0.0
        assert tc._lhs.getConstant().tolist() == [-float(i)] * 4
