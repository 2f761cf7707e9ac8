"""getA, getQ, getQCMatrices and _createX."""

import numpy as np
import pytest
import scipy.sparse as sp


def test_get_a(model):
    A0 = model.getA()
    assert A0.shape == (0, 0) and A0.indptr.tolist() == [0]
    x = model.addMVar(3)
    model.addMConstr(sp.csr_matrix((2, 3)), x, "<", np.zeros(2))
    empty = model.getA()
    assert empty.shape == (2, 3) and empty.nnz == 0 and empty.indptr.tolist() == [0, 0, 0]
    A = sp.random(4, 3, density=0.6, format="csr", random_state=3)
    model.addMConstr(A, x, ">", np.zeros(4))  # pending rows are included: getA updates first
    got = model.getA()
    assert isinstance(got, sp.csr_matrix) and got.shape == (6, 3)
    assert (abs(got[2:] - A)).max() == 0


def test_get_q_and_qc_matrices(model, VelnorError, VLN):
    assert model.getQ().shape == (0, 0)
    x = model.addMVar(3)
    assert model.getQ().shape == (0, 0)  # no update first: the committed count
    model.update()
    assert model.getQ().nnz == 0 and model.getQ().shape == (3, 3)
    v = x.tolist()
    model.setObjective(v[0] * v[0] + 2 * v[1] * v[2])
    q = model.getQ()
    assert isinstance(q, sp.coo_matrix)
    assert sorted(zip(q.row.tolist(), q.col.tolist(), q.data.tolist())) == [
        (0, 0, 1.0),
        (1, 2, 2.0),
    ]
    qc = model.addQConstr(v[0] * v[1] + 3 * v[2] <= 4)
    with pytest.raises(VelnorError, match="^Constraint not in model$"):
        model.getQCMatrices(qc)
    model.update()
    Q, c = model.getQCMatrices(qc)
    assert Q.shape == (3, 3) and c.shape == (3, 1) and isinstance(c, sp.csc_matrix)
    assert Q.toarray()[0, 1] == 1.0 and c.toarray().ravel().tolist() == [0.0, 0.0, 3.0]
    qc2 = model.addQConstr(v[0] * v[0] <= 1)
    model.update()
    Q2, c2 = model.getQCMatrices(qc2)
    assert c2.nnz == 0 and c2.indptr.tolist() == [0, 0]
    with pytest.raises(TypeError, match="is not a quadratic constraint"):
        model.getQCMatrices(v[0])


def test_create_x(mm, model):
    from voviride._tensorkit import MVar

    x = model.addMVar((2, 2))
    assert model._createX(x) is x
    v = x.tolist()
    assert model._createX([v[0][0], v[1][1]]).shape == (2,)
    assert model._createX(v).shape == (2, 2)
    y = model.addVar()  # no update: the new variable is included
    whole = model._createX(None)
    assert isinstance(whole, MVar) and whole.tolist() == [*v[0], *v[1], y]
    with pytest.raises(ValueError, match="MVar.fromlist expects a list of Vars"):
        model._createX([1])
