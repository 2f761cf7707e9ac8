"""Matrix quadratic expressions in models: QP objectives, quadratic constraints from addMQConstr and
from comparisons, and the quadratic objective terms."""

import numpy as np
import pytest

from voviride._exception import VelnorError

RNG = np.random.default_rng(11)
M4 = RNG.normal(size=(4, 4))
QNS = M4 @ M4.T + 4 * np.eye(4) + np.triu(RNG.normal(size=(4, 4)), 1)  # not symmetric
C4 = RNG.normal(size=4)


def test_qp_objective_from_expression(model):
    x = model.addMVar(4, lb=-np.inf)
    expr = x @ QNS @ x + C4 @ x
    model.setObjective(expr)
    model.optimize()
    xstar = np.linalg.solve(QNS + QNS.T, -C4)
    assert np.allclose(x.X, xstar, atol=1e-5)
    assert np.isclose(model.ObjVal, xstar @ QNS @ xstar + C4 @ xstar, atol=1e-6)
    assert np.isclose(expr.getValue(), model.ObjVal, atol=1e-9)


R = 2.0
CQ = np.array([1.0, -2.0, 2.0])
ROADS = {
    "addMQConstr": lambda m, x: m.addMQConstr(np.eye(3), None, "<", R, x, x),
    "x@Q@x<=r": lambda m, x: m.addConstr(x @ np.eye(3) @ x <= R),
    "sum": lambda m, x: m.addConstr(((x @ np.eye(3)) * x).sum() <= R),
    "r>=x@Q@x": lambda m, x: m.addConstr(R >= x @ np.eye(3) @ x),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_convex_qcp_roads_reach_the_optimum(model, road):
    # min c'x subject to |x|^2 <= r: x* = -sqrt(r) c / |c|.
    x = model.addMVar(3, lb=-10, ub=10)
    model.setObjective(CQ @ x)
    ROADS[road](model, x)
    model.optimize()
    xstar = -np.sqrt(R) * CQ / np.linalg.norm(CQ)
    assert np.isclose(model.ObjVal, CQ @ xstar, atol=1e-4)
    assert np.allclose(x.X, xstar, atol=1e-3)
    assert model.NumQConstrs == 1


def test_nonconvex_product_constraint(model):
    # min x + 2y subject to x*y >= 4 on [0, 10]^2: x = 2 sqrt 2, y = sqrt 2, optimum 4 sqrt 2.
    x = model.addMVar(1, ub=10)
    y = model.addMVar(1, ub=10)
    model.setObjective(x.sum() + 2 * y.sum())
    qc = model.addConstr(x * y >= 4, name="prod")
    model.Params.NonConvex = 2
    model.optimize()
    assert np.isclose(model.ObjVal, 4 * np.sqrt(2), atol=1e-4)
    assert np.allclose([x.X[0], y.X[0]], [2 * np.sqrt(2), np.sqrt(2)], atol=1e-3)
    assert qc.shape == (1,) and qc.QCName.tolist() == ["prod[0]"]


def test_right_sides_go_through_left_minus_right(model):
    x = model.addMVar(2)
    y = model.addMVar(2)
    q = x * y + 1.0
    cases = [
        (q <= 3.0, "<", 2.0),
        (np.array([5.0, 6.0]) >= q, "<", None),
        (x <= q, "<", 1.0),
        (q == x, "=", -1.0),
    ]
    for tc, sense, rhs in cases:
        qc = model.addConstr(tc)
        model.update()
        assert qc.shape == (2,) and qc.QCSense.tolist() == [sense, sense]
        if rhs is not None:
            assert qc.QCRHS.tolist() == [rhs, rhs]
    assert model.NumQConstrs == 8


def test_nd_names_and_right_sides(model):
    X = model.addMVar((2, 3))
    b = np.arange(6.0).reshape(2, 3)
    qc = model.addConstr(X * X + 1.0 <= b, name="q")
    model.update()
    assert qc.shape == (2, 3)
    assert qc.QCName.tolist() == [[f"q[{i},{j}]" for j in range(3)] for i in range(2)]
    assert np.allclose(qc.QCRHS, b - 1.0)
    c = model.addConstr(X[0, :] @ np.ones((3, 3)) @ X[1, :] + 2 * X[0, 0] - 5 <= 0, name="c")
    model.update()
    assert c.shape == () and c.item().QCName == "c" and c.item().QCRHS == 5.0
    e = model.addConstr(tk_zeros(model) <= 0, name=object())
    assert e.shape == (0,)


def tk_zeros(model):
    import voviride._tensorkit as tk

    return tk.MQuadExpr.zeros((0,))


def test_addmqconstr_terms_and_checks(model, VLN):
    x, y = model.addMVar(2), model.addMVar(3)
    qc = model.addMQConstr(
        np.full((2, 3), 1.0),
        np.array([1.0, 2.0]),
        VLN.LESS_EQUAL,
        np.array([4.0]),
        x,
        y,
        x,
        name="qc",
    )
    model.update()
    row = model.getQCRow(qc)
    assert row.size() == 6 and qc.QCRHS == 4.0 and qc.QCName == "qc"
    Q = np.ones((2, 2))
    bad = [
        (dict(c=np.ones((2, 1)), xc=x), "'c' argument must be a 1-D array"),
        (dict(c=np.ones(3), xc=x), "Incompatible 'c' argument length"),
        (dict(Q=np.ones((2, 3)), xQ_L=x, xQ_R=x), "Q and x dimensions do not match"),
        (dict(c=np.array([np.nan, 1.0]), xc=x), "Linear coefficients include NaN values"),
        (
            dict(Q=np.array([[np.nan, 0], [0, 1.0]]), xQ_L=x, xQ_R=x),
            "Quadratic coefficients include NaN values",
        ),
    ]
    before = model.NumQConstrs
    for kwargs, text in bad:
        args = dict(Q=None, c=None, sense="<", rhs=1.0)
        args.update(kwargs)
        with pytest.raises(VelnorError, match="^" + text.replace("(", r"\(") + "$"):
            model.addMQConstr(**args)
    with pytest.raises(ValueError):
        model.addMQConstr(Q, None, "<=", 1.0, x, x)
    model.update()
    assert model.NumQConstrs == before


@pytest.mark.parametrize(
    "terms",
    [{}, {0: 1.0}, {3: -2.0, 4: 0.5}, {7: 3.0, 10: -1.0}, {11: 2.0}, {1: 5e-324, 9: -5.0}],
)
def test_addmqconstr_takes_only_the_terms_of_a_dense_c(model, VLN, terms):
    # A c over a long vector, signed zeros elsewhere: the row holds exactly its terms.
    x = model.addMVar(12)
    model.update()
    c = np.where(np.arange(12) % 2 == 0, 0.0, -0.0)
    for k, v in terms.items():
        c[k] = v
    qc = model.addMQConstr(None, c, VLN.LESS_EQUAL, 1.0, None, None, x)
    model.update()
    lin = model.getQCRow(qc).getLinExpr()
    got = {lin.getVar(i)._colno: lin.getCoeff(i) for i in range(lin.size())}
    assert got == terms


def test_addmqconstr_finds_a_nan_among_zeros(model):
    x = model.addMVar(12)
    model.update()
    c = np.zeros(12)
    c[6] = np.nan
    with pytest.raises(VelnorError, match="^Linear coefficients include NaN values$"):
        model.addMQConstr(None, c, "<", 1.0, None, None, x)
    model.update()
    assert model.NumQConstrs == 0


@pytest.mark.parametrize("where", ["xQ_L", "xQ_R", "xc"])
@pytest.mark.parametrize("kind", ["foreign", "pending"])
def test_addmqconstr_refuses_foreign_and_pending_variables_of_its_terms(
    mm, model0, VLN, where, kind
):
    # Each variable a term takes is checked before anything reaches the library; one that no term
    # takes (its coefficient in c zero, no entry of Q in its row or column) is not read.
    mine = model0.addMVar(2)
    model0.update()
    other = mm.Model("other")
    try:
        stranger = (other if kind == "foreign" else model0).addMVar(1).tolist()[0]
        mixed = type(mine).fromlist([stranger, mine.tolist()[1]])
        args = dict(Q=np.diag([0.0, 1.0]), c=np.array([0.0, 1.0]), sense="<", rhs=1.0)
        args.update(xQ_L=mine, xQ_R=mine, xc=mine)
        args[where] = mixed
        kept = model0.addMQConstr(**args)
        args["Q" if where != "xc" else "c"] = np.ones((2, 2)) if where != "xc" else np.ones(2)
        with pytest.raises(VelnorError, match="^Variable not in model$") as err:
            model0.addMQConstr(**args)
        assert err.value.errno == VLN.ERROR_NOT_IN_MODEL
        model0.update()
        assert model0.NumQConstrs == 1
        row = model0.getQCRow(kept)
        lin = row.getLinExpr()
        used = {row.getVar1(i)._colno for i in range(row.size())}
        used |= {row.getVar2(i)._colno for i in range(row.size())}
        used |= {lin.getVar(i)._colno for i in range(lin.size())}
        assert used == {mine.tolist()[1]._colno}
    finally:
        other.dispose()


def test_qp_terms_round_trip(model):
    x = model.addMVar(3)
    model.update()
    v = x.tolist()
    model.addQPTerms(v[0] * v[1] + 2 * v[1] * v[1])
    model.addQPTerms(3 * v[0] * v[1])
    model.update()
    got = model.getQPTerms()
    terms = sorted((t[1]._colno, t[2]._colno, t[0]) for t in got.quadTerms())
    assert terms == [(0, 1, 4.0), (1, 1, 2.0)]
    assert model.NumQNZs == 2
    assert model.addQPTerms(type(got)()) is None
    model.delQPTerms()
    model.update()
    assert model.getQPTerms().size() == 0 and model.NumQNZs == 0
    for bad, exc, text in [
        (1.5, TypeError, "^Argument must be a QuadExpr, not <class 'float'>$"),
        (v[0] * v[1] + 1.0, ValueError, "^Expression cannot contain a constant$"),
        (v[0] * v[1] + v[2], ValueError, "^Expression cannot contain linear terms$"),
    ]:
        with pytest.raises(exc, match=text):
            model.addQPTerms(bad)
