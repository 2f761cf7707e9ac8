"""What the roads of a continuous convex model may end with, whichever engine answers: an
unbounded model ends unbounded (never optimal far out along its ray), an engine's word that a
model is infeasible stands only where the rows bear it out, an optimum SCIP finds is proven by
multipliers of the library's own (and comes with them as duals), a point that breaks a row
SCIP took in pieces is moved onto it before it is proven and never reported optimal off it, and
models whose rows are small beside their columns' other terms (or a thin cap of a ball) end at
their closed-form optimum, never OPTIMAL elsewhere and never with a certificate that does not hold
on the model as written."""

import textwrap

import numpy as np
import pytest

from _support import child_output, quiet_env_fixture
from voviride._model import Model
from voviride._vln import VLN

OPTIMAL, INFEASIBLE, INF_OR_UNBD, UNBOUNDED, SUBOPTIMAL = 2, 3, 4, 5, 13
INF = VLN.INFINITY


env = quiet_env_fixture()


def unbounded_model(env, variant, e):
    """min e (x - y)^2 - e x + (z^2 or z) with x - y <= 1, x and y free, z >= 0: the objective
    falls without end along x = y, at a slope of e; "qc" bounds z by z^2 <= 1, "cone" by
    z^2 + 1 <= t^2 with t <= 5."""
    m = Model(env=env)
    x, y = m.addVar(lb=-INF), m.addVar(lb=-INF)
    z = m.addVar()
    m.addConstr(x - y <= 1)
    if variant == "qp":
        m.setObjective(e * (x - y) * (x - y) - e * x + z * z)
    else:
        if variant == "qc":
            m.addConstr(z * z <= 1)
        else:
            t = m.addVar(ub=5)
            m.addConstr(z * z + 1 <= t * t)
        m.setObjective(e * (x - y) * (x - y) - e * x + z)
    return m


UNBOUNDED_CASES = [
    (variant, e, method)
    for variant in ("qp", "qc", "cone")
    for e in (0.1, 1e-4, 1e-5, 1e-7)
    for method in ((-1, 1, 2) if variant == "qp" else (-1, 2))
]


@pytest.mark.parametrize(("variant", "e", "method"), UNBOUNDED_CASES)
def test_an_unbounded_model_ends_unbounded(env, variant, e, method):
    m = unbounded_model(env, variant, e)
    m.Params.Method = method
    m.Params.TimeLimit = 60
    m.optimize()
    assert m.Status in (UNBOUNDED, INF_OR_UNBD)
    if m.SolCount > 0:
        # A point and a bound reported together never contradict each other.
        try:
            bound = m.ObjBound
        except Exception:  # noqa: BLE001 - no bound is no contradiction
            return
        assert m.ObjVal >= bound - 1e-6 * max(1.0, abs(bound))


def wrong_infeasible_model(env, seed):
    """min x'x over 30 free columns with x0 + x1 = 1e6 and 15 rows A x >= b, A normal times 3e-5:
    feasible, though the interior point's first steps take it for infeasible."""
    rng = np.random.default_rng(seed)
    m = Model(env=env)
    x = m.addMVar(30, lb=-INF)
    m.addConstr(x[0] + x[1] == 1e6)
    m.addConstr(rng.standard_normal((15, 30)) * 3e-5 @ x >= rng.standard_normal(15))
    m.setObjective(x @ x)
    return m


@pytest.mark.parametrize("seed", [1, 3])
def test_an_infeasibility_the_rows_do_not_bear_out_hands_over(env, seed):
    values = []
    for method in (1, 2, -1):
        m = wrong_infeasible_model(env, seed)
        m.Params.Method = method
        m.optimize()
        assert m.Status == OPTIMAL, method
        values.append(m.ObjVal)
    assert max(values) - min(values) <= 1e-6 * values[0]


CHILD_PREAMBLE = """
import numpy as np
from voviride._core import Env
from voviride._model import Model
from voviride._vln import VLN
env = Env()
env.setParam("OutputFlag", 0)
"""


def run_child(switches, code):
    """Runs code in a child whose library reads VLN_TEST_SWITCHES=switches, after CHILD_PREAMBLE
    (numpy, Model, VLN and a quiet environment `env`); returns its output."""
    return child_output(CHILD_PREAMBLE + textwrap.dedent(code), {"VLN_TEST_SWITCHES": switches})


def test_scip_s_point_at_its_time_limit_is_proven_where_it_is_the_optimum():
    # A parabola's optimum far out (y ~ 1.7e13) in other units: SCIP, started at it, branches on a
    # column it cannot bound and never closes its bound; its point, proven on the model, stands.
    out = run_child(
        "skip_engines",
        """
        m = Model(env=env)
        q = [-352299.0740435698, -9061897118.384485, 0.0]
        a = [-96246.58273119348, 4251667.666037905, 6.171460402373547]
        c = [14338.336399559796, -1448645.863742443, 8.48789663750674e-06]
        x = [m.addVar(lb=-VLN.INFINITY) for _ in q]
        row = sum(qj * xj * xj + aj * xj for qj, aj, xj in zip(q, a, x))
        m.addConstr(row >= 7072.237646353522)
        m.setObjective(-sum(cj * xj for cj, xj in zip(c, x)), VLN.MAXIMIZE)
        start = [-14796.164190931542, 58.116938109046956, 17456677185732.285]
        for v, s in zip(x, start):
            v.Start = s
        m.Params.TimeLimit = 0.5
        m.optimize()
        print(m.Status, m.ObjVal, m.ObjBound)
        """,
    )
    status, value, bound = (float(v) for v in out.split())
    assert status == OPTIMAL
    assert value == pytest.approx(148172770.01092565, rel=1e-9)
    assert bound == value


def test_an_optimum_of_scip_is_proven_with_its_duals():
    # The engines of continuous convex models are skipped, so that SCIP answers; each optimum and
    # its duals are known in closed form.
    out = run_child(
        "skip_engines",
        """
        # min (x - 1)^2 + (y - 2)^2 with x + y <= 1: x = 0, y = 1, value 2, Pi = -2.
        m = Model(env=env)
        x, y = m.addVar(lb=-10), m.addVar(lb=-10)
        c = m.addConstr(x + y <= 1)
        m.setObjective((x - 1) * (x - 1) + (y - 2) * (y - 2))
        m.optimize()
        print(m.Status, m.ObjVal, x.X, y.X, c.Pi, x.RC, y.RC)
        # min x + y - z with x^2 + y^2 <= 2 and z + x <= 3: z = 3 - x, so min 2x + y - 3 over
        # the disc: (x, y) = -sqrt(2/5) (2, 1), value -sqrt(10) - 3.
        m = Model(env=env)
        x, y, z = m.addVar(lb=-5), m.addVar(lb=-5), m.addVar(lb=-5, ub=5)
        q = m.addQConstr(x * x + y * y <= 2)
        c = m.addConstr(z + x <= 3)
        m.setObjective(x + y - z)
        m.optimize()
        print(m.Status, m.ObjVal, x.X, y.X, z.X, c.Pi, q.QCPi)
        """,
    ).split("\n")
    qp = [float(v) for v in out[0].split()]
    assert qp[0] == OPTIMAL
    assert qp[1:] == pytest.approx([2, 0, 1, -2, 0, 0], abs=1e-5)
    qc = [float(v) for v in out[1].split()]
    assert qc[0] == OPTIMAL
    # grad (1, 1, -1) = Pi (1, 0, 1) + QCPi (2x, 2y, 0): Pi = -1 and QCPi = 1 / x (the signs of
    # <= rows' multipliers in a minimisation).
    r = np.sqrt(2 / 5)
    assert qc[1:] == pytest.approx(
        [-np.sqrt(10) - 3, -2 * r, -r, 3 + 2 * r, -1, -1 / (2 * r)], abs=1e-5
    )


def _risk_optimum(mu, d, risk):
    """max mu'x over sum(x) == 1, x'Dx <= risk, x >= 0, by its multipliers: x_j = max(0, (mu_j -
    lam) / (2 nu d_j)), lam found for each nu by bisection so that sum(x) == 1, and nu so that the
    risk row holds as an equality (it is active where the best mu_j alone breaks it)."""

    def point(nu):
        lo, hi = -1e3, mu.max()
        for _ in range(80):
            lam = (lo + hi) / 2
            lo, hi = (lam, hi) if np.maximum(0, (mu - lam) / (2 * nu * d)).sum() > 1 else (lo, lam)
        return np.maximum(0, (mu - hi) / (2 * nu * d))

    lo, hi = 1e-8, 1e8
    for _ in range(80):
        nu = np.sqrt(lo * hi)
        xv = point(nu)
        lo, hi = (nu, hi) if (d * xv) @ xv > risk else (lo, nu)
    xv = point(hi)
    return mu @ (xv / xv.sum())


@pytest.mark.parametrize(
    ("switches", "optimal"),
    [("skip_engines", True), ("skip_engines,unscaled_pieces", False)],
    ids=["pieces-within-the-row", "pieces-each-at-the-tolerance"],
)
def test_a_row_scip_takes_in_pieces_is_met_as_written(switches, optimal):
    # A risk row over 10^4 columns goes to SCIP in pieces of 64 squares. SCIP holds its rows to
    # an absolute tolerance: with each piece held to its share of it, its optimum breaks the row by
    # about 1e-7, 5e-4 of the row's side 2e-4; Newton's steps onto the sides its point's linear
    # program holds move it onto the row, where they prove it: OPTIMAL at the optimum, the row met
    # within FeasibilityTol of its side. With each piece allowed the whole tolerance, its point is
    # off the optimum by more than the steps mend: it is neither reported optimal nor, beyond
    # FeasibilityTol of the row's side, at all (and without a point the answer is not SUBOPTIMAL).
    n, risk = 10000, 2e-4
    rng = np.random.default_rng(7)
    mu, d = rng.uniform(0, 0.2, n), rng.uniform(0.01, 0.05, n)
    out = run_child(
        switches,
        f"""
        n, risk = {n}, {risk}
        rng = np.random.default_rng(7)
        mu, d = rng.uniform(0, 0.2, n), rng.uniform(0.01, 0.05, n)
        m = Model(env=env)
        x = m.addMVar(n)
        m.addConstr(x.sum() == 1)
        m.addConstr((d * x) @ x <= risk)
        m.setObjective(mu @ x, -1)
        m.optimize()
        xv = x.X if m.SolCount else np.zeros(n)
        print(m.Status, m.SolCount, ((d * xv) @ xv - risk) / risk, mu @ xv)
        """,
    )
    status, count, violation, value = out.split()
    assert (int(status) == OPTIMAL) == optimal
    assert int(count) > 0 or int(status) != SUBOPTIMAL
    if optimal:
        assert float(value) == pytest.approx(_risk_optimum(mu, d, risk), rel=1e-6)
    if int(count) > 0:
        assert float(violation) <= 1e-6


def _parabola(m, e):
    """min -x + e y over x*x <= y: unbounded without a ray for e = 0, else -1 / (4 e) at
    x = 1 / 2e."""
    x, y = m.addVar(lb=-INF), m.addVar(lb=-INF)
    m.addConstr(x * x <= y)
    m.setObjective(-x + e * y)


def _separable_row(m, q, lin, sense, rhs, c, model_sense):
    """One row sum(q x*x) + lin x (<= or >=) rhs over free columns, objective c x: models of the
    random kit's parabola family in units 1e4 to 1e6 apart, their optima far out (y ~ 1e12)."""
    x = [m.addVar(lb=-INF) for _ in q]
    row = sum(qj * xj * xj + aj * xj for qj, aj, xj in zip(q, lin, x))
    m.addConstr(row <= rhs if sense == "<=" else row >= rhs)
    m.setObjective(sum(cj * xj for cj, xj in zip(c, x)), model_sense)


def _small_row(m, a, side):
    """A row x + a y (<= or >=) 1 whose y is small beside x, with z*z <= 1 beside it: min -y + z
    over x >= 0 (optimum -1/a - 1), or min y + z over x <= 0, y >= 0 (optimum 1/a - 1)."""
    z = m.addVar(lb=-INF)
    m.addConstr(z * z <= 1)
    if side == "<=":
        x, y = m.addVar(), m.addVar(lb=-INF)
        m.addConstr(x + a * y <= 1)
        m.setObjective(-y + z)
    else:
        x, y = m.addVar(lb=-INF, ub=0), m.addVar()
        m.addConstr(x + a * y >= 1)
        m.setObjective(y + z)


def _small_quadratic_rows(m, c):
    """max x + y over 1e-12 x*x + x <= 1 and c y*y <= c (so |y| <= 1): optimum 2 to within 1e-12."""
    x, y = m.addVar(lb=-INF), m.addVar(lb=-INF)
    m.addConstr(1e-12 * x * x + x <= 1)
    m.addConstr(c * y * y <= c)
    m.setObjective(x + y, VLN.MAXIMIZE)


def thin_cap(m, seed, n=24, depth=1e-5):
    """max c'x over the unit ball cut by a'x >= 1 - depth (a unit): the optimum lies on the cap's
    rim, at (1 - depth) a + r u with r = sqrt(1 - (1 - depth)^2), u the direction of c less its
    part along a; returns its value."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(n)
    a /= np.linalg.norm(a)
    c = rng.standard_normal(n)
    x = m.addMVar(n, lb=-INF)
    m.addConstr(x @ x <= 1)
    m.addConstr(a @ x >= 1 - depth)
    m.setObjective(c @ x, VLN.MAXIMIZE)
    rim = c - (c @ a) * a
    return (1 - depth) * (c @ a) + np.sqrt(1 - (1 - depth) ** 2) * np.linalg.norm(rim)


# (build, the optimum or None where the model is unbounded, whether OPTIMAL is required). Where it
# is not, an answer other than OPTIMAL stands, but an OPTIMAL one is at the optimum: rows whose
# quadratic part is 1e-12 or 1e-6 reach the engine's conic form poorly scaled, and their answer
# may only be proven suboptimal.
SMALL_TERM_CASES = {
    "parabola-unbounded": (lambda m: _parabola(m, 0.0), None, False),
    "parabola-1e-9": (lambda m: _parabola(m, 1e-9), -2.5e8, True),
    "row-le-3e-9": (lambda m: _small_row(m, 3e-9, "<="), -1 / 3e-9 - 1, True),
    "row-ge-7.9e-9": (lambda m: _small_row(m, 7.9e-9, ">="), 1 / 7.9e-9 - 1, True),
    "row-ge-1e-9": (lambda m: _small_row(m, 1e-9, ">="), 1 / 1e-9 - 1, False),
    "quadratic-rows-1e-12": (lambda m: _small_quadratic_rows(m, 1e-12), 2.0, False),
    "quadratic-rows-1e-6": (lambda m: _small_quadratic_rows(m, 1e-6), 2.0, False),
    # Ended SUBOPTIMAL at points 3e-4 and 1e-5 off: the Newton steps' regularisation outweighed
    # the tiny curvature along the active row, and they did not move.
    "parabola-units-2": (
        lambda m: _separable_row(
            m,
            [178.92614200931354, 0.0],
            [1942.4705481221051, -218851.5651253907],
            "<=",
            -5271.99629404264,
            [6.161929559269877e-07, 1.419239060544749e-11],
            VLN.MINIMIZE,
        ),
        -8.180765587747914,
        True,
    ),
    "parabola-units-3": (
        lambda m: _separable_row(
            m,
            [0.0017699146017331041, 4.280981628769555e-06, 0.0],
            [-0.3543891460869129, -0.036182205130611704, -189609.91651547718],
            "<=",
            -94.19141454426311,
            [0.00028434000305826914, 4.23342600794137e-06, 0.005505372983544955],
            VLN.MINIMIZE,
        ),
        -429.3121198229687,
        True,
    ),
    # The engine gave up near these optima (a gap of 1e-6 of the value; a best iterate 5e-6 off)
    # and SCIP ran to TimeLimit.
    "parabola-given-up-near": (
        lambda m: _separable_row(
            m,
            [1.0, 1.0, 1.0, 0.0],
            [-0.35805587175178033, 1.0224329868850761, 1.9519797491679138, -1.0],
            "<=",
            -1.2459495402820744,
            [-1.442643856344221, -1.4285483762374214, 1.8198887821311058, 1.2477878633233922e-06],
            VLN.MINIMIZE,
        ),
        -1489430.5487814473,
        True,
    ),
    "parabola-best-point": (
        lambda m: _separable_row(
            m,
            [1.1716519921525075e-09, 0.0],
            [0.00034620113001024744, -8.373717793619612],
            "<=",
            -25.573980845664664,
            [1.971374773637102e-06, 4.309563560071997e-05],
            VLN.MINIMIZE,
        ),
        -161.41694322861065,
        True,
    ),
    # The engine went out along y (its optimum at 1e11 in these units) and gave up: balanced at
    # that distance, its cone is solved.
    "parabola-units-far": (
        lambda m: _separable_row(
            m,
            [-1.0109053956676193e-07, 0.0],
            [-2.7349072725272394e-05, 0.01058385806632815],
            ">=",
            0.0018497571141122089,
            [-1.582335658557236e-08, -6.188451345602261e-13],
            VLN.MAXIMIZE,
        ),
        10.589826347893188,
        True,
    ),
    "parabola-units-4": (
        lambda m: _separable_row(
            m,
            [-14.815659514495321, -237555.83017378938, -96291.670467472, 0.0],
            [51.97986630395981, -8070.342819228359, -3492.155341704035, 0.05959455656775895],
            ">=",
            145.79631466411058,
            [
                9.170933894435314e-06,
                -0.00014507326914269051,
                0.0019396812373682398,
                -2.1759662922252965e-11,
            ],
            VLN.MAXIMIZE,
        ),
        0.03068354234592797,
        True,
    ),
}


@pytest.mark.parametrize("case", SMALL_TERM_CASES)
def test_small_terms_beside_large_ones_end_at_the_optimum(env, case):
    build, optimum, must_be_optimal = SMALL_TERM_CASES[case]
    m = Model(env=env)
    m.Params.TimeLimit = 60
    build(m)
    m.optimize()
    if optimum is None:
        assert m.Status != OPTIMAL
        return
    assert m.Status not in (INFEASIBLE, UNBOUNDED, INF_OR_UNBD)
    if must_be_optimal:
        assert m.Status == OPTIMAL
    if m.Status == OPTIMAL:
        assert m.ObjVal == pytest.approx(optimum, rel=1e-6, abs=1e-6)
        assert m.ObjBound == pytest.approx(optimum, rel=1e-6, abs=1e-6)
    # Whatever the status, no point beats the optimum and no bound is beaten by it.
    sense = -1 if m.ModelSense == VLN.MAXIMIZE else 1
    slack = 1e-6 * max(1.0, abs(optimum))
    if m.SolCount > 0:
        assert sense * m.ObjVal >= sense * optimum - slack
    try:
        bound = m.ObjBound
    except Exception:  # noqa: BLE001 - no bound is no contradiction
        return
    assert sense * bound <= sense * optimum + slack


@pytest.mark.parametrize("seed", range(6))
def test_a_thin_cap_ends_at_its_rim_or_suboptimal(env, seed):
    m = Model(env=env)
    optimum = thin_cap(m, seed)
    m.optimize()
    assert m.Status in (OPTIMAL, SUBOPTIMAL)
    if m.Status == OPTIMAL:
        # Within OptimalityTol as the library measures an optimum: relative to 1 + |value|.
        assert abs(m.ObjVal - optimum) <= 1e-6 * (1 + abs(optimum))


def test_without_scip_a_qp_with_a_small_row_ends_at_its_optimum(tmp_path):
    # PIQP takes min -y + z + z*z/2 over x + 1e-8 y <= 1, x >= 0 for unbounded below, along y; the
    # row breaks there by 1e-8 a unit, so that no such direction exists: the optimum is y = 1e8,
    # which the roads reach without SCIP.
    out = child_output(
        """
        from voviride._model import Model
        from voviride._vln import VLN
        m = Model()
        m.Params.OutputFlag = 0
        x, y, z = m.addVar(), m.addVar(lb=-VLN.INFINITY), m.addVar(lb=-1, ub=1)
        m.addConstr(x + 1e-8 * y <= 1)
        m.setObjective(-y + z + z * z / 2)
        m.optimize()
        print(m.Status, m.ObjVal if m.SolCount else "nan")
        """,
        {"VLN_SCIP_LIBRARY": str(tmp_path / "libscip.so")},
    ).split()
    assert int(out[0]) == OPTIMAL
    assert float(out[1]) == pytest.approx(-100000000.5, rel=1e-6)
