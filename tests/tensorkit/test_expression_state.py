"""The state of the matrix expressions is their instance attributes alone: the lock that each
member call takes is kept apart from them, is not shared by a copy and goes with its expression."""

import copy
import gc
import types

import numpy as np
import scipy.sparse as sp

LINEAR = {"_learr", "_matmulparts", "_const"}
QUADRATIC = {"_ndle", "_qearr", "_quadparts"}
NONLINEAR = {"_nlearr"}


def test_instance_attributes_are_the_state_alone(tk, make_vars):
    x, _ = make_vars((3,))
    A = sp.csr_matrix(np.arange(6.0).reshape(2, 3))
    cases = [
        (A @ x, LINEAR),
        ((A @ x)._to_full(), LINEAR),
        (x @ x, QUADRATIC),
        (x * x, QUADRATIC),
        (tk.MNLExpr._from_mvar(x), NONLINEAR),
    ]
    classes = [tk.MLinExpr, tk.MQuadExpr, tk.MNLExpr]
    cached = [c for c in classes if "__slotnames__" in vars(c)]
    try:
        for e, names in cases:
            kind = f"{type(e).__name__} {sorted(vars(e))}"
            e += e  # members run under the expression's lock
            e.sum()
            assert set(vars(e)) == names, kind
            assert "_lock" not in dir(e), kind
            # A shallow copy shares the attributes' objects, and nothing else.
            twin = copy.copy(e)
            twin += e
            assert set(vars(twin)) == names, kind
    finally:
        # copy caches __slotnames__ in each class it copies: the classes are left as they were.
        for c in classes:
            if c not in cached and "__slotnames__" in vars(c):
                del c.__slotnames__


def _lock_callbacks():
    """The live callbacks that drop a lock with its expression, one per lock."""
    gc.collect()
    return sum(
        1
        for o in gc.get_objects()
        if isinstance(o, types.BuiltinFunctionType) and o.__name__ == "_drop_lock"
    )


def test_each_lock_goes_with_its_expression(make_vars):
    x, _ = make_vars((3,))
    before = _lock_callbacks()
    made = [x + float(i) for i in range(50)]
    for e in made:
        assert e.shape == (3,)
    assert _lock_callbacks() >= before + 50
    del made, e
    assert _lock_callbacks() == before
