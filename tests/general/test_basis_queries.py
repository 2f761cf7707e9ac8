"""basisHead and singularVectors after an LP solve, checked with NumPy: the head's columns form a
nonsingular basis matrix that solves for the basic values, and the vectors are those of the
smallest singular value of that matrix."""

import numpy as np
import pytest


def solved_lp(model, core, seed, m=6, n=9):
    """A feasible, bounded random LP: returns (A, b, vars, rows)."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(-1, 1, (m, n)) * (rng.random((m, n)) < 0.6)
    a[np.arange(m), rng.permutation(n)[:m]] += 2.0  # no empty row
    x0 = rng.uniform(0, 1, n)
    b = a @ x0 + rng.uniform(0, 1, m)
    xs = [model.addVar(lb=0.0, ub=2.0, obj=float(rng.uniform(-1, 1))) for _ in range(n)]
    rows = [model.addLConstr(core.LinExpr(list(a[i]), xs), "<", float(b[i])) for i in range(m)]
    model.Params.OutputFlag = 0
    model.optimize()
    assert model.Status == 2
    return a, b, xs, rows


def basis_matrix(a, head):
    m, n = a.shape
    full = np.hstack([a, np.eye(m)])  # A x + s = b
    return full[:, head], full


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_basis_head_solves_for_the_basic_values(model, core, seed):
    a, b, xs, rows = solved_lp(model, core, seed)
    head = model.basisHead()
    assert len(head) == len(rows) and all(type(h) is int for h in head)
    assert len(set(head)) == len(head) and all(0 <= h < a.shape[0] + a.shape[1] for h in head)
    bm, full = basis_matrix(a, head)
    assert np.linalg.matrix_rank(bm) == len(head)
    w = np.concatenate([model.getAttr("X", xs), model.getAttr("Slack", rows)])
    nonbasic = np.setdiff1d(np.arange(full.shape[1]), head)
    basic_values = np.linalg.solve(bm, b - full[:, nonbasic] @ w[nonbasic])
    np.testing.assert_allclose(basic_values, w[head], atol=1e-7)


@pytest.mark.parametrize("seed", [1, 4])
def test_singular_vectors_match_numpy(model, core, seed):
    a, b, xs, rows = solved_lp(model, core, seed)
    first, second = vectors = model.singularVectors()
    assert type(vectors) is tuple and type(first) is list and type(second) is list
    assert len(first) == len(second) == len(rows) and all(type(v) is float for v in first)
    bm, _ = basis_matrix(a, model.basisHead())
    u, s, vt = np.linalg.svd(bm)
    # first: the right vector (over basis positions); second: the left one (over rows)
    assert abs(abs(np.dot(first, vt[-1])) - 1) < 1e-8
    assert abs(abs(np.dot(second, u[:, -1])) - 1) < 1e-8
    np.testing.assert_allclose(bm @ np.array(first), s[-1] * np.array(second), atol=1e-9)


def test_without_a_basis(model, core, VLN, VelnorError):
    x = model.addVar(vtype="I", ub=3, obj=-1)
    model.addLConstr(2 * x <= 5)
    model.update()
    for query in (model.basisHead, model.singularVectors):
        with pytest.raises(VelnorError) as info:
            query()
        assert info.value.errno == VLN.ERROR_DATA_NOT_AVAILABLE and "No basis" in str(info.value)
    model.Params.OutputFlag = 0
    model.optimize()  # a MIP keeps no basis
    with pytest.raises(VelnorError):
        model.basisHead()


def test_model_without_constraints(model):
    model.addVar()
    model.update()
    assert model.basisHead() == [] and model.singularVectors() == ([], [])
    with pytest.raises(TypeError):
        model.basisHead(1)
