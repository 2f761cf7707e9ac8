"""Fixtures of the SCIP tests: an environment without output, and the solver library's own calls
for the model kinds the Model cannot build yet (general and nonlinear constraints, SOS,
nonlinear objectives), made on a Model's library model."""

import ctypes

import pytest

from _support import capsule_address, env_model_fixture, load_library, quiet_env_fixture

OP = dict(
    CONSTANT=0,
    VARIABLE=1,
    PLUS=2,
    MINUS=3,
    MULTIPLY=4,
    DIVIDE=5,
    UMINUS=6,
    SQUARE=7,
    SQRT=8,
    SIN=9,
    COS=10,
    TAN=11,
    POW=12,
    EXP=13,
    LOG=14,
    LOG2=15,
    LOG10=16,
    LOGISTIC=17,
    TANH=18,
)


class Library:
    """ctypes access to the library the extension modules link."""

    # min (x-2)^2 + exp(0.5 y) - log(x y) over the variables 0 (x) and 1 (y); more terms of the
    # sum join node 0.
    SMALL_NLP = [
        ("PLUS", 0, -1),
        ("SQUARE", 0, 0),
        ("MINUS", 0, 1),
        ("VARIABLE", 0, 2),
        ("CONSTANT", 2, 2),
        ("EXP", 0, 0),
        ("MULTIPLY", 0, 5),
        ("CONSTANT", 0.5, 6),
        ("VARIABLE", 1, 6),
        ("UMINUS", 0, 0),
        ("LOG", 0, 9),
        ("MULTIPLY", 0, 10),
        ("VARIABLE", 0, 11),
        ("VARIABLE", 1, 11),
    ]

    def __init__(self):
        self.lib = load_library()

    @staticmethod
    def ptr(model):
        return ctypes.c_void_p(capsule_address(model._cmodel))

    def call(self, name, model, *args):
        rc = getattr(self.lib, name)(self.ptr(model), *args)
        assert rc == 0, (name, rc)

    @staticmethod
    def ints(values):
        values = list(values)
        return (ctypes.c_int * max(len(values), 1))(*values)

    @staticmethod
    def dbls(values):
        values = list(values)
        return (ctypes.c_double * max(len(values), 1))(*values)

    def tree(self, nodes):
        """Arrays of a tree given as [(opcode name, data, parent), ...]."""
        return (
            len(nodes),
            self.ints(OP[o] for o, _, _ in nodes),
            self.dbls(float(d) for _, d, _ in nodes),
            self.ints(p for _, _, p in nodes),
        )

    def set_nl_objective(self, model, nodes):
        self.call("VLNsetnlobj", model, *self.tree(nodes))

    def add_nl_constr(self, model, nodes, sense, rhs):
        self.call(
            "VLNaddnlconstr",
            model,
            *self.tree(nodes),
            ctypes.c_char(sense.encode()),
            ctypes.c_double(rhs),
            None,
        )

    def add_indicator(self, model, binvar, binval, ind, val, sense, rhs):
        self.call(
            "VLNaddgenconstrIndicator",
            model,
            None,
            binvar,
            binval,
            len(ind),
            self.ints(ind),
            self.dbls(val),
            ctypes.c_char(sense.encode()),
            ctypes.c_double(rhs),
        )

    def add_and_or(self, model, kind, resvar, ops):
        self.call("VLNaddgenconstr" + kind, model, None, resvar, len(ops), self.ints(ops))

    def add_max_min(self, model, kind, resvar, ops, constant):
        self.call(
            "VLNaddgenconstr" + kind,
            model,
            None,
            resvar,
            len(ops),
            self.ints(ops),
            ctypes.c_double(constant),
        )

    def add_pwl(self, model, x, y, xs, ys):
        self.call("VLNaddgenconstrPWL", model, None, x, y, len(xs), self.dbls(xs), self.dbls(ys))

    def add_sos(self, model, kind, ind, weights):
        self.call(
            "VLNaddsos",
            model,
            1,
            len(ind),
            self.ints([kind]),
            self.ints([0]),
            self.ints(ind),
            self.dbls(weights),
        )


@pytest.fixture(scope="session")
def vlib():
    return Library()


env = quiet_env_fixture()
model = env_model_fixture("scip")
