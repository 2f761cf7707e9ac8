"""The Model writes the trees of nonlinear constraints straight from their nodes: every road
stores what addNLConstrAdv stores from the trees' array form (a subclass that only passes the
arrays on forces that form), raises its errors, and leaves odd trees to it."""

import math
import warnings

import pytest

from _support import run_threads


def _passing(mm):
    """A Model whose adders of tree arrays only pass them on: every tree takes its array form."""

    class Passing(mm.Model):
        def addNLConstrAdv(self, *args):
            return super().addNLConstrAdv(*args)

        def setNLObjAdv(self, *args):
            return super().setNLObjAdv(*args)

        def _add_one_genconstrnl_adv(self, *args):
            return super()._add_one_genconstrnl_adv(*args)

    return Passing


def _both_roads(mm, env, name, run):
    """run(m) on a Model called `name` and on a _passing one, each disposed after it: asserts that
    the two give the same and returns what they gave."""
    outcomes = []
    for cls in (mm.Model, _passing(mm)):
        m = cls(name, env=env)
        try:
            outcomes.append(run(m))
        finally:
            m.dispose()
    assert outcomes[0] == outcomes[1]
    return outcomes[0]


def _columns(data):
    return [d if isinstance(d, float) else d.__cindex__() for d in data]


def _stored(m):
    """Every nonlinear constraint as (opcode, data with columns, parent, sense, rhs, name), then
    the nonlinear general constraints and the nonlinear objective."""
    m.update()
    out = []
    for c in m.getNLConstrs():
        opcode, data, parent = m.getNLConstrLHSAdv(c)
        attrs = [c.getAttr(a) for a in ("NLConstrSense", "NLConstrRHS", "NLConstrName")]
        out.append((opcode, _columns(data), parent, *attrs))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for g in m.getGenConstrs():
            res, opcode, data, parent = m.getGenConstrNLAdv(g)
            out.append((res.__cindex__(), opcode, _columns(data), parent))
    opcode, data, parent = m.getNLObjAdv()
    out.append((opcode, _columns(data), parent))
    return out


def _build_element(m, nl):
    x, y, z = (m.addVar(lb=-1, ub=2, name=n) for n in "xyz")
    m.update()
    m.addConstr(y == nl.exp(x), name="e")
    m.addConstr(nl.sin(x) * y + 2.5 <= z**2)
    m.addConstr(nl.log(z + 3) - 4.0 >= 1.5)
    m.addConstr(nl.signpow(x, 1.5) / (y + 1) == x * y - 2 * z + 1)
    m.addNLConstr(nl.sqrt(x + y * z) - nl.logistic(-x), ">", 0.25, name="nl\u00e9")
    m.addNLConstr(x, "<", 1)
    # a variable or an expression against an expression: the difference written from the sides
    m.addConstr(x <= nl.sin(y), name="v")
    m.addConstr(nl.exp(x) >= nl.log(z + 3))
    m.addConstr(nl.exp(nl.cos(y)) <= 2, name="int")  # an int on the right
    m.addConstr(2 * y - 1 >= nl.tanh(x))  # a LinExpr against an expression
    odd = nl.exp(x)
    odd._root = type(odd._root)(odd._root.opcode, (type(odd._root)(0, (2,)),))  # an int datum
    m.addConstr(odd == y)
    m.setNLObj(nl.square(x - 1.5) + nl.exp(z))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        m.addGenConstrNL(z, nl.log(x + y + 3), name="g")


def _build_matrix(m, nl):
    X = m.addMVar((2, 3), lb=-1, ub=1)
    Y = m.addMVar((2, 3), lb=0, ub=10)
    m.update()
    m.addConstr(Y == nl.exp(X), name="c")
    m.addConstr(nl.sin(X) - 2.0 <= 0.0)  # a constant subtracted: split off as the RHS
    m.addConstr(2.0 - nl.cos(X) >= Y)  # a constant on the left of the subtraction stays
    m.addConstr(nl.tanh(X[0]) * Y[1] <= 3.0, name="row")
    m.addConstr(nl.exp(X.T)[::2] <= Y.T[::2], name="t")  # strided, in memory order


@pytest.mark.parametrize("build", [_build_element, _build_matrix])
def test_fast_writer_stores_what_the_array_form_stores(env, mm, nl, build):
    plain = mm.Model("plain", env=env)
    passing = _passing(mm)("passing", env=env)
    try:
        build(plain, nl)
        build(passing, nl)
        fast, arrays = _stored(plain), _stored(passing)
        assert fast == arrays and len(fast) > 3
    finally:
        plain.dispose()
        passing.dispose()


def test_variables_not_in_model_raise_and_add_nothing(env, model, mm, nl, VLN, VelnorError):
    other = mm.Model("other", env=env)
    try:
        foreign = other.addVar()
        other.update()
        x = model.addVar()
        X = model.addMVar(3)
        model.update()
        model.remove(x)  # marked for deletion: a negative index
        cases = [
            lambda: model.addConstr(nl.exp(X[0]) + foreign <= 1.0),
            lambda: model.addNLConstr(nl.exp(x), "<", 1.0),
            lambda: model.addConstr(X == nl.exp(x)),
            lambda: model.setNLObj(nl.exp(X[1]) * foreign),
        ]
        before = model.NumNLConstrs
        for case in cases:
            with pytest.raises(VelnorError, match="^Variable not in model$") as info:
                case()
            assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
        model.update()
        assert model.NumNLConstrs == before
    finally:
        other.dispose()


def test_odd_trees_take_the_array_form(model, nl, VLN):
    import voviride._core as core

    x = model.addVar(name="x")
    model.update()
    var = core._ExprTree(VLN.OPCODE_VARIABLE, (x,))
    # an integer constant: stored as the array form stores it
    tree = core._ExprTree(VLN.OPCODE_PLUS, (var, core._ExprTree(VLN.OPCODE_CONSTANT, (2,))))
    c = model.addNLConstr(core.NLExpr(tree), "<", 3)
    model.update()
    assert model.getNLConstrLHSAdv(c) == ([VLN.OPCODE_PLUS, 1, 0], [-1.0, x, 2.0], [-1, 0, 0])
    bad = [
        (core._ExprTree(VLN.OPCODE_VARIABLE, (0,)), ValueError, r"unexpected entry in data\[0\]"),
        (core._ExprTree(VLN.OPCODE_EXP, (var, 1.0)), TypeError, "expression tree node"),
        (core._ExprTree(VLN.OPCODE_CONSTANT, ()), ValueError, "leaf node 0 has 0 data"),
    ]
    for tree, error, text in bad:
        with pytest.raises(error, match=text):
            model.addNLConstr(core.NLExpr(tree), "<", 1.0)
    with pytest.raises(TypeError, match="Sense must be a string"):
        model.addNLConstr(x * x, b"<", 1.0)
    with pytest.raises(TypeError, match="RHS must be numeric"):
        model.addNLConstr(x * x, "<", "abc")
    model.update()
    assert model.NumNLConstrs == 1
    assert math.isclose(c.getAttr("NLConstrRHS"), 3.0)


def test_names_reach_the_library_as_the_array_form_sends_them(env, mm, nl):
    def run(m):
        x = m.addVar()
        y = m.addVar()
        m.update()
        adders = [
            (lambda name: m.addNLConstr(nl.exp(x), "<", 1.0, name), "NLConstrName"),
            (lambda name: m.addGenConstrNL(y, nl.exp(x), name), "GenConstrName"),
        ]
        seen = []
        for add, attr in adders:
            for name in ["plain", "caf\u00e9", b"raw", None, "a\0b", "\udc80"]:
                try:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", DeprecationWarning)
                        c = add(name)
                    m.update()
                    seen.append(c.getAttr(attr))
                except (ValueError, UnicodeEncodeError) as e:
                    seen.append((type(e), str(e)))
        return seen

    seen = _both_roads(mm, env, "names", run)
    assert seen[:4] == seen[6:10] == ["plain", "caf\u00e9", "raw", ""]


def test_matrix_elements_of_odd_trees_take_the_array_form(env, mm, nl, tk, VLN):
    import numpy as np

    import voviride._core as core

    T = core._ExprTree

    def run(m):
        x = m.addVar()
        m.update()
        var, two = T._from_var(x), T(VLN.OPCODE_CONSTANT, (2,))
        trees = [
            T(VLN.OPCODE_MINUS, (var, two)),  # an int constant split off as the RHS
            T(VLN.OPCODE_MINUS, (nl.exp(x), T._from_constant(1.0))),  # an NLExpr operand
            T(VLN.OPCODE_MINUS, (var, two, two)),  # three operands
            T(VLN.OPCODE_MINUS, (var, T(VLN.OPCODE_CONSTANT, ("a",)))),
        ]
        seen = []
        for tree in trees:
            arr = np.empty(1, dtype="O")
            arr[0] = core.NLExpr(tree)
            try:
                c = m._add_mnlconstr_zerorhs(tk.MNLExpr(arr), "<", "")
                m.update()
                h = c.tolist()[0]
                seen.append((_columns(m.getNLConstrLHSAdv(h)[1]), h.getAttr("NLConstrRHS")))
            except (ValueError, TypeError) as e:
                seen.append((type(e), str(e)))
        return seen

    assert _both_roads(mm, env, "odd", run)[0] == ([0], 2.0)


def _comparisons(m, nl, tk, VLN):
    """Comparisons of matrix variables and matrix nonlinear expressions, each added both ways."""
    import numpy as np

    import voviride._core as core

    T = core._ExprTree
    X = m.addMVar((2, 3), lb=-1, ub=1)
    Y = m.addMVar((2, 3), lb=0, ub=10)
    m.update()
    constants = tk.MNLExpr._from_ndarray(np.arange(6.0).reshape(2, 3))
    odd = np.empty(3, dtype="O")
    exp, constant = VLN.OPCODE_EXP, VLN.OPCODE_CONSTANT
    odd[0] = core.NLExpr(T(exp, (T._from_var(X.tolist()[0][0]),)))
    odd[1] = core.NLExpr(T(constant, (2,)))  # an int constant: the RHS as the array form takes it
    odd[2] = core.NLExpr(T(exp, (T(constant, (1,)),)))  # an int datum inside: the array form's
    return [
        (Y, "=", nl.exp(X), "c"),
        (nl.exp(X), "<", Y, ""),
        (nl.sin(X), ">", nl.cos(X) * Y, "both"),
        (nl.sin(X), "<", nl.cos(Y), "f"),  # a function of variables on both sides
        (Y, "=", constants, "k"),  # constant elements: split off as the RHS
        (constants, "<", Y, ""),  # on the left they stay in the tree
        (Y.T[::2], "<", nl.exp(X.T)[::2], "t"),  # strided sides, in C order of the shape
        (Y[0], "=", nl.exp(X), "b"),  # broadcast: the operators' own road
        (Y[1], ">", tk.MNLExpr(odd), "odd"),
        (nl.exp(X[1]), "<", tk.MNLExpr(odd), "odd_f"),
    ]


def test_matrix_comparisons_store_what_the_difference_stores(env, mm, nl, tk, VLN):
    def run(m):
        handles = []
        for left, sense, right, name in _comparisons(m, nl, tk, VLN):
            tc = {"=": left == right, "<": left <= right, ">": left >= right}[sense]
            c = m.addConstr(tc, name=name)
            handles.append((type(c).__name__, c.shape))
            # the comparison reads as the difference after it was added
            assert str(tc._lhs) == str(left - right)
        return _stored(m), handles

    stored, _ = _both_roads(mm, env, "cmp", run)
    assert len(stored) == 6 * 6 + 4 + 6 + 3 + 3 + 1  # the objective last


def test_matrix_comparisons_raise_as_the_difference_does(env, model, mm, nl, VLN, VelnorError):
    other = mm.Model("other", env=env)
    try:
        Z = other.addMVar(3)
        other.update()
        X = model.addMVar(3)
        model.update()
        with pytest.raises(VelnorError, match="^Variable not in model$"):
            model.addConstr(X == nl.exp(Z))
        with pytest.raises(TypeError, match="Sense must be a string"):
            model._add_mnlconstr_zerorhs(X - nl.exp(X), b"<", "")
        with pytest.raises(TypeError, match="Sense must be a string"):
            model.addConstr(mm.TempConstr(X, b"<", nl.exp(X)))
        model.update()
        assert model.NumNLConstrs == 0
    finally:
        other.dispose()


def test_matrix_comparisons_keep_a_replaced_adder(model, nl):
    calls = []

    class Counting(type(model)):
        def _add_mnlconstr_zerorhs(self, lhs, sense, name):
            calls.append(lhs.shape)
            return super()._add_mnlconstr_zerorhs(lhs, sense, name)

    m = Counting("counting", env=model._env)
    try:
        X = m.addMVar(4)
        Y = m.addMVar(4)
        c = m.addConstr(Y == nl.exp(X))
        m.update()
        assert calls == [(4,)] and m.NumNLConstrs == 4 and c.shape == (4,)
    finally:
        m.dispose()


def test_function_of_variables_keeps_its_elements(env, mm, nl, tk):
    """exp(X) of a matrix variable holds one NLExpr per variable, the same objects on every read,
    and what is done to them reaches a later constraint."""
    import threading

    m = mm.Model("late", env=env)
    try:
        X = m.addMVar((2, 3), lb=-1, ub=1)
        Y = m.addMVar((2, 3), lb=0, ub=10)
        E = nl.exp(X)
        held = E._nlearr
        assert E._nlearr is held and E[1, 2]._nlearr[()] is held[1, 2]
        assert [str(e) for e in held.flat] == [
            str(nl.exp(x)) for x in X.tolist()[0] + X.tolist()[1]
        ]
        E += 1.0  # rebinds the roots of the elements already made
        m.addConstr(Y == E)

        # many threads reading the elements of one expression get one array
        F = nl.sin(X)
        seen = []
        readers = [threading.Thread(target=lambda: seen.append(F._nlearr)) for _ in range(8)]
        for t in readers:
            t.start()
        for t in readers:
            t.join()
        assert all(a is seen[0] for a in seen)
        with pytest.raises(AttributeError, match="'MNLExpr' object has no attribute 'nothing'"):
            F.nothing
        m.addConstr(F <= Y)

        stored = _stored(m)[:12]
        plus = [(op, parent) for op, _, parent, *_ in stored[:6]]
        assert all(len(op) == 6 for op, _ in plus)  # y - (exp(x) + 1)
        assert all(len(op) == 4 for op, *_ in stored[6:])  # sin(x) - y
    finally:
        m.dispose()


def test_element_comparisons_keep_replaced_members_and_errors(env, mm, nl, VelnorError):
    import voviride._model as vm

    m = mm.Model("replaced", env=env)
    try:
        x, y = m.addVar(name="x"), m.addVar(name="y")
        # a replaced conversion is called once for an expression against a number
        seen = []
        coerce = vm._coerce_into_nlexpr
        vm._coerce_into_nlexpr = lambda e: seen.append(e) or coerce(e)
        try:
            m.addConstr(nl.exp(x) <= 2.0)
        finally:
            vm._coerce_into_nlexpr = coerce
        assert len(seen) == 1
        # members the instance replaces are called
        m._add_one_nlconstr = lambda *args: seen.append(args) or "one"
        e = nl.exp(x)
        assert m.addConstr(y == e, name="n") == "one" and seen[-1] == (e, "=", y, "n")
        del m._add_one_nlconstr
        m.__dict__["addNLConstrAdv"] = lambda *args: seen.append(args[3:]) or "adv"
        assert m.addConstr(y >= nl.exp(x)) == "adv" and seen[-1] == ("<", 0.0, "")
        del m.__dict__["addNLConstrAdv"]
        m.update()
        assert m.NumNLConstrs == 1
    finally:
        m.dispose()

    def run(m):
        other = mm.Model("other", env=env)
        try:
            x, y = m.addVar(), m.addVar()
            foreign = other.addVar()
            seen = []
            for tc in [
                y == nl.exp(foreign),
                nl.exp(x) <= foreign,
                mm.TempConstr(nl.exp(x), b"<", y),
                mm.TempConstr(nl.exp(x), "", y),
                mm.TempConstr(nl.exp(x), "<", 10**400),
            ]:
                try:
                    m.addConstr(tc)
                    seen.append(None)
                except (VelnorError, TypeError, IndexError, OverflowError) as error:
                    seen.append((type(error), str(error)))
            m.update()
            count = m.NumNLConstrs
            m.dispose()
            with pytest.raises(VelnorError, match="^Model has already been freed$"):
                m.addConstr(y == nl.exp(x))
            return seen, count
        finally:
            other.dispose()

    seen, count = _both_roads(mm, env, "errors", run)
    assert count == 0 and None not in seen


def test_element_comparisons_follow_the_opcode_constants(model, nl, VLN, monkeypatch):
    x, y = model.addVar(), model.addVar()
    model.addConstr(y == nl.exp(x))  # the constants as built
    # other codes: variable nodes are no longer ones for the array form, which refuses their data
    monkeypatch.setattr(VLN, "OPCODE_VARIABLE", 77)
    with pytest.raises(TypeError):
        model.addConstr(y == nl.exp(x))
    with pytest.raises(TypeError):
        model.addConstr(nl.exp(x) <= 1.0)
    monkeypatch.undo()
    model.addConstr(y == nl.exp(x))
    model.update()
    assert model.NumNLConstrs == 2


def test_element_comparisons_from_several_threads(model, nl, VLN):
    xs = [model.addVar(lb=-1, ub=1) for _ in range(8)]
    ys = [model.addVar(lb=0, ub=10) for _ in range(8)]
    model.update()

    def add(k):
        def work():
            for _ in range(50):
                model.addConstr(ys[k] == nl.exp(xs[k]))
                model.addConstr(nl.sin(xs[k]) <= 0.5)
            return False

        return work

    assert run_threads(*[add(k) for k in range(8)], seconds=math.inf) == []
    model.update()
    trees = {}
    for c in model.getNLConstrs():
        opcode, data, parent = model.getNLConstrLHSAdv(c)
        trees[tuple(opcode), tuple(parent)] = trees.get((tuple(opcode), tuple(parent)), 0) + 1
        if opcode[0] == VLN.OPCODE_MINUS:
            k = xs.index(data[2])
            assert data[3] is ys[k]
    minus = (VLN.OPCODE_MINUS, VLN.OPCODE_EXP, VLN.OPCODE_VARIABLE, VLN.OPCODE_VARIABLE)
    sine = (VLN.OPCODE_SIN, VLN.OPCODE_VARIABLE)
    assert trees == {(minus, (-1, 0, 1, 0)): 400, (sine, (-1, 0)): 400}
