"""vstack, hstack and concatenate of matrix variables, constraint handles and expressions."""

import numpy as np
import pytest


@pytest.mark.parametrize(
    "func, shapes, expected",
    [
        ("vstack", [(2, 3), (1, 3)], (3, 3)),
        ("hstack", [(3, 2), (3, 1)], (3, 3)),
        ("concatenate", [(3, 2), (3, 4)], (6, 2)),
    ],
)
def test_matrix_variables_keep_their_handles(tk, model, func, shapes, expected):
    xs = [model.addMVar(s) for s in shapes]
    if func == "concatenate" and expected == (6, 2):
        xs[1] = xs[1][:, :2]
    out = getattr(tk, func)(xs)
    assert isinstance(out, tk.MVar) and out.shape == expected
    stacked = getattr(np, func)([x._vararr for x in xs])
    assert all(a is b for a, b in zip(out._vararr.flat, stacked.flat))
    both = tk.concatenate((xs[0], xs[0]), axis=1)
    assert both.shape == (shapes[0][0], 2 * shapes[0][1])
    flat = tk.concatenate((xs[0], xs[1]), axis=None)
    assert flat.ndim == 1 and flat.size == xs[0].size + xs[1].size


def test_constraint_handles_of_one_class(tk, model):
    x = model.addMVar(2)
    a = model.addMConstr(np.eye(2), x, "<", np.ones(2))
    b = model.addMConstr(np.ones((1, 2)), x, ">", [0.0])
    out = tk.hstack((a, b))
    assert isinstance(out, tk.MConstr) and out.tolist() == a.tolist() + b.tolist()
    v = x.tolist()
    q = tk.MQConstr.fromlist([model.addQConstr(v[0] * v[0] <= 1)])
    assert isinstance(tk.vstack((q, q)), tk.MQConstr) and tk.vstack((q, q)).shape == (2, 1)


def test_mixed_kinds_of_the_linear_branch(tk, model):
    x = model.addMVar(3)
    A = np.arange(1.0, 10.0).reshape(3, 3)
    compact = A @ x
    out = tk.vstack((x, compact))
    assert isinstance(out, tk.MLinExpr) and not out._is_compact and out.shape == (2, 3)
    assert compact._is_compact  # the input keeps its form and value
    first, second = out._learr[0], out._learr[1]
    assert [first[j].getVar(0) is x.tolist()[j] for j in range(3)] == [True] * 3
    assert [second[j].size() for j in range(3)] == [3, 3, 3]


@pytest.mark.parametrize(
    "tup",
    [
        "constr_and_qconstr",
        "mvar_and_constr",
        "nlconstrs",
        [1.0, 2.0],
        "var",
    ],
)
def test_invalid_kinds(tk, core, raw, model, tup):
    x = model.addMVar(2)
    v = x.tolist()
    mc = model.addMConstr(np.eye(2), x, "<", np.ones(2))
    table = {
        "constr_and_qconstr": (mc, tk.MQConstr.fromlist([model.addQConstr(v[0] * v[0] <= 1)])),
        "mvar_and_constr": (x, mc),
        "nlconstrs": (tk.MNLConstr.fromlist([raw.nlconstr(model, 0)]),) * 2,
        "var": (v[0], v[1]),
    }
    with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
        tk.vstack(table.get(tup, tup) if isinstance(tup, str) else tup)


def test_numpy_refusals_pass_through(tk, model):
    x, y = model.addMVar((2, 2)), model.addMVar((3, 3))
    with pytest.raises(ValueError):
        tk.vstack(())
    with pytest.raises(ValueError):
        tk.vstack((x, y))
    with pytest.raises(np.exceptions.AxisError):
        tk.concatenate((x, x), axis=3)
    assert tk.concatenate.__defaults__ == (0,)
    assert "ROUTINE" in tk.vstack.__doc__ and "EXAMPLE\n" in tk.hstack.__doc__
