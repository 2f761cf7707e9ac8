"""The peer benchmark's models, written the natural way for each tool, and its floor.

Every cell builds one model with one tool and hands it to HiGHS with a time limit of 0 and one
thread (so the cell times building and hand-over, not the solve), except the read cell, which
solves a bounded LP and then reads the value of every variable. Data come from a seeded
generator shared by all tools, so every tool builds the same model.
"""

import numpy as np

SIZES = {
    # facility location LP: F facilities, C customers, x[c, f] <= y[f], sum_f x[c, f] = 1
    "facility": {"F": 50, "C": 2000},
    # sparse random LP: n rows and columns, k nonzeros a row
    "rand": {"n": 20000, "k": 10},
    "rand-1e5": {"n": 100000, "k": 10},
    # linear-quadratic control: an (N+1) x (N+1) grid of states, N controls, a quadratic objective
    "lqcp": {"N": 500},
    # 0/1 knapsack relaxation of n items (one row)
    "knapsack": {"n": 10000},
    # reading X of n variables after a solve: in one call, and one variable at a time in a loop
    "readx": {"n": 1000000},
    "readloop": {"n": 1000000},
}


def facility_data(F, C):
    rng = np.random.default_rng(1)
    return rng.uniform(10, 20, F), rng.uniform(1, 10, (C, F))


def rand_data(n, k):
    rng = np.random.default_rng(2)
    cols = rng.integers(0, n, (n, k))
    vals = rng.uniform(-1, 1, (n, k))
    return cols, vals, rng.uniform(0, 1, n), rng.uniform(1, 2, n)


def lqcp_data(N):
    """Step sizes, target profile and objective weights of the control problem."""
    dx, dt, a = 1.0 / N, 1.58 / N, 0.001
    yt = [0.5 * (1 - (j * dx) ** 2) for j in range(N + 1)]
    wy = [1.0] + [2.0] * (N - 1) + [1.0]  # trapezoid weights of the final state
    wu = [2.0] * (N - 1) + [1.0]  # and of the controls 1..N
    return dx, dt, a, yt, wy, wu


def knapsack_data(n):
    rng = np.random.default_rng(3)
    return rng.uniform(1, 10, n), rng.uniform(1, 10, n), n * 2.0


# ---- voviride ----------------------------------------------------------------------------------


def refuse_unwritten(name, *also):
    """Refuses the cells not written for a peer: readloop (its reads are timed in one call, readx),
    lqcp, and the cells named in `also`."""
    if name == "readloop":
        raise NotImplementedError("reads are timed in one call for this tool (readx)")
    if name == "lqcp":
        raise NotImplementedError("no lqcp written for this tool yet")
    if name in also:
        raise NotImplementedError


def _vv_model():
    from voviride._model import Model

    m = Model()
    m.Params.OutputFlag = 0
    m.Params.Threads = 1
    return m


def voviride_cell(name, size):
    from voviride._helpers import quicksum

    m = _vv_model()
    if name in ("readx", "readloop"):
        x = m.addVars(size["n"], ub=1.0, obj=-1.0)
        m.optimize()
        xs = list(x.values())
        if name == "readloop":
            return lambda m=m: [v.X for v in xs]  # the model lives as long as the read
        return lambda: m.getAttr("X", xs)
    m.Params.TimeLimit = 0.0
    if name == "facility":
        fcost, ccost = facility_data(**size)
        F, C = size["F"], size["C"]
        y = m.addVars(F, ub=1.0, obj=fcost.tolist())
        x = m.addVars(C, F, obj={(c, f): ccost[c, f] for c in range(C) for f in range(F)})
        for c in range(C):
            m.addConstr(x.sum(c, "*") == 1)
        for c in range(C):
            for f in range(F):
                m.addConstr(x[c, f] <= y[f])
    elif name == "rand":
        cols, vals, obj, rhs = rand_data(**size)
        x = m.addVars(size["n"], ub=10.0, obj=obj.tolist())
        for i in range(size["n"]):
            m.addConstr(
                quicksum(v * x[j] for j, v in zip(cols[i].tolist(), vals[i].tolist())) <= rhs[i]
            )
    elif name == "knapsack":
        w, p, cap = knapsack_data(**size)
        x = m.addVars(size["n"], ub=1.0, obj=(-p).tolist())
        m.addConstr(quicksum(wi * x[i] for i, wi in enumerate(w.tolist())) <= cap)
    elif name == "lqcp":
        N = size["N"]
        dx, dt, a, yt, wy, wu = lqcp_data(N)
        y = m.addVars(N + 1, N + 1, ub=1.0)
        u = m.addVars(range(1, N + 1), lb=-1.0, ub=1.0)
        m.setObjective(
            quicksum(
                0.25 * dt * wy[j] * (y[N, j] - yt[j]) * (y[N, j] - yt[j]) for j in range(N + 1)
            )
            + quicksum(0.25 * a * dt * wu[i - 1] * u[i] * u[i] for i in range(1, N + 1))
        )
        r = 0.5 * dt / (dx * dx)
        for i in range(N):
            for j in range(1, N):
                m.addConstr(
                    y[i + 1, j] - y[i, j]
                    == r * (y[i, j - 1] - 2 * y[i, j] + y[i, j + 1])
                    + r * (y[i + 1, j - 1] - 2 * y[i + 1, j] + y[i + 1, j + 1])
                )
        for j in range(N + 1):
            m.addConstr(y[0, j] == 0)
        for i in range(1, N + 1):
            m.addConstr(y[i, 2] - 4 * y[i, 1] + 3 * y[i, 0] == 0)
            m.addConstr(y[i, N - 2] - 4 * y[i, N - 1] + 3 * y[i, N] == 2 * dx * (u[i] - y[i, N]))
    m.optimize()
    return None


# ---- highspy's modelling layer -----------------------------------------------------------------


def _highs():
    import highspy

    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("threads", 1)
    return h


def highspy_cell(name, size):
    refuse_unwritten(name)
    h = _highs()
    if name == "readx":
        n = size["n"]
        x = h.addVariables(n, lb=0, ub=1, obj=-1)
        h.run()
        xs = [x[i] for i in range(n)]
        return lambda: h.vals(xs)
    h.setOptionValue("time_limit", 0.0)
    if name == "facility":
        fcost, ccost = facility_data(**size)
        F, C = size["F"], size["C"]
        y = [h.addVariable(lb=0, ub=1, obj=fcost[f]) for f in range(F)]
        x = [[h.addVariable(lb=0, obj=ccost[c, f]) for f in range(F)] for c in range(C)]
        for c in range(C):
            h.addConstr(sum(x[c]) == 1)
        for c in range(C):
            for f in range(F):
                h.addConstr(x[c][f] <= y[f])
    elif name == "rand":
        cols, vals, obj, rhs = rand_data(**size)
        x = [h.addVariable(lb=0, ub=10, obj=o) for o in obj.tolist()]
        for i in range(size["n"]):
            h.addConstr(
                h.qsum(v * x[j] for j, v in zip(cols[i].tolist(), vals[i].tolist())) <= rhs[i]
            )
    elif name == "knapsack":
        w, p, cap = knapsack_data(**size)
        x = [h.addVariable(lb=0, ub=1, obj=-pi) for pi in p.tolist()]
        h.addConstr(h.qsum(wi * x[i] for i, wi in enumerate(w.tolist())) <= cap)
    h.run()
    return None


# ---- PyOptInterface ----------------------------------------------------------------------------


def poi_cell(name, size):
    import pyoptinterface as poi
    from pyoptinterface import highs

    highs.autoload_library()
    m = highs.Model()
    m.set_model_attribute(poi.ModelAttribute.Silent, True)
    m.set_raw_parameter("threads", 1)
    if name in ("readx", "readloop"):  # its read is a loop either way
        x = [m.add_variable(lb=0, ub=1) for _ in range(size["n"])]
        m.set_objective(poi.quicksum(-1.0 * v for v in x), poi.ObjectiveSense.Minimize)
        m.optimize()
        return lambda: [m.get_value(v) for v in x]
    m.set_raw_parameter("time_limit", 0.0)
    if name == "facility":
        fcost, ccost = facility_data(**size)
        F, C = size["F"], size["C"]
        y = [m.add_variable(lb=0, ub=1) for _ in range(F)]
        x = [[m.add_variable(lb=0) for _ in range(F)] for _ in range(C)]
        for c in range(C):
            m.add_linear_constraint(poi.quicksum(x[c]), poi.Eq, 1.0)
        for c in range(C):
            for f in range(F):
                m.add_linear_constraint(x[c][f] - y[f], poi.Leq, 0.0)
        obj = poi.ExprBuilder()
        for f in range(F):
            obj += fcost[f] * y[f]
        for c in range(C):
            for f in range(F):
                obj += ccost[c, f] * x[c][f]
        m.set_objective(obj, poi.ObjectiveSense.Minimize)
    elif name == "rand":
        cols, vals, obj, rhs = rand_data(**size)
        x = [m.add_variable(lb=0, ub=10) for _ in range(size["n"])]
        ix = [v.index for v in x]
        for i in range(size["n"]):
            expr = poi.quicksum(v * x[j] for j, v in zip(cols[i].tolist(), vals[i].tolist()))
            m.add_linear_constraint(expr, poi.Leq, rhs[i])
        m.set_objective(poi.ScalarAffineFunction(obj.tolist(), ix), poi.ObjectiveSense.Minimize)
    elif name == "knapsack":
        w, p, cap = knapsack_data(**size)
        x = [m.add_variable(lb=0, ub=1) for _ in range(size["n"])]
        ix = [v.index for v in x]
        m.add_linear_constraint(poi.ScalarAffineFunction(w.tolist(), ix), poi.Leq, cap)
        m.set_objective(poi.ScalarAffineFunction((-p).tolist(), ix), poi.ObjectiveSense.Minimize)
    elif name == "lqcp":
        N = size["N"]
        dx, dt, a, yt, wy, wu = lqcp_data(N)
        y = {(i, j): m.add_variable(lb=0, ub=1) for i in range(N + 1) for j in range(N + 1)}
        u = {i: m.add_variable(lb=-1, ub=1) for i in range(1, N + 1)}
        obj = poi.ExprBuilder()
        for j in range(N + 1):
            obj += 0.25 * dt * wy[j] * (y[N, j] - yt[j]) * (y[N, j] - yt[j])
        for i in range(1, N + 1):
            obj += 0.25 * a * dt * wu[i - 1] * u[i] * u[i]
        m.set_objective(obj, poi.ObjectiveSense.Minimize)
        r = 0.5 * dt / (dx * dx)
        for i in range(N):
            for j in range(1, N):
                lhs = y[i + 1, j] - y[i, j]
                rhs = r * (y[i, j - 1] - 2 * y[i, j] + y[i, j + 1]) + r * (
                    y[i + 1, j - 1] - 2 * y[i + 1, j] + y[i + 1, j + 1]
                )
                m.add_linear_constraint(lhs - rhs, poi.Eq, 0.0)
        for j in range(N + 1):
            m.add_linear_constraint(y[0, j], poi.Eq, 0.0)
        for i in range(1, N + 1):
            m.add_linear_constraint(y[i, 2] - 4 * y[i, 1] + 3 * y[i, 0], poi.Eq, 0.0)
            m.add_linear_constraint(
                y[i, N - 2] - 4 * y[i, N - 1] + 3 * y[i, N] - 2 * dx * (u[i] - y[i, N]), poi.Eq, 0.0
            )
    m.optimize()
    return None


# ---- PuLP --------------------------------------------------------------------------------------


def pulp_cell(name, size):
    refuse_unwritten(name, "readx")
    import pulp

    prob = pulp.LpProblem("p", pulp.LpMinimize)
    if name == "facility":
        fcost, ccost = facility_data(**size)
        F, C = size["F"], size["C"]
        y = [prob.add_variable(f"y{f}", lowBound=0, upBound=1) for f in range(F)]
        x = [[prob.add_variable(f"x{c}_{f}", lowBound=0) for f in range(F)] for c in range(C)]
        prob += pulp.lpSum(fcost[f] * y[f] for f in range(F)) + pulp.lpSum(
            ccost[c, f] * x[c][f] for c in range(C) for f in range(F)
        )
        for c in range(C):
            prob += pulp.lpSum(x[c]) == 1
        for c in range(C):
            for f in range(F):
                prob += x[c][f] <= y[f]
    elif name == "rand":
        cols, vals, obj, rhs = rand_data(**size)
        x = [prob.add_variable(f"x{j}", lowBound=0, upBound=10) for j in range(size["n"])]
        prob += pulp.lpSum(o * v for o, v in zip(obj.tolist(), x))
        for i in range(size["n"]):
            prob += (
                pulp.lpSum(v * x[j] for j, v in zip(cols[i].tolist(), vals[i].tolist())) <= rhs[i]
            )
    elif name == "knapsack":
        w, p, cap = knapsack_data(**size)
        x = [prob.add_variable(f"x{i}", lowBound=0, upBound=1) for i in range(size["n"])]
        prob += pulp.lpSum(-pi * v for pi, v in zip(p.tolist(), x))
        prob += pulp.lpSum(wi * v for wi, v in zip(w.tolist(), x)) <= cap
    prob.solve(pulp.HiGHS(msg=False, timeLimit=0, threads=1))
    return None


# ---- Pyomo -------------------------------------------------------------------------------------


def pyomo_cell(name, size):
    refuse_unwritten(name, "readx")
    import pyomo.environ as pyo

    m = pyo.ConcreteModel()
    if name == "facility":
        fcost, ccost = facility_data(**size)
        F, C = size["F"], size["C"]
        m.y = pyo.Var(range(F), bounds=(0, 1))
        m.x = pyo.Var(range(C), range(F), bounds=(0, None))
        m.obj = pyo.Objective(
            expr=sum(fcost[f] * m.y[f] for f in range(F))
            + sum(ccost[c, f] * m.x[c, f] for c in range(C) for f in range(F))
        )
        m.assign = pyo.Constraint(range(C), rule=lambda m, c: sum(m.x[c, f] for f in range(F)) == 1)
        m.open = pyo.Constraint(range(C), range(F), rule=lambda m, c, f: m.x[c, f] <= m.y[f])
    elif name == "rand":
        cols, vals, obj, rhs = rand_data(**size)
        n = size["n"]
        m.x = pyo.Var(range(n), bounds=(0, 10))
        m.obj = pyo.Objective(expr=sum(obj[j] * m.x[j] for j in range(n)))
        m.rows = pyo.Constraint(
            range(n),
            rule=lambda m, i: (
                sum(v * m.x[j] for j, v in zip(cols[i].tolist(), vals[i].tolist())) <= rhs[i]
            ),
        )
    elif name == "knapsack":
        w, p, cap = knapsack_data(**size)
        n = size["n"]
        m.x = pyo.Var(range(n), bounds=(0, 1))
        m.obj = pyo.Objective(expr=sum(-p[i] * m.x[i] for i in range(n)))
        m.cap = pyo.Constraint(expr=sum(w[i] * m.x[i] for i in range(n)) <= cap)
    solver = pyo.SolverFactory("appsi_highs")
    solver.config.time_limit = 0
    solver.config.load_solution = False
    solver.highs_options = {"threads": 1}
    solver.solve(m)
    return None


# ---- linopy ------------------------------------------------------------------------------------


def linopy_cell(name, size):
    refuse_unwritten(name, "readx")
    import linopy
    import xarray as xr

    m = linopy.Model()
    if name == "facility":
        fcost, ccost = facility_data(**size)
        F, C = size["F"], size["C"]
        y = m.add_variables(lower=0, upper=1, coords=[range(F)], name="y")
        x = m.add_variables(lower=0, coords=[range(C), range(F)], name="x")
        m.add_constraints(x.sum("dim_1") == 1, name="assign")
        m.add_constraints(x - y.rename({"dim_0": "dim_1"}) <= 0, name="open")
        m.add_objective((xr.DataArray(fcost) * y).sum() + (xr.DataArray(ccost) * x).sum())
    elif name == "rand":
        cols, vals, obj, rhs = rand_data(**size)
        n = size["n"]
        x = m.add_variables(lower=0, upper=10, coords=[range(n)], name="x")
        lhs = (
            xr.DataArray(vals, dims=["row", "term"])
            * x.isel(dim_0=xr.DataArray(cols, dims=["row", "term"]))
        ).sum("term")
        m.add_constraints(lhs <= xr.DataArray(rhs, dims=["row"]), name="rows")
        m.add_objective((xr.DataArray(obj) * x).sum())
    elif name == "knapsack":
        w, p, cap = knapsack_data(**size)
        x = m.add_variables(lower=0, upper=1, coords=[range(size["n"])], name="x")
        m.add_constraints((xr.DataArray(w) * x).sum() <= cap, name="cap")
        m.add_objective((xr.DataArray(-p) * x).sum())
    m.solve("highs", io_api="direct", time_limit=0, threads=1, output_flag=False)
    return None


# ---- the floor: highspy passModel from arrays ----------------------------------------------------


def lqcp_arrays(N):
    """The control problem as arrays: columns y[i, j] at i * (N + 1) + j, then u[1..N]."""
    import scipy.sparse as sp

    dx, dt, a, yt, wy, wu = lqcp_data(N)
    K = N + 1
    ny, n = K * K, K * K + N
    r = 0.5 * dt / (dx * dx)
    # PDE rows, one per (i, j) with i < N and 0 < j < N: seven entries each
    i, j = np.meshgrid(np.arange(N), np.arange(1, N), indexing="ij")
    y0, y1 = (i * K + j).ravel(), ((i + 1) * K + j).ravel()
    npde = y0.size
    pde_cols = np.stack([y1, y0, y0 - 1, y0 + 1, y1 - 1, y1 + 1], axis=1)
    pde_vals = np.tile([1.0 + 2 * r, -1.0 + 2 * r, -r, -r, -r, -r], (npde, 1))
    # initial state, then the two boundary rows of every step 1..N
    steps = np.arange(1, K)
    bc1_cols = np.stack([steps * K + 2, steps * K + 1, steps * K], axis=1)
    bc2_cols = np.stack(
        [steps * K + N - 2, steps * K + N - 1, steps * K + N, ny + steps - 1], axis=1
    )
    rows = np.concatenate(
        [
            np.repeat(np.arange(npde), 6),
            npde + np.arange(K),
            np.repeat(npde + K + 2 * (steps - 1), 3),
            np.repeat(npde + K + 2 * (steps - 1) + 1, 4),
        ]
    )
    cols = np.concatenate([pde_cols.ravel(), np.arange(K), bc1_cols.ravel(), bc2_cols.ravel()])
    vals = np.concatenate(
        [
            pde_vals.ravel(),
            np.ones(K),
            np.tile([1.0, -4.0, 3.0], N),
            np.tile([1.0, -4.0, 3.0 + 2 * dx, -2 * dx], N),
        ]
    )
    m = npde + K + 2 * N
    A = sp.csr_matrix((vals, (rows, cols)), shape=(m, n))
    wy, wu, yt = np.array(wy), np.array(wu), np.array(yt)
    cost = np.zeros(n)
    cost[N * K : ny] = -0.5 * dt * wy * yt
    diag = np.zeros(n)
    diag[N * K : ny] = 0.5 * dt * wy
    diag[ny:] = 0.5 * a * dt * wu
    hessian = sp.csc_matrix(sp.diags(diag))
    hessian.eliminate_zeros()
    lb = np.concatenate([np.zeros(ny), -np.ones(N)])
    return A, cost, lb, np.ones(n), np.zeros(m), np.zeros(m), hessian


def floor_cell(name, size):
    import highspy
    import scipy.sparse as sp

    h = _highs()
    inf = highspy.kHighsInf
    if name in ("readx", "readloop"):
        n = size["n"]
        lp = highspy.HighsLp()
        lp.num_col_, lp.num_row_ = n, 0
        lp.col_cost_ = np.full(n, -1.0)
        lp.col_lower_, lp.col_upper_ = np.zeros(n), np.ones(n)
        lp.a_matrix_.start_ = np.zeros(n + 1, dtype=np.int32)
        h.passModel(lp)
        h.run()
        return lambda: h.getSolution().col_value
    h.setOptionValue("time_limit", 0.0)
    if name == "facility":
        fcost, ccost = facility_data(**size)
        F, C = size["F"], size["C"]
        nx = C * F
        cost = np.concatenate([fcost, ccost.ravel()])
        lb, ub = np.zeros(F + nx), np.concatenate([np.ones(F), np.full(nx, inf)])
        assign = sp.hstack([sp.csr_matrix((C, F)), sp.kron(sp.eye(C), np.ones((1, F)))])
        open_ = sp.hstack([-sp.kron(np.ones((C, 1)), sp.eye(F)), sp.eye(nx)])
        A = sp.vstack([assign, open_]).tocsr()
        rlo = np.concatenate([np.ones(C), np.full(nx, -inf)])
        rup = np.concatenate([np.ones(C), np.zeros(nx)])
    elif name == "rand":
        cols, vals, obj, rhs = rand_data(**size)
        n, k = size["n"], size["k"]
        A = sp.csr_matrix((vals.ravel(), cols.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
        A.sum_duplicates()
        cost, lb, ub = obj, np.zeros(n), np.full(n, 10.0)
        rlo, rup = np.full(n, -inf), rhs
    elif name == "knapsack":
        w, p, cap = knapsack_data(**size)
        n = size["n"]
        A = sp.csr_matrix(w.reshape(1, n))
        cost, lb, ub = -p, np.zeros(n), np.ones(n)
        rlo, rup = np.array([-inf]), np.array([cap])
    elif name == "lqcp":
        A, cost, lb, ub, rlo, rup, hessian = lqcp_arrays(size["N"])
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = A.shape[1], A.shape[0]
    lp.col_cost_, lp.col_lower_, lp.col_upper_ = cost, lb, ub
    lp.row_lower_, lp.row_upper_ = rlo, rup
    lp.a_matrix_.format_ = highspy.MatrixFormat.kRowwise
    lp.a_matrix_.start_, lp.a_matrix_.index_, lp.a_matrix_.value_ = A.indptr, A.indices, A.data
    if name == "lqcp":
        model = highspy.HighsModel()
        model.lp_ = lp
        q = highspy.HighsHessian()
        q.dim_, q.format_ = A.shape[1], highspy.HessianFormat.kTriangular
        q.start_, q.index_, q.value_ = hessian.indptr, hessian.indices, hessian.data
        model.hessian_ = q
        h.passModel(model)
    else:
        h.passModel(lp)
    h.run()
    return None


# The modules each tool loads, imported before a cell's clock starts.
IMPORTS = {
    "floor": ["highspy", "scipy.sparse"],
    "voviride": ["voviride._model", "voviride._helpers"],
    "highspy": ["highspy"],
    "pyoptinterface": ["pyoptinterface", "pyoptinterface.highs"],
    "linopy": ["linopy", "xarray"],
    "pyomo": ["pyomo.environ", "pyomo.contrib.appsi.solvers.highs"],
    "pulp": ["pulp", "highspy"],
}

TOOLS = {
    "floor": floor_cell,
    "voviride": voviride_cell,
    "highspy": highspy_cell,
    "pyoptinterface": poi_cell,
    "linopy": linopy_cell,
    "pyomo": pyomo_cell,
    "pulp": pulp_cell,
}
