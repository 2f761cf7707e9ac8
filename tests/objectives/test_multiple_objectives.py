"""Several objectives by priority levels and weights, checked against scipy.optimize.linprog solved
level by level; the objective read-back; the refusals of setObjectiveN."""

import numpy as np
import pytest

linprog = pytest.importorskip("scipy.optimize").linprog

# x in [0, 10]^3, A x <= b
A = np.array([[1.0, 1.0, 1.0], [1.0, -1.0, 0.0], [0.0, 1.0, 2.0]])
B = np.array([12.0, 4.0, 14.0])
C = [np.array([1.0, 2.0, 0.5]), np.array([-1.0, 1.0, 3.0]), np.array([0.0, 1.0, -1.0])]
K = [1.0, -2.0, 0.5]  # constants


def reference(objectives, maximize):
    """Level-by-level linprog: objectives are (coefficient index, priority, weight, abstol,
    reltol). Returns, per level by falling priority, (blended c, blended constant, optimum,
    allowed degradation)."""
    sign = -1.0 if maximize else 1.0
    rows, rhs, levels = [A], [B], []
    for level in sorted({o[1] for o in objectives}, reverse=True):
        members = [o for o in objectives if o[1] == level]
        c = sum(o[2] * C[o[0]] for o in members)
        k = sum(o[2] * K[o[0]] for o in members)
        res = linprog(
            sign * c,
            A_ub=np.vstack(rows),
            b_ub=np.concatenate(rhs),
            bounds=[(0, 10)] * 3,
            method="highs",
        )
        assert res.status == 0
        best = c @ res.x + k
        slack = max(min(o[3] for o in members), min(o[4] for o in members) * abs(best))
        # the next levels keep sign * (c x + k) <= sign * best + slack
        rows.append((sign * c)[None, :])
        rhs.append(np.array([sign * (best - k) + slack]))
        levels.append((c, k, best, slack))
    return levels


def build(new_model, objectives, maximize, VLN):
    m = new_model()
    x = [m.addVar(ub=10, name=f"x{j}") for j in range(3)]
    m.update()
    for i in range(3):
        m.addConstr(sum(A[i, j] * x[j] for j in range(3)) <= B[i])
    for n, (ci, prio, weight, abstol, reltol) in enumerate(objectives):
        expr = sum(C[ci][j] * x[j] for j in range(3)) + K[ci]
        m.setObjectiveN(
            expr, n, priority=prio, weight=weight, abstol=abstol, reltol=reltol, name=f"o{n}"
        )
    m.ModelSense = VLN.MAXIMIZE if maximize else VLN.MINIMIZE
    return m


CASES = [
    # (objective, priority, weight, abstol, reltol) per objective number
    ("0 above 1, min", [(0, 2, 1.0, 1e-6, 0.0), (1, 1, 1.0, 1e-6, 0.0)], False),
    ("0 below 1, min", [(0, 1, 1.0, 1e-6, 0.0), (1, 2, 1.0, 1e-6, 0.0)], False),
    ("0 above 1, max", [(0, 2, 1.0, 1e-6, 0.0), (1, 1, 1.0, 1e-6, 0.0)], True),
    ("0 below 1, max", [(0, 1, 1.0, 1e-6, 0.0), (1, 2, 1.0, 1e-6, 0.0)], True),
    ("abstol degrades", [(1, 3, 1.0, 2.5, 0.0), (2, 1, 1.0, 1e-6, 0.0)], False),
    ("reltol degrades", [(0, 3, 1.0, 1e-6, 0.25), (2, 1, 1.0, 1e-6, 0.0)], True),
    ("blended level", [(0, 1, 2.0, 1e-6, 0.0), (1, 1, 0.5, 1e-6, 0.0), (2, 0, 1.0, 0, 0)], False),
    ("three levels", [(2, 5, 1.0, 0.5, 0.0), (1, 3, 1.0, 0.1, 0.0), (0, 1, -1.0, 0, 0)], False),
]


@pytest.mark.parametrize("label, objectives, maximize", CASES, ids=[c[0] for c in CASES])
def test_levels_match_linprog_level_by_level(new_model, VLN, label, objectives, maximize):
    m = build(new_model, objectives, maximize, VLN)
    m.optimize()
    assert m.Status == VLN.OPTIMAL
    x = np.array(m.getAttr("X", m.getVars()))
    levels = reference(objectives, maximize)
    sign = -1.0 if maximize else 1.0
    for c, k, best, slack in levels[:-1]:
        # each higher level stays optimal within its degradation
        assert sign * (c @ x + k) <= sign * best + slack + 1e-6, label
    c, k, best, _ = levels[-1]
    assert c @ x + k == pytest.approx(best, abs=1e-6), label
    for n, (ci, *_rest) in enumerate(objectives):
        m.params.objNumber = n
        assert m.ObjNVal == pytest.approx(C[ci] @ x + K[ci], abs=1e-9), (label, n)
    # ObjVal is objective 0 at the final point.
    assert m.ObjVal == pytest.approx(C[objectives[0][0]] @ x + K[objectives[0][0]], abs=1e-9)


def test_objective_zero_keeps_its_settings(new_model):
    m = new_model()
    x = m.addVar(name="x")
    m.update()
    m.setObjectiveN(2 * x + 1, 0, priority=7, weight=3.0, abstol=0.5, reltol=0.25, name="main")
    m.params.objNumber = 0
    assert (m.ObjNPriority, m.ObjNWeight, m.ObjNAbsTol, m.ObjNRelTol, m.ObjNName) == (
        7,
        3.0,
        0.5,
        0.25,
        "main",
    )
    assert m.getAttr("Obj", [x]) == [2.0] and m.ObjCon == 1.0


def test_mixed_with_what_only_scip_solves_is_refused(new_model, VelnorError, VLN):
    for extra in ("quadratic", "pwl", "sos"):
        m = new_model()
        x, y = m.addVar(ub=3, name="x"), m.addVar(ub=3, name="y")
        m.update()
        if extra == "quadratic":
            m.setObjective(x * x + y)
        elif extra == "pwl":
            m.setPWLObj(x, [0, 1, 2], [0, 1, 3])
        else:
            m.addSOS(VLN.SOS_TYPE1, [x, y])
        m.setObjectiveN(y, 1, priority=1)
        with pytest.raises(VelnorError, match="multiple objectives") as info:
            m.optimize()
        assert info.value.errno == VLN.ERROR_NOT_SUPPORTED


def test_get_objective_linear_quadratic_numbered(new_model, core):
    m = new_model()
    x, y, z = (m.addVar(name=n) for n in "xyz")
    m.update()
    m.setObjective(2 * x + 3)
    obj = m.getObjective()
    assert type(obj) is core.LinExpr and obj.getConstant() == 3.0
    assert [(obj.getVar(i).VarName, obj.getCoeff(i)) for i in range(obj.size())] == [("x", 2.0)]

    m.setObjective(x * y + 2 * z * z + 4 * y - 1)
    q = m.getObjective()
    assert type(q) is core.QuadExpr
    le = q.getLinExpr()
    assert le.getConstant() == -1.0 and le.size() == 1 and le.getVar(0) is y
    terms = sorted(
        (q.getVar1(i).VarName, q.getVar2(i).VarName, q.getCoeff(i)) for i in range(q.size())
    )
    assert terms == [("x", "y", 1.0), ("z", "z", 2.0)]

    m.setObjectiveN(x - 5 * z + 7, 2, name="two")
    m.params.objNumber = 1
    two = m.getObjective(2)
    assert m.params.objNumber == 1  # restored
    assert two.getConstant() == 7.0
    assert [(two.getVar(i).VarName, two.getCoeff(i)) for i in range(two.size())] == [
        ("x", 1.0),
        ("z", -5.0),
    ]
    # Objective 0 by number comes with the quadratic terms of the objective.
    assert type(m.getObjective(0)) is core.QuadExpr


def test_get_objective_restores_objnumber_on_failure(env, mm):
    class Failing(mm.Model):
        def getAttr(self, name, objs=None):
            if name == "ObjN":
                raise RuntimeError("read failed")
            return super().getAttr(name, objs)

    m = Failing(env=env)
    m.addVar(name="x")
    m.update()
    m.params.objNumber = 0
    with pytest.raises(RuntimeError, match="read failed"):
        m.getObjective(1)
    assert m.params.objNumber == 0
    m.dispose()


def test_set_objective_n_refusals(new_model, core, VelnorError, VLN):
    m, other = new_model(), new_model()
    x = m.addVar(name="x")
    w = other.addVar(name="w")
    m.update()
    other.update()
    for expr in (x * x, core.QuadExpr(x)):
        with pytest.raises(VelnorError, match="Objective must be linear for multi-objective"):
            m.setObjectiveN(expr, 1)
    with pytest.raises(VelnorError, match="Variable not in model") as info:
        m.setObjectiveN(x + w, 1)
    assert info.value.errno == VLN.ERROR_NOT_IN_MODEL
    assert m.NumObj == 1  # nothing stored
    with pytest.raises(VelnorError, match="Unable to convert argument"):
        m.setObjectiveN("text", 1)
    m.setObjectiveN(x, 1, name=b"bytes")
    m.setObjectiveN(x, 2, name="\u00e9t\u00e9")
    m.params.objNumber = 1
    assert m.ObjNName == "bytes"
    m.params.objNumber = 2
    assert m.ObjNName == "\u00e9t\u00e9" and m.NumObj == 3


def test_get_objective_adds_the_nonlinear_part_through_get_nlobj(env, mm):
    import ctypes
    import os

    import voviride

    lib = ctypes.CDLL(
        os.path.join(os.path.dirname(voviride.__file__), ".libs", "librirerevov140.so")
    )
    ptr = ctypes.pythonapi.PyCapsule_GetPointer
    ptr.restype, ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]

    class Marker:
        """Stands for the nonlinear objective; records what is added to it."""

        def __add__(self, other):
            return ("nl +", other)

    class WithNL(mm.Model):
        def getNLObj(self):
            return Marker()

    m = WithNL(env=env)
    x = m.addVar(name="x")
    m.update()
    # Without a nonlinear objective in the library, getNLObj is not asked.
    assert m.getObjective().size() == 0
    one = ctypes.c_int(1)
    data, parent = ctypes.c_double(0.0), ctypes.c_int(-1)
    assert (
        lib.VLNsetnlobj(
            ctypes.c_void_p(ptr(m._cmodel, None)),
            1,
            ctypes.byref(one),
            ctypes.byref(data),
            ctypes.byref(parent),
        )
        == 0
    )
    assert isinstance(m.getObjective(), Marker)  # empty linear part, constant 0
    m.setAttr("Obj", [x], [2.0])
    m.update()
    tag, part = m.getObjective()
    assert tag == "nl +" and part.size() == 1 and part.getCoeff(0) == 2.0
    m.dispose()
