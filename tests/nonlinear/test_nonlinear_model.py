"""Nonlinear constraints, nonlinear general constraints and the nonlinear objective of Model:
values after solves against NumPy and SciPy, array round trips, error texts and the handle and
length rules of the adders and getters."""

import ctypes
import math
import os
import warnings

import numpy as np
import pytest

minimize = pytest.importorskip("scipy.optimize").minimize


def solved(model):
    model.optimize()
    assert model.Status == 2
    return model


BUILDERS = [
    ("sqrt", 8, 2.3, np.sqrt),
    ("sin", 9, 0.7, np.sin),
    ("cos", 10, 0.7, np.cos),
    ("tan", 11, 0.7, np.tan),
    ("exp", 13, 0.4, np.exp),
    ("log", 14, 2.3, np.log),
    ("log2", 15, 2.3, np.log2),
    ("log10", 16, 2.3, np.log10),
    ("logistic", 17, -0.3, lambda v: 1 / (1 + np.exp(-v))),
    ("tanh", 18, 0.6, np.tanh),
    ("square", 7, -1.7, np.square),
]


def test_builders_values_after_a_solve_with_fixed_variables(model, nl, core):
    rows = []
    for name, opcode, value, f in BUILDERS:
        x = model.addVar(lb=value, ub=value)
        y = model.addVar(lb=-100, ub=100)
        expr = getattr(nl, name)(x)
        assert type(expr) is core.NLExpr and expr._root.opcode == opcode
        model.addConstr(y == expr)
        rows.append((y, f(value)))
    x = model.addVar(lb=-1.5, ub=-1.5)
    z = model.addVar(lb=1.2, ub=1.2)
    for expr, want, opcode in [
        (nl.signpow(x, 3.0), -(1.5**3), 19),
        (nl.exp(z) ** 1.5, math.exp(1.2) ** 1.5, 12),
        (nl.sin(z) / x, math.sin(1.2) / -1.5, 5),
        (2.0 ** nl.sqrt(z), 2 ** math.sqrt(1.2), 12),
    ]:
        assert expr._root.opcode == opcode
        y = model.addVar(lb=-100, ub=100)
        model.addConstr(expr == y)
        rows.append((y, want))
    solved(model)
    for y, want in rows:
        assert y.X == pytest.approx(want, abs=1e-6)


def test_element_and_matrix_constraints_against_scipy(model, nl):
    # min sum (x - a)^2  s.t.  sum exp(x) <= b: convex, solved as elements and as one matrix row.
    a = np.array([1.0, 0.5, -0.2])
    b = 4.0
    ref = minimize(
        lambda v: ((v - a) ** 2).sum(),
        np.zeros(3),
        method="SLSQP",
        constraints=[{"type": "ineq", "fun": lambda v: b - np.exp(v).sum()}],
        options={"ftol": 1e-12},
    )
    X = model.addMVar(3, lb=-5, ub=5)
    model.addConstr(nl.exp(X).sum() <= b)
    model.setObjective(nl.square(X - a).sum())
    solved(model)
    np.testing.assert_allclose(X.X, ref.x, atol=1e-4)
    model.remove(model.getNLConstrs())
    model.update()
    E = model.addMVar(3, lb=-100, ub=100)
    c = model.addConstr(E == nl.exp(X), name="e")
    assert c.shape == (3,)
    model.addConstr(E[0] + E[1] + E[2] <= b)
    solved(model)
    np.testing.assert_allclose(X.X, ref.x, atol=1e-4)
    np.testing.assert_allclose(E.X, np.exp(ref.x), atol=1e-4)


def test_gen_constr_nl_and_objective_parts_against_scipy(model, nl):
    x = model.addVar(lb=-5, ub=5)
    z = model.addVar(lb=-100, ub=100)
    with pytest.warns(DeprecationWarning, match=r"addGenConstrNL\(\) is deprecated"):
        g = model.addGenConstrNL(z, nl.exp(-x))
    # linear, quadratic and nonlinear parts add up: (x - 1)^2 + 0.5 x + exp(-x), with the
    # nonlinear part set after the quadratic objective
    model.setObjective(x * x - 1.5 * x + 1)
    model.setNLObj(nl.exp(-x))
    solved(model)
    ref = minimize(lambda v: (v[0] - 1) ** 2 + 0.5 * v[0] + math.exp(-v[0]), [0.0], tol=1e-12)
    assert x.X == pytest.approx(ref.x[0], abs=1e-4)
    assert z.X == pytest.approx(math.exp(-x.X), abs=1e-4)
    assert model.ObjVal == pytest.approx(ref.fun, abs=1e-6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        resvar, expr = model.getGenConstrNL(g)
    assert resvar is z and expr._to_array_repr() == (
        [13, 4, 0, 1],
        [-1.0, -1.0, -1.0, x],
        [-1, 0, 1, 1],
    )


def test_nonconvex_objective_against_a_grid(model, nl):
    x = model.addVar(lb=-3, ub=3)
    y = model.addVar(lb=-3, ub=3)
    model.setObjective(nl.sin(3 * x) * nl.cos(y) + 0.1 * (x * x) + 0.05 * (y * y) - 0.0)
    solved(model)
    g = np.linspace(-3, 3, 1201)
    gx, gy = np.meshgrid(g, g)
    grid = np.sin(3 * gx) * np.cos(gy) + 0.1 * gx**2 + 0.05 * gy**2
    assert model.ObjVal == pytest.approx(grid.min(), abs=1e-3)
    assert model.ObjVal <= grid.min() + 1e-6


def test_array_round_trips(model, nl, ev):
    x, y = model.addVar(lb=1, ub=2, name="x"), model.addVar(lb=1, ub=2, name="y")
    model.update()
    expr = nl.log(x + 2 * y) / nl.sqrt(x) - 3.5
    c = model.addConstr(expr <= 1.0)
    model.update()
    arrays = model.getNLConstrLHSAdv(c)
    assert arrays == expr._to_array_repr()
    d = model.addNLConstrAdv(*arrays, "<=", 1.0, "again")
    model.setNLObjAdv(*arrays)
    assert model.getNLObjAdv() == arrays and str(model.getNLObj()) == str(expr)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g = model.addGenConstrNLAdv(y, *arrays)
        model.update()
        back = model.getGenConstrNLAdv(g)
        assert back == (y, *arrays)
        h = model.addGenConstrNLAdv(*back)
    model.update()
    assert str(model.getNLConstrLHS(d)) == str(expr)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert model.getGenConstrNLAdv(h)[1:] == arrays
    model.delNLObj()
    assert model.getNLObj() is None and model.getNLObjAdv() == ([], [], [])


def test_matrix_gen_constr_nl_names_and_shapes(model, nl, tk):
    X = model.addMVar((2, 3), lb=0, ub=1)
    Z = model.addMVar((2, 3), lb=-10, ub=10)
    with pytest.warns(DeprecationWarning):
        g = model.addGenConstrNL(Z, nl.exp(X), name="c")
    model.update()
    assert isinstance(g, tk.MGenConstr) and g.shape == (2, 3)
    assert [h.GenConstrName for h in g.tolist()[1]] == ["c[1,0]", "c[1,1]", "c[1,2]"]
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError):
        model.addGenConstrNL(Z[0], nl.exp(X[:, 0]))
    with pytest.warns(DeprecationWarning):
        empty = model.addGenConstrNL(Z, tk.MNLExpr(np.empty(0, dtype="O")))
    assert empty.shape == (0,) and empty._cmodel is None


def test_zero_rhs_matrix_constraints_split_a_trailing_constant(model, nl, tk):
    X = model.addMVar(2, lb=0, ub=1, name="X")
    c = model.addConstr(nl.exp(X) <= 2.0, name="m")  # held as exp(X) - 2.0 <= 0
    model.update()
    assert isinstance(c, tk.MNLConstr) and c.shape == (2,)
    first = c.tolist()[0]
    assert model.getNLConstrLHSAdv(first)[0] == [13, 1]  # exp(x) alone; 2.0 went to the rhs
    empty = model._add_mnlconstr_zerorhs(tk.MNLExpr(np.empty((0, 2), dtype="O")), "<", "n")
    assert empty.shape == (0, 2) and empty._cmodel is None


@pytest.mark.parametrize(
    "args, error, text",
    [
        (([2, 1], [-1.0], [-1, 0]), ValueError, "^Expression arrays have inconsistent length$"),
        (
            ([2, 1, 1, 1], [-1.0, "x", "x", 3], [-1, 0, 0, 0]),
            ValueError,
            r"^unexpected entry in data\[3\]$",
        ),
        (([0], [None], [-1]), ValueError, r"^unexpected entry in data\[0\]$"),
        (([2, 0], [None, 1.0], [-1, 0]), TypeError, None),
        ((["a", 0], [-1.0, None], [-1, 0]), TypeError, "^an integer is required$"),
        (([2**40], [1.0], [-1]), OverflowError, "^value too large to convert to int$"),
    ],
)
def test_array_writer_errors(model, args, error, text):
    x = model.addVar()
    model.update()
    args = tuple([x if d == "x" else d for d in a] if i == 1 else a for i, a in enumerate(args))
    for call in (lambda: model.addNLConstrAdv(*args, "<", 0.0), lambda: model.setNLObjAdv(*args)):
        with pytest.raises(error, match=text):
            call()
    model.update()
    assert model.getNLConstrs() == [] and model.getNLObj() is None


def test_adder_argument_errors(model, nl, VLN, VelnorError, mm):
    x = model.addVar(name="x")
    model.update()
    arrays = nl.exp(x)._to_array_repr()
    with pytest.raises(TypeError, match="^Sense must be a string$"):
        model.addNLConstrAdv(*arrays, b"<", 1.0)
    with pytest.raises(TypeError, match="^RHS must be numeric$"):
        model.addNLConstrAdv(*arrays, "<", "abc")
    with pytest.raises(ValueError, match="^Could not convert .* to NLExpr$"):
        model.addNLConstr("abc", "<", 1.0)
    with pytest.raises(ValueError, match="^Could not convert .* to NLExpr$"):
        model.setNLObj("abc")
    other = mm.Model("other")
    try:
        w = other.addVar()
        other.update()
        with pytest.raises(VelnorError, match="^Variable not in model$"):
            model.addNLConstr(nl.exp(w), "<", 1.0)
    finally:
        other.dispose()
    # the first character of the sense counts: "<=" is "<"
    c = model.addNLConstrAdv(*arrays, "<=", 2.0)
    model.update()
    assert model.getNLConstrLHSAdv(c) == arrays


class Lying(list):
    """A sequence whose iteration yields more or fewer items than its len()."""

    def __init__(self, items, extra):
        super().__init__(items)
        self.extra = extra

    def __iter__(self):
        items = list(super().__iter__())
        return iter(items + [1.0] * self.extra if self.extra > 0 else items[: self.extra])


def test_decisions_on_handles_and_lengths(model, nl, tk, VLN, VelnorError, mm):
    x = model.addVar(name="x")
    model.update()
    arrays = nl.exp(x)._to_array_repr()
    pending = model.addNLConstrAdv(*arrays, "<", 1.0)
    with pytest.raises(VelnorError, match="^Nonlinear constraint not in model$") as info:
        model.getNLConstrLHSAdv(pending)  # index -1 before the update
    assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    model.update()
    one = tk.MNLConstr(np.array([pending], dtype="O"))
    assert model.getNLConstrLHSAdv(one) == arrays
    assert str(model.getNLConstrLHS(pending)) == "exp(x)"
    for bad in (x, "c", model.getConstrs()):
        with pytest.raises(TypeError, match="is not a nonlinear constraint$"):
            model.getNLConstrLHS(bad)
    other = mm.Model("other")
    try:
        y = other.addVar()
        other.update()
        foreign = other.addNLConstr(nl.exp(y), "<", 1.0)
        other.update()
        with pytest.raises(VelnorError, match="^Nonlinear constraint not in model$"):
            model.getNLConstrLHSAdv(foreign)
    finally:
        other.dispose()
    for extra in (1, -1):
        data = Lying(arrays[1], extra)
        for call in (
            lambda: model.addNLConstrAdv(arrays[0], data, arrays[2], "<", 1.0),
            lambda: model.setNLObjAdv(arrays[0], data, arrays[2]),
            lambda: model._add_one_genconstrnl_adv(x, arrays[0], data, arrays[2], ""),
        ):
            with pytest.raises(ValueError, match="^Expression arrays have inconsistent length$"):
                call()


def test_library_mends(model, nl):
    x, y = model.addVar(name="x"), model.addVar(name="y")
    model.update()
    c = model.addNLConstr(nl.exp(x) + y, "<", 3.0)
    model.setNLObj(nl.sin(x))
    model.update()
    model.remove(x)
    model.update()
    opcode, data, _ = model.getNLConstrLHSAdv(c)
    assert opcode == [2, 13, 0, 1] and data[2] == 0.0 and data[3] is y
    assert model.getNLObjAdv()[:2] == ([9, 0], [-1.0, 0.0])
    # a reader given arrays refuses a tree larger than the count it was given
    import voviride

    lib = ctypes.CDLL(
        os.path.join(os.path.dirname(voviride.__file__), ".libs", "librirerevov140.so")
    )
    get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
    get_ptr.restype, get_ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    handle = ctypes.c_void_p(get_ptr(model._cmodel, None))
    n = ctypes.c_int(2)
    ops, parents = (ctypes.c_int * 8)(*[77] * 8), (ctypes.c_int * 8)()
    vals = (ctypes.c_double * 8)()
    assert lib.VLNgetnlconstr(handle, 0, ctypes.byref(n), ops, vals, parents) != 0
    assert list(ops)[2:] == [77] * 6 and n.value == 0
    n = ctypes.c_int(4)
    assert lib.VLNgetnlconstr(handle, 0, ctypes.byref(n), ops, vals, parents) == 0
    assert n.value == 4 and list(ops)[:4] == [2, 13, 0, 1]


def test_adders_reach_a_subclass_member(env, nl, mm):
    calls = []

    class Logged(mm.Model):
        def addNLConstrAdv(self, *args):
            calls.append(args[3:])
            return super().addNLConstrAdv(*args)

    m = Logged("logged", env=env)
    try:
        X = m.addMVar(2, lb=0, ub=1)
        m.addConstr(nl.exp(X) <= 2.0, name="c")
        x0, x1 = X.tolist()
        m.addNLConstr(nl.exp(x0), ">", 0.5)
        m.addConstr(x1 == nl.sqrt(x0))
        assert calls == [("<", 2.0, "c[0]"), ("<", 2.0, "c[1]"), (">", 0.5, ""), ("=", 0.0, "")]
    finally:
        m.dispose()
