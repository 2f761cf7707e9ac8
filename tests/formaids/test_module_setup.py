"""Loading voviride._formaids: its namespace, function signatures and import failures."""

import subprocess
import sys

import pytest

DEFINED = [
    "_simpleexpr",
    "_extract_varlike_cindex",
    "_extract_constrlike_cindex",
    "_extract_qconstrlike_cindex",
    "_extract_genconstrlike_cindex",
    "_extract_soslike_cindex",
    "_convert_mle_to_predvar_predval",
    "_indexname",
    "simplify_tuple",
    "_instruction_argvals",
    "_genexpr_key",
    "_nd_indexed_names",
    "_map_coldata_to_vars",
    "_listify",
    "_wheres_bitvector",
    "_coerce_into_nlexpr",
    "_unpack_minus",
    "_quadexpr_to_qarrays",
]
IMPORTED = (
    ["dis", "functools", "itertools", "operator", "re", "sys", "Iterable"]
    + ["Constr", "VelnorError", "QConstr", "Var", "SOS", "GenConstr", "NLExpr", "_isscalar"]
    + ["tupledict", "VLN"]
    + ["MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar", "MGenConstr", "MNLExpr", "_isstr"]
)


def test_namespace_in_binding_order(fa):
    names = [n for n in vars(fa) if not n.startswith("__")]
    assert names == IMPORTED + DEFINED
    assert fa.__doc__ == (
        "\nUtility functions that are *only* used by the Model class.\n"
        "Free to depend on voviride classes.\n"
    )
    import voviride._core as core

    assert fa.Var is core.Var and fa.VelnorError is core.VelnorError


def test_function_identity_and_defaults(fa):
    for name in DEFINED:
        obj = getattr(fa, name)
        assert obj.__module__ == "voviride._formaids"
        assert obj.__qualname__ == name
    assert fa._extract_varlike_cindex.__defaults__ == (None,)
    assert fa._map_coldata_to_vars.__defaults__ == (None,)
    assert fa._indexname.__defaults__ is None
    assert fa._listify.__init__.__qualname__ == "_listify.__init__"
    assert fa._listify.flatten.__qualname__ == "_listify.flatten"
    assert fa._listify.listify.__qualname__ == "_listify.listify"
    assert fa._listify.__mro__ == (fa._listify, object)
    # every parameter can be named
    assert fa._indexname(index=1, name="x") == "x[1]"
    assert fa._quadexpr_to_qarrays.__name__ == "_quadexpr_to_qarrays"


def test_functions_read_module_globals_when_called(fa, monkeypatch, core, model):
    v = core.Var(model._cmodel, 0)

    class Other:
        pass

    monkeypatch.setattr(fa, "Var", Other)
    with pytest.raises(TypeError, match="is not a variable"):
        fa._extract_varlike_cindex(v)
    monkeypatch.undo()
    assert fa._extract_varlike_cindex(v) == 0


def _run(code, *flags):
    return subprocess.run(
        [sys.executable, *flags, "-c", code], capture_output=True, text=True, check=False
    )


def test_import_fails_without_tensorkit_and_can_be_retried():
    code = """
import sys
sys.modules["voviride._tensorkit"] = None
try:
    import voviride._formaids
except ImportError as e:
    print("ERR", e)
assert "voviride._formaids" not in sys.modules
del sys.modules["voviride._tensorkit"]
import voviride._formaids as fa
print("OK", fa._wheres_bitvector([1]))
"""
    out = _run(code)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("ERR") and "_tensorkit" in lines[0]
    assert lines[1] == "OK 2"
