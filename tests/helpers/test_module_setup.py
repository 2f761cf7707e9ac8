"""Module _helpers: namespace bindings in order, function attributes, argument binding, loading."""

import subprocess
import sys

import pytest

from voviride import _NLFUNCS

IMPORTED = ["Var", "LinExpr", "QuadExpr", "NLExpr", "_ExprTree", "tupledict", "tuplelist"]
MATRIX = ["MVar", "MLinExpr", "MQuadExpr", "MNLExpr"]
FUNCTIONS = ["quicksum", "multidict", "_apply_nlfunc", *_NLFUNCS]
LATER = FUNCTIONS[2:]  # the nonlinear builders


def test_namespace_holds_the_bindings_in_order(hp, core):
    import warnings

    import voviride._tensorkit as tk

    names = [n for n in vars(hp) if not (n.startswith("__") and n.endswith("__"))]
    assert names == ["warnings", *IMPORTED, *MATRIX, *FUNCTIONS]
    assert hp.warnings is warnings
    for name in IMPORTED:
        assert getattr(hp, name) is getattr(core, name)
    for name in MATRIX:
        assert getattr(hp, name) is getattr(tk, name)


def test_function_attributes(hp):
    for name in FUNCTIONS:
        fn = getattr(hp, name)
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "voviride._helpers")
    for name in ("quicksum", "multidict"):
        doc = getattr(hp, name).__doc__
        sections = ["ROUTINE:", "PURPOSE:", "ARGUMENTS:", "RETURN VALUE:", "EXAMPLE:"]
        assert [doc.index(s) for s in sections] == sorted(doc.index(s) for s in sections)
        assert f"{name}(" in doc.split("PURPOSE:")[0]
    assert "Split a single dictionary into multiple dictionaries." in hp.multidict.__doc__
    assert "data: A dictionary that maps each key to a list of 'n' values." in hp.multidict.__doc__
    assert "A list of the shared keys, followed by individual tupledicts." in hp.multidict.__doc__
    assert "quicksum([1.0, 2*y, 3*z*z])" in hp.quicksum.__doc__


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(), r"missing 1 required positional argument: 'list'"),
        (lambda f: f([], []), r"takes 1 positional argument but 2 were given"),
        (lambda f: f(items=[]), r"got an unexpected keyword argument 'items'"),
        (lambda f: f([], list=[]), r"got multiple values for argument 'list'"),
    ],
)
def test_argument_binding_errors(hp, call, message):
    with pytest.raises(TypeError, match=message):
        call(hp.quicksum)


def test_keyword_arguments(hp):
    assert hp.quicksum(list=[1.0, 2.0]).getConstant() == 3.0
    assert hp.multidict(data={"a": [1]})[1] == {"a": 1}


@pytest.mark.parametrize("name", LATER[1:-1])
def test_builders_put_one_node_over_a_number(hp, core, name):
    nle = getattr(hp, name)(1.0)
    assert type(nle) is core.NLExpr
    assert nle._root.children[0].children == (1.0,)
    assert getattr(hp, name).__doc__.startswith(f"ROUTINE:\n  {name}(expr)")


def _run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)


def test_loading_imports_no_numpy():
    out = _run(
        "import sys, voviride._helpers\n"
        "print(sorted(m for m in ('numpy', 'scipy') if m in sys.modules))"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize(
    "module, name", [("voviride._core", "tupledict"), ("voviride._tensorkit", "MNLExpr")]
)
def test_missing_import_fails_the_load(module, name):
    out = _run(
        f"import sys, importlib, {module} as m\n"
        f"delattr(m, {name!r})\n"
        "try:\n"
        "    import voviride._helpers\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e)\n"
        "print('voviride._helpers' in sys.modules)"
    )
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.strip().splitlines()
    assert first.startswith(f"ImportError cannot import name '{name}' from '{module}'")
    assert second == "False"
