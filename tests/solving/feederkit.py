"""Radial feeders as the branch-flow relaxation users write (a bus's voltage squared v, each
line's flows p, q and its squared current, its losses by resistance), and the substation's power
of such a network by the backward-forward sweep. Shared by the conic tests."""

import numpy as np
import scipy.sparse as sp


def branch_flow(m, parent, r, x, pd, qd, rotated=True):
    """The branch-flow relaxation of a radial feeder (bus j's parent parent[j - 1], line j - 1 of
    resistance r and reactance x, loads pd + i qd at 1 per unit), its cones spelled rotated,
    `p*p + q*q <= v * loss`, or plain, `4p*p + 4q*q + (v - loss)**2 <= (v + loss)**2` over two
    columns of their own: returns the substation's real power, the lines' losses and the cones."""
    n = len(pd)
    lines = np.arange(n - 1)
    into = sp.csr_matrix((np.ones(n - 1), (lines + 1, lines)), shape=(n, n - 1))
    out = sp.csr_matrix((np.ones(n - 1), (parent, lines)), shape=(n, n - 1))
    v = m.addMVar(n, lb=0.81, ub=1.21)
    p, q, loss = m.addMVar(n - 1, lb=-np.inf), m.addMVar(n - 1, lb=-np.inf), m.addMVar(n - 1)
    m.addConstr(v[0] == 1.0)
    if rotated:
        rows = m.addConstr(p * p + q * q <= v[parent] * loss)
    else:
        s, u = m.addMVar(n - 1), m.addMVar(n - 1, lb=-np.inf)
        m.addConstr(s == v[parent] + loss)
        m.addConstr(u == v[parent] - loss)
        rows = m.addConstr(4 * p * p + 4 * q * q + u * u <= s * s)
    m.addConstr(v[1:] == v[parent] - 2 * (r * p + x * q) + (r * r + x * x) * loss)
    m.addConstr((into @ (p - r * loss) - out @ p)[1:] == pd[1:])
    m.addConstr((into @ (q - x * loss) - out @ q)[1:] == qd[1:])
    return (out @ p)[0], loss, rows


def radial_power_flow(parent, r, x, pd, qd):
    """The substation's real power of a radial network of fixed loads at 1 per unit, by the
    backward-forward sweep: the branch-flow relaxation's optimum where its losses are minimal."""
    n = len(pd)
    s, z = pd + 1j * qd, r + 1j * x
    voltage = np.ones(n, complex)
    for _ in range(100):
        current = np.conj(s / voltage)
        for j in range(n - 1, 0, -1):
            current[parent[j - 1]] += current[j]
        for j in range(1, n):
            voltage[j] = voltage[parent[j - 1]] - z[j - 1] * current[j]
    return float(np.real(sum(current[j] for j in range(1, n) if parent[j - 1] == 0)))
