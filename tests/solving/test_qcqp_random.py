"""Seeded random convex QCQPs whose answer is known by construction or in closed form
(qcqp_random_kit), against the convex road. Three kinds the road answers itself, with the right
status and value: an optimum made from a chosen primal-dual pair, infeasible ones with two rows
that no point meets together, unbounded ones with a direction every row allows and the objective
falls along; rows of every rank in both spellings (x'Qx + a'x <= r and its negation >=), cone rows
h(z) <= c t^2, equalities, fixed and free columns, both senses. Then the families that probe the
road's edges (other units, thin caps, tiny coefficients, optima at a cone's tip, rotated cones,
rows PSD within rounding, optima far out and unbounded ones without a ray), where any road may
answer: never a wrong OPTIMAL, INFEASIBLE or UNBOUNDED, and each SUBOPTIMAL a point within
FeasibilityTol no better than the optimum, counted and shown."""

import numpy as np
import pytest
from solving.qcqp_random_kit import (
    NAMES,
    cone_tip,
    in_units,
    in_units_objective,
    infeasible,
    judge,
    near_balls,
    optimal,
    parabola,
    psd_rounding,
    rescaled,
    rotated,
    thin_cap,
    tiny,
    unbounded,
)

from voviride._vln import VLN

COUNT = 1000
HAND_OVER = "solving the model again with SCIP"


KINDS = [optimal, infeasible, unbounded]


def twins_judged(env, spec, status, value, units, factor, sense):
    """The verdicts (judge's, with the status) of spec and of its twin units, whose objective is
    spec's times factor, in that order."""
    verdicts = []
    for model_spec, f in ((spec, 1.0), (units, factor)):
        m = model_spec.build(env, sense)
        m.optimize()
        verdicts.append(judge(model_spec, status, value, m, sense, f) + (m.Status,))
        m.dispose()
    return verdicts


# Each kind's share of the COUNT models, with seeds of its own; the senses alternate.
@pytest.mark.parametrize(
    "make, count",
    [(optimal, COUNT * 8 // 10), (infeasible, COUNT // 10), (unbounded, COUNT // 10)],
    ids=["optimal", "infeasible", "unbounded"],
)
def test_random_convex_qcqps_end_with_the_right_status_and_value(logged_env, make, count):
    env, log = logged_env
    wrong = []
    for k in range(count):
        rng = np.random.default_rng([k, KINDS.index(make)])
        sense = VLN.MINIMIZE if k % 2 == 0 else VLN.MAXIMIZE
        spec, status, value = make(rng)
        m = spec.build(env, sense)
        m.optimize()
        got = m.Status
        if got != status:
            wrong.append(f"seed {k}: {NAMES.get(got, got)}, not {NAMES[status]}")
        elif value is not None:
            sign = 1.0 if sense == VLN.MINIMIZE else -1.0
            if abs(m.ObjVal - sign * value) > 1e-6 * (1.0 + abs(value)):
                wrong.append(f"seed {k}: objective {m.ObjVal}, not {sign * value}")
        m.dispose()
    assert not wrong, f"{len(wrong)} of {count}: " + "; ".join(wrong[:10])
    assert HAND_OVER not in log.read_text()


# The families at the road's edges, a thousand models more, each with seeds of its own.
EDGES = [rescaled, thin_cap, tiny, cone_tip, rotated, psd_rounding, parabola]
EDGE_COUNTS = [200, 150, 150, 150, 150, 100, 100]
# A model's time limit: an answer that takes longer (SCIP's, after a hand-over) ends with a limit,
# which claims nothing but is counted and shown.
TIME_LIMIT = 1.0


def judged(env, make, count, stream, units=0):
    """The verdicts (qcqp_random_kit.judge) on count models of family make, seeds [k, stream],
    senses alternating; with units, each column and row first times 10**U(-units, units)."""
    found = {"wrong": [], "suboptimal": [], "unanswered": []}
    for k in range(count):
        rng = np.random.default_rng([k, stream])
        sense = VLN.MINIMIZE if k % 2 == 0 else VLN.MAXIMIZE
        spec, status, value = make(rng)
        if units:
            spec = in_units(rng, spec, units)
        m = spec.build(env, sense)
        m.optimize()
        verdict, why = judge(spec, status, value, m, sense)
        m.dispose()
        if verdict != "right":
            found[verdict].append(f"seed {k}: {why}")
    return found


@pytest.mark.parametrize(
    "make, count",
    [pytest.param(f, c, id=f.__name__) for f, c in zip(EDGES, EDGE_COUNTS)],
)
def test_random_convex_qcqps_at_the_edges_are_never_answered_wrong(logged_env, make, count):
    env, _ = logged_env
    env.setParam("TimeLimit", TIME_LIMIT)
    found = judged(env, make, count, 10 + EDGES.index(make))
    for verdict in ("suboptimal", "unanswered"):
        if found[verdict]:
            seen = found[verdict]
            print(f"{make.__name__}: {len(seen)} of {count} {verdict}; " + "; ".join(seen))
    wrong = found["wrong"]
    assert not wrong, f"{len(wrong)} of {count} wrong: " + "; ".join(wrong[:10])


# Optima at a cone's tip and on rotated cones in units 1e6 apart, where the conic interior point's
# balance of rows and columns is not the model's own and a run ends short: never a wrong answer,
# and most end OPTIMAL at their optimum as the same models in their natural units do (before the
# engine's second run on the geometric scales, half the cone tips and a third of the rotated cones
# ended short; now about a tenth).
@pytest.mark.parametrize("make", [cone_tip, rotated], ids=["cone_tip", "rotated"])
def test_optima_in_units_far_apart_are_those_of_the_natural_units(logged_env, make):
    env, _ = logged_env
    env.setParam("TimeLimit", TIME_LIMIT)
    count = 40
    found = judged(env, make, count, 30 + EDGES.index(make), units=6)
    assert not found["wrong"], "; ".join(found["wrong"])
    short = found["suboptimal"] + found["unanswered"]
    assert len(short) <= count // 5, f"{len(short)} of {count} short: " + "; ".join(short)


# Every family in units 1e±4 … 1e±6 apart (each column's and row's power of ten drawn between -u
# and u, u from 4 to 6) with its objective times 10^k (k from -8 to 8), beside its twin in natural
# units: never a wrong answer, and at most one in a hundred short (SUBOPTIMAL, or at the limit)
# where the twin is OPTIMAL.
UNITS_FAMILIES = [
    optimal,
    optimal,
    infeasible,
    unbounded,
    cone_tip,
    rotated,
    thin_cap,
    tiny,
    psd_rounding,
    parabola,
]
UNITS_COUNT = 2000


def test_models_in_any_units_are_answered_as_in_their_natural_units(logged_env):
    env, _ = logged_env
    env.setParam("TimeLimit", 2.0)
    wrong, short = [], []
    for k in range(UNITS_COUNT):
        rng = np.random.default_rng([k, 77])
        make = UNITS_FAMILIES[k % len(UNITS_FAMILIES)]
        sense = VLN.MINIMIZE if (k // 10) % 2 == 0 else VLN.MAXIMIZE
        spec, status, value = make(rng)
        u, factor = int(rng.integers(4, 7)), 10.0 ** int(rng.integers(-8, 9))
        units = in_units_objective(rng, spec, u, factor)
        (twin, twin_why, twin_status), (verdict, why, _) = twins_judged(
            env, spec, status, value, units, factor, sense
        )
        name = f"seed {k} ({make.__name__}, units 1e±{u}, objective x{factor:g})"
        if twin == "wrong":
            wrong.append(f"{name}, twin: {twin_why}")
        if verdict == "wrong":
            wrong.append(f"{name}: {why}")
        elif twin_status == VLN.OPTIMAL and verdict != "right":
            short.append(f"{name}: {why}")
    print(f"{len(short)} of {UNITS_COUNT} short where the twin is OPTIMAL: " + "; ".join(short))
    assert not wrong, f"{len(wrong)} wrong: " + "; ".join(wrong[:10])
    assert len(short) <= UNITS_COUNT // 100, f"{len(short)} short: " + "; ".join(short)


def far_units_draw(k, stream, make):
    """Draw k of a family in units 1e±7 … 1e±9, the objective times 10^j (|j| up to the units'
    power), the senses alternating: sense, the model, its status and value, the units' power e,
    the factor and the model in those units."""
    rng = np.random.default_rng([k, stream])
    sense = VLN.MINIMIZE if k % 2 == 0 else VLN.MAXIMIZE
    spec, status, value = make(rng)
    e = int(rng.integers(7, 10))
    factor = 10.0 ** int(rng.integers(-e, e + 1))
    return sense, spec, status, value, e, factor, in_units_objective(rng, spec, e, factor)


# Two balls 1e-5 apart in units 1e±7 … 1e±9 on columns and rows, the objective times 10^k (k up to
# the units' power): the engine's certificate, whose objective b'z is as small as those units make
# it, used to end its runs on short steps, or the check read it on the terms of a rotated cone's
# constants r + 1 and r - 1, which cancel where r is far from 1; SCIP, given the model, refused
# rows of 1e23 or ran to its time limit. Each twin ends INFEASIBLE as in its natural units, by the
# engine.
def test_balls_nearly_touching_in_units_far_apart_are_infeasible_by_the_engine(logged_env):
    env, log = logged_env
    env.setParam("TimeLimit", 5.0)
    wrong = []
    for k in range(45):
        sense, _, _, _, e, factor, units = far_units_draw(k, 91, near_balls)
        m = units.build(env, sense)
        m.optimize()
        if m.Status != VLN.INFEASIBLE:
            wrong.append(f"seed {k} (units 1e±{e}, objective x{factor:g}): {NAMES[m.Status]}")
        m.dispose()
    assert not wrong, f"{len(wrong)} of 45: " + "; ".join(wrong)
    assert HAND_OVER not in log.read_text()


# Models with rotated rows h <= kappa y z in units 1e±7 … 1e±9, the objective times 10^k: y and z
# in units up to 1e18 apart leave the cone's y + z and y - z all but equal, and 13 of these 55
# ended SUBOPTIMAL or in SCIP where their twins in natural units are OPTIMAL. The road's run with
# each such row's y and z balanced at the point the runs reached answers them at the twin's value.
def test_rotated_rows_in_units_far_apart_end_at_their_twins_value(logged_env):
    env, _ = logged_env
    env.setParam("TimeLimit", 2.0)
    wrong, short = [], []
    for k in range(55):
        sense, spec, status, value, e, factor, units = far_units_draw(k, 92, rotated)
        (twin, twin_why, twin_status), (verdict, why, _) = twins_judged(
            env, spec, status, value, units, factor, sense
        )
        name = f"seed {k} (units 1e±{e}, objective x{factor:g})"
        if twin == "wrong" or verdict == "wrong":
            wrong.append(f"{name}: {why or twin_why}")
        elif twin_status == VLN.OPTIMAL and verdict != "right":
            short.append(f"{name}: {why}")
    assert not wrong, "; ".join(wrong)
    # One, whose runs reach no point near its optimum, is still short.
    assert len(short) <= 1, f"{len(short)} short: " + "; ".join(short)
