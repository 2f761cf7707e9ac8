"""setMObjective: the whole objective xQ_L' Q xQ_R + c' xc + constant in one library call."""

import numpy as np
import pytest
import scipy.sparse as sp


def test_qp_matches_the_closed_form(model, VLN):
    # min x'Qx + c'x over free variables: the optimum solves (Q + Q') x = -c.
    rng = np.random.default_rng(7)
    M = rng.normal(size=(4, 4))
    Q = M @ M.T + 4 * np.eye(4)
    c = rng.normal(size=4)
    x = model.addMVar(4, lb=-np.inf)
    model.setMObjective(sp.coo_matrix(Q), c, 2.5, x, x, x, VLN.MINIMIZE)
    model.optimize()
    xstar = np.linalg.solve(Q + Q.T, -c)
    assert np.allclose(x.X, xstar, atol=1e-5)
    assert np.isclose(model.ObjVal, xstar @ Q @ xstar + c @ xstar + 2.5, atol=1e-6)
    assert np.allclose(model.getQ().toarray(), Q)


def test_parts_vectors_and_sense(model, VLN):
    x, y = model.addMVar(2), model.addMVar(3)
    model.setMObjective(np.full((2, 3), 1.0), None, 0.0, x, y, None)
    model.update()
    assert sorted(zip(model.getQ().row, model.getQ().col)) == [
        (i, j) for i in (0, 1) for j in (2, 3, 4)
    ]
    model.setMObjective(None, np.array([1.0, 2.0, 3.0, 4.0, 5.0]), 1.0, sense=VLN.MAXIMIZE)
    model.update()
    assert model.getQ().nnz == 0 and x.Obj.tolist() == [1.0, 2.0] and model.ModelSense == -1
    assert model.ObjCon == 1.0
    # The same variable twice is one term; the caller's arrays stay as they were.
    c = np.array([1.0, 2.0])
    model.setMObjective(None, c, 0.0, xc=[x[0].item(), x[0].item()])
    model.update()
    assert x.Obj.tolist() == [3.0, 0.0] and c.tolist() == [1.0, 2.0]
    model.setMObjective(None, None, 7.0, xQ_L="ignored", xc="ignored")
    model.update()
    assert x.Obj.tolist() == [0.0, 0.0] and model.ObjCon == 7.0 and model.ModelSense == -1


def test_repeated_quadratic_entries_are_merged_when_the_vectors_do_not_increase(model):
    x = model.addMVar(2)
    Q = sp.coo_matrix((np.array([1.0, 2.0]), (np.array([0, 0]), np.array([1, 1]))), shape=(2, 2))
    model.setMObjective(Q, None, 0.0, x[::-1], x)
    model.update()
    q = model.getQ()
    assert list(zip(q.row, q.col, q.data)) == [(1, 1, 3.0)]


@pytest.mark.parametrize(
    "args, text",
    [
        (dict(c=np.ones((2, 1))), "^'c' argument must be a 1-D array$"),
        (dict(c=np.ones(3)), "^Incompatible 'c' argument length$"),
        (dict(c=np.array([1.0, np.nan]), xc="rev"), "^Linear coefficients include NaN values$"),
        (dict(Q=np.ones((2, 3))), "^Q and x dimensions do not match$"),
        (dict(Q=sp.coo_matrix((3, 2))), "^Q and x dimensions do not match$"),
        (
            dict(Q=np.array([[np.nan, 0.0], [0.0, 1.0]]), xQ_L="rev"),
            "^Quadratic coefficients include NaN values$",
        ),
    ],
)
def test_refusals_keep_the_previous_objective(model, VelnorError, args, text):
    x = model.addMVar(2)
    model.setMObjective(None, np.array([5.0, 6.0]), 1.0)
    call = dict(Q=None, c=None, constant=0.0, xQ_L=x, xQ_R=x, xc=x)
    call.update(args)
    for key in ("xc", "xQ_L"):
        if isinstance(call[key], str):
            call[key] = x[::-1]
    with pytest.raises(VelnorError, match=text) as info:
        model.setMObjective(**call)
    assert info.value.errno != 0
    model.update()
    assert x.Obj.tolist() == [5.0, 6.0] and model.ObjCon == 1.0


def test_python_errors_and_foreign_variables(mm, model, VLN, VelnorError):
    x = model.addMVar(2)
    with pytest.raises(ValueError):
        model.setMObjective(None, np.ones(2), 0.0, sense="max")
    with pytest.raises(TypeError):
        model.setMObjective(None, np.ones(2), None)
    with pytest.raises(ValueError, match=r"expected 1, got 2"):
        model.setMObjective(None, np.ones(2), 0.0, xc=x.reshape(2, 1))
    # Increasing columns skip the merge; the library refuses the NaN itself.
    with pytest.raises(VelnorError, match="NaN"):
        model.setMObjective(None, np.array([1.0, np.nan]), 0.0, xc=x)
    Q = sp.coo_matrix(np.eye(2))
    Q.row[1] = 5  # written after SciPy checked it: must not be read outside the vectors
    with pytest.raises(ValueError, match="Positions of argument 'Q'|exceeds matrix dimension"):
        model.setMObjective(Q, None, 0.0, x, x)
    other = mm.Model()
    y = other.addMVar(2)
    for kwargs in (dict(Q=None, c=np.ones(2), xc=y), dict(Q=np.eye(2), c=None, xQ_L=x, xQ_R=y)):
        with pytest.raises(VelnorError, match="^Variable not in model$") as info:
            model.setMObjective(constant=0.0, **kwargs)
        assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    other.dispose()


def test_set_objective_hands_compact_expressions_over(model):
    from voviride._tensorkit import MLinExpr

    x = model.addMVar(3)
    model.setObjective(MLinExpr._from_matmul_right(np.array([[1.0, 2.0, 3.0]]), x))
    model.update()
    assert x.Obj.tolist() == [1.0, 2.0, 3.0]


def test_compact_objective_matches_setmobjective(mm, VLN, VelnorError):
    # A subclass whose setMObjective is its own takes setMObjective's road; a plain Model reads
    # the expression's matrix directly, and both set the same objective or raise the same error.
    class ViaSetM(mm.Model):
        def setMObjective(self, *args, **kwargs):
            return super().setMObjective(*args, **kwargs)

    c = np.array([2.0, 0.0, -1.5, 4.0])
    results = []
    for cls in (mm.Model, ViaSetM):
        m = cls("m")
        x = m.addMVar(4)
        m.update()
        m.setObjective(c @ x[[3, 0, 2, 1]] + 2.5, VLN.MAXIMIZE)  # columns out of order
        m.update()
        first = (x.Obj.tolist(), m.ObjCon, m.ModelSense)
        m.setObjective(np.array([1.0, 2.0, -1.0]) @ x[[1, 1, 3]])  # a repeated column, merged
        m.update()
        other = mm.Model("other")
        y = other.addMVar(4)
        with pytest.raises(VelnorError) as info:
            m.setObjective(c @ y)
        results.append((first, x.Obj.tolist(), m.ModelSense, str(info.value)))
        other.dispose()
        m.dispose()
    assert results[0] == results[1]
    assert results[0][0] == ([0.0, 4.0, -1.5, 2.0], 2.5, VLN.MAXIMIZE)
    assert results[0][1:] == ([0.0, 3.0, 0.0, -1.0], VLN.MAXIMIZE, "Variable not in model")
