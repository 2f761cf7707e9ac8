"""The package as a user installs and imports it: the public names of `import voviride`, a model
built and solved through them from a folder outside the checkout, the signatures that help(),
IDEs and notebooks read, the general-expression builders, voviride.nlfunc, and dir() of handles."""

import ast
import inspect
import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

import voviride as vv
from voviride import _batch, _core, _exception, _helpers, _model, _tensorkit, _vln

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]

# Each public name of the package and the module object it re-exports.
PUBLIC = {
    _vln: "VLN",
    _exception: "VelnorError",
    _model: "Model",
    _batch: "Batch",
    _core: "Env Var Constr QConstr SOS GenConstr NLConstr LinExpr QuadExpr NLExpr GenExpr "
    "TempConstr Column tupledict tuplelist and_ or_ max_ min_ abs_ norm",
    _tensorkit: "MVar MLinExpr MQuadExpr MNLExpr MConstr MQConstr MGenConstr MNLConstr vstack "
    "hstack concatenate",
    _helpers: "quicksum multidict sqrt sin cos tan exp log log2 log10 logistic tanh square signpow",
}
NLFUNCS = "sqrt sin cos tan exp log log2 log10 logistic tanh square signpow".split()


def test_public_names_are_the_modules_own_objects():
    names = set()
    for module, text in PUBLIC.items():
        for name in text.split():
            assert getattr(vv, name) is getattr(module, name), name
            names.add(name)
    assert set(vv.__all__) == names | {"nlfunc"}
    assert sorted(vv.nlfunc.__all__) == sorted(NLFUNCS)
    for name in NLFUNCS:
        assert getattr(vv.nlfunc, name) is getattr(_helpers, name)


def test_names_for_tools_that_read_the_source():
    # The TYPE_CHECKING imports of __init__.py name what the package exports at run time.
    tree = ast.parse(pathlib.Path(vv.__file__).read_text())
    block = next(
        n for n in tree.body if isinstance(n, ast.If) and "TYPE_CHECKING" in ast.unparse(n)
    )
    imported = {a.asname or a.name for n in block.body for a in n.names}
    assert imported == set(vv.__all__)
    assert set(dir(vv)) >= set(vv.__all__)
    with pytest.raises(AttributeError, match="has no attribute 'Modle'"):
        vv.Modle


def test_dir_lists_the_package_names():
    vv.Model  # loads voviride._model, which then is an attribute of the package
    names = set(dir(vv))
    assert names >= set(vv.__all__)
    assert {"TYPE_CHECKING", "importlib", "_EXPORTS", "_model"}.isdisjoint(names)
    assert all(n.startswith("__") and n.endswith("__") for n in names - set(vv.__all__))


def test_installed_package_carries_no_build_files():
    pkg = pathlib.Path(vv.__file__).parent
    assert pkg != CHECKOUT / "src" / "voviride"
    stray = [p.name for p in pkg.rglob("*") if p.suffix in (".cpp", ".h", ".txt", ".cmake")]
    assert stray == []


# Run by a fresh interpreter in a folder outside the checkout: an LP solved by HiGHS and a model
# with a general constraint (z = max(x, y, 1.5)) and a nonlinear one (w = exp(x)) solved by SCIP.
SCRIPT = textwrap.dedent(
    """
    import json, sys
    import voviride as vv

    # The package loads a module when one of its names is first asked for.
    out = {"file": vv.__file__, "loaded": [m for m in sys.modules if m.startswith("voviride.")]}
    from voviride import nlfunc

    env = vv.Env()
    env.setParam("OutputFlag", 0)
    with vv.Model("lp", env=env) as m:
        x = m.addVars(["a", "b"], ub=4.0, name="x")
        cap = m.addConstr(vv.quicksum(x.values()) <= 6, name="cap")
        m.setObjective(3 * x["a"] + 2 * x["b"], vv.VLN.MAXIMIZE)
        m.optimize()
        out["lp"] = [m.Status, m.ObjVal, x["a"].X, x["b"].X, cap.Pi]
    with vv.Model("gen", env=env) as m:
        x = m.addVar(lb=-2, ub=1, name="x")
        y = m.addVar(lb=-3, ub=1, name="y")
        z = m.addVar(lb=-10, name="z")
        w = m.addVar(lb=0, ub=10, name="w")
        m.addConstr(z == vv.max_(x, y, constant=1.5))
        m.addConstr(w == nlfunc.exp(x))
        m.setObjective(z + w)
        m.optimize()
        out["gen"] = [m.Status, m.ObjVal, z.X, w.X]
    env.close()
    print(json.dumps(out))
    """
)


def test_a_model_built_through_the_package_names_from_another_folder(tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", SCRIPT], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.splitlines()[-1])
    assert not pathlib.Path(out["file"]).is_relative_to(CHECKOUT / "src")
    assert out["loaded"] == []
    assert out["lp"] == pytest.approx([vv.VLN.OPTIMAL, 16.0, 4.0, 2.0, 2.0])
    # z = max(x, y, 1.5) >= 1.5 and w = exp(x) > 0: the optimum is x at its bound -2.
    status, obj, z, w = out["gen"]
    assert status == vv.VLN.OPTIMAL
    assert z == pytest.approx(1.5, abs=1e-6)
    assert w == pytest.approx(2.718281828**-2, rel=1e-4)
    assert obj == pytest.approx(z + w, rel=1e-6)


# Parameter names of every public Model method after self, as each method's documentation names
# them.
MODEL_METHODS = """
    addConstr: lhs name
    addConstrs: constrs name
    addGenConstrAbs: resvar argvar name
    addGenConstrAnd: resvar vars name
    addGenConstrCos: xvar yvar name options
    addGenConstrExp: xvar yvar name options
    addGenConstrExpA: xvar yvar a name options
    addGenConstrIndicator: binvar binval lhs sense rhs name
    addGenConstrLog: xvar yvar name options
    addGenConstrLogA: xvar yvar a name options
    addGenConstrLogistic: xvar yvar name options
    addGenConstrMax: resvar vars constant name
    addGenConstrMin: resvar vars constant name
    addGenConstrNL: resvar nle name
    addGenConstrNLAdv: resvar opcode data parent name
    addGenConstrNorm: resvar vars which name
    addGenConstrOr: resvar vars name
    addGenConstrPoly: xvar yvar p name options
    addGenConstrPow: xvar yvar a name options
    addGenConstrPWL: xvar yvar xpts ypts name
    addGenConstrSin: xvar yvar name options
    addGenConstrTan: xvar yvar name options
    addLConstr: lhs sense rhs name
    addMConstr: A x sense b name
    addMQConstr: Q c sense rhs xQ_L xQ_R xc name
    addMVar: shape lb ub obj vtype name
    addNLConstr: lhs sense rhs name
    addNLConstrAdv: opcode data parent sense rhs name
    addQConstr: lhs sense rhs name
    addQPTerms: expr
    addRange: expr lower upper name
    addSOS: type vars wts
    addVar: lb ub obj vtype name column
    addVars: *indexes lb ub obj vtype name
    basisHead:
    cbCut: lhs sense rhs
    cbGet: what
    cbGetNodeRel: vars
    cbGetSolution: vars
    cbLazy: lhs sense rhs
    cbProceed:
    cbSetParam: paramname newval
    cbSetSolution: vars solution
    cbStopOneMultiObj: objnum
    cbUseSolution:
    chgCoeff: constr var newvalue
    close:
    computeIIS: callback wheres
    convertToFixed:
    copy: env
    delNLObj:
    delQPTerms:
    discardConcurrentEnvs:
    discardMultiobjEnvs:
    display: obj
    dispose:
    dualize:
    feasibility:
    feasRelax: relaxobjtype minrelax vars lbpen ubpen constrs rhspen
    feasRelaxS: relaxobjtype minrelax vrelax crelax
    fixed:
    getA:
    getAttr: attrname objs
    getCoeff: constr var
    getCol: var
    getConcurrentEnv: num
    getConstrByName: name
    getConstrs:
    getGenConstrAbs: genconstr
    getGenConstrAnd: genconstr
    getGenConstrCos: genconstr
    getGenConstrExp: genconstr
    getGenConstrExpA: genconstr
    getGenConstrIndicator: genconstr
    getGenConstrLog: genconstr
    getGenConstrLogA: genconstr
    getGenConstrLogistic: genconstr
    getGenConstrMax: genconstr
    getGenConstrMin: genconstr
    getGenConstrNL: genconstr
    getGenConstrNLAdv: genconstr
    getGenConstrNorm: genconstr
    getGenConstrOr: genconstr
    getGenConstrPoly: genconstr
    getGenConstrPow: genconstr
    getGenConstrPWL: genconstr
    getGenConstrs:
    getGenConstrSin: genconstr
    getGenConstrTan: genconstr
    getJSONSolution:
    getMultiobjEnv: num
    getNLConstrLHS: nlc
    getNLConstrLHSAdv: nlc
    getNLConstrs:
    getNLObj:
    getNLObjAdv:
    getObjective: index
    getParamInfo: paramname
    getPWLObj: var
    getQ:
    getQCMatrices: qc
    getQConstrs:
    getQCRow: qc
    getQPTerms:
    getRow: constr
    getSOS: sos
    getSOSs:
    getTuneResult: i
    getVarByName: name
    getVars:
    linearize:
    message: msg
    optimize: callback wheres
    optimizeAsync: callback wheres
    optimizeBatch:
    prefetchAttr: attrname
    presolve:
    printAttr: attrname filter
    printQuality:
    printStats:
    read: filename
    relax:
    remove: items
    reset: clearall
    resetParams:
    setAttr: attrname arg1 arg2
    setMObjective: Q c constant xQ_L xQ_R xc sense
    setNLObj: nle
    setNLObjAdv: opcode data parent
    setObjective: expr sense
    setObjectiveN: expr index priority weight abstol reltol name
    setParam: paramname newval
    setPWLObj: var x y
    singleScenarioModel:
    singularVectors:
    sync:
    terminate:
    tune: callback
    update:
    write: filename
    writeTuneResult: result filename
"""

# Module functions of the package and their parameter names.
FUNCTIONS = {
    "quicksum": "list",
    "multidict": "data",
    "signpow": "base exponent",
    "vstack": "tup",
    "hstack": "tup",
    "concatenate": "tup axis",
    "max_": "*args constant",
    "min_": "*args constant",
    "abs_": "arg",
    "and_": "*args",
    "or_": "*args",
    "norm": "vars which",
    **{name: "expr" for name in NLFUNCS if name != "signpow"},
}


def parameter_names(fn):
    marks = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [marks.get(p.kind, "") + p.name for p in inspect.signature(fn).parameters.values()]


def test_signatures_of_every_public_model_method():
    expected = {}
    for line in MODEL_METHODS.strip().splitlines():
        name, params = line.split(":")
        expected[name.strip()] = params.split()
    public = sorted(k for k, v in vars(vv.Model).items() if not k.startswith("_") and callable(v))
    assert public == sorted(expected)
    model = vv.Model()
    for name in public:
        assert parameter_names(getattr(vv.Model, name)) == ["self"] + expected[name], name
        # A bound method drops self, as a Python method does.
        assert parameter_names(getattr(model, name)) == expected[name], name
    model.dispose()
    sig = inspect.signature(vv.Model.addVar)
    assert [sig.parameters[p].default for p in ("lb", "vtype", "column")] == [0.0, "C", None]


def test_signatures_of_module_functions():
    for name, params in FUNCTIONS.items():
        assert parameter_names(getattr(vv, name)) == params.split(), name
    for name in NLFUNCS:
        assert inspect.signature(getattr(vv.nlfunc, name)) == inspect.signature(getattr(vv, name))


def public_callables():
    """Every public class and function of the package with every callable its classes offer
    (their own members, those of _core's C types and what they inherit)."""
    for name in vv.__all__:
        obj = getattr(vv, name)
        if inspect.ismodule(obj):
            continue
        yield name, obj
        if not inspect.isclass(obj):
            continue
        for attr in dir(obj):
            member = inspect.getattr_static(obj, attr)
            if isinstance(member, (staticmethod, classmethod)):
                member = getattr(obj, attr)
            if callable(member) and not inspect.isclass(member):
                yield f"{name}.{attr}", member


def test_every_public_callable_has_a_signature():
    missing = []
    for name, obj in public_callables():
        try:
            inspect.signature(obj)
        except (TypeError, ValueError) as exc:
            missing.append(f"{name}: {exc}")
    assert missing == []


# Callables that collect their arguments in *args or **kwargs, or whose signatures _core's C
# types declare: the parameters and defaults they show.
SHOWN = [
    (vv.Model, "name='', env=None, cmodel=None"),
    (vv.Batch, "batchID, env=None"),
    (
        vv.Model.addVars,
        "self, *indexes, lb=0.0, ub=1e+100, obj=0.0, vtype='C', name=''",
    ),
    (vv.Env, "logfilename=None, *, cenv=None"),
    (vv.Var, "cmodel, index"),
    (vv.NLConstr, "cmodel, index"),
    (vv.Var.setAttr, "self, attrname, newval, /"),
    (vv.LinExpr, "arg1=None, arg2=None"),
    (vv.LinExpr.addTerms, "self, /, coeffs, vars"),
    (vv.QuadExpr.addTerms, "self, /, coeffs, vars, vars2=None"),
    (vv.TempConstr, "lhs, sense, rhs"),
    (vv.tupledict, "iterable=(), /, **kwargs"),
    (vv.tupledict.select, "self, /, *pattern"),
    (vv.tupledict.prod, "self, coeff, /, *pattern"),
    (vv.Env.setParam, "self, paramname, newval, /"),
]


@pytest.mark.parametrize("fn, shown", SHOWN, ids=[getattr(f, "__qualname__", "") for f, _ in SHOWN])
def test_shown_signatures(fn, shown):
    assert str(inspect.signature(fn)) == f"({shown})"


def test_text_signature_leaves_docstrings_as_they_are():
    fn = vv.Model.addConstr
    assert fn.__text_signature__ == "(self, lhs, name='')"
    assert fn.__doc__.lstrip().startswith("ROUTINE:")


@pytest.fixture
def model():
    env = vv.Env()
    env.setParam("OutputFlag", 0)
    m = vv.Model(env=env)
    yield m
    m.dispose()
    env.close()


def test_general_expression_builders(model):
    x, y, w, z = (model.addVar(vtype=vv.VLN.BINARY, name=n) for n in "xywz")
    td = vv.tupledict({1: x, 2: y})
    cases = [
        (vv.max_(x, [y], constant=1), "getGenConstrMax", (z, [x, y], 1.0)),
        (vv.max_(td), "getGenConstrMax", (z, [x, y], -vv.VLN.INFINITY)),
        (vv.min_((v for v in (x, y)), constant=0.5), "getGenConstrMin", (z, [x, y], 0.5)),
        (vv.abs_(x), "getGenConstrAbs", (z, x)),
        (vv.and_(x, y, w), "getGenConstrAnd", (z, [x, y, w])),
        (vv.or_([x, y]), "getGenConstrOr", (z, [x, y])),
        (vv.norm([x, y], 2), "getGenConstrNorm", (z, [x, y], 2.0)),
        (vv.norm(td, 1), "getGenConstrNorm", (z, [x, y], 1.0)),
    ]
    added = []
    for expr, getter, expected in cases:
        assert isinstance(expr, vv.GenExpr)
        added.append((model.addConstr(z == expr, name=getter), getter, expected))
    model.update()
    for constr, getter, expected in added:
        assert getattr(model, getter)(constr) == expected, getter
    with pytest.raises(vv.VelnorError, match="only be equal to a single var"):
        model.addConstr(2 * z == vv.max_(x, y))


def test_nlfunc_takes_variables_expressions_and_matrix_objects(model):
    x = model.addVar()
    X = model.addMVar((2,))
    args = [
        (x, vv.NLExpr),
        (2 * x + 1, vv.NLExpr),
        (x * x, vv.NLExpr),
        (vv.nlfunc.sin(x), vv.NLExpr),
    ]
    args += [(X, vv.MNLExpr), (2 * X, vv.MNLExpr), (X * X, vv.MNLExpr), (vv.exp(X), vv.MNLExpr)]
    for arg, kind in args:
        for name in NLFUNCS:
            fn = getattr(vv.nlfunc, name)
            result = fn(arg, 2.0) if name == "signpow" else fn(arg)
            assert isinstance(result, kind), (name, type(arg))


def test_dir_of_handles_lists_their_solver_attributes(model):
    x = model.addVar(name="x")
    y = model.addVar(name="y")
    handles = [
        (x, {"X", "LB", "UB", "VarName", "RC"}),
        (model.addConstr(x + y <= 1), {"Pi", "Slack", "RHS", "ConstrName"}),
        (model.addQConstr(x * x <= 1), {"QCPi", "QCRHS", "QCName"}),
        (model.addSOS(vv.VLN.SOS_TYPE1, [x, y]), {"IISSOS"}),
        (model.addConstr(y == vv.abs_(x)), {"GenConstrName", "GenConstrType"}),
        (model.addConstr(y == vv.nlfunc.exp(x)), {"NLConstrName"}),
    ]
    model.update()
    for handle, attrs in handles:
        names = dir(handle)
        assert names == sorted(set(names))
        assert attrs <= set(names), type(handle).__name__
        assert {"getAttr", "setAttr", "__cindex__"} <= set(names)
        assert "X" not in names or handle is x
    model.dispose()  # detaches the handles: no library left to ask
    assert "X" not in dir(x) and "getAttr" in dir(x)


def test_shown_signatures_leave_the_binding_as_it_is(model):
    # Model.__new__ and addVars still collect what they are given and check it themselves.
    with pytest.raises(TypeError, match=r"^addVars\(\) got unexpected keyword argument\(s\) "):
        model.addVars(2, lbound=1.0)
    assert vv.Model.__new__(vv.Model, "x", extra=1)._cmodel is None
