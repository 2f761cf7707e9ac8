"""The W-space second-order-cone relaxation of AC optimal power flow for a MATPOWER case file, in
the arrays of tests/data/qcqp (qcqpkit) and the `_soc` spelling of its power-flow files.

Columns: each bus's squared voltage w, each generator's pg and qg, each branch's p_fr, q_fr,
p_to, q_to, then per connected bus pair (a branch's (from, to), parallel branches sharing it) wr,
wi and t = w_f + w_t. Rows: the branches' flows linear in w, wr, wi (taps and phase shifts
included), each bus's balance with its shunt, the pairs' angle limits wi <= tan(max) wr and
wi >= tan(min) wr with the two cuts that join angle and voltage bounds, the cone
4 wr^2 + 4 wi^2 + (w_f - w_t)^2 <= t^2 and the thermal limits p^2 + q^2 <= rate^2 at both ends.
Cost: each generator's polynomial cost in MW, of degree up to 2.

A case without thermal limits or angle limits (MATPOWER's snapshots of real networks) gets them as
the public benchmark sets derive them: angle differences within 30 degrees, and a branch's rate
the apparent power it carries at the bounds of its ends' voltages and that angle difference.
"""

import math
import re

import numpy as np

ANGLE_LIMIT = math.radians(30.0)


def read_case(path):
    """baseMVA and the bus, gen, branch and gencost matrices of a MATPOWER case file."""
    with open(path) as f:
        text = f.read()
    case = {"baseMVA": float(re.search(r"mpc\.baseMVA\s*=\s*([0-9.eE+-]+)", text).group(1))}
    for name in ("bus", "gen", "branch", "gencost"):
        body = re.search(r"mpc\." + name + r"\s*=\s*\[(.*?)\]", text, re.S).group(1)
        rows = []
        for line in body.splitlines():
            line = line.split("%")[0]
            for part in line.split(";"):
                if part.strip():
                    rows.append([float(v) for v in part.split()])
        width = max(len(r) for r in rows)
        case[name] = np.array([r + [0.0] * (width - len(r)) for r in rows])
    return case


def voltage_product_bounds(vf, vt, amin, amax):
    """Bounds of wr = vf vt cos(d) and wi = vf vt sin(d) over the voltages' boxes and
    amin <= d <= amax."""
    (fl, fu), (tl, tu) = vf, vt
    if amin >= 0:
        wr = (fl * tl * math.cos(amax), fu * tu * math.cos(amin))
    elif amax <= 0:
        wr = (fl * tl * math.cos(amin), fu * tu * math.cos(amax))
    else:
        wr = (fl * tl * min(math.cos(amin), math.cos(amax)), fu * tu)
    wi = (
        fl * tl * math.sin(amin) if amin >= 0 else fu * tu * math.sin(amin),
        fu * tu * math.sin(amax) if amax >= 0 else fl * tl * math.sin(amax),
    )
    return wr, wi


def soc_relaxation(path):
    """The relaxation's arrays (qcqpkit's format) for the case file at path."""
    case = read_case(path)
    base = case["baseMVA"]
    bus = case["bus"][case["bus"][:, 1] != 4]  # isolated buses out
    index = {int(b): k for k, b in enumerate(bus[:, 0])}
    on = case["gen"][:, 7] > 0
    gen, cost = case["gen"][on], case["gencost"][: len(case["gen"])][on]
    branch = case["branch"][case["branch"][:, 10] > 0]
    branch = branch[[int(f) in index and int(t) in index for f, t in branch[:, :2]]]
    nb, ng, nl = len(bus), len(gen), len(branch)
    vmin, vmax = bus[:, 12], bus[:, 11]

    amin = np.radians(branch[:, 11])
    amax = np.radians(branch[:, 12])
    unset = (amin == 0) & (amax == 0) | (amin <= -math.pi / 2) | (amax >= math.pi / 2)
    amin[unset], amax[unset] = -ANGLE_LIMIT, ANGLE_LIMIT
    pairs = {}
    ends = [(index[int(f)], index[int(t)]) for f, t in branch[:, :2]]
    for k, pair in enumerate(ends):
        lo, hi = pairs.get(pair, (-math.pi / 2, math.pi / 2))
        pairs[pair] = (max(lo, amin[k]), min(hi, amax[k]))
    pair_list = list(pairs)
    pair_of = {p: k for k, p in enumerate(pair_list)}
    npair = len(pair_list)

    pg0, qg0 = nb, nb + ng  # the squared voltages w are the first nb columns
    flow0 = nb + 2 * ng  # p_fr, q_fr, p_to, q_to of branch k at flow0 + 4k ...
    wr0 = flow0 + 4 * nl
    wi0, t0 = wr0 + npair, wr0 + 2 * npair
    n = t0 + npair
    lb, ub = np.full(n, -np.inf), np.full(n, np.inf)
    lb[:nb], ub[:nb] = vmin**2, vmax**2
    lb[pg0 : pg0 + ng], ub[pg0 : pg0 + ng] = gen[:, 9] / base, gen[:, 8] / base
    lb[qg0 : qg0 + ng], ub[qg0 : qg0 + ng] = gen[:, 4] / base, gen[:, 3] / base
    lb[t0:] = 0.0
    for k, (f, t) in enumerate(pair_list):
        wr, wi = voltage_product_bounds((vmin[f], vmax[f]), (vmin[t], vmax[t]), *pairs[(f, t)])
        lb[wr0 + k], ub[wr0 + k] = wr
        lb[wi0 + k], ub[wi0 + k] = wi

    rows, cols, vals, sense, rhs = [], [], [], [], []

    def row(terms, s, r):
        k = len(sense)
        for j, v in terms:
            rows.append(k)
            cols.append(j)
            vals.append(v)
        sense.append(s)
        rhs.append(r)

    # Thermal limits: the file's, else the flow at the ends' highest voltages and the angle limit.
    r, x, bc = branch[:, 2], branch[:, 3], branch[:, 4]
    if np.any((r == 0) & (x == 0)):
        raise ValueError("a branch of zero impedance has no admittance to write its flows with")
    y = 1.0 / (r + 1j * x)
    g, b = y.real, y.imag
    tap = np.where(branch[:, 8] == 0, 1.0, branch[:, 8])
    shift = np.radians(branch[:, 9])
    tr, ti = tap * np.cos(shift), tap * np.sin(shift)
    rate = branch[:, 5] / base
    for k, (f, t) in enumerate(ends):
        if rate[k] <= 0:
            d = max(-amin[k], amax[k])
            vf, vt = vmax[f], vmax[t]
            rate[k] = abs(y[k]) * vf * math.sqrt(vf**2 + vt**2 - 2 * vf * vt * math.cos(d))
    # The flows (p_fr, q_fr, p_to, q_to) in w_f, w_t, wr, wi of the branch's pair.
    for k, (f, t) in enumerate(ends):
        p = pair_of[(f, t)]
        a, c = flow0 + 4 * k, 1.0 / tap[k] ** 2
        gk, bk, half = g[k], b[k], bc[k] / 2
        # (column, bus, its w's term, wr's, wi's): p_fr, q_fr, p_to, q_to.
        fr, to = -gk * tr[k] + bk * ti[k], -gk * tr[k] - bk * ti[k]
        sh_fr, sh_to = -bk * tr[k] - gk * ti[k], -bk * tr[k] + gk * ti[k]
        flows = (
            (a, f, gk * c, fr * c, sh_fr * c),
            (a + 1, f, -(bk + half) * c, -sh_fr * c, fr * c),
            (a + 2, t, gk, to * c, -sh_to * c),
            (a + 3, t, -(bk + half), -sh_to * c, -to * c),
        )
        for col, end_bus, w_term, wr_term, wi_term in flows:
            row([(col, -1.0), (end_bus, w_term), (wr0 + p, wr_term), (wi0 + p, wi_term)], "E", 0.0)
        for end in (a, a + 2):
            lb[end], ub[end] = -rate[k], rate[k]
            lb[end + 1], ub[end + 1] = -rate[k], rate[k]
    # Balance: what leaves a bus through its branches and its shunt is what its generators give
    # less its load.
    out_p = [[] for _ in range(nb)]
    out_q = [[] for _ in range(nb)]
    for k, (f, t) in enumerate(ends):
        out_p[f].append(flow0 + 4 * k)
        out_q[f].append(flow0 + 4 * k + 1)
        out_p[t].append(flow0 + 4 * k + 2)
        out_q[t].append(flow0 + 4 * k + 3)
    gen_at = [[] for _ in range(nb)]
    for i, at in enumerate(gen[:, 0]):
        gen_at[index[int(at)]].append(i)
    for i in range(nb):
        gs, bs = bus[i, 4] / base, bus[i, 5] / base
        row(
            [(j, 1.0) for j in out_p[i]] + [(i, gs)] + [(pg0 + j, -1.0) for j in gen_at[i]],
            "E",
            -bus[i, 2] / base,
        )
        row(
            [(j, 1.0) for j in out_q[i]] + [(i, -bs)] + [(qg0 + j, -1.0) for j in gen_at[i]],
            "E",
            -bus[i, 3] / base,
        )
    # Angle limits, and the cuts that join them with the voltage bounds; t = w_f + w_t.
    for k, (f, t) in enumerate(pair_list):
        lo, hi = pairs[(f, t)]
        wr, wi = wr0 + k, wi0 + k
        row([(wr, -math.tan(hi)), (wi, 1.0)], "L", 0.0)
        row([(wr, -math.tan(lo)), (wi, 1.0)], "G", 0.0)
        fl, fu, tl, tu = math.sqrt(lb[f]), math.sqrt(ub[f]), math.sqrt(lb[t]), math.sqrt(ub[t])
        phi, d = (hi + lo) / 2, (hi - lo) / 2
        sf, st = fl + fu, tl + tu
        for vf, vt, side in ((fu, tu, 1.0), (fl, tl, -1.0)):
            row(
                [
                    (wr, sf * st * math.cos(phi)),
                    (wi, sf * st * math.sin(phi)),
                    (f, -vt * math.cos(d) * st),
                    (t, -vf * math.cos(d) * sf),
                ],
                "G",
                side * vf * vt * math.cos(d) * (fl * tl - fu * tu),
            )
        row([(f, -1.0), (t, -1.0), (t0 + k, 1.0)], "E", 0.0)

    q_row, q_i, q_j, q_val = [], [], [], []

    def square(k, i, j, v):
        q_row.append(k)
        q_i.append(i)
        q_j.append(j)
        q_val.append(v)

    q_sense, q_rhs = [], []
    for k, (f, t) in enumerate(pair_list):
        cone = len(q_sense)
        square(cone, wr0 + k, wr0 + k, 4.0)
        square(cone, wi0 + k, wi0 + k, 4.0)
        square(cone, f, f, 1.0)
        square(cone, f, t, -1.0)
        square(cone, t, f, -1.0)
        square(cone, t, t, 1.0)
        square(cone, t0 + k, t0 + k, -1.0)
        q_sense.append("L")
        q_rhs.append(0.0)
    for k in range(nl):
        for end in (flow0 + 4 * k, flow0 + 4 * k + 2):
            limit = len(q_sense)
            square(limit, end, end, 1.0)
            square(limit, end + 1, end + 1, 1.0)
            q_sense.append("L")
            q_rhs.append(rate[k] ** 2)

    # Polynomial costs in MW: c2 (base pg)^2 + c1 base pg + c0.
    c, c0 = np.zeros(n), 0.0
    p_i, p_val = [], []
    for i in range(ng):
        if cost[i, 0] != 2:
            raise ValueError("only polynomial generator costs are read")
        terms = cost[i, 4 : 4 + int(cost[i, 3])][::-1]  # c0, c1, c2
        if len(terms) > 3:
            raise ValueError("generator costs of degree above 2 are not read")
        c0 += terms[0] if len(terms) > 0 else 0.0
        if len(terms) > 1:
            c[pg0 + i] = terms[1] * base
        if len(terms) > 2 and terms[2] != 0:
            p_i.append(pg0 + i)
            p_val.append(terms[2] * base**2)

    from scipy.sparse import csr_matrix

    A = csr_matrix((vals, (rows, cols)), shape=(len(sense), n))
    A.sum_duplicates()
    A.sort_indices()
    arrays = dict(
        n=np.array(n), lb=lb, ub=ub, sense=np.array(1), c=c, c0=np.array(c0),
        A_data=A.data, A_indices=A.indices, A_indptr=A.indptr, A_shape=np.array(A.shape),
        row_sense=np.array(sense), row_rhs=np.array(rhs),
        q_row=np.array(q_row), q_i=np.array(q_i), q_j=np.array(q_j), q_val=np.array(q_val),
        qa_row=np.zeros(0, int), qa_j=np.zeros(0, int), qa_val=np.zeros(0),
        q_sense=np.array(q_sense), q_rhs=np.array(q_rhs),
    )  # fmt: skip
    if p_i:
        arrays.update(p_i=np.array(p_i), p_j=np.array(p_i), p_val=np.array(p_val))
    return arrays
