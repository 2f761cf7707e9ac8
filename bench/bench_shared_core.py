"""Times the hot paths of _core that threads share: tupledict item changes (with and without the
pattern indexes), row select/sum/prod, and LinExpr += on one thread; then rows summed from one
shared tupledict by 1, 2, 4 and 8 threads. Run it with each interpreter (.venv, .venv-ft)."""

import sys
import threading

from bench_quicksum import _variables, best_of


def per_op(name, fn, count):
    print(f"{name:<44}{best_of(fn) / count * 1e9:>10.1f} ns")


def main():
    import voviride._core as core

    rows, cols = 1000, 20
    x, _keep = _variables(core, rows * cols)
    keys = [(i, j) for i in range(rows) for j in range(cols)]
    free_threaded = getattr(sys, "_is_gil_enabled", lambda: True)() is False
    print(f"Python {sys.version.split()[0]}{' free-threaded' if free_threaded else ''}")

    def fill(d):
        for k, v in zip(keys, x):
            d[k] = v

    def empty(d):
        for k in keys:
            del d[k]

    def change_twice(indexed):
        d = core.tupledict()
        if indexed:
            d[0, 0] = x[0]
            d.select(0, "*")
            del d[0, 0]
        fill(d)
        empty(d)

    n = len(keys)
    per_op("tupledict d[k] = v, del d[k]", lambda: change_twice(False), 2 * n)
    per_op("  the same with a row index kept current", lambda: change_twice(True), 2 * n)
    per_op("dict d[k] = v, del d[k] (floor)", lambda: (fill({}), None), n)

    d = core.tupledict(zip(keys, x))
    coeff = {k: 2.0 for k in keys}
    d.select(0, "*"), d.select("*", 0)  # the indexes exist

    def rows_with(method, *args):
        def run():
            for i in range(rows):
                method(*args, i, "*")

        return run

    per_op("tupledict.select(i, '*') per row of 20", rows_with(d.select), rows)
    per_op("tupledict.sum(i, '*') per row of 20", rows_with(d.sum), rows)
    per_op("tupledict.prod(coeff, i, '*') per row of 20", rows_with(d.prod, coeff), rows)

    def columns():
        for j in range(cols):
            d.sum("*", j)

    per_op("tupledict.sum('*', j) per column of 1000", columns, cols)

    def iadd():
        le = core.LinExpr()
        for v in x:
            le += v

    per_op("LinExpr += Var", iadd, len(x))

    for threads in (1, 2, 4, 8):
        barrier = threading.Barrier(threads)
        share = rows // threads

        def work(t):
            barrier.wait()
            for i in range(t * share, (t + 1) * share):
                d.sum(i, "*")

        def run():
            pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
            for p in pool:
                p.start()
            for p in pool:
                p.join()

        elapsed = best_of(run)
        print(f"rows summed by {threads} thread(s) from one tupledict: {elapsed * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
