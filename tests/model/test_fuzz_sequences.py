"""Random sequences of building, removal, attribute writes and reads, solves, file writes and
disposal on two models, with hostile arguments (NaN, infinities, huge ints, wrong types, handles
of the other or of a disposed model). After every update the models must read back exactly what
a shadow of the successful calls says, a failed call must have changed nothing, and no exception
other than the documented ones may appear.

VOVIRIDE_FUZZ_EXAMPLES sets the number of sequences (300 by default, drawn the same way every
run); with it set, the draws are random as well."""

import math

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from _support import fuzz_settings  # noqa: E402
from voviride._core import LinExpr  # noqa: E402
from voviride._exception import VelnorError  # noqa: E402
from voviride._model import Model  # noqa: E402
from voviride._vln import VLN  # noqa: E402

# What the documented failures of these calls raise; anything else is a fault.
# (AssertionError: the internal assertions of the modules, bare, for inconsistent arguments.)
DOCUMENTED = (
    VelnorError,
    ValueError,
    TypeError,
    OverflowError,
    AttributeError,
    IndexError,
    KeyError,
    AssertionError,
)

scalars = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, 1.0, -1.0, 1e100, -1e100, 1e101, -1e300, math.inf, -math.inf, math.nan]),
    st.integers(min_value=-(2**70), max_value=2**70),
)
numbers = st.one_of(scalars, st.sampled_from([10**400, "3", None, [1.0], b"x"]))
str_names = st.one_of(
    st.text(alphabet=st.characters(codec="utf-8", exclude_characters="\r\n"), max_size=8),
    st.sampled_from(["", "x[0]", "a b", "a\0b", "n" * 256, "free", "C0", "%20"]),
)
names = st.one_of(str_names, st.sampled_from([5, None, b"bytes"]))
vtypes = st.sampled_from(["C", "B", "I", "S", "N", "Q", "", 5, None])
senses = st.sampled_from(["<", ">", "=", "<=", "!", "", None, 3])
attrs_read = st.sampled_from(
    [
        "VarName",
        "LB",
        "UB",
        "Obj",
        "VType",
        "X",
        "RC",
        "NumVars",
        "NumConstrs",
        "ObjVal",
        "Status",
        "Slack",
        "ConstrName",
        "Bogus",
        "numvars",
        7,
    ]
)
suffixes = st.sampled_from([".lp", ".mps", ".mst", ".attr", ".prm", ".sol", ".bas", ".rlp"])


def stored(value):
    """A bound as the library stores and reads it back."""
    v = float(value)
    if v == VLN.UNDEFINED:  # read back as the marker it is, not as infinity
        return v
    if v >= 1e100:
        return math.inf
    if v <= -1e100:
        return -math.inf
    return v


def text_of(name):
    """A name as it reads back: bytes are taken as UTF-8."""
    return name.decode() if isinstance(name, bytes) else name


class Shadow:
    """What one model must read back after its next update."""

    def __init__(self):
        self.model = Model("fuzz")
        self.model.Params.OutputFlag = 0
        self.vars = []  # [handle, name, lb, ub] in column order
        self.constrs = []  # handles in row order
        self.removed = set()  # ids of handles removed since the last update

    def commit(self):
        self.vars = [v for v in self.vars if id(v[0]) not in self.removed]
        self.constrs = [c for c in self.constrs if id(c) not in self.removed]
        self.removed.clear()

    def check(self):
        m = self.model
        m.update()
        self.commit()
        assert m.NumVars == len(self.vars)
        assert m.NumConstrs == len(self.constrs)
        handles = m.getVars()
        assert all(a is b[0] for a, b in zip(handles, self.vars))
        if self.vars:
            assert m.getAttr("VarName", handles) == [v[1] for v in self.vars]
            assert m.getAttr("LB", handles) == [v[2] for v in self.vars]
            assert m.getAttr("UB", handles) == [v[3] for v in self.vars]
        assert all(a is b for a, b in zip(m.getConstrs(), self.constrs))


class Run:
    def __init__(self, data, tmp_path):
        self.data = data
        self.tmp = tmp_path
        self.slots = [Shadow(), Shadow()]
        self.pool = [None, 3, "x"]  # every handle ever made, and a few that are none

    def draw(self, strategy):
        return self.data.draw(strategy)

    def handle(self):
        return self.draw(st.sampled_from(self.pool))

    def owned(self, s, h):
        return any(h is v[0] for v in s.vars) or any(h is c for c in s.constrs)

    def attempt(self, call):
        """Runs a call; True when it succeeded, False for a documented failure."""
        try:
            call()
        except DOCUMENTED:
            return False
        return True

    def step(self):
        s = self.draw(st.sampled_from(self.slots))
        m = s.model
        op = self.draw(
            st.sampled_from(
                [
                    "var",
                    "vars",
                    "lconstr",
                    "constr",
                    "remove",
                    "setattr",
                    "getattr",
                    "update",
                    "optimize",
                    "write",
                    "dispose",
                ]
            )
        )
        if op == "var":
            lb, ub, obj = self.draw(numbers), self.draw(numbers), self.draw(numbers)
            vtype, name = self.draw(vtypes), self.draw(names)
            out = []
            if self.attempt(
                lambda: out.append(m.addVar(lb=lb, ub=ub, obj=obj, vtype=vtype, name=name))
            ):
                s.vars.append([out[0], text_of(name), stored(lb), stored(ub)])
                self.pool.append(out[0])
        elif op == "vars":
            n = self.draw(st.sampled_from([0, 1, 3, -1, 2**31, 2.5, "2"]))
            # (A sequence as lb would give one bound per key: its rules are tested elsewhere.)
            lb, name = self.draw(scalars), self.draw(str_names)
            out = []
            if self.attempt(lambda: out.append(m.addVars(n, lb=lb, name=name))):
                for k, v in out[0].items():
                    text = f"{name}[{k}]" if isinstance(name, str) and name else ""
                    s.vars.append([v, text, stored(lb), math.inf])
                    self.pool.append(v)
        elif op in ("lconstr", "constr"):
            k = self.draw(st.integers(0, 3))
            terms = [(self.draw(numbers), self.handle()) for _ in range(k)]
            rhs, sense, name = self.draw(numbers), self.draw(senses), self.draw(names)
            out = []

            def add():
                expr = LinExpr([t[0] for t in terms], [t[1] for t in terms])
                if op == "lconstr":
                    out.append(m.addLConstr(expr, sense, rhs, name))
                else:
                    out.append(m.addConstr(expr <= rhs, name=name))

            if self.attempt(add):
                s.constrs.append(out[0])
                self.pool.append(out[0])
                # Every variable of an added row belongs to this model.
                assert all(self.owned(s, t[1]) for t in terms)
        elif op == "remove":
            h = self.handle()
            if self.attempt(lambda: m.remove(h)):
                assert self.owned(s, h)
                s.removed.add(id(h))
        elif op == "setattr":
            h = self.handle()
            attr = self.draw(st.sampled_from(["LB", "UB", "VarName", "Obj", "ConstrName"]))
            value = self.draw(names if attr.endswith("Name") else numbers)
            if self.attempt(lambda: m.setAttr(attr, [h], [value])):
                assert self.owned(s, h)
                for v in s.vars:
                    if v[0] is h and attr in ("LB", "UB", "VarName"):
                        v[{"VarName": 1, "LB": 2, "UB": 3}[attr]] = (
                            text_of(value) if attr == "VarName" else stored(value)
                        )
        elif op == "getattr":
            attr = self.draw(attrs_read)
            target = self.draw(st.sampled_from(["model", "handle", "list"]))
            h = self.handle()
            if target == "model":
                self.attempt(lambda: m.getAttr(attr))
            elif target == "handle":
                self.attempt(lambda: getattr(h, attr) if isinstance(attr, str) else None)
            else:
                self.attempt(lambda: m.getAttr(attr, [h]))
        elif op == "update":
            s.check()
        elif op == "optimize":
            s.check()
            self.attempt(m.optimize)
            s.check()
        elif op == "write":
            self.attempt(lambda: m.write(str(self.tmp / ("out" + self.draw(suffixes)))))
        else:
            m.dispose()
            with pytest.raises(VelnorError):
                m.addVar()
            self.slots[self.slots.index(s)] = Shadow()

    def finish(self):
        for s in self.slots:
            s.check()
            s.model.dispose()


@fuzz_settings()
@given(data=st.data())
def test_random_call_sequences_keep_the_models_consistent(data, tmp_path):
    run = Run(data, tmp_path)
    try:
        for _ in range(data.draw(st.integers(1, 25))):
            run.step()
    finally:
        run.finish()
