"""Indicator conditions, per-column callback values and the callback where-mask."""

import numpy as np
import pytest
import scipy.sparse as sp


@pytest.mark.parametrize(
    "wheres, mask", [([], 0), ([0], 1), ([3, 1, 3], 10), ((w for w in (2, 5)), 36), ([40], 2**40)]
)
def test_wheres_bitvector(fa, wheres, mask):
    assert fa._wheres_bitvector(wheres) == mask


def test_wheres_bitvector_errors(fa):
    with pytest.raises(ValueError):
        fa._wheres_bitvector([1, -1])
    with pytest.raises(TypeError):
        fa._wheres_bitvector([1.0])


@pytest.fixture
def get_constant(tk, monkeypatch, mk, xs):
    """MLinExpr.getConstant of the full form, supplied while _tensorkit has not built it."""
    probe = tk.MLinExpr(mk.objarray([xs[0] + 1]))
    try:
        probe.getConstant()
    except NotImplementedError:

        def full_constant(self):
            full = self._to_full() if self._is_compact else self
            return np.vectorize(lambda le: le.getConstant(), otypes=[float])(full._learr)

        monkeypatch.setattr(tk.MLinExpr, "getConstant", full_constant)


@pytest.mark.usefixtures("get_constant")
def test_indicator_condition_accepted(fa, tk, mk, xs):
    b = xs[:3]
    cases = [
        ([v - 1 for v in b], [1.0, 1.0, 1.0]),
        ([1.0000005 * v - 1 for v in b], [1.0, 1.0, 1.0]),
        ([b[0] - 1, b[1] - 0, b[2] - 0.5], [1.0, 0.0, 0.5]),
    ]
    for elements, values in cases:
        mle = tk.MLinExpr(mk.objarray(elements))
        mv, vals = fa._convert_mle_to_predvar_predval(mle)
        assert isinstance(mv, tk.MVar) and mv.shape == (3,)
        assert all(got is want for got, want in zip(mv._vararr.flat, b))
        assert vals.tolist() == values
    square = tk.MLinExpr(mk.objarray([v - 1 for v in xs[:4]], (2, 2)))
    mv, vals = fa._convert_mle_to_predvar_predval(square)
    assert mv.shape == (2, 2) and vals.shape == (2, 2)


@pytest.mark.usefixtures("get_constant")
def test_indicator_condition_compact_left_alone(fa, tk, mk, xs):
    b = tk.MVar(mk.objarray(xs[:3]))
    mle = tk.MLinExpr(matmulparts=[(sp.csr_matrix(np.eye(3)), b)], b=np.full(3, -1.0))
    mv, vals = fa._convert_mle_to_predvar_predval(mle)
    assert list(mv._vararr) == xs[:3] and vals.tolist() == [1.0, 1.0, 1.0]
    assert mle._is_compact


@pytest.mark.usefixtures("get_constant")
def test_indicator_condition_refused(fa, core, tk, mk, xs):
    b = xs[:3]
    with_zero_term = core.LinExpr([1.0, 0.0], [b[0], b[1]])
    for elements in (
        [2 * v - 1 for v in b],
        [b[0] - 1, 1.0000011 * b[1] - 1, b[2] - 1],
        [b[0] - 1, with_zero_term, b[2] - 1],
        [b[0] - 1, core.LinExpr(1.0), b[2] - 1],
    ):
        mle = tk.MLinExpr(mk.objarray(elements))
        assert fa._convert_mle_to_predvar_predval(mle) == (None, None)
    with pytest.raises(AttributeError):
        fa._convert_mle_to_predvar_predval(b[0] - 1)


def test_map_coldata_shapes(fa, core, tk, mk, xs):
    c = [10.0, 11.0, 12.0, 13.0, 14.0]
    x, y = xs[1], xs[3]
    assert fa._map_coldata_to_vars(c, x) == 11.0
    out = fa._map_coldata_to_vars(c, {"a": x, "b": y})
    assert type(out) is core.tupledict and list(out.items()) == [("a", 11.0), ("b", 13.0)]
    assert fa._map_coldata_to_vars(c, [x, y]) == [11.0, 13.0]
    assert fa._map_coldata_to_vars(c, (y,)) == [13.0]
    mv = tk.MVar(mk.objarray(xs[:4], (2, 2)))
    arr = fa._map_coldata_to_vars(c, mv, "d")
    assert arr.dtype == np.float64 and arr.tolist() == [[10.0, 11.0], [12.0, 13.0]]
    both = fa._map_coldata_to_vars(c, [mv, tk.MVar(mk.objarray([y]))], dtype="d")
    assert [a.tolist() for a in both] == [[[10.0, 11.0], [12.0, 13.0]], [13.0]]
    keyed = fa._map_coldata_to_vars(c, core.tupledict([((0, 1), mv)]), "d")
    assert list(keyed) == [(0, 1)] and keyed[0, 1].shape == (2, 2)
    assert fa._map_coldata_to_vars(c, []) == []
    empty = fa._map_coldata_to_vars(c, {})
    assert type(empty) is core.tupledict and len(empty) == 0


def test_map_coldata_refusals(fa, core, tk, mk, model, other, xs):
    c = [1.0, 2.0]
    for bad in (core.Var(model._cmodel, -1), [xs[0], core.Var(model._cmodel, -3)]):
        with pytest.raises(fa.VelnorError) as err:
            fa._map_coldata_to_vars(c, bad)
        assert err.value.errno == fa.VLN.ERROR_NOT_IN_MODEL
        assert str(err.value) == "Variable not in model"
    foreign = core.Var(other._cmodel, 0)
    assert fa._map_coldata_to_vars(c, foreign) == 1.0  # no model given: nothing to compare with
    for bad in (foreign, {"k": foreign}, tk.MVar(mk.objarray([foreign]))):
        with pytest.raises(fa.VelnorError, match="Variable not in model"):
            fa._map_coldata_to_vars(c, bad, "d", model=model)
    assert fa._map_coldata_to_vars(c, [xs[1]], model=model) == [2.0]
    with pytest.raises(IndexError):
        fa._map_coldata_to_vars(c, xs[4])
    with pytest.raises(AttributeError):
        fa._map_coldata_to_vars(c, [1, 2])
