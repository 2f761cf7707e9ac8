"""Seeded random convex QCQPs whose answer is known by construction or in closed form, and the
judge of an answer to one: the models as arrays (Spec), their families, and what counts as right,
wrong or a SUBOPTIMAL that stands."""

import numpy as np

from voviride._model import Model
from voviride._vln import VLN

# The judge's tolerances: the default FeasibilityTol and OptimalityTol, relative to 1 + |optimum|
# for the objective, as the solver's own check measures them.
FEAS_TOL = 1e-6
OPT_TOL = 1e-6
# What evaluating a row at a point may add to its violation by rounding, relative to its size.
ROUNDING = 1e-12


class Spec:
    """A model as arrays: columns with bounds, objective c'x + x'Qo x (to minimise; negated when
    built to maximise), linear rows a'x (sense) b and quadratic rows x'Qx + a'x (sense) r. point:
    an optimum where the construction knows one."""

    def __init__(self, n):
        self.n = n
        self.lb = np.full(n, -np.inf)
        self.ub = np.full(n, np.inf)
        self.linear = []  # (a, sense, rhs)
        self.quadratic = []  # (Q, a, sense, rhs)
        self.c = np.zeros(n)
        self.Qo = np.zeros((n, n))
        self.point = None

    def add_quadratic(self, Q, a, side, rng):
        """x'Qx + a'x <= side, written so or negated as a >= row at random."""
        if rng.random() < 0.5:
            self.quadratic.append((Q, a, "<", side))
        else:
            self.quadratic.append((-Q, -a, ">", -side))

    def add_linear(self, a, side, rng):
        """a'x <= side, written so or negated as a >= row at random."""
        if rng.random() < 0.5:
            self.linear.append((a, "<", side))
        else:
            self.linear.append((-a, ">", -side))

    def build(self, env, sense):
        m = Model(env=env)
        big = VLN.INFINITY
        x = m.addMVar(self.n, lb=np.clip(self.lb, -big, big), ub=np.clip(self.ub, -big, big))
        for a, s, rhs in self.linear:
            m.addMConstr(a[None, :], x, s, np.array([rhs]))
        for Q, a, s, rhs in self.quadratic:
            m.addMQConstr(Q, a, s, rhs, x, x, x)
        sign = 1.0 if sense == VLN.MINIMIZE else -1.0
        m.setMObjective(sign * self.Qo, sign * self.c, 0.0, x, x, x, sense)
        return m

    def objective(self, x):
        return self.c @ x + x @ self.Qo @ x

    def violation(self, x):
        """The worst violation of x of the bounds and rows as written, each relative to its own
        size (its terms and side at x, at least 1: scale free as the solver's check, absolute for
        rows whose terms are small; a row of side 0 at least its largest coefficient), less what
        rounding may add (ROUNDING of that size)."""
        size = np.maximum(1.0, np.abs(x))
        worst = max(
            np.max((self.lb - x) / size, initial=0.0), np.max((x - self.ub) / size, initial=0.0)
        )
        rows = [
            (a @ x, np.abs(a) @ np.abs(x), np.max(np.abs(a)), s, rhs) for a, s, rhs in self.linear
        ]
        rows += [
            (
                x @ Q @ x + a @ x,
                np.abs(x) @ np.abs(Q) @ np.abs(x) + np.abs(a) @ np.abs(x),
                max(np.max(np.abs(Q)), np.max(np.abs(a))),
                s,
                rhs,
            )
            for Q, a, s, rhs in self.quadratic
        ]
        for value, terms, largest, s, rhs in rows:
            off = value - rhs if s == "<" else rhs - value if s == ">" else abs(value - rhs)
            # A row of side 0 is met as a bound at 0 is: within the tolerance of its largest
            # coefficient, in the units of its columns (0.2 t - 6e9 s == 0 with s in units of 1e-9).
            size = max(1.0, terms + abs(rhs), largest if rhs == 0 else 0.0)
            worst = max(worst, off / size - ROUNDING)
        return worst

    def scaled(self, cols, rows):
        """The same model in y = x / cols with each row (linear ones first) times rows: the same
        optimum value and status."""
        s = Spec(self.n)
        s.lb, s.ub = self.lb / cols, self.ub / cols
        D = np.outer(cols, cols)
        s.linear = [(a * cols * w, sn, rhs * w) for (a, sn, rhs), w in zip(self.linear, rows)]
        qrows = rows[len(self.linear) :]
        s.quadratic = [
            (Q * D * w, a * cols * w, sn, rhs * w)
            for (Q, a, sn, rhs), w in zip(self.quadratic, qrows)
        ]
        s.c, s.Qo = self.c * cols, self.Qo * D
        s.point = None if self.point is None else self.point / cols
        return s


def psd(rng, n, rank):
    """A semidefinite matrix of the given rank: diagonal with zeros, or B'B for a random B."""
    if rng.random() < 0.3:
        d = np.zeros(n)
        d[rng.choice(n, rank, replace=False)] = rng.uniform(0.5, 2.0, rank)
        return np.diag(d)
    B = rng.normal(size=(rank, n))
    return B.T @ B / rank


def cone_row(rng, spec, zcols, t, c, d):
    """h(z) <= c t^2 with h = |F z + g|^2 + d, F of any rank, as a quadratic row over all columns
    in either spelling. Returns h and the gradient of G(x) = h(z) - c t^2."""
    n = spec.n
    F = rng.normal(size=(int(rng.integers(1, len(zcols) + 1)), len(zcols)))
    g = rng.normal(size=F.shape[0])
    Q = np.zeros((n, n))
    Q[np.ix_(zcols, zcols)] = F.T @ F
    Q[t, t] = -c
    a = np.zeros(n)
    a[zcols] = 2 * F.T @ g
    spec.add_quadratic(Q, a, -(g @ g + d), rng)

    def h(x):
        r = F @ x[zcols] + g
        return r @ r + d

    return h, lambda x: 2 * Q @ x + a


def rotated_row(rng, spec, zcols, y, z, kappa):
    """|F z + g|^2 <= kappa y z (y, z >= 0 columns) as a quadratic row in either spelling, its
    cross term whole on one side of the diagonal or split. Returns h and the gradient of
    G(x) = h - kappa y z."""
    n = spec.n
    F = rng.normal(size=(int(rng.integers(1, len(zcols) + 1)), len(zcols)))
    g = rng.normal(size=F.shape[0])
    Q = np.zeros((n, n))
    Q[np.ix_(zcols, zcols)] = F.T @ F
    if rng.random() < 0.5:
        Q[y, z] = -kappa
    else:
        Q[y, z] = Q[z, y] = -kappa / 2
    a = np.zeros(n)
    a[zcols] = 2 * F.T @ g
    spec.add_quadratic(Q, a, -(g @ g), rng)
    Qs = (Q + Q.T) / 2

    def h(x):
        r = F @ x[zcols] + g
        return r @ r

    return h, lambda x: 2 * Qs @ x + a


def finish_optimal(rng, spec, xs, grads, bounded):
    """The rest of a model optimal at xs: quadratic rows of every rank, linear rows and bounds,
    each active with a multiplier or inactive, and c from the stationarity condition. grads holds
    (gradient at xs, multiplier) of the rows made so far. Returns (spec, status, value)."""
    n = spec.n
    # Quadratic rows of every rank, active or inside.
    for _ in range(int(rng.integers(1, 4))):
        Q = psd(rng, n, int(rng.integers(1, n + 1)))
        a = rng.normal(size=n)
        value = xs @ Q @ xs + a @ xs
        active = rng.random() < 0.7
        spec.add_quadratic(Q, a, value + (0.0 if active else rng.uniform(0.5, 2.0)), rng)
        grad = 2 * Q @ xs + a
        grads.append((grad, rng.uniform(0.5, 2.0) if active else 0.0))
    # Linear rows: equalities and one-sided rows.
    for _ in range(int(rng.integers(0, 3))):
        a = rng.normal(size=n)
        v = a @ xs
        kind = rng.choice(["=", "<", ">"])
        active = rng.random() < 0.5
        if kind == "=":
            spec.linear.append((a, "=", v))
            grads.append((a, rng.normal()))
        elif kind == "<":
            spec.linear.append((a, "<", v + (0.0 if active else 1.0)))
            grads.append((a, rng.uniform(0.5, 2.0) if active else 0.0))
        else:
            spec.linear.append((a, ">", v - (0.0 if active else 1.0)))
            grads.append((-a, rng.uniform(0.5, 2.0) if active else 0.0))
    # Bounds: free, fixed, lower or upper (active or not), or a box.
    for j in range(n):
        if j in bounded:
            continue
        kind = rng.choice(["free", "fixed", "lower", "upper", "box"])
        e = np.eye(n)[j]
        if kind == "fixed":
            spec.lb[j] = spec.ub[j] = xs[j]
            grads.append((e, rng.normal()))
        elif kind == "lower":
            active = rng.random() < 0.4
            spec.lb[j] = xs[j] - (0.0 if active else rng.uniform(0.5, 2.0))
            grads.append((-e, rng.uniform(0.5, 2.0) if active else 0.0))
        elif kind == "upper":
            active = rng.random() < 0.4
            spec.ub[j] = xs[j] + (0.0 if active else rng.uniform(0.5, 2.0))
            grads.append((e, rng.uniform(0.5, 2.0) if active else 0.0))
        elif kind == "box":
            spec.lb[j], spec.ub[j] = xs[j] - 1.0, xs[j] + 1.0
    if rng.random() < 0.4:
        spec.Qo = psd(rng, n, int(rng.integers(1, n + 1)))
    spec.c = -2 * spec.Qo @ xs - sum(lam * g for g, lam in grads)
    spec.point = xs
    return spec, VLN.OPTIMAL, spec.c @ xs + xs @ spec.Qo @ xs


def optimal(rng):
    """A QCQP whose optimum is a chosen point x*: each row and bound active there with a positive
    multiplier or inactive, c set from the stationarity condition. Returns (spec, status, value)."""
    n = int(rng.integers(3, 9))
    spec = Spec(n)
    xs = rng.normal(size=n)
    grads = []  # (gradient of G at x*, multiplier)
    bounded = set()  # columns whose bounds are set already
    # A cone row first: its t is a column of its own, nonnegative, at the boundary or inside.
    if rng.random() < 0.4:
        t, c = n - 1, rng.uniform(0.5, 2.0)
        zcols = sorted(rng.choice(n - 1, int(rng.integers(1, n)), replace=False))
        d = rng.uniform(0.1, 1.0) if rng.random() < 0.5 else 0.0
        h, grad = cone_row(rng, spec, zcols, t, c, d)
        active = rng.random() < 0.7
        xs[t] = np.sqrt(h(xs) / c) * (1.0 if active else 1.5)
        spec.lb[t] = 0.0
        bounded.add(t)
        grads.append((grad(xs), rng.uniform(0.5, 2.0) if active else 0.0))
    return finish_optimal(rng, spec, xs, grads, bounded)


def ellipsoid(rng, n):
    """(x - p)'M(x - p) <= rho^2 as (M, a, side) of x'Mx + a'x <= side, with its centre p, M and
    the radius rho."""
    B = rng.normal(size=(n, n))
    M = B.T @ B / n + 0.1 * np.eye(n)
    p, rho = rng.normal(size=n), rng.uniform(0.5, 2.0)
    return M, -2 * M @ p, rho**2 - p @ M @ p, p, rho


def infeasible(rng):
    """Two rows no point meets together: an ellipsoid and a half-space beyond it, two ellipsoids
    apart, or a cone row whose rest is at least d > c T^2 with t <= T."""
    n = int(rng.integers(2, 9))
    spec = Spec(n)
    how = rng.integers(3)
    if how == 2:
        t, c, d = n - 1, rng.uniform(0.5, 2.0), rng.uniform(1.0, 2.0)
        cone_row(rng, spec, list(range(n - 1)), t, c, d)
        spec.lb[t], spec.ub[t] = 0.0, np.sqrt(0.5 * d / c)
    else:
        M, a, side, p, rho = ellipsoid(rng, n)
        spec.add_quadratic(M, a, side, rng)
        w = rng.normal(size=n)
        # The ellipsoid's farthest reach along w is w'p + rho sqrt(w'M^-1 w).
        reach = rho * np.sqrt(w @ np.linalg.solve(M, w))
        if how == 0:
            spec.linear.append((w, ">", w @ p + 1.5 * reach))
        else:
            M2, _, _, _, rho2 = ellipsoid(rng, n)
            # A second ellipsoid whose nearest reach along w is half a gap beyond the first's.
            reach2 = rho2 * np.sqrt(w @ np.linalg.solve(M2, w))
            p2 = p + w / (w @ w) * 1.5 * (reach + reach2)
            spec.add_quadratic(M2, -2 * M2 @ p2, rho2**2 - p2 @ M2 @ p2, rng)
    spec.c = rng.normal(size=n)
    return spec, VLN.INFEASIBLE, None


def near_balls(rng):
    """Two unit balls 1e-5 apart, |x - p|^2 <= 1 and |x - p - (2 + 1e-5) w|^2 <= 1 (|w| = 1,
    |p| small): no point meets both, and the point between them breaks each by 1e-5 of its
    terms, beyond FeasibilityTol."""
    n = int(rng.integers(2, 7))
    spec = Spec(n)
    p = 0.1 * rng.normal(size=n)
    w = rng.normal(size=n)
    w /= np.linalg.norm(w)
    for c in (p, p + (2.0 + 1e-5) * w):
        spec.add_quadratic(np.eye(n), -2 * c, 1.0 - c @ c, rng)
    spec.c = rng.normal(size=n)
    return spec, VLN.INFEASIBLE, None


def unbounded(rng):
    """A direction dx that every row and bound allows from a feasible point x0 (Q dx = 0 and
    a'dx <= 0 on each quadratic row, the linear rows and bounds opened along it, a cone row's t
    growing) along which the objective falls without end."""
    n = int(rng.integers(3, 9))
    spec = Spec(n)
    dx = rng.normal(size=n)
    dx[rng.random(n) < 0.3] = 0.0
    if not dx.any():
        dx[0] = 1.0
    x0 = rng.normal(size=n)
    bounded = set()

    def flat(B):  # B with dx in its null space
        return B - np.outer(B @ dx, dx) / (dx @ dx)

    def falling(a):  # a with a'dx < 0
        return a - (a @ dx / (dx @ dx) + rng.uniform(0.1, 1.0)) * dx

    if rng.random() < 0.4 and (dx == 0).sum() >= 1:
        t, c = n - 1, rng.uniform(0.5, 2.0)
        dx[t] = abs(dx[t]) + 0.5
        zcols = sorted(j for j in range(n - 1) if dx[j] == 0.0)
        if zcols:
            h, _ = cone_row(rng, spec, zcols, t, c, rng.uniform(0.0, 1.0))
            x0[t] = 1.2 * np.sqrt(h(x0) / c)
            spec.lb[t] = 0.0
            bounded.add(t)
    for _ in range(int(rng.integers(1, 4))):
        B = flat(rng.normal(size=(int(rng.integers(1, n)), n)))
        Q, a = B.T @ B, falling(rng.normal(size=n))
        spec.add_quadratic(Q, a, x0 @ Q @ x0 + a @ x0 + rng.uniform(0.0, 1.0), rng)
    for _ in range(int(rng.integers(0, 3))):
        a = falling(rng.normal(size=n))
        kind = rng.choice(["=", "<", ">"])
        if kind == "=":
            a = a - (a @ dx) / (dx @ dx) * dx
            spec.linear.append((a, "=", a @ x0))
        elif kind == "<":
            spec.linear.append((a, "<", a @ x0 + rng.uniform(0.0, 1.0)))
        else:
            spec.linear.append((-a, ">", -a @ x0 - rng.uniform(0.0, 1.0)))
    for j in range(n):
        if j in bounded:
            continue
        if dx[j] == 0.0 and rng.random() < 0.3:
            spec.lb[j] = spec.ub[j] = x0[j]
        elif dx[j] >= 0.0 and rng.random() < 0.5:
            spec.lb[j] = x0[j] - rng.uniform(0.0, 1.0)
        elif dx[j] <= 0.0 and rng.random() < 0.5:
            spec.ub[j] = x0[j] + rng.uniform(0.0, 1.0)
    if rng.random() < 0.4:
        B = flat(rng.normal(size=(int(rng.integers(1, n)), n)))
        spec.Qo = B.T @ B
    spec.c = falling(rng.normal(size=n))
    return spec, VLN.UNBOUNDED, None


def powers(rng, size, low, high):
    """size random powers of ten between 10**low and 10**high."""
    return 10.0 ** rng.uniform(low, high, size)


def in_units(rng, spec, e):
    """spec in other units: each column and row times 10**U(-e, e)."""
    rows = len(spec.linear) + len(spec.quadratic)
    return spec.scaled(powers(rng, spec.n, -e, e), powers(rng, rows, -e, e))


def in_units_objective(rng, spec, e, factor):
    """spec in other units (in_units) with its objective times factor."""
    units = in_units(rng, spec, e)
    units.c, units.Qo = units.c * factor, units.Qo * factor
    return units


def rescaled(rng):
    """A model of the three kinds above in other units: each column and row times 10**-3 …
    10**3."""
    make = rng.choice([optimal, optimal, optimal, optimal, infeasible, unbounded])
    spec, status, value = make(rng)
    return in_units(rng, spec, 3), status, value


def thin_cap(rng):
    """min c'x over a ball |x - p| <= R cut by a half-space w'x >= w'p + R - depth to a cap of
    depth 1e-7 … 1e-3: the ball's own minimiser where it lies in the cap, else the best point of
    the cap's rim, c'p + (R - depth) c'w - rho |c_perp| with rho^2 = R^2 - (R - depth)^2."""
    n = int(rng.integers(2, 25))
    spec = Spec(n)
    p, R = rng.normal(size=n), rng.uniform(0.5, 2.0)
    depth = 10.0 ** rng.uniform(-7, -3)
    w = rng.normal(size=n)
    w /= np.linalg.norm(w)
    v = rng.normal(size=n)
    v -= (v @ w) * w
    v /= np.linalg.norm(v)
    # The angle of -c from w: within sqrt(2 depth / R) the ball's minimiser is in the cap.
    inside = rng.random() < 0.2
    theta = rng.uniform(0, np.sqrt(2 * depth / R) * 0.9) if inside else rng.uniform(0, np.pi)
    spec.c = -(np.cos(theta) * w + np.sin(theta) * v)
    spec.add_quadratic(np.eye(n), -2 * p, R * R - p @ p, rng)
    spec.add_linear(-w, -(w @ p + R - depth), rng)
    if np.cos(theta) >= 1 - depth / R:
        spec.point = p - R * spec.c
        return spec, VLN.OPTIMAL, spec.c @ p - R
    rho = np.sqrt(R * R - (R - depth) ** 2)
    spec.point = p + (R - depth) * w + rho * v
    return spec, VLN.OPTIMAL, spec.c @ p - (R - depth) * np.cos(theta) - rho * np.sin(theta)


def tiny(rng):
    """Rows whose coefficients are 1e-12 … 1e-6: eps x^2 + x <= 1 and c x^2 <= c rho^2 column by
    column, a ball c |x - p|^2 <= c rho^2, a linear row x + a y <= 1 (or >= with the signs
    turned) that bounds y at 1/a, or a model of the optimal kind with its rows times such a
    factor."""
    how = rng.integers(4)
    if how == 3:
        spec, status, value = optimal(rng)
        rows = np.ones(len(spec.linear) + len(spec.quadratic))
        rows[rng.random(rows.size) < 0.7] = powers(rng, 1, -12, -6)[0]
        return spec.scaled(np.ones(spec.n), rows), status, value
    if how == 2:
        n = int(rng.integers(2, 4))
        spec = Spec(n + 2)  # x, y, z, where z is the rest of the columns
        a = 10.0 ** rng.uniform(-9, -6)
        Q = np.zeros((n + 2, n + 2))
        Q[2:, 2:] = np.eye(n)
        spec.add_quadratic(Q, np.zeros(n + 2), 1.0, rng)  # |z| <= 1
        g = rng.normal(size=n)
        spec.c[2:] = g
        row = np.zeros(n + 2)
        row[:2] = 1.0, a
        if rng.random() < 0.5:  # x + a y <= 1, x >= 0, y free: y <= 1 / a
            spec.add_linear(row, 1.0, rng)
            spec.lb[0], spec.c[1] = 0.0, -1.0
        else:  # x + a y >= 1, x <= 0, y >= 0: y >= 1 / a
            spec.add_linear(-row, -1.0, rng)
            spec.ub[0], spec.lb[1], spec.c[1] = 0.0, 0.0, 1.0
        spec.point = np.concatenate([[0.0, 1.0 / a], -g / np.linalg.norm(g)])
        return spec, VLN.OPTIMAL, spec.c[1] / a - np.linalg.norm(g)
    n = int(rng.integers(2, 7))
    spec = Spec(n)
    if how == 1:
        c, p, rho = powers(rng, 1, -12, -6)[0], rng.normal(size=n), rng.uniform(0.5, 2.0)
        spec.add_quadratic(c * np.eye(n), -2 * c * p, c * (rho * rho - p @ p), rng)
        spec.c = rng.normal(size=n)
        spec.point = p - rho * spec.c / np.linalg.norm(spec.c)
        return spec, VLN.OPTIMAL, spec.c @ spec.point
    best = np.zeros(n)
    for j in range(n):
        Q = np.zeros((n, n))
        e = np.eye(n)[j]
        eps = powers(rng, 1, -12, -6)[0]
        Q[j, j] = eps
        if rng.random() < 0.5:  # eps x^2 + x <= 1: x at most its larger root
            spec.add_quadratic(Q, e, 1.0, rng)
            spec.c[j] = -rng.uniform(0.5, 2.0)
            best[j] = 2.0 / (1.0 + np.sqrt(1.0 + 4.0 * eps))
        else:  # eps x^2 <= eps rho^2
            rho = rng.uniform(0.5, 2.0)
            spec.add_quadratic(Q, np.zeros(n), eps * rho * rho, rng)
            spec.c[j] = rng.normal()
            best[j] = -np.sign(spec.c[j]) * rho
    spec.point = best
    return spec, VLN.OPTIMAL, spec.c @ best


def cone_tip(rng):
    """One point z and its distances to m places a_i, |z - a_i|^2 <= t_i^2 (t_i >= 0, some
    spelled rotated, |z - a_i|^2 <= t_i s_i with s_i = t_i), min sum w_i t_i where one place's
    weight (with its copies') is more than all the others' together: the optimum is at that
    place, its rows at their cone's tip, sum w_i |a_k - a_i|."""
    dim, m = int(rng.integers(2, 4)), int(rng.integers(2, 7))
    places = rng.normal(size=(m, dim))
    copies = int(rng.integers(0, 3))
    places = np.vstack([places, np.repeat(places[:1], copies, axis=0)])
    rotated = rng.random(len(places)) < 0.3
    n = dim + len(places) + int(rotated.sum())
    spec = Spec(n)
    w = rng.uniform(0.5, 2.0, len(places))
    at = 1 + copies  # the place and its copies, first
    w[0] = w[at:].sum() * rng.uniform(1.05, 2.0)
    w[1:at] = 0.1 * w[0]
    s = dim + len(places)
    for i, a in enumerate(places):
        t = dim + i
        Q = np.zeros((n, n))
        Q[:dim, :dim] = np.eye(dim)
        lin = np.zeros(n)
        lin[:dim] = -2 * a
        if rotated[i]:
            Q[t, s] = -1.0
            row = np.zeros(n)
            row[t], row[s] = 1.0, -1.0
            spec.linear.append((row, "=", 0.0))
            spec.lb[s] = 0.0
            s += 1
        else:
            Q[t, t] = -1.0
        scale = rng.uniform(0.5, 2.0)
        spec.add_quadratic(scale * Q, scale * lin, -scale * (a @ a), rng)
        spec.lb[t] = 0.0
        spec.c[t] = w[i]
    far = np.linalg.norm(places - places[0], axis=1)
    spec.point = np.concatenate([places[0], far, far[rotated]])
    return spec, VLN.OPTIMAL, w @ far


def rotated(rng):
    """A model of the optimal kind whose first rows are rotated cones |F z + g|^2 <= kappa y z
    (y, z >= 0 columns of their own, kappa 1, 2 or any, one or two such rows), active or inside
    at x*."""
    pairs = int(rng.integers(1, 3))
    n = 2 * pairs + int(rng.integers(2, 7))
    spec = Spec(n)
    xs = rng.normal(size=n)
    grads, bounded = [], set()
    for k in range(pairs):
        y, z = n - 2 - 2 * k, n - 1 - 2 * k
        kappa = rng.choice([1.0, 2.0, rng.uniform(0.5, 3.0)])
        zcols = sorted(
            rng.choice(n - 2 * pairs, int(rng.integers(1, n - 2 * pairs + 1)), replace=False)
        )
        h, grad = rotated_row(rng, spec, zcols, y, z, kappa)
        active = rng.random() < 0.8
        xs[y] = rng.uniform(0.5, 2.0)
        xs[z] = h(xs) / (kappa * xs[y]) * (1.0 if active else 1.5)
        spec.lb[y] = spec.lb[z] = 0.0
        bounded |= {y, z}
        grads.append((grad(xs), rng.uniform(0.5, 2.0) if active else 0.0))
    return finish_optimal(rng, spec, xs, grads, bounded)


def psd_rounding(rng):
    """A model of the optimal kind with each quadratic row's Q less 1e-16 … 1e-13 of its size
    times the identity (a row of rank below n turns indefinite by as much as rounding makes) and
    the columns boxed away from x*: the optimum as written moves by less than the tolerance."""
    spec, status, value = optimal(rng)
    e = powers(rng, len(spec.quadratic), -16, -13)
    spec.quadratic = [
        (Q - (1.0 if s == "<" else -1.0) * f * np.abs(Q).max() * np.eye(spec.n), a, s, r)
        for (Q, a, s, r), f in zip(spec.quadratic, e)
    ]
    spec.lb = np.where(np.isfinite(spec.lb), spec.lb, spec.point - 10.0)
    spec.ub = np.where(np.isfinite(spec.ub), spec.ub, spec.point + 10.0)
    return spec, status, value


def parabola(rng):
    """|x - p|^2 <= y with x free, min -g'x + beta y: for beta > 0 (down to 1e-9) the optimum
    x = p + g / (2 beta), -g'p - |g|^2 / (4 beta), far out; for beta = 0 unbounded, with no ray
    along which the objective falls."""
    k = int(rng.integers(1, 4))
    spec = Spec(k + 1)
    p, g = rng.normal(size=k), rng.normal(size=k)
    Q = np.zeros((k + 1, k + 1))
    Q[:k, :k] = np.eye(k)
    lin = np.zeros(k + 1)
    lin[:k], lin[k] = -2 * p, -1.0
    spec.add_quadratic(Q, lin, -(p @ p), rng)
    spec.c[:k] = -g
    if rng.random() < 0.25:
        return spec, VLN.UNBOUNDED, None
    beta = 10.0 ** rng.uniform(-9, 0)
    spec.c[k] = beta
    x = p + g / (2 * beta)
    spec.point = np.append(x, (x - p) @ (x - p))
    return spec, VLN.OPTIMAL, -g @ p - g @ g / (4 * beta)


NAMES = {
    VLN.OPTIMAL: "OPTIMAL",
    VLN.INFEASIBLE: "INFEASIBLE",
    VLN.UNBOUNDED: "UNBOUNDED",
    VLN.INF_OR_UNBD: "INF_OR_UNBD",
    VLN.SUBOPTIMAL: "SUBOPTIMAL",
    VLN.NUMERIC: "NUMERIC",
    VLN.TIME_LIMIT: "TIME_LIMIT",
}


def judge(spec, status, value, m, sense, factor=1.0):
    """What the answer of model m (spec built to `sense`, solved) is against the known status and
    optimum value (to minimise): ("right", ""), ("suboptimal", why it stands), ("unanswered",
    the status: a limit or numerical trouble, which claims nothing) or ("wrong", what). INF_OR_UNBD
    is right for either certificate. A point the answer gives (OPTIMAL, SUBOPTIMAL; a SUBOPTIMAL
    of an unbounded model included) must be within FeasibilityTol of the model as written, its
    objective no better than the optimum beyond OptimalityTol, and an OPTIMAL one at the optimum
    with ObjBound not beyond it. factor: what the model's objective was multiplied by (its values
    are judged divided by it)."""
    got, sign = m.Status, 1.0 if sense == VLN.MINIMIZE else -1.0
    name = NAMES.get(got, str(got))
    claims = (VLN.OPTIMAL, VLN.INFEASIBLE, VLN.UNBOUNDED, VLN.INF_OR_UNBD, VLN.SUBOPTIMAL)
    if got not in claims:
        return "unanswered", name
    if status != VLN.OPTIMAL and got in (status, VLN.INF_OR_UNBD):
        return "right", ""
    if got != VLN.SUBOPTIMAL and (got != VLN.OPTIMAL or status != VLN.OPTIMAL):
        return "wrong", f"{name}, not {NAMES[status]}"
    if status == VLN.INFEASIBLE:
        return "wrong", f"{name}, not INFEASIBLE"
    x = np.array([v.X for v in m.getVars()])
    obj, bad = sign * m.ObjVal / factor, spec.violation(x)
    if bad > FEAS_TOL:
        return "wrong", f"{name} at a point that breaks the model by {bad:.2e}"
    if status == VLN.UNBOUNDED:
        return "suboptimal", f"a feasible point {obj:.9g} of an unbounded model"
    slack = OPT_TOL * (1.0 + abs(value))
    if obj < value - slack:
        return "wrong", f"{name} {obj:.9g} better than the optimum {value:.9g}"
    if got == VLN.SUBOPTIMAL:
        return "suboptimal", f"{obj:.9g} against {value:.9g} ({(obj - value) / slack:.3g} tol)"
    if obj > value + slack:
        return "wrong", f"OPTIMAL {obj:.9g}, not {value:.9g}"
    bound = sign * m.ObjBound / factor
    if bound > value + slack:
        return "wrong", f"ObjBound {bound:.9g} beyond the optimum {value:.9g}"
    return "right", ""
