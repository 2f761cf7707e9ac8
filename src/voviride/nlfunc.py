"""Nonlinear functions for nonlinear constraints and objectives.

Each takes a variable, a linear, quadratic or nonlinear expression, or a matrix object (MVar,
MLinExpr, MQuadExpr, MNLExpr) and returns the expression tree of the function applied to it
(an NLExpr, or an MNLExpr applied element-wise):

    from voviride import nlfunc
    m.addConstr(y == nlfunc.exp(2 * x))
    m.addConstr(nlfunc.sin(x) + nlfunc.square(y) <= 1.0)
"""

from voviride import _NLFUNCS
from voviride._helpers import (  # noqa: F401 (exported through __all__)
    cos,
    exp,
    log,
    log2,
    log10,
    logistic,
    signpow,
    sin,
    sqrt,
    square,
    tan,
    tanh,
)

__all__ = list(_NLFUNCS)
del _NLFUNCS
