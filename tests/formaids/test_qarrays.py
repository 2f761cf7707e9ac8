"""_quadexpr_to_qarrays: flat typed term arrays for the library, with ownership checks."""

import pytest


def test_terms_in_order_unmerged(fa, core, model, xs):
    x, y = xs[0], xs[3]
    qe = x * y + 2 * x * x + 0.5 * y * x
    qnz, qrow, qcol, qval = fa._quadexpr_to_qarrays(model._cmodel, qe)
    assert qnz == 3
    assert (qrow.format, qcol.format, qval.format) == ("i", "i", "d")
    assert (qrow.itemsize, qval.itemsize) == (4, 8)
    assert list(qrow) == [0, 0, 3] and list(qcol) == [3, 0, 0] and list(qval) == [1.0, 2.0, 0.5]


def test_empty_expression_gets_one_element_arrays(fa, core, model):
    qnz, qrow, qcol, qval = fa._quadexpr_to_qarrays(model._cmodel, core.QuadExpr())
    assert qnz == 0 and len(qrow) == len(qcol) == len(qval) == 1
    assert qrow.c_contiguous and qval.ndim == 1


class Terms:
    """A QuadExpr stand-in with a chosen size() object and term list."""

    def __init__(self, terms, size=None):
        self._terms = terms
        self._size = len(terms) if size is None else size

    def size(self):
        return self._size

    def quadTerms(self):
        return iter(self._terms)


def test_count_object_returned_unchanged(fa, model, xs):
    count = 2**40  # an int object the interpreter does not cache
    count = count - 2**40 + 1
    out = fa._quadexpr_to_qarrays(model._cmodel, Terms([(1, xs[0], xs[1])], size=count))
    assert out[0] is count


def test_refuses_foreign_and_uncommitted_variables(fa, core, model, other, xs):
    foreign = core.Var(other._cmodel, 0)
    equal_capsule_elsewhere = core.Var(model._cmodel, 0)
    cases = [
        (xs[0], foreign),
        (foreign, xs[0]),
        (xs[0], core.Var(model._cmodel, -1)),
        (core.Var(model._cmodel, -2), xs[0]),
        (xs[0], core.Var(model._cmodel, -5)),
        (xs[0], core.Var(None, 0)),
    ]
    for a, b in cases:
        with pytest.raises(fa.VelnorError) as err:
            fa._quadexpr_to_qarrays(model._cmodel, a * b)
        assert err.value.errno == fa.VLN.ERROR_NOT_IN_MODEL
        assert str(err.value) == "Variable not in model"
    assert fa._quadexpr_to_qarrays(model._cmodel, xs[1] * equal_capsule_elsewhere)[0] == 1


def test_too_many_terms_and_malformed_terms(fa, model, xs):
    with pytest.raises(fa.VelnorError) as err:
        fa._quadexpr_to_qarrays(model._cmodel, Terms([], size=fa.VLN.MAXINT + 1))
    assert err.value.errno == fa.VLN.ERROR_EXCEED_2B_NONZEROS
    assert str(err.value) == "Expression has more than 2 billion quadratic terms"
    x = xs[0]
    with pytest.raises(IndexError):
        fa._quadexpr_to_qarrays(model._cmodel, Terms([(1, x, x)] * 3, size=2))
    with pytest.raises(ValueError):
        fa._quadexpr_to_qarrays(model._cmodel, Terms([(1, x)]))
    with pytest.raises(TypeError):
        fa._quadexpr_to_qarrays(model._cmodel, Terms([("a", x, x)]))
