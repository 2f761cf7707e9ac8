"""Module set-up of _tensorkit: classes, member tables in order with their kinds, functions."""

import importlib

import pytest

from .conftest import fresh_output

P, S, C = "property", "staticmethod", "classmethod"

MVAR = (
    "__init__ __dir__ __repr__ copy tolist fromlist:S fromvar:S nl:P transpose T:P reshape "
    "__getitem__ item _typename:P _typeenum:P __getattr__ __setattr__ __mul__ __pow__ __rpow__ "
    "__matmul__ __add__ __radd__ __sub__ __rsub__ __rmul__ __rmatmul__ __neg__ __pos__ "
    "__truediv__ __rtruediv__ _squeeze _toexpr _idxarr sum diagonal _indexed_data getAttr "
    "setAttr prefetchAttr shape:P ndim:P size:P __le__ __ge__ __eq__ __ne__"
)
MLINEXPR = (
    "__init__ _is_compact:P _allows_compact:S zeros:C _zeros_full:C _concat_matmulparts "
    "_extract_Axb _convert_to_full _to_full _from_compact_affine_expr:C _add_matmul_part "
    "_from_matmul_right:C _from_matmul_left:C _from_matmul_right_ndarray:C "
    "_from_matmul_right_spmatrix:C _from_matmul_left_ndarray:C _from_matmul_left_spmatrix:C "
    "_from_mvar:C _from_mvar_compact:C _from_mvar_full:C _from_var:C _from_linexpr:C "
    "_from_linexprs:C __repr__ ndim:P shape:P size:P _leading_adim:P item __getitem__ "
    "__setitem__ _setitem_linexpr _setitem_mlinexpr _setitem_iaddable __add__ "
    "_add_compact_mlinexpr _add_compact_mlinexpr_compact _add_full_mlinexpr _add_full_ndarray "
    "__radd__ __iadd__ _iadd_compact_mlinexpr_compact _iadd_compact_var _iadd_compact_linexpr "
    "_iadd_compact_mlinexpr _iadd_full_scalar _iadd_full_ndarray _iadd_full_mlinexpr __sub__ "
    "__rsub__ __isub__ __itruediv__ __truediv__ __rtruediv__ __imul__ _imul_compact_scalar "
    "_imul_compact_ndarray _imul_compact_spmatrix _imul_full_spmatrix _imul_scalar "
    "_imul_ndarray __mul__ _mul_compact_ndarray _mul_ndarray_numpy _mul_full_mlinexpr_mvar "
    "__rmul__ _split_lin_quad:S __matmul__ _matmul_compact_spmatrix_or_ndarray "
    "_matmul_full_spmatrix_or_ndarray _matmul_compact_mvar _matmul_full_mvar "
    "_matmul_compact_mlinexpr _matmul_compact_mlinexpr_compact _matmul_full_mlinexpr "
    "__rmatmul__ _rmatmul_compact_spmatrix_or_ndarray _rmatmul_full_spmatrix_or_ndarray "
    "_rmatmul_full_mvar _rmatmul_compact_mvar __pos__ __pow__ __rpow__ __neg__ __le__ __ge__ "
    "__eq__ __ne__ clear _clear_compact _clear_full getConstant copy _copy_compact _copy_full "
    "_flatten _normalize sum getValue"
)
MQUADEXPR = (
    "__init__ __repr__ shape:P ndim:P size:P _is_compact:P _allows_compact:S item _add_quadpart "
    "_concat_quadparts _extract_xQy _extract_quadexpr _to_full _convert_to_full zeros:C "
    "_zeros_full:C _from_mvar_times_mvar:C _from_quad_expr:C _from_quadfun:C "
    "_from_quadfun_compact:C _from_quadfun_full:C _from_mlinexpr:C __getitem__ __setitem__ "
    "_setitem_linear _setitem_mquadexpr copy _copy_compact _copy_quadparts _copy_full "
    "_normalize _flatten sum __iadd__ _iadd_compact_mquadexpr _iadd_full_mquadexpr __add__ "
    "_add_full_mlinexpr _add_compact_mquadexpr _add_full_mquadexpr _add_compact_mlinexpr "
    "__radd__ __sub__ __rsub__ __isub__ __itruediv__ __truediv__ __rtruediv__ __imul__ "
    "_imul_compact_scalar _imul_compact_ndarray _imul_full_scalar _imul_full_ndarray __mul__ "
    "__rmul__ _mul_compact_ndarray _mul_full_ndarray __matmul__ "
    "_matmul_compact_ndarray_or_spmatrix _matmul_full_ndarray_or_spmatrix __rmatmul__ "
    "_rmatmul_compact_ndarray_or_spmatrix _rmatmul_full_ndarray_or_spmatrix getValue "
    "_getConstant clear _clear_quad_array:S __le__ __ge__ __eq__ __ne__ __pos__ __neg__ __pow__ "
    "__rpow__"
)
MCONSTR = (
    "__init__ __dir__ __repr__ __getitem__ __getattr__ __setattr__ item _idxarr _numrows tolist "
    "fromlist:C getAttr setAttr prefetchAttr shape:P size:P ndim:P _typename:P _typeenum:P"
)
MGENCONSTR = (
    "__init__ __dir__ __repr__ shape:P size:P ndim:P item tolist fromlist:C _typename:P "
    "_typeenum:P __getitem__ _idxarr getAttr setAttr __getattr__ __setattr__"
)
MNLEXPR = (
    "__init__ __repr__ _coerce_to_exprtree_array:S _from_ndarray:C _from_mvar:C "
    "_from_mlinexpr:C _from_mquadexpr:C shape:P size:P ndim:P __getitem__ __setitem__ item "
    "_dispatch_unary_op _idispatch_unary_op _dispatch_binary_op _rdispatch_binary_op "
    "_idispatch_binary_op __eq__ __ne__ __le__ __ge__ __neg__ __add__ __radd__ __iadd__ __sub__ "
    "__rsub__ __isub__ __mul__ __rmul__ __imul__ __pow__ __rpow__ __ipow__ __truediv__ "
    "__rtruediv__ __itruediv__ _sum_terms:S _multiply_term_sparse_right:S "
    "_multiply_term_sparse_left:S __matmul__ __rmatmul__ sum"
)

KIND = {"P": property, "S": staticmethod, "C": classmethod}

TABLES = {
    "MVar": (MVAR, 47, ["__array_priority__"]),
    "MLinExpr": (MLINEXPR, 99, ["__array_priority__", "_keep_compact"]),
    "MQuadExpr": (MQUADEXPR, 75, ["__array_priority__", "_keep_compact"]),
    "MConstr": (MCONSTR, 19, []),
    "MQConstr": (MCONSTR.replace("_numrows", "_numqconstrs"), 19, []),
    "MGenConstr": (MGENCONSTR, 17, []),
    "MNLExpr": (MNLEXPR, 44, ["__array_priority__"]),
    "MNLConstr": (MGENCONSTR, 17, ["_attrtype"]),
}


@pytest.mark.parametrize("name", list(TABLES))
def test_members_in_order_with_kinds(tk, name):
    table, count, class_attrs = TABLES[name]
    cls = getattr(tk, name)
    members = [m.split(":") for m in table.split()]
    assert len(members) == count
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__module__ == "voviride._tensorkit"
    keys = [
        k
        for k in cls.__dict__
        if k not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__hash__")
    ]
    assert keys == class_attrs + [m[0] for m in members]
    for member in members:
        raw = cls.__dict__[member[0]]
        kind = KIND[member[1]] if len(member) > 1 else None
        if kind is None:
            fn = raw
            assert not isinstance(raw, (property, staticmethod, classmethod))
        else:
            assert type(raw) is kind
            fn = raw.fget if kind is property else raw.__func__
            if kind is property:
                assert raw.fset is None or member[0] in ()  # getter alone
        assert fn.__name__ == member[0]
        assert fn.__qualname__ == name + "." + member[0]
        assert fn.__module__ == "voviride._tensorkit"


def test_class_attributes_docs_and_defaults(tk):
    assert [getattr(tk, c).__dict__.get("__array_priority__") for c in TABLES] == [
        100,
        100,
        100,
        None,
        None,
        None,
        100,
        None,
    ]
    assert tk.MLinExpr._keep_compact == 1 and tk.MQuadExpr._keep_compact == 1
    assert tk.MNLConstr._attrtype == 6
    assert tk.MGenConstr.__doc__ is None and tk.MNLConstr.__doc__ is None
    for c in ("MVar", "MLinExpr", "MQuadExpr", "MNLExpr", "MConstr", "MQConstr"):
        assert getattr(tk, c).__doc__
    for fn, defaults in [
        (tk.MVar.diagonal, (0, 0, 1)),
        (tk.MVar.sum, (None,)),
        (tk.MVar._squeeze, (None,)),
        (tk.MLinExpr.__init__, (None, None, None)),
        (tk.MLinExpr.__dict__["_from_compact_affine_expr"].__func__, (None, None, None, None)),
        (tk.MLinExpr.__dict__["_from_mvar"].__func__, (False,)),
        (tk.MVar.copy, None),
    ]:
        assert fn.__defaults__ == defaults
    assert tk.MVar.reshape.__kwdefaults__ == {"order": "C"}
    assert "ROUTINE" in tk.MVar.reshape.__doc__ and "PROPERTY" in tk.MVar.T.__doc__
    assert "ROUTINE" in tk.MLinExpr.zeros.__doc__


def test_module_functions_and_namespace(tk):
    names = [
        "_copy_learr",
        "_copy_learr_qearr",
        "_apply_array_manipulation_routine",
        "vstack",
        "hstack",
        "concatenate",
    ]
    for n in names:
        fn = getattr(tk, n)
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (n, n, "voviride._tensorkit")
    keys = list(vars(tk))
    order = [
        "MVar",
        "MLinExpr",
        "MQuadExpr",
        "MConstr",
        "MQConstr",
        "MGenConstr",
        *names,
        "MNLExpr",
        "MNLConstr",
    ]
    assert [k for k in keys if k in order] == order
    imported = [
        "itertools",
        "Iterable",
        "_attrlist",
        "_getattrinfo",
        "_gettypedattrlist",
        "_prefetchattr",
        "_settypedattrlist",
        "Constr",
        "GenConstr",
        "QConstr",
        "TempConstr",
        "Var",
        "GenExpr",
        "NLExpr",
        "NLConstr",
        "_ExprTree",
        "VelnorError",
        "VLN",
        "_all_refs_match",
        "_axis_to_axeslist",
        "_broadcast_shapes",
        "_isscalar",
        "_isstr",
        "_matmul_shape",
        "_dense_matmul_kernel",
        "_sparse_right_matmul_kernel",
        "_sparse_left_matmul_kernel",
    ]
    assert [k for k in keys if k in imported] == imported
    assert "__all__" not in keys and "LinExpr" not in keys


def test_every_member_is_built(tk):
    # The last member to be built converts quadratic expressions into nonlinear ones.
    r = tk.MNLExpr._from_mquadexpr(tk.MQuadExpr.zeros(3))
    assert isinstance(r, tk.MNLExpr) and r.shape == (3,)


def test_reimport_and_instances(tk, make_vars):
    assert importlib.import_module("voviride._tensorkit") is tk
    x, _ = make_vars((3,))
    e = tk.MLinExpr.zeros(3)
    for obj in (x, e):
        with pytest.raises(TypeError):
            hash(obj)
        with pytest.raises(TypeError):
            len(obj)
    assert tk.MConstr.__hash__ is object.__hash__
    tk.MLinExpr._keep_compact = 0
    try:
        assert tk.MQuadExpr._keep_compact == 1
        assert not tk.MLinExpr.zeros(3)._is_compact
    finally:
        tk.MLinExpr._keep_compact = 1


def test_load_imports_no_numpy():
    code = (
        "import sys, voviride._core as c\n"
        "for n in ('GenExpr', 'NLExpr', '_ExprTree', 'NLConstr'):\n"
        "    hasattr(c, n) or setattr(c, n, type(n, (), {}))\n"
        "import voviride._tensorkit\n"
        "print('numpy' in sys.modules, 'scipy' in sys.modules)\n"
    )
    assert fresh_output(code) == ["False", "False"]
