"""The conic engine's time an iteration beside Clarabel's, on models of bench_qcqp.py.

An interior point's iteration is one factorisation of the KKT matrix and some solves with it (the
refinement's among them): its time should grow as the model does. Each cell is a fresh process
(bench_qcqp.py's cells, the median of --runs): voviride's conic engine (its seconds and
iterations from the solver's log, the set-up of the KKT matrix included) and Clarabel through
CVXPY (its own solve time and iterations, without CVXPY's compilation). A voviride cell whose
engine did not end with an answer shows how it ended; its time an iteration is still the engine's
seconds over its iterations.

    .venv/bin/python bench/bench_conic_iteration.py --peers DIR [--runs 3] [--only feeder:2400,...]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _harness import add_peers_option, load_line, median_by, run_fresh_many  # noqa: E402

MODELS = (
    "feeder:2400,feeder:10000,feeder:24000,file:pglib_opf_case1354_pegase_soc,sparse:8000x2,"
    "sparse:64000x2,tv:200,floc:10x32000,opfrot:case_ACTIVSg2000,opfrot:case6468rte,"
    "opfrot:case9241pegase,opfrot:case_ACTIVSg10k,rot:case4661_sdet"
)
QCQP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_qcqp.py")


def per_iteration(runs, seconds, iterations):
    """The median time an iteration of the runs with iterations, or None."""
    done = [r for r in runs or [] if r.get(iterations)]
    if not done:
        return None, None
    return median_by(done, iterations), median_by(
        [dict(t=r[seconds] / r[iterations]) for r in done], "t"
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default=MODELS)
    ap.add_argument("--limit", type=float, default=60.0)
    ap.add_argument("--cap", type=float, default=600.0)
    add_peers_option(ap)
    args = ap.parse_args()
    if args.peers:  # where the voviride cells find the MATPOWER cases of opf:NAME and opfrot:NAME
        os.environ["VOVIRIDE_BENCH_PEERS"] = os.path.abspath(args.peers)
    print(load_line(args.runs))
    print(
        f"{'model':<38}{'engine':>28}{'iters':>6}{'total':>8}{'s/iter':>9}"
        f"{'Clarabel':>10}{'iters':>6}{'s/iter':>9}{'ratio':>7}"
    )
    for model in args.only.split(","):
        v = run_fresh_many(
            f"{model}/voviride",
            QCQP,
            ["--cell", "voviride", "--model", model, "--limit", str(args.limit)],
            args.runs,
            timeout=args.cap,
        )
        c = run_fresh_many(
            f"{model}/clarabel",
            QCQP,
            ["--cell", "clarabel", "--model", model],
            args.runs,
            peers=args.peers,
            peer_cell=True,
            timeout=args.cap,
        )
        v = [r for r in v or [] if "build" in r]
        if not v:
            print(f"{model:<38} failed or ended after {args.cap:.0f} s")
            continue
        engine = str(v[-1].get("engine"))[:27]
        iters, each = per_iteration(v, "engine_seconds", "engine_iters")
        total = median_by(v, "seconds")
        line = f"{model:<38}{engine:>28}{fmt(iters, '.0f'):>6}{total:>8.2f}{fmt(each, '.4f'):>9}"
        c_iters, c_each = per_iteration(c, "solve_seconds", "iters")
        c_total = median_by(c, "seconds") if c else None
        ratio = each / c_each if each and c_each else None
        line += f"{fmt(c_total, '.2f'):>10}{fmt(c_iters, '.0f'):>6}{fmt(c_each, '.4f'):>9}"
        print(line + f"{fmt(ratio, '.2f'):>7}", flush=True)
    print(load_line())


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


if __name__ == "__main__":
    main()
