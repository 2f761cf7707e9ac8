"""Expression coercion: _simpleexpr, _coerce_into_nlexpr and _unpack_minus."""

import numpy as np
import pytest


def lin_terms(le):
    return [(le.getCoeff(i), le.getVar(i)) for i in range(le.size())], le.getConstant()


@pytest.fixture
def x(xs):
    return xs[0]


@pytest.fixture
def y(xs):
    return xs[1]


def test_simpleexpr_scalars_and_linear(fa, core, x, y):
    le = fa._simpleexpr(3)
    assert type(le) is core.LinExpr and lin_terms(le) == ([], 3.0)
    assert lin_terms(fa._simpleexpr(np.float64(2.5))) == ([], 2.5)
    assert lin_terms(fa._simpleexpr(x)) == ([(1.0, x)], 0.0)
    src = 2 * x + 3 * x + y + 1
    out = fa._simpleexpr(src)
    assert out is not src
    assert lin_terms(out) == ([(5.0, x), (1.0, y)], 1.0)  # normalised
    assert src.size() == 3  # the argument is untouched


def test_simpleexpr_quadratic(fa, core, x, y):
    linear_only = core.QuadExpr(2 * x + 1)
    out = fa._simpleexpr(linear_only)
    assert type(out) is core.LinExpr and lin_terms(out) == ([(2.0, x)], 1.0)
    quad = x * y + x * y + 4 * x
    out = fa._simpleexpr(quad)
    assert type(out) is core.QuadExpr and out is not quad
    assert [(c, a, b) for c, a, b in out.quadTerms()] == [(2.0, x, y)]
    assert quad.size() == 2


@pytest.fixture
def mlinexpr_item(tk, monkeypatch, mk, xs):
    """MLinExpr.item of the full form, supplied while _tensorkit has not built it."""
    try:
        tk.MLinExpr(mk.objarray([xs[0] + 1])).item()
    except NotImplementedError:

        def item(self):
            return type(self._learr.item())(self._learr.item())

        monkeypatch.setattr(tk.MLinExpr, "item", item)


@pytest.mark.usefixtures("mlinexpr_item")
def test_simpleexpr_one_element_matrices(fa, core, tk, mk, x, y):
    assert lin_terms(fa._simpleexpr(tk.MVar(mk.objarray([x], ())))) == ([(1.0, x)], 0.0)
    mle = tk.MLinExpr(mk.objarray([2 * x + 1], (1, 1)))
    out = fa._simpleexpr(mle)
    assert lin_terms(out) == ([(2.0, x)], 1.0) and out is not mle._learr[0, 0]

    def fake_mquad(element, compact=False):
        # MQuadExpr is not built yet: a subclass hands out the element the way item() will.
        sub = type(
            "OneQuad",
            (tk.MQuadExpr,),
            {
                "__init__": lambda self: None,
                "_is_compact": compact,
                "item": lambda self: core.QuadExpr(element),
            },
        )
        return sub()

    out = fa._simpleexpr(fake_mquad(x * y + x * y))
    assert type(out) is core.QuadExpr and out.size() == 1
    out = fa._simpleexpr(fake_mquad(core.QuadExpr(3 * x)))
    assert type(out) is core.LinExpr and lin_terms(out) == ([(3.0, x)], 0.0)
    with pytest.raises(AssertionError):
        fa._simpleexpr(fake_mquad(x * y, compact=True))
    with pytest.raises(ValueError):
        fa._simpleexpr(tk.MVar(mk.objarray([x, y])))


@pytest.mark.parametrize("bad", ["abc", None, [1, 2], object()])
def test_simpleexpr_refuses(fa, core, bad):
    with pytest.raises(fa.VelnorError) as err:
        fa._simpleexpr(bad)
    assert err.value.errno == -1
    assert str(err.value) == "Unable to convert argument to an expression"


def test_simpleexpr_refuses_nlexpr(fa, core, x):
    with pytest.raises(fa.VelnorError):
        fa._simpleexpr(core.NLExpr._from_var(x))


def test_coerce_into_nlexpr_scalar_kinds(fa, core, x, y):
    vln = fa.VLN
    nl = core.NLExpr._from_var(x)
    assert fa._coerce_into_nlexpr(nl) is nl
    for value in (x, 2 * x + 1, x * y, 3, 2.5):
        out = fa._coerce_into_nlexpr(value)
        assert type(out) is core.NLExpr
    assert fa._coerce_into_nlexpr(x)._root.opcode == vln.OPCODE_VARIABLE
    const = fa._coerce_into_nlexpr(4)._root
    assert const.opcode == vln.OPCODE_CONSTANT and const.children == (4.0,)


def test_coerce_into_nlexpr_matrix_kinds(fa, core, tk, mk, monkeypatch, x):
    # The MNLExpr builders are not built yet: record which one is asked for.
    calls = []
    for name in ("_from_mvar", "_from_mlinexpr", "_from_mquadexpr"):
        builder = classmethod(lambda cls, a, n=name: calls.append(n) or n)
        monkeypatch.setattr(tk.MNLExpr, name, builder)
    mv = tk.MVar(mk.objarray([x]))
    assert fa._coerce_into_nlexpr(mv) == "_from_mvar"
    assert fa._coerce_into_nlexpr(tk.MLinExpr(mk.objarray([x + 1]))) == "_from_mlinexpr"
    mq = type("Q", (tk.MQuadExpr,), {"__init__": lambda self: None})()
    assert fa._coerce_into_nlexpr(mq) == "_from_mquadexpr"
    mnl = type("N", (tk.MNLExpr,), {"__init__": lambda self: None})()
    assert fa._coerce_into_nlexpr(mnl) is mnl
    assert calls == ["_from_mvar", "_from_mlinexpr", "_from_mquadexpr"]


@pytest.mark.parametrize("bad, text", [(None, "None"), ("abc", "abc"), ([1], "[1]")])
def test_coerce_into_nlexpr_refuses(fa, bad, text):
    with pytest.raises(ValueError) as err:
        fa._coerce_into_nlexpr(bad)
    assert str(err.value) == f"Could not convert {text} to NLExpr"


def test_unpack_minus(fa, core, x, y):
    vln = fa.VLN
    T = core._ExprTree
    f = T._from_multiply(T._from_var(x), T._from_var(y))
    five = T(vln.OPCODE_CONSTANT, [5])
    nle = core.NLExpr(T(vln.OPCODE_MINUS, [f, five]))
    expr, value = fa._unpack_minus(nle)
    assert type(expr) is core.NLExpr and expr is not nle and expr._root is f
    assert value == 5 and type(value) is int

    for tree in (
        T(vln.OPCODE_MINUS, [five, f]),  # constant on the left
        T._from_plus(f, five),
        T._from_var(x),
    ):
        nle = core.NLExpr(tree)
        expr, value = fa._unpack_minus(nle)
        assert expr is nle and value == 0.0 and type(value) is float

    with pytest.raises(ValueError, match="unpack"):
        fa._unpack_minus(core.NLExpr(T(vln.OPCODE_MINUS, [f])))
    with pytest.raises(ValueError, match="unpack"):
        fa._unpack_minus(core.NLExpr(T(vln.OPCODE_MINUS, [f, T(vln.OPCODE_CONSTANT, [1, 2])])))
    with pytest.raises(AttributeError):
        fa._unpack_minus(x)
