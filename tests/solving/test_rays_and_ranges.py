"""What an LP solve tells beyond its point: the ray of an unbounded model and the Farkas
multipliers of an infeasible one (InfUnbdInfo=1), each checked as the certificate it claims to
be, and the sensitivity ranges, each checked by solving again with the changed datum just inside
and just outside its range."""

import numpy as np
import pytest

from _support import env_model_fixture, quiet_env_fixture

env = quiet_env_fixture()
model = env_model_fixture("certificates")

OPTIMAL, INFEASIBLE, UNBOUNDED = 2, 3, 5
INF = float("inf")
TOL = 1e-7


def build(model, c, A, senses, b, lb, ub, maximize=False):
    from voviride._core import LinExpr

    x = [model.addVar(lb=lo, ub=hi, obj=cj) for cj, lo, hi in zip(c, lb, ub)]
    rows = [
        model.addLConstr(LinExpr([float(a) for a in A[i]], x), senses[i], b[i])
        for i in range(len(b))
    ]
    model.ModelSense = -1 if maximize else 1
    model.Params.InfUnbdInfo = 1
    model.optimize()
    return x, rows


# An unbounded LP whose improving directions must respect every kind of row and bound: a free y,
# an x >= 0, a z <= 5, and rows of the three senses.
UNBD_A = np.array([[1.0, -1.0, 0.0], [1.0, 0.0, 1.0], [-1.0, 1.0, 1.0]])
UNBD_SENSES = ["<", ">", "="]
UNBD_B = [1.0, -2.0, 0.0]
UNBD_LB, UNBD_UB = [0.0, -INF, -INF], [INF, INF, 5.0]


@pytest.mark.parametrize("maximize", [False, True], ids=["min", "max"])
def test_unbounded_ray_is_an_improving_feasible_direction(model, maximize):
    c = np.array([-1.0, 0.0, 0.5]) * (-1 if maximize else 1)
    x, rows = build(model, c, UNBD_A, UNBD_SENSES, UNBD_B, UNBD_LB, UNBD_UB, maximize)
    assert model.Status == UNBOUNDED
    d = np.array(model.getAttr("UnbdRay", x))
    assert [v.UnbdRay for v in x] == list(d)
    assert np.abs(d).max() > 0
    for j in range(3):
        if UNBD_LB[j] > -INF:
            assert d[j] >= -TOL
        if UNBD_UB[j] < INF:
            assert d[j] <= TOL
    Ad = UNBD_A @ d
    for i, sense in enumerate(UNBD_SENSES):
        assert {"<": Ad[i] <= TOL, ">": Ad[i] >= -TOL, "=": abs(Ad[i]) <= TOL}[sense]
    assert (c @ d > TOL) if maximize else (c @ d < -TOL)


# x + y <= 1, x - y >= 2, y >= 1/2 (a bound), and a row that plays no part: infeasible.
INF_A = np.array([[1.0, 1.0], [1.0, -1.0], [3.0, 1.0]])
INF_B = [1.0, 2.0, 9.0]
INF_LB, INF_UB = [-INF, 0.5], [INF, 4.0]


@pytest.mark.parametrize("maximize", [False, True], ids=["min", "max"])
@pytest.mark.parametrize("senses", [["<", ">", "<"], ["<", ">", "="]], ids=["ineq", "with-eq"])
def test_farkas_multipliers_prove_infeasibility(model, maximize, senses):
    x, rows = build(model, [1.0, -2.0], INF_A, senses, INF_B, INF_LB, INF_UB, maximize)
    assert model.Status == INFEASIBLE
    y = np.array(model.getAttr("FarkasDual", rows))
    assert [r.FarkasDual for r in rows] == list(y)
    # Signs of a minimisation's duals: every row's multiplier combines into y'A x >= y'b.
    for i, sense in enumerate(senses):
        assert {"<": y[i] <= TOL, ">": y[i] >= -TOL, "=": True}[sense]
    z, yb = y @ INF_A, y @ np.array(INF_B)
    best = sum(z[j] * (INF_UB[j] if z[j] > 0 else INF_LB[j]) for j in range(2) if abs(z[j]) > TOL)
    assert best < INF  # the combined row is bounded over the box
    assert model.FarkasProof == pytest.approx(yb - best, rel=1e-9, abs=1e-9)
    assert model.FarkasProof > TOL


@pytest.mark.parametrize(
    "setup, attr, text",
    [
        ("unbounded-no-flag", "UnbdRay", "set the parameter InfUnbdInfo to 1"),
        ("infeasible-no-flag", "FarkasDual", "set the parameter InfUnbdInfo to 1"),
        ("optimal", "UnbdRay", "only available when the model was found unbounded"),
        ("optimal", "FarkasDual", "only available when the model was found infeasible"),
        ("unbounded", "FarkasProof", "only available when the model was found infeasible"),
        ("mip", "SAObjLow", "not available for a model with integer variables"),
        ("qp", "SARHSUp", "only available after a linear model was solved to optimality"),
        ("unbounded", "SAUBLow", "only available after a linear model was solved to optimality"),
    ],
)
def test_missing_values_say_why(model, VelnorError, setup, attr, text):
    from voviride._core import LinExpr

    # a + b >= 10 is out of reach of a <= 3, b <= 2, and unbounded for min -a with a free of 3.
    a = model.addVar(lb=0.0, ub=INF if "unbounded" in setup else 3.0, obj=-1.0)
    b = model.addVar(lb=0.0, ub=2.0, vtype="I" if setup == "mip" else "C")
    sense = ">" if "unbounded" in setup or "infeasible" in setup else "<"
    row = model.addLConstr(LinExpr([1.0, 1.0], [a, b]), sense, 10)
    if setup == "qp":
        model.setObjective(a * a - a)
    model.Params.InfUnbdInfo = 0 if "no-flag" in setup else 1
    model.optimize()
    if attr == "FarkasProof":  # a model attribute: its read fails as an AttributeError
        with pytest.raises(AttributeError, match=text):
            model.getAttr(attr)
        return
    with pytest.raises(VelnorError, match=text):
        model.getAttr(attr, [row] if attr in ("FarkasDual", "SARHSUp") else [a])


# min -x - y + z - 2w  s.t.  x + 2y + z <= 4,  3x + y + w <= 6,  x - y >= -10,  0 <= w <= 1:
# a nondegenerate optimum with basic columns, a column at each bound, and active and inactive rows.
SA_C = [-1.0, -1.0, 1.0, -2.0]
SA_A = np.array([[1.0, 2.0, 1.0, 0.0], [3.0, 1.0, 0.0, 1.0], [1.0, -1.0, 0.0, 0.0]])
SA_SENSES, SA_B = ["<", "<", ">"], [4.0, 6.0, -10.0]
SA_LB, SA_UB = [0.0, 0.0, 0.0, 0.0], [INF, INF, INF, 1.0]


def solved_state(model, x, rows):
    model.optimize()
    if model.Status != OPTIMAL:
        return None
    return (
        np.array(model.getAttr("X", x)),
        np.array(model.getAttr("RC", x) + model.getAttr("Pi", rows)),
    )


def same(a, b):
    return a is not None and b is not None and np.allclose(a, b, atol=1e-7)


@pytest.mark.parametrize("maximize", [False, True], ids=["min", "max"])
def test_sensitivity_ranges_hold_just_inside_and_break_just_outside(model, maximize):
    c = [-v for v in SA_C] if maximize else SA_C
    x, rows = build(model, c, SA_A, SA_SENSES, SA_B, SA_LB, SA_UB, maximize)
    assert model.Status == OPTIMAL
    point, duals = solved_state(model, x, rows)
    ranges = {
        name: model.getAttr(name, x)
        for name in ("SAObjLow", "SAObjUp", "SALBLow", "SALBUp", "SAUBLow", "SAUBUp")
    }
    ranges.update({name: model.getAttr(name, rows) for name in ("SARHSLow", "SARHSUp")})
    # Inactive data: a basic column's bounds reach its value, an inactive row's side its activity.
    assert ranges["SALBUp"][0] == pytest.approx(point[0]) and ranges["SALBLow"][0] == -INF
    assert ranges["SARHSUp"][2] == pytest.approx(point[0] - point[1])
    assert ranges["SARHSLow"][2] == -INF

    # (attribute pair, objects, the datum's attribute, what must stay while the basis stays)
    cases = [
        ("SAObj", x, "Obj", "point"),
        ("SALB", x, "LB", "duals"),
        ("SAUB", x, "UB", "duals"),
        ("SARHS", rows, "RHS", "duals"),
    ]
    checked = 0
    for prefix, objs, datum, kept in cases:
        lows, ups = ranges[prefix + "Low"], ranges[prefix + "Up"]
        for k, obj in enumerate(objs):
            original = getattr(obj, datum)
            for end, outward in ((lows[k], -1.0), (ups[k], 1.0)):
                if abs(end) == INF:
                    continue
                step = 1e-3 * max(1.0, abs(end))
                results = []
                for value in (end - outward * step, end + outward * step):
                    setattr(obj, datum, value)
                    results.append(solved_state(model, x, rows))
                setattr(obj, datum, original)
                inside, outside = results
                reference = point if kept == "point" else duals
                index = 0 if kept == "point" else 1
                assert inside is not None and same(inside[index], reference), (prefix, k, end)
                assert outside is None or not same(outside[index], reference), (prefix, k, end)
                checked += 1
    assert checked >= 12
    assert same(solved_state(model, x, rows)[0], point)


def test_ranges_read_through_matrix_objects_and_elements(model):
    x, rows = build(model, SA_C, SA_A, SA_SENSES, SA_B, SA_LB, SA_UB)
    assert [v.SAObjUp for v in x] == model.getAttr("SAObjUp", x)
    assert rows[0].SARHSLow == model.getAttr("SARHSLow", rows)[0]
    X = model.addMVar(2)
    model.optimize()
    assert list(X.SAObjLow) == model.getAttr("SAObjLow", X.tolist())
