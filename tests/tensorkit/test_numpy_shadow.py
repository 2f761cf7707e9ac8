"""Random operations on matrix variables and expressions against a NumPy shadow: every object is
shadowed by the arrays of its values at a few points (one float array per point), and each
operation is applied to the object and to its shadows alike. Indexing (integers, slices, lists
with repeated entries, boolean masks, None, Ellipsis), element-wise arithmetic with broadcasting
(zero-size and 0-d shapes included), products with dense, sparse and np.matrix operands, in-place
operators, assignment and sums must give the values, shapes and views NumPy gives, or fail where
NumPy fails (ValueError or IndexError; a TypeError of NumPy's, such as its refusal of a
two-axis value for a boolean-mask assignment, is not held against the classes). Objects that share
elements, as views do, must keep sharing them as NumPy's views share memory: all objects are
compared after every step.

VOVIRIDE_FUZZ_EXAMPLES sets the number of sequences (300 by default, drawn the same way every
run); with it set, the draws are random as well."""

import operator

import numpy as np
import pytest
import scipy.sparse as sp

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from _support import fuzz_settings  # noqa: E402

POINTS = 2  # values at two generic points tell coefficients apart
ERRORS = (ValueError, IndexError, TypeError)  # what ours may raise where NumPy fails


class World:
    """The variables, the points they are evaluated at, and the objects made so far."""

    def __init__(self, core, tk, cmodel):
        self.core, self.tk = core, tk
        self.vars = [core.Var(cmodel, i) for i in range(12)]
        self.where = {id(v): i for i, v in enumerate(self.vars)}
        self.points = np.random.default_rng(11).uniform(-3, 3, (POINTS, len(self.vars)))
        arr = np.empty(12, dtype=object)
        arr[:] = self.vars
        x = tk.MVar(arr[:4].copy())
        y = tk.MVar(arr[4:10].copy().reshape(2, 3))
        z = tk.MVar(np.array(self.vars[10], dtype=object))
        w = tk.MVar(np.empty((0, 3), dtype=object))
        self.pool = [(m, self.value(m)) for m in (x, y, z, w)]
        self.pool.append((2.0 * x + 1.0, [2.0 * s + 1.0 for s in self.pool[0][1]]))
        self.pool.append((tk.MLinExpr.zeros((0,)), [np.zeros(0)] * POINTS))

    # ---- values -------------------------------------------------------------------------------

    def var(self, v, p):
        return self.points[p, self.where[id(v)]]

    def lin(self, le, p):
        return le.getConstant() + sum(
            le.getCoeff(i) * self.var(le.getVar(i), p) for i in range(le.size())
        )

    def quad(self, qe, p):
        q = sum(c * self.var(a, p) * self.var(b, p) for c, a, b in qe.quadTerms())
        return q + self.lin(qe.getLinExpr(), p)

    def value(self, obj):
        """The values of a matrix object at every point, read from its elements."""
        tk = self.tk
        if isinstance(obj, tk.MVar):
            elems, fn = obj._vararr, self.var
        elif isinstance(obj, tk.MLinExpr):
            elems = (obj._to_full() if obj._is_compact else obj)._learr
            fn = self.lin
        else:
            full = obj._to_full() if obj._is_compact else obj
            qv = [
                np.asarray(np.vectorize(lambda q: self.quad(q, p), otypes=[float])(full._qearr))
                for p in range(POINTS)
            ]
            lv = self.value(full._ndle)
            return [a + b for a, b in zip(qv, lv)]
        return [
            np.asarray(np.vectorize(lambda e: fn(e, p), otypes=[float])(elems))
            for p in range(POINTS)
        ]

    def shadow_of(self, operand):
        """The shadows of an operand: a pool object's, or a number's or array's own."""
        for obj, shadows in self.pool:
            if obj is operand:
                return shadows
        if isinstance(operand, self.core.Var):
            return [np.float64(self.var(operand, p)) for p in range(POINTS)]
        if isinstance(operand, self.core.LinExpr):
            return [np.float64(self.lin(operand, p)) for p in range(POINTS)]
        if sp.issparse(operand):
            return [operand.toarray()] * POINTS
        return [np.asarray(operand, dtype=float)] * POINTS

    def check(self):
        for obj, shadows in self.pool:
            got = self.value(obj)
            for p in range(POINTS):
                assert got[p].shape == shadows[p].shape, (obj, shadows[p])
                np.testing.assert_allclose(got[p], shadows[p], rtol=1e-9, atol=1e-9)

    def is_expr(self, obj):
        return isinstance(obj, (self.tk.MLinExpr, self.tk.MQuadExpr))

    def is_linear(self, obj):
        return isinstance(obj, (self.tk.MVar, self.tk.MLinExpr, self.core.Var, self.core.LinExpr))


# ---- strategies -------------------------------------------------------------------------------

SHAPES = [(), (0,), (1,), (3,), (4,), (2, 3), (1, 3), (2, 1), (0, 3), (3, 1), (2, 0)]


def small_array(data, shape):
    n = int(np.prod(shape, dtype=int))
    values = data.draw(st.lists(st.integers(-3, 3), min_size=n, max_size=n))
    return np.array(values, dtype=float).reshape(shape)


def constant(data):
    kind = data.draw(st.sampled_from(["scalar", "array", "array", "sparse"]))
    if kind == "scalar":
        return float(data.draw(st.integers(-3, 3)))
    shape = data.draw(st.sampled_from(SHAPES))
    if kind == "sparse":
        shape = data.draw(st.sampled_from([(1, 3), (2, 3), (3, 1), (2, 1)]))
        return sp.csr_matrix(small_array(data, shape))
    return small_array(data, shape)


def axis_index(data, length):
    kind = data.draw(st.sampled_from(["int", "slice", "list", "mask"]))
    if kind == "int":
        return data.draw(st.integers(-length - 1, length))
    if kind == "slice":
        bound = st.one_of(st.none(), st.integers(-length - 1, length + 1))
        step = data.draw(st.sampled_from([None, 1, 2, -1]))
        return slice(data.draw(bound), data.draw(bound), step)
    if kind == "list":
        top = max(length, 1)
        return data.draw(st.lists(st.integers(-top, top - 1), min_size=1, max_size=3))
    return np.array(data.draw(st.lists(st.booleans(), min_size=length, max_size=length)), bool)


def index(data, shape):
    """An index NumPy takes (mostly) for an array of `shape`: a mix of integers, slices, lists
    with repeats, boolean masks, None and at most one Ellipsis."""
    if data.draw(st.integers(0, 9)) == 0:
        return np.array(
            data.draw(
                st.lists(
                    st.booleans(),
                    min_size=int(np.prod(shape, dtype=int)),
                    max_size=int(np.prod(shape, dtype=int)),
                )
            ),
            bool,
        ).reshape(shape)
    parts = []
    axes = data.draw(st.integers(0, len(shape)))
    for k in range(axes):
        parts.append(axis_index(data, shape[k]))
    for _ in range(data.draw(st.integers(0, 1))):
        parts.insert(data.draw(st.integers(0, len(parts))), None)
    if data.draw(st.booleans()):
        parts.insert(data.draw(st.integers(0, len(parts))), Ellipsis)
    if len(parts) == 1 and data.draw(st.booleans()):
        return parts[0]
    return tuple(parts)


def view_index(idx):
    """The index that makes NumPy answer a selection of one element with a 0-d view, as the
    matrix classes answer it, instead of a copied scalar."""
    parts = idx if isinstance(idx, tuple) else (idx,)
    if any(p is Ellipsis for p in parts):
        return idx
    return parts + (Ellipsis,)


def operand(world, data):
    """The other operand of a binary operator: an object made so far, a variable, a linear
    expression or a constant."""
    pick = data.draw(st.sampled_from(["pool", "pool", "var", "linexpr", "constant", "constant"]))
    if pick == "pool":
        return data.draw(st.sampled_from([o for o, _ in world.pool]))
    if pick == "var":
        return data.draw(st.sampled_from(world.vars))
    if pick == "linexpr":
        return 2.0 * data.draw(st.sampled_from(world.vars)) + 1.0
    return constant(data)


# ---- one step -----------------------------------------------------------------------------------


def attempt(fn, shadow_fn):
    """Runs the operation on the shadows first: when NumPy fails, ours must fail too."""
    try:
        shadows = shadow_fn()
    except TypeError:
        return None
    except ERRORS:
        with pytest.raises(ERRORS):
            fn()
        return None
    return fn(), shadows


def step(world, data):
    tk = world.tk
    obj, shadows = data.draw(st.sampled_from(world.pool))
    kind = data.draw(st.sampled_from(["index", "binary", "matmul", "inplace", "setitem", "sum"]))
    if kind == "index":
        idx = index(data, shadows[0].shape)
        out = attempt(lambda: obj[idx], lambda: [s[view_index(idx)] for s in shadows])
    elif kind == "binary":
        op = data.draw(st.sampled_from([operator.add, operator.sub, operator.mul]))
        other = operand(world, data)
        numeric = isinstance(other, (float, np.ndarray)) or sp.issparse(other)
        # products of two expressions only while both are linear
        if (
            op is operator.mul
            and not numeric
            and not (world.is_linear(obj) and world.is_linear(other))
        ):
            return
        theirs = world.shadow_of(other)
        if data.draw(st.booleans()):
            out = attempt(
                lambda: op(obj, other), lambda: [op(s, t) for s, t in zip(shadows, theirs)]
            )
        elif isinstance(other, (float, np.ndarray, world.core.Var, world.core.LinExpr)):
            out = attempt(
                lambda: op(other, obj), lambda: [op(t, s) for s, t in zip(shadows, theirs)]
            )
        else:
            return
    elif kind == "matmul":
        if data.draw(st.booleans()) and world.is_linear(obj):
            other = data.draw(st.sampled_from([o for o, _ in world.pool]))
            if not world.is_linear(other):
                return
            theirs = world.shadow_of(other)
        else:
            inner = shadows[0].shape[-1] if shadows[0].ndim else 2
            rows = data.draw(st.sampled_from([inner, inner, 2]))
            shape = data.draw(st.sampled_from([(rows,), (rows, 2), (rows, 0), (rows, 1)]))
            right = data.draw(st.booleans())
            if not right:
                first = shadows[0].shape[0] if shadows[0].ndim else 2
                shape = data.draw(st.sampled_from([(2, first), (first,), (0, first)]))
            other = small_array(data, shape)
            kind_ = data.draw(st.sampled_from(["dense", "sparse", "matrix"]))
            theirs = [other] * POINTS
            if kind_ == "sparse" and other.ndim == 2:
                other = sp.csr_matrix(other)
            elif kind_ == "matrix" and other.ndim == 2:
                other = np.asmatrix(other)
            if shadows[0].ndim > 2:
                return  # batched products are not matrix products here
            if not right:
                out = attempt(lambda: other @ obj, lambda: [t @ s for s, t in zip(shadows, theirs)])
                return finish(world, out)
        if shadows[0].ndim > 2 or theirs[0].ndim > 2:
            return
        out = attempt(lambda: obj @ other, lambda: [s @ t for s, t in zip(shadows, theirs)])
    elif kind == "inplace":
        if not world.is_expr(obj):
            return
        if isinstance(obj, tk.MLinExpr) and obj._is_compact and obj.size == 0:
            return  # the one kept refusal: terms into an empty compact expression
        op = data.draw(st.sampled_from([operator.iadd, operator.isub, operator.imul]))
        if op is operator.imul:
            other = (
                float(data.draw(st.integers(-3, 3)))
                if data.draw(st.booleans())
                else small_array(data, data.draw(st.sampled_from(SHAPES)))
            )
        else:
            other = operand(world, data)
        theirs = world.shadow_of(other)
        try:
            new = [op(s.copy(), t) for s, t in zip(shadows, theirs)]  # would NumPy accept it?
        except TypeError:
            return
        except ERRORS:
            # Refused in place; an operand the in-place operator declines makes Python fall
            # back to the plain operator, which may give a new object of a larger shape.
            try:
                result = op(obj, other)
            except ERRORS:
                return
            assert result is not obj
            plain = {
                operator.iadd: operator.add,
                operator.isub: operator.sub,
                operator.imul: operator.mul,
            }[op]
            return finish(world, (result, [plain(s, t) for s, t in zip(shadows, theirs)]))
        result = op(obj, other)
        if result is obj:
            for s, t in zip(shadows, theirs):
                op(s, t)  # in place: views of the shadow see it, as views of obj do
            return
        out = (result, new)
    elif kind == "setitem":
        if not world.is_expr(obj):
            return
        idx = index(data, shadows[0].shape)
        pick = data.draw(st.sampled_from(["constant", "var", "linexpr", "pool"]))
        if pick == "constant":
            value = constant(data)
            if sp.issparse(value):
                value = value.toarray()
        elif pick == "var":
            value = data.draw(st.sampled_from(world.vars))
        elif pick == "linexpr":
            value = 2.0 * data.draw(st.sampled_from(world.vars)) + 1.0
        else:
            value = data.draw(st.sampled_from([o for o, _ in world.pool]))
            if isinstance(obj, tk.MLinExpr) and not world.is_linear(value):
                return
        theirs = world.shadow_of(value)

        def assign_shadows():
            for s, t in zip(shadows, theirs):
                s[idx] = t

        try:
            probe = [s.copy() for s in shadows]
            for s, t in zip(probe, theirs):
                s[idx] = t
        except TypeError:
            return
        except ERRORS:
            with pytest.raises(ERRORS):
                obj[idx] = value
            return
        obj[idx] = value
        assign_shadows()
        return
    else:
        ndim = shadows[0].ndim
        axis = data.draw(st.sampled_from([None] + list(range(-ndim, ndim))))
        out = attempt(lambda: obj.sum(axis), lambda: [np.asarray(s.sum(axis)) for s in shadows])
    finish(world, out)


def finish(world, out):
    if out is None:
        return
    result, shadows = out
    shadows = [np.asarray(s, dtype=float) if not isinstance(s, np.ndarray) else s for s in shadows]
    assert result.shape == shadows[0].shape
    world.pool.append((result, shadows))


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@fuzz_settings()
@given(data=st.data())
def test_random_operations_agree_with_numpy(core, tk, cmodel, data):
    world = World(core, tk, cmodel)
    for _ in range(data.draw(st.integers(1, 12))):
        step(world, data)
        world.check()
