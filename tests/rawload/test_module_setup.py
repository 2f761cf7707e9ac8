"""Module _rawload: namespace in order, function attributes, keyword-only binding, defaults taken
at load, globals read when a function runs, and a load that imports no NumPy."""

import subprocess
import sys

import numpy as np
import pytest

from _support import VLN

FUNCTIONS = [
    "_check_platform",
    "_load_model_check_args",
    "_load_model_memoryview",
    "_add_qp_terms_check_args",
    "_add_qp_terms_memoryview",
]


def test_namespace_holds_the_imports_then_the_functions(rl, core, mm, VLN, VelnorError):
    names = [n for n in vars(rl) if not (n.startswith("__") and n.endswith("__"))]
    assert names == ["Env", "VelnorError", "Model", "VLN", *FUNCTIONS]
    assert (rl.Env, rl.VelnorError, rl.Model, rl.VLN) == (core.Env, VelnorError, mm.Model, VLN)


def test_function_attributes_and_docstrings(rl):
    for name in FUNCTIONS:
        fn = getattr(rl, name)
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "voviride._rawload")
    documented = {"_load_model_memoryview", "_add_qp_terms_memoryview"}
    for name in FUNCTIONS:
        assert (getattr(rl, name).__doc__ is not None) == (name in documented)
    for name in documented:
        doc = getattr(rl, name).__doc__
        assert "call directly at own risk!" in doc
        assert "check: False disables the careful type checks" in doc
    assert "Returns a new Model" in rl._load_model_memoryview.__doc__
    assert "update() is not run" in rl._add_qp_terms_memoryview.__doc__
    assert rl._check_platform() is None


def test_keyword_defaults(rl, VLN):
    assert rl._load_model_memoryview.__kwdefaults__ == dict(
        modelname=None,
        objsense=VLN.MINIMIZE,
        objcon=0.0,
        obj=None,
        lb=None,
        ub=None,
        vtype=None,
        check=True,
    )
    assert rl._add_qp_terms_memoryview.__kwdefaults__ == {"check": True}
    assert rl._load_model_check_args.__kwdefaults__ is None


@pytest.mark.parametrize(
    "name, call, message",
    [
        (
            "_load_model_memoryview",
            lambda f: f(None),
            "takes 0 positional arguments but 1 was given",
        ),
        ("_load_model_check_args", lambda f: f(1), "takes 0 positional arguments but 1 was given"),
        (
            "_add_qp_terms_memoryview",
            lambda f: f(None, 0, None, None, None),
            "takes 0 positional arguments but 5 were given",
        ),
        (
            "_load_model_memoryview",
            lambda f: f(env=None),
            "missing 8 required keyword-only arguments",
        ),
        (
            "_add_qp_terms_check_args",
            lambda f: f(0, None, None),
            "missing 1 required positional argument: 'qval'",
        ),
        ("_check_platform", lambda f: f(1), "takes 0 positional arguments but 1 was given"),
    ],
)
def test_argument_binding(rl, name, call, message):
    with pytest.raises(TypeError, match=message):
        call(getattr(rl, name))


def test_checker_and_error_class_are_read_when_the_loader_runs(rl, env, monkeypatch, helpers_rl):
    seen = []

    def checker(**kw):
        seen.append(sorted(kw))
        raise LookupError("replaced checker")

    monkeypatch.setattr(rl, "_load_model_check_args", checker)
    with pytest.raises(LookupError, match="replaced checker"):
        rl._load_model_memoryview(env=env, **helpers_rl.arrays())
    assert seen == [sorted(helpers_rl.check_args())]

    class OwnError(Exception):
        def __init__(self, code, text):
            super().__init__(code, text)

    monkeypatch.setattr(rl, "VelnorError", OwnError)
    with pytest.raises(OwnError) as err:
        rl._load_model_memoryview(env=env, check=False, **helpers_rl.arrays(objsense=7))
    assert err.value.args == (VLN.ERROR_INVALID_ARGUMENT, "Invalid objective sense 7")

    monkeypatch.setattr(rl, "Env", int)
    with pytest.raises(TypeError, match="^'env' must be an Env object$"):
        rl._load_model_memoryview(env=env, **helpers_rl.arrays())


def test_qp_checker_is_read_when_the_loader_runs(rl, mm, monkeypatch):
    seen = []
    monkeypatch.setattr(rl, "_add_qp_terms_check_args", lambda **kw: seen.append(kw))
    m = mm.Model("q")
    try:
        rl._add_qp_terms_memoryview(model=m, numqnz=0, qrow=None, qcol=None, qval=None)
    finally:
        m.dispose()
    assert seen == [dict(numqnz=0, qrow=None, qcol=None, qval=None)]


def test_limit_is_read_from_vln_when_checking(rl, VLN, monkeypatch, helpers_rl):
    class Small:
        MAXINT = 1

    monkeypatch.setattr(rl, "VLN", Small)
    with pytest.raises(ValueError, match="^'numvars' cannot be greater than 1$"):
        rl._load_model_check_args(**helpers_rl.check_args())
    rl._load_model_check_args(
        **helpers_rl.check_args(numvars=1, vbeg=np.zeros(1, np.uint64), vlen=np.ones(1, np.int32))
    )


def test_loading_imports_no_numpy():
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys, voviride._rawload\n"
            "print(sorted(m for m in ('numpy', 'scipy') if m in sys.modules))",
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"
