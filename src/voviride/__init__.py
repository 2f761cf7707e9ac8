"""voviride: build optimisation models in Python, solve them and read the results.

    import voviride as vv

    with vv.Model("plan") as m:
        x = m.addVar(ub=4, name="x")
        y = m.addVar(ub=3, name="y")
        m.addConstr(x + 2 * y <= 8, name="capacity")
        m.setObjective(3 * x + 5 * y, vv.VLN.MAXIMIZE)
        m.optimize()
        print(m.ObjVal, x.X, y.X)

The names here are the extension modules' own objects, gathered in one place; the nonlinear
functions (exp, log, sin, ...) are also in voviride.nlfunc.
"""

# Each name is fetched from its module the first time it is asked for: importing one module of
# the package (voviride._util, say) loads that module and what it imports itself, nothing more.

import importlib
from typing import TYPE_CHECKING

# The nonlinear functions, as voviride.nlfunc lists them, in the order _helpers binds them.
_NLFUNCS = (
    "sqrt",
    "sin",
    "cos",
    "tan",
    "exp",
    "log",
    "log2",
    "log10",
    "logistic",
    "tanh",
    "square",
    "signpow",
)
_EXPORTS = {
    "voviride._vln": ["VLN"],
    "voviride._exception": ["VelnorError"],
    "voviride._model": ["Model"],
    "voviride._batch": ["Batch"],
    "voviride._core": [
        "Env",
        "Var",
        "Constr",
        "QConstr",
        "SOS",
        "GenConstr",
        "NLConstr",
        "LinExpr",
        "QuadExpr",
        "NLExpr",
        "GenExpr",
        "TempConstr",
        "Column",
        "tupledict",
        "tuplelist",
        "and_",
        "or_",
        "max_",
        "min_",
        "abs_",
        "norm",
    ],
    "voviride._tensorkit": [
        "MVar",
        "MLinExpr",
        "MQuadExpr",
        "MNLExpr",
        "MConstr",
        "MQConstr",
        "MGenConstr",
        "MNLConstr",
        "vstack",
        "hstack",
        "concatenate",
    ],
    "voviride._helpers": ["quicksum", "multidict", *_NLFUNCS],
}
_WHERE = {name: module for module, names in _EXPORTS.items() for name in names}
__all__ = [*_WHERE, "nlfunc"]


def __getattr__(name):
    if name == "nlfunc":
        return importlib.import_module("voviride.nlfunc")
    module = _WHERE.get(name)
    if module is None:
        raise AttributeError(f"module 'voviride' has no attribute '{name}'")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    # The package's own names and the module attributes every module has (__name__, __doc__, ...);
    # not the helpers this file imports for itself, nor the private modules loaded on the way.
    return sorted({*__all__, *(n for n in globals() if n.startswith("__") and n.endswith("__"))})


# The same names for tools that read the source instead of running it (IDEs, type checkers).
if TYPE_CHECKING:
    from voviride import nlfunc
    from voviride._batch import Batch
    from voviride._core import (
        SOS,
        Column,
        Constr,
        Env,
        GenConstr,
        GenExpr,
        LinExpr,
        NLConstr,
        NLExpr,
        QConstr,
        QuadExpr,
        TempConstr,
        Var,
        abs_,
        and_,
        max_,
        min_,
        norm,
        or_,
        tupledict,
        tuplelist,
    )
    from voviride._exception import VelnorError
    from voviride._helpers import (
        cos,
        exp,
        log,
        log2,
        log10,
        logistic,
        multidict,
        quicksum,
        signpow,
        sin,
        sqrt,
        square,
        tan,
        tanh,
    )
    from voviride._model import Model
    from voviride._tensorkit import (
        MConstr,
        MGenConstr,
        MLinExpr,
        MNLConstr,
        MNLExpr,
        MQConstr,
        MQuadExpr,
        MVar,
        concatenate,
        hstack,
        vstack,
    )
    from voviride._vln import VLN
