"""The convex QCQPs of tests/data/qcqp as models: their arrays, a Model built from them as the file
writes its rows, and a point's violation of them. Shared by the QCQP tests and bench_qcqp."""

import pathlib

import numpy as np
import scipy.sparse as sp

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "qcqp"
SENSES = {"E": "=", "L": "<", "G": ">"}


def arrays(name):
    """The instance's arrays (tests/data/qcqp/README.md)."""
    return dict(np.load(DATA / f"{name}.npz"))


def rows_matrix(d):
    return sp.csr_matrix((d["A_data"], d["A_indices"], d["A_indptr"]), shape=tuple(d["A_shape"]))


def by_row(row, count):
    """The positions of each row's entries in an array of row numbers, row by row: one sort, not a
    pass over all terms per row (the larger power-flow files have 10^4 rows)."""
    order = np.argsort(row, kind="stable")
    return np.split(order, np.searchsorted(row[order], np.arange(1, count)))


def build(model, d):
    """The instance's columns, linear rows by sense, quadratic rows (each x'Q_k x + a_k'x (sense)
    rhs, added whole) and objective in `model`; returns its columns."""
    from voviride._vln import VLN

    n, big = int(d["n"]), VLN.INFINITY
    x = model.addMVar(n, lb=np.clip(d["lb"], -big, big), ub=np.clip(d["ub"], -big, big))
    A = rows_matrix(d)
    for s, sense in SENSES.items():
        rows = d["row_sense"] == s
        if rows.any():
            model.addMConstr(A[rows], x, sense, d["row_rhs"][rows])
    rows = len(d["q_rhs"])
    terms, linear = by_row(d["q_row"], rows), by_row(d["qa_row"], rows)
    for k, (s, rhs) in enumerate(zip(d["q_sense"], d["q_rhs"])):
        t, u = terms[k], linear[k]
        Q = sp.coo_matrix((d["q_val"][t], (d["q_i"][t], d["q_j"][t])), shape=(n, n))
        a = np.zeros(n)
        np.add.at(a, d["qa_j"][u], d["qa_val"][u])
        model.addMQConstr(Q, a, SENSES[s], float(rhs), x, x, x)
    sense = VLN.MINIMIZE if d["sense"] == 1 else VLN.MAXIMIZE
    objective = d["c"] @ x + float(d["c0"])
    if "p_val" in d:
        P = sp.coo_matrix((d["p_val"], (d["p_i"], d["p_j"])), shape=(n, n))
        objective = objective + x @ P @ x
    model.setObjective(objective, sense)
    return x


def load(name, env):
    """A Model of the instance in env (built as the file writes it), its columns and its arrays."""
    from voviride._model import Model

    d = arrays(name)
    model = Model(name, env=env)
    return model, build(model, d), d


def rotated_spelling(d):
    """The power-flow arrays with each branch cone 4 wr^2 + 4 wi^2 + (w_f - w_t)^2 <= t^2 (t the
    row's square of negative coefficient) written rotated, wr^2 + wi^2 <= w_f w_t, and its column
    t and the row that defines it (t = w_f + w_t) left out."""
    d = dict(d)
    qr, qi, qj, qv = d["q_row"], d["q_i"], d["q_j"], d["q_val"]
    square = qi == qj
    branch = np.zeros(len(d["q_rhs"]), bool)
    branch[qr[square & (qv < 0)]] = True
    t_cols = np.unique(qi[branch[qr] & square & (qv < 0)])
    cross = branch[qr] & ~square
    ends = np.zeros((len(branch), 2), int)  # w_f, w_t of each branch row
    ends[qr[cross], 0], ends[qr[cross], 1] = qi[cross], qj[cross]
    is_end = (qi == ends[qr, 0]) | (qi == ends[qr, 1])
    kept = ~branch[qr] | (square & (qv > 0) & ~is_end)  # other rows, and wr^2, wi^2
    first = cross & (qi < qj)  # one of the two cross terms: -w_f w_t
    rows = np.concatenate([qr[kept], qr[first]])
    order = np.lexsort((np.concatenate([qi[kept], qi[first]]), rows))
    d["q_row"] = rows[order]
    d["q_i"] = np.concatenate([qi[kept], qi[first]])[order]
    d["q_j"] = np.concatenate([qj[kept], qj[first]])[order]
    d["q_val"] = np.concatenate(
        [np.where(branch[qr[kept]], qv[kept] / 4.0, qv[kept]), -np.ones(first.sum())]
    )[order]
    A = rows_matrix(d).tocsc()
    keep_rows = np.setdiff1d(np.arange(A.shape[0]), A[:, t_cols].tocoo().row)
    keep_cols = np.setdiff1d(np.arange(int(d["n"])), t_cols)
    A = A[keep_rows][:, keep_cols].tocsr()
    renumber = -np.ones(int(d["n"]), int)
    renumber[keep_cols] = np.arange(len(keep_cols))
    for key in ("q_i", "q_j", "qa_j", "p_i", "p_j"):
        if key in d:
            d[key] = renumber[d[key]]
    d["A_data"], d["A_indices"], d["A_indptr"] = A.data, A.indices, A.indptr
    d["A_shape"] = np.array(A.shape)
    d["row_sense"], d["row_rhs"] = d["row_sense"][keep_rows], d["row_rhs"][keep_rows]
    for key in ("lb", "ub", "c"):
        d[key] = d[key][keep_cols]
    d["n"] = len(keep_cols)
    return d


def worst_violation(d, x):
    """The largest violation of x of the instance's bounds and rows, relative as the library
    measures it: to 1 + the side, or + a row's largest term where that is larger."""
    worst = max(np.max(d["lb"] - x), np.max(x - d["ub"]), 0.0)
    A = rows_matrix(d)
    linear_terms = abs(A).multiply(abs(x)[None, :]).max(axis=1).toarray().ravel()
    g, quad_terms = np.zeros(len(d["q_rhs"])), np.zeros(len(d["q_rhs"]))
    terms = d["q_val"] * x[d["q_i"]] * x[d["q_j"]]
    np.add.at(g, d["q_row"], terms)
    np.maximum.at(quad_terms, d["q_row"], np.abs(terms))
    lin = d["qa_val"] * x[d["qa_j"]]
    np.add.at(g, d["qa_row"], lin)
    np.maximum.at(quad_terms, d["qa_row"], np.abs(lin))
    for v, sense, rhs, big in (
        (A @ x, d["row_sense"], d["row_rhs"], linear_terms),
        (g, d["q_sense"], d["q_rhs"], quad_terms),
    ):
        over = np.where(sense == "L", v - rhs, np.where(sense == "G", rhs - v, np.abs(v - rhs)))
        worst = max(worst, np.max(over / (1.0 + np.maximum(np.abs(rhs), big)), initial=0.0))
    return worst


def hanging_chain_optimum(n, k, span, g=9.8):
    """The least energy of a chain of n springs of length 1 and stiffness k, its ends fixed span * n
    apart, each inner node of weight g: at equilibrium each segment's tension is (h, the weight
    below its middle), its stretch that tension over k; h, the same in every segment, is where the
    segments reach across the span (by bisection)."""
    v = g * ((n - 1) / 2 - np.arange(n))

    def reach(h):
        t = np.hypot(h, v)
        return np.sum(h / t * (1.0 + t / k))

    lo, hi = 0.0, 1.0
    while reach(hi) < span * n:
        hi *= 2
    for _ in range(200):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if reach(mid) < span * n else (lo, mid)
    t = np.hypot((lo + hi) / 2, v)
    y = np.concatenate([[0.0], np.cumsum(-v / t * (1.0 + t / k))])
    return float(g * y.sum() + (t @ t) / (2 * k))


def build_hanging_chain(m, n, k, span):
    """The hanging chain of hanging_chain_optimum on the model m, as a user writes it: node
    coordinates x, y, each segment's length and stretch, the springs' energy s."""
    x, y = m.addMVar(n + 1, lb=-np.inf), m.addMVar(n + 1, lb=-np.inf)
    length, stretch, s = m.addMVar(n), m.addMVar(n, lb=-np.inf), m.addVar(lb=-np.inf)
    dx, dy = x[1:] - x[:-1], y[1:] - y[:-1]
    m.addConstr(dx * dx + dy * dy <= length * length)
    m.addConstr(length - stretch == 1.0)
    m.addConstr(stretch @ stretch <= 2 * s)
    m.addConstr(x[0] == 0.0)
    m.addConstr(y[0] == 0.0)
    m.addConstr(x[n] == span * n)
    m.addConstr(y[n] == 0.0)
    m.setObjective(9.8 * y.sum() + k * s)
