"""Solves four small models with voviride and prints their solutions: a production plan (LP), a
facility location (MIP) and a minimum-risk portfolio (QP), built element by element, and a
transport plan (LP) built in matrix form from NumPy and SciPy data."""

import numpy as np
import scipy.sparse as sp

from voviride._core import Env
from voviride._helpers import quicksum
from voviride._model import Model
from voviride._vln import VLN

# ---- Data ----------------------------------------------------------------------------------------

# Production planning: profit per unit, and hours each unit takes on each machine.
PRODUCTS = {"chairs": 45.0, "tables": 80.0, "desks": 110.0, "shelves": 30.0}
HOURS = {
    "cutting": {"chairs": 1.0, "tables": 2.0, "desks": 3.0, "shelves": 1.0},
    "assembly": {"chairs": 2.0, "tables": 2.5, "desks": 4.0, "shelves": 0.5},
    "finishing": {"chairs": 1.5, "tables": 3.0, "desks": 2.0, "shelves": 1.0},
}
CAPACITY = {"cutting": 400.0, "assembly": 500.0, "finishing": 450.0}
MAX_DEMAND = {"chairs": 150.0, "tables": 60.0, "desks": 50.0, "shelves": 200.0}

# Facility location: yearly fixed cost and capacity of each site, customer demands, and the cost of
# serving one unit of a customer's demand from a site.
SITES = {
    "Antwerp": (5200.0, 180.0),
    "Basel": (4100.0, 140.0),
    "Cork": (3900.0, 120.0),
    "Dijon": (4600.0, 160.0),
}
DEMAND = {"north": 70.0, "south": 55.0, "east": 65.0, "west": 40.0, "centre": 50.0}
UNIT_COST = {
    "Antwerp": {"north": 4.0, "south": 12.0, "east": 8.0, "west": 9.0, "centre": 6.0},
    "Basel": {"north": 10.0, "south": 6.0, "east": 4.0, "west": 11.0, "centre": 5.0},
    "Cork": {"north": 7.0, "south": 11.0, "east": 13.0, "west": 3.0, "centre": 9.0},
    "Dijon": {"north": 9.0, "south": 4.0, "east": 7.0, "west": 8.0, "centre": 3.0},
}

# Portfolio: expected yearly returns and their covariance.
ASSETS = ["bonds", "equity", "property", "commodities", "cash"]
RETURNS = [0.040, 0.085, 0.065, 0.070, 0.020]
COVARIANCE = [
    [0.0020, -0.0010, 0.0004, 0.0000, 0.0000],
    [-0.0010, 0.0300, 0.0080, 0.0060, 0.0000],
    [0.0004, 0.0080, 0.0150, 0.0030, 0.0000],
    [0.0000, 0.0060, 0.0030, 0.0250, 0.0000],
    [0.0000, 0.0000, 0.0000, 0.0000, 0.0001],
]
TARGET_RETURN = 0.06

# Transport: plant supplies, market demands and the cost of shipping one unit from a plant to a
# market (rows: plants, columns: markets).
PLANTS = ["Leeds", "Lyon", "Porto"]
MARKETS = ["Berlin", "Madrid", "Milan", "Oslo"]
SUPPLY = np.array([120.0, 150.0, 90.0])
MARKET_DEMAND = np.array([80.0, 95.0, 70.0, 60.0])
SHIPPING = np.array(
    [
        [6.0, 9.0, 7.5, 5.0],
        [5.5, 6.0, 3.0, 9.5],
        [10.0, 2.5, 8.0, 12.0],
    ]
)


# ---- Models --------------------------------------------------------------------------------------


def production_plan(env):
    """Maximise profit within machine hours and demand: returns (profit, plan, shadow prices)."""
    with Model("production", env=env) as m:
        make = {p: m.addVar(ub=MAX_DEMAND[p], name=p) for p in PRODUCTS}
        hours = {
            r: m.addConstr(quicksum(HOURS[r][p] * make[p] for p in PRODUCTS) <= CAPACITY[r], name=r)
            for r in CAPACITY
        }
        m.setObjective(quicksum(PRODUCTS[p] * make[p] for p in PRODUCTS), VLN.MAXIMIZE)
        m.optimize()
        assert m.Status == VLN.OPTIMAL
        return (m.ObjVal, {p: v.X for p, v in make.items()}, {r: c.Pi for r, c in hours.items()})


def facility_location(env):
    """Open sites and assign demand at least cost: returns (cost, open sites, shipments, number of
    improving solutions the callback saw)."""
    with Model("facilities", env=env) as m:
        is_open = {s: m.addVar(vtype=VLN.BINARY, name="open_" + s) for s in SITES}
        ship = {(s, c): m.addVar(name=f"ship_{s}_{c}") for s in SITES for c in DEMAND}
        for c, amount in DEMAND.items():
            m.addConstr(quicksum(ship[s, c] for s in SITES) == amount, name="demand_" + c)
        for s, (_, capacity) in SITES.items():
            m.addConstr(
                quicksum(ship[s, c] for c in DEMAND) <= capacity * is_open[s], name="capacity_" + s
            )
        m.setObjective(
            quicksum(SITES[s][0] * is_open[s] for s in SITES)
            + quicksum(UNIT_COST[s][c] * ship[s, c] for s, c in ship),
            VLN.MINIMIZE,
        )
        incumbents = []

        def on_progress(model, where):
            if where == VLN.Callback.MIPSOL:
                incumbents.append(where)

        m.Params.MIPGap = 0.0
        m.optimize(on_progress)
        assert m.Status == VLN.OPTIMAL
        opened = [s for s in SITES if is_open[s].X > 0.5]
        shipped = {k: v.X for k, v in ship.items() if v.X > 1e-6}
        return m.ObjVal, opened, shipped, len(incumbents)


def portfolio(env):
    """Minimise variance for a target return, fully invested, long only: returns (variance,
    weights)."""
    with Model("portfolio", env=env) as m:
        w = [m.addVar(ub=1.0, name=a) for a in ASSETS]
        m.addConstr(quicksum(w) == 1.0, name="budget")
        m.addConstr(quicksum(r * x for r, x in zip(RETURNS, w)) >= TARGET_RETURN, name="return")
        n = len(ASSETS)
        m.setObjective(
            quicksum(COVARIANCE[i][j] * w[i] * w[j] for i in range(n) for j in range(n)),
            VLN.MINIMIZE,
        )
        m.optimize()
        assert m.Status == VLN.OPTIMAL
        return m.ObjVal, {a: x.X for a, x in zip(ASSETS, w)}


def transport(env):
    """Least-cost shipments within supplies that meet every demand, built in matrix form: returns
    (cost, shipments as a plants x markets array, marginal value of each plant's supply)."""
    p, k = SHIPPING.shape
    with Model("transport", env=env) as m:
        ship = m.addMVar((p, k), name="ship")
        flat = ship.reshape(-1)  # row-major: plant 0's markets first
        # Row i of the supply block sums plant i's shipments; row j of the demand block sums the
        # shipments into market j.
        supply_rows = sp.kron(sp.eye(p), np.ones((1, k)), format="csr")
        demand_rows = sp.kron(np.ones((1, p)), sp.eye(k), format="csr")
        supply = m.addMConstr(supply_rows, flat, VLN.LESS_EQUAL, SUPPLY, name="supply")
        m.addMConstr(demand_rows, flat, VLN.GREATER_EQUAL, MARKET_DEMAND, name="demand")
        m.setMObjective(None, SHIPPING.ravel(), 0.0, xc=flat, sense=VLN.MINIMIZE)
        m.optimize()
        assert m.Status == VLN.OPTIMAL
        return m.ObjVal, ship.X, supply.Pi


# ---- Report --------------------------------------------------------------------------------------


def main():
    env = Env()
    env.setParam("OutputFlag", 0)  # the solver's own log is not part of the report

    profit, plan, prices = production_plan(env)
    print("Production plan (LP)")
    for p, amount in plan.items():
        print(f"  {p:<10} {amount:8.2f} units")
    print(f"  profit     {profit:8.2f}")
    for r, price in prices.items():
        print(f"  one more {r} hour is worth {price:.2f}")

    cost, opened, shipped, incumbents = facility_location(env)
    print("\nFacility location (MIP)")
    print(
        f"  open sites: {', '.join(opened)}  (total cost {cost:.2f}, "
        f"{incumbents} improving solutions found)"
    )
    for (s, c), amount in sorted(shipped.items()):
        print(f"  {s:<8} -> {c:<7} {amount:6.1f}")

    variance, weights = portfolio(env)
    print(f"\nMinimum-risk portfolio (QP), target return {TARGET_RETURN:.1%}")
    for a, x in weights.items():
        print(f"  {a:<12} {max(x, 0.0):7.2%}")  # no "-0.00%" for a solver's -1e-12
    print(f"  risk (standard deviation) {variance**0.5:.2%}")

    cost, shipments, supply_prices = transport(env)
    print("\nTransport plan (LP in matrix form)")
    print("  " + " " * 8 + "".join(f"{mk:>9}" for mk in MARKETS))
    for plant, row in zip(PLANTS, shipments):
        print(f"  {plant:<8}" + "".join(f"{max(v, 0.0):9.1f}" for v in row))
    print(f"  shipping cost {cost:.2f}")
    for plant, price in zip(PLANTS, supply_prices):
        print(f"  one more unit at {plant} saves {-price:.2f}")
    env.close()


if __name__ == "__main__":
    main()
