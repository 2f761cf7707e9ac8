"""getCoeff, chgCoeff, getCol, getRow and getQCRow against the SciPy matrix that built the model,
with their check order, the committed-count checks and the handles they return."""

import numpy as np
import pytest
import scipy.sparse as sp

from voviride._tensorkit import MVar


@pytest.fixture
def built(model, core):
    """A 6 x 8 model built row by row from a random sparse matrix (one empty row and column)."""
    rng = np.random.default_rng(7)
    a = sp.random(6, 8, density=0.4, random_state=rng, format="csr")
    a = a.tolil()
    a[2, :] = 0
    a[:, 5] = 0
    a = a.tocsr()
    a.eliminate_zeros()
    xs = [model.addVar(name=f"x{j}") for j in range(8)]
    rows = []
    for i in range(6):
        lo, hi = a.indptr[i], a.indptr[i + 1]
        expr = core.LinExpr(list(a.data[lo:hi]), [xs[j] for j in a.indices[lo:hi]])
        rows.append(model.addLConstr(expr, "<", 1.0))
    model.update()
    return a, xs, rows


def as_dict(expr_terms):
    return {k: v for k, v in expr_terms}


def test_rows_columns_and_coefficients_match_the_matrix(model, built):
    a, xs, rows = built
    dense = a.toarray()
    for i, c in enumerate(rows):
        row = model.getRow(c)
        got = {xs.index(row.getVar(k)): row.getCoeff(k) for k in range(row.size())}
        assert got == {j: dense[i, j] for j in np.nonzero(dense[i])[0]}
        assert all(row.getVar(k) is xs[xs.index(row.getVar(k))] for k in range(row.size()))
        assert row.getConstant() == 0.0
    for j, v in enumerate(xs):
        col = model.getCol(v)
        got = {rows.index(col.getConstr(k)): col.getCoeff(k) for k in range(col.size())}
        assert got == {i: dense[i, j] for i in np.nonzero(dense[:, j])[0]}
    for i, c in enumerate(rows):
        for j, v in enumerate(xs):
            value = model.getCoeff(c, v)
            assert type(value) is float and value == dense[i, j]
    assert model.getRow(rows[2]).size() == 0 and model.getCol(xs[5]).size() == 0
    # the handles are the very ones getVars and getConstrs return
    assert (
        model.getCol(xs[0]).getConstr(0)
        is model.getConstrs()[model.getCol(xs[0]).getConstr(0)._rowno]
    )


def test_chgcoeff_changes_one_entry(model, built, VLN):
    a, xs, rows = built
    assert model.chgCoeff(rows[2], xs[5], 2) is None
    model.chgCoeff(rows[0], MVar(np.array([xs[5]], dtype=object)), np.float64(-1.5))
    model.update()
    assert model.getCoeff(rows[2], xs[5]) == 2.0 and model.getCoeff(rows[0], xs[5]) == -1.5
    row = model.getRow(rows[2])
    assert (row.size(), row.getVar(0), row.getCoeff(0)) == (1, xs[5], 2.0)
    with pytest.raises(TypeError):
        model.chgCoeff(rows[2], xs[5], "3")
    model.update()
    assert model.getCoeff(rows[2], xs[5]) == 2.0


@pytest.mark.parametrize(
    "call, error, text",
    [
        ("getCoeff(xs[0], rows[0])", TypeError, " is not a variable"),  # var converted first
        ("getCoeff(xs[0], xs[0])", TypeError, " is not a constraint"),
        ("getCoeff(0, 0)", TypeError, "0 is not a variable"),
        ("chgCoeff(0, xs[0], 1)", TypeError, "0 is not a constraint"),
        ("chgCoeff(rows[0], rows[0], 'x')", TypeError, " is not a variable"),
        ("getCol(rows[0])", TypeError, " is not a variable"),
        ("getRow(xs[0])", TypeError, " is not a constraint"),
        ("getQCRow(rows[0])", TypeError, " is not a quadratic constraint"),
        ("getCoeff(rows[0], foreign)", "NOT_IN_MODEL", "Variable not in model"),
        ("getCol(MVar(np.array(xs[:2], dtype=object)))", ValueError, None),
    ],
)
def test_refusals(model, built, foreign, VLN, VelnorError, call, error, text):
    a, xs, rows = built
    with pytest.raises(Exception) as info:
        eval("model." + call)
    e = info.value
    if error == "NOT_IN_MODEL":
        assert (type(e), e.errno, str(e)) == (VelnorError, VLN.ERROR_NOT_IN_MODEL, text)
    else:
        assert type(e) is error and (text is None or str(e).endswith(text))


def test_uncommitted_handles_in_update_mode_1(model, built, VLN, vln_error):
    a, xs, rows = built
    v = model.addVar()
    c = model.addLConstr(xs[0] + v <= 3)
    assert v._colno >= 0 and c._rowno >= 0  # numbered at once, not yet committed
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "Variable not in model"):
        model.getCoeff(rows[0], v)
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "Constraint not in model"):
        model.getCoeff(c, xs[0])
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "Variable not in model"):
        model.getCol(v)
    model.update()
    assert model.getCoeff(c, v) == 1.0 and model.getCol(v).size() == 1


def test_qcrow_linear_terms_first(model, core):
    x, y, z = (model.addVar(name=n) for n in "xyz")
    q = model.addQConstr(3 * z + x * x + 2 * x * y - y <= 4)
    with pytest.raises(Exception, match="^Constraint not in model$"):
        model.getQCRow(q)
    model.update()
    e = model.getQCRow(q)
    assert type(e) is core.QuadExpr
    lin = e.getLinExpr()
    assert {(lin.getVar(k).VarName, lin.getCoeff(k)) for k in range(lin.size())} == {
        ("z", 3.0),
        ("y", -1.0),
    }
    quad = [(e.getVar1(k), e.getVar2(k), e.getCoeff(k)) for k in range(e.size())]
    assert sorted((a.VarName, b.VarName, c) for a, b, c in quad) == [
        ("x", "x", 1.0),
        ("x", "y", 2.0),
    ]
    square = next(t for t in quad if t[2] == 1.0)
    assert square[0] is square[1] is x
