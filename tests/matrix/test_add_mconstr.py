"""addMConstr: a block of linear rows from a dense or sparse matrix in one library call, all or
nothing, with the caller's arrays checked before anything reaches the library."""

import math

import numpy as np
import pytest
import scipy.sparse as sp


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("form", ["csr", "csc", "dense", "coo"])
def test_random_lps_solve_to_the_reference_optimum(model, lp, seed, form):
    A, senses, b, c, lb, ub = lp.random(seed)
    x = model.addMVar(len(c), lb=lb, ub=ub, obj=c)
    given = A.toarray() if form == "dense" else A.asformat(form)
    mc = model.addMConstr(given, x, senses, b)
    model.optimize()
    assert math.isclose(
        model.ObjVal, lp.optimum(A, senses, b, c, lb, ub), rel_tol=1e-7, abs_tol=1e-7
    )
    assert mc.shape == (A.shape[0],)
    assert (abs(model.getA() - A)).max() < 1e-12
    activity = A @ x.X
    assert np.allclose(mc.Slack, b - activity, atol=1e-7)
    assert mc.Sense.tolist() == list(senses) and np.allclose(mc.RHS, b)
    assert mc.Pi.shape == (A.shape[0],)


def test_rows_names_and_handles(model, VLN):
    x = model.addMVar(3)
    A = np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0]])
    mc = model.addMConstr(A, x, VLN.LESS_EQUAL, np.array([1.0, 2.0]), name="c")
    assert [h._rowno for h in mc.tolist()] == [0, 1] and model._constrs == mc.tolist()
    mc2 = model.addMConstr(A, None, ["=", ">"], [3.0, 4.0], name=["p", b"q"])
    assert [h._rowno for h in mc2.tolist()] == [2, 3]
    mc3 = model.addMConstr(sp.csr_matrix((1, 3)), x, ">=", [5.0])
    model.update()
    assert mc.ConstrName.tolist() == ["c[0]", "c[1]"] and mc2.ConstrName.tolist() == ["p", "q"]
    assert mc3.ConstrName.tolist() == [""] and mc3.Sense.tolist() == [">"]
    assert model.getA().toarray().tolist() == [
        [1, 0, 2],
        [0, 0, 0],
        [1, 0, 2],
        [0, 0, 0],
        [0, 0, 0],
    ]
    # A stored zero of a sparse matrix is a term; the library drops it.
    z = model.addMConstr(sp.csr_matrix(([0.0], ([0], [1])), shape=(1, 3)), x, "<", [1.0])
    assert z.size == 1


def test_update_mode_0_and_empty_blocks(model0, VLN):
    x = model0.addMVar(2)
    model0.update()
    mc = model0.addMConstr(np.ones((2, 2)), x, "<", np.ones(2))
    assert mc._idxarr().tolist() == [-1, -1]
    assert "awaiting model update" in repr(mc)
    model0.update()
    assert mc._idxarr().tolist() == [0, 1] and repr(mc) == "<MConstr (2,)>"
    empty = model0.addMConstr(np.zeros((0, 2)), x, "<", np.zeros(0))
    assert empty.shape == (0,) and empty._cmodel is None


@pytest.mark.parametrize(
    "before, dtype, reverse",
    [
        (0, np.int32, False),  # the model's first columns: the positions are the columns
        (2, np.int32, False),  # a block after other columns
        (0, np.int64, False),
        (0, np.int32, True),  # decreasing columns: merged row by row
    ],
)
def test_positions_become_the_columns_of_x(model, before, dtype, reverse):
    model.addMVar(before)
    x = model.addMVar(4)
    xs = x[::-1] if reverse else x
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0, 0.0], [0.0, 3.0, 0.0, 4.0], [0.0] * 4]))
    A.indices = A.indices.astype(dtype)
    A.indptr = A.indptr.astype(dtype)
    given = [a.copy() for a in (A.data, A.indices, A.indptr)]
    model.addMConstr(A, xs, "<", np.ones(3))
    model.update()
    expected = A.toarray()[:, ::-1] if reverse else A.toarray()
    assert model.getA().toarray()[:, before:].tolist() == expected.tolist()
    assert all(np.array_equal(a, g) for a, g in zip((A.data, A.indices, A.indptr), given))


@pytest.mark.parametrize("case", ["repeated", "decreasing", "unsorted"])
def test_repeated_columns_are_merged(model, case):
    x = model.addMVar(3)
    if case == "repeated":
        xs, A = model._createX([x[0].item(), x[0].item(), x[2].item()]), np.array([[1.0, 2.0, 3.0]])
        expected = [[3.0, 0.0, 3.0]]
    elif case == "decreasing":
        xs, A = x[::-1], np.array([[1.0, 2.0, 3.0]])
        expected = [[3.0, 2.0, 1.0]]
    else:
        A = sp.csr_matrix(
            (np.array([1.0, 2.0, 4.0]), np.array([2, 0, 2]), np.array([0, 3])), shape=(1, 3)
        )
        xs, expected = x, [[2.0, 0.0, 5.0]]
    model.addMConstr(A, xs, "<", [1.0])
    assert model.getA().toarray().tolist() == expected


def test_nan_coefficients(model, VelnorError):
    x = model.addMVar(2)
    A = np.array([[1.0, 0.0], [np.nan, 1.0]])
    with pytest.raises(VelnorError, match="^Linear coefficients include NaN values$") as info:
        model.addMConstr(A, x[::-1], "<", [1.0, 1.0])
    assert info.value.errno != 0
    # Canonical rows over increasing columns skip the merge: the library refuses the NaN.
    with pytest.raises(VelnorError) as info:
        model.addMConstr(A, x, "<", [1.0, 1.0])
    assert "NaN" in str(info.value)
    model.update()
    assert model.NumConstrs == 0 and model._constrs == []


@pytest.mark.parametrize(
    "args, error, text",
    [
        (dict(A=np.ones(3)), ValueError, "not enough values to unpack"),
        (dict(A=np.ones((1, 1, 3))), ValueError, "too many values to unpack"),
        (dict(A=np.ones((2, 2))), "velnor", "^Incompatible no. columns in argument 'A'$"),
        (dict(sense=["<", "<", "<"]), "velnor", "^Incompatible 'sense' argument length$"),
        (
            dict(sense=np.array([["<"], ["<"]])),
            ValueError,
            r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$",
        ),
        (dict(b=[1.0]), "velnor", "^Incompatible 'rhs' argument length$"),
        (dict(b=1.0), ValueError, r"expected 1, got 0"),
        (dict(x="x2d"), ValueError, r"expected 1, got 2"),
        (dict(x=[1, 2, 3]), ValueError, "^MVar.fromlist expects a list of Vars, '1' is not valid"),
        (dict(name=["only one"]), IndexError, None),
        (dict(name=["a", 5]), AttributeError, None),
    ],
)
def test_refusals_add_no_row(model, VelnorError, args, error, text):
    x = model.addMVar(3)
    call = dict(A=np.ones((2, 3)), x=x, sense="<", b=np.ones(2), name="")
    call.update(args)
    if isinstance(call["x"], str):
        call["x"] = x.reshape(3, 1)
    with pytest.raises(VelnorError if error == "velnor" else error, match=text) as info:
        model.addMConstr(**call)
    if error == "velnor":
        assert info.value.errno == -1
    model.update()
    assert model.NumConstrs == 0 and model._constrs == []


def test_a_library_refusal_leaves_no_row(model, VelnorError):
    x = model.addMVar(2)
    first = model.addMConstr(np.ones((1, 2)), x, "<", [1.0])
    # The second row of the block is refused (an infinite coefficient, a bad sense): no row of
    # the block may stay, or every later handle would point at the wrong row.
    for A, sense in [(np.array([[1.0, 1.0], [1e101, 0.0]]), "<"), (np.ones((2, 2)), ["<", "?"])]:
        with pytest.raises(VelnorError):
            model.addMConstr(A, x, sense, [1.0, 1.0])
    last = model.addMConstr(np.array([[2.0, 3.0]]), x, ">", [4.0])
    model.update()
    assert model.NumConstrs == 2
    assert first._idxarr().tolist() == [0] and last._idxarr().tolist() == [1]
    assert last.RHS.tolist() == [4.0] and last.Sense.tolist() == [">"]


def malformed(indptr, indices, data, shape):
    A = sp.csr_matrix(shape)
    A.indptr, A.indices, A.data = (
        np.array(indptr, dtype=np.int32),
        np.array(indices, dtype=np.int32),
        np.array(data),
    )
    return A


@pytest.mark.parametrize(
    "A, text",
    [
        (malformed([0, 2, 1], [0, 1], [1.0, 1.0], (2, 3)), "non-decreasing"),
        (malformed([0, 1, 5], [0, 1], [1.0, 1.0], (2, 3)), "Last value of index pointer"),
        (malformed([-1, 1, 2], [0, 1], [1.0, 1.0], (2, 3)), "should start with 0"),
        (malformed([0, 1, 2], [0, 7], [1.0, 1.0], (2, 3)), "indices must be < 3"),
        (malformed([0, 1, 2], [0, -1], [1.0, 1.0], (2, 3)), "indices must be >= 0"),
    ],
)
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_malformed_sparse_arrays_are_refused(model, A, text, dtype):
    x = model.addMVar(3)
    A.indptr, A.indices = A.indptr.astype(dtype), A.indices.astype(dtype)
    with pytest.raises(ValueError, match=text):
        model.addMConstr(A, x, "<", np.ones(2))
    model.update()
    assert model.NumConstrs == 0


def test_a_subclass_ownership_test_is_asked(mm, VelnorError):
    # The model's own variables, which the subclass disowns: its test decides, not the capsule.
    class Picky(mm.Model):
        def _owns(self, handle):
            return False

    m = Picky()
    x = m.addMVar(2)
    with pytest.raises(VelnorError, match="^Variable not in model$"):
        m.addMConstr(np.ones((1, 2)), x, "<", [1.0])
    m.update()
    assert m.NumConstrs == 0
    m.dispose()


def test_variables_of_another_or_disposed_model(mm, model, VLN, VelnorError):
    other = mm.Model()
    y = other.addMVar(2)
    x = model.addMVar(2)
    mixed = model._createX([x[0].item(), y[1].item()])
    gone = mm.Model()
    z = gone.addMVar(2)
    gone.dispose()
    for xs in (y, mixed, z):
        with pytest.raises(VelnorError, match="^Variable not in model$") as info:
            model.addMConstr(np.ones((1, 2)), xs, "<", [1.0])
        assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    model.update()
    assert model.NumConstrs == 0
    other.dispose()
    model.dispose()
    with pytest.raises(VelnorError, match="^Model has already been freed$"):
        model.addMConstr(np.ones((1, 2)), x, "<", [1.0])
