"""Fixtures of the nonlinear tests: models without output, the builders, and an evaluator of
expression trees (from their array form) for comparisons with NumPy."""

import math

import numpy as np
import pytest

from _support import env_model_fixture, quiet_env_fixture

env = quiet_env_fixture()
model = env_model_fixture("nonlinear")


@pytest.fixture(scope="session")
def nl():
    import voviride._helpers

    return voviride._helpers


@pytest.fixture(scope="session")
def tk():
    import voviride._tensorkit

    return voviride._tensorkit


def _signpow(a, b):
    return math.copysign(abs(a) ** b, a)


FUNCTIONS = {
    2: lambda *a: sum(a),
    3: lambda a, b: a - b,
    4: lambda *a: math.prod(a),
    5: lambda a, b: a / b,
    6: lambda a: -a,
    7: lambda a: a * a,
    8: math.sqrt,
    9: math.sin,
    10: math.cos,
    11: math.tan,
    12: lambda a, b: a**b,
    13: math.exp,
    14: math.log,
    15: math.log2,
    16: math.log10,
    17: lambda a: 1.0 / (1.0 + math.exp(-a)),
    18: math.tanh,
    19: _signpow,
}


def evaluate(expr, values):
    """Value of an NLExpr (or node) with values[var] at the variable nodes, read from the array
    form alone, so that it checks that form too."""
    opcode, data, parent = expr._to_array_repr()
    children = [[] for _ in opcode]
    for i, p in enumerate(parent):
        if p >= 0:
            children[p].append(i)
    result = [None] * len(opcode)
    for i in reversed(range(len(opcode))):
        if opcode[i] == 0:
            result[i] = data[i]
        elif opcode[i] == 1:
            result[i] = values[data[i]]
        else:
            result[i] = FUNCTIONS[opcode[i]](*(result[k] for k in children[i]))
    return result[0]


@pytest.fixture(scope="session")
def ev():
    return evaluate


@pytest.fixture(scope="session")
def ev_array():
    def run(mexpr, values):
        return np.vectorize(lambda e: evaluate(e, values), otypes=[float])(mexpr._nlearr)

    return run
