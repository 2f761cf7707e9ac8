"""Times quicksum over 10^4 to 10^6 terms of several kinds; a flat time per term shows linearity."""

import sys

from _harness import best_of, unsolved_vars


def loop_sum(core, terms):
    result = core.LinExpr()
    for t in terms:
        result += t
    return result


def main():
    import voviride._core as core

    for name, base in (("tupledict", dict), ("tuplelist", list)):
        if not hasattr(core, name):  # names a later stage of _core provides
            setattr(core, name, type(name, (base,), {}))
    from voviride import _helpers

    quicksum = _helpers.quicksum
    sizes = (10_000, 100_000, 1_000_000)
    x, _keep = unsolved_vars(core, sizes[-1])
    kinds = {
        "Var": lambda n: x[:n],
        "2.5*Var": lambda n: [2.5 * v for v in x[:n]],
        "Var, float": lambda n: [t for v in x[: n // 2] for t in (v, 1.5)],
        "Var*Var": lambda n: [v * v for v in x[:n]],
    }
    print(f"{'terms':<12}{'n':>10}{'quicksum ms':>14}{'ns/term':>10}{'+= loop ms':>13}")
    for kind, make in kinds.items():
        for n in sizes:
            terms = make(n)
            t = best_of(lambda: quicksum(terms))
            t_loop = best_of(lambda: loop_sum(core, terms))
            print(f"{kind:<12}{n:>10}{t * 1e3:>14.2f}{t / n * 1e9:>10.1f}{t_loop * 1e3:>13.2f}")
    n = sizes[1]
    gen_time = best_of(lambda: quicksum(3.0 * v for v in x[:n]))
    print(f"generator 3.0*v over {n} variables (terms built on the fly): {gen_time * 1e3:.2f} ms")
    # The built-in sum() makes a new partial sum per term; a long one shares its terms with the
    # next instead of copying them, so the ratio to quicksum stays flat as n grows.
    for n in (4_000, 40_000, 400_000):
        t_builtin = best_of(lambda: sum(x[:n]).size())
        t_quick = best_of(lambda: quicksum(x[:n]))
        print(
            f"built-in sum of {n} variables: {t_builtin * 1e3:.2f} ms "
            f"(quicksum {t_quick * 1e3:.2f} ms, ratio {t_builtin / t_quick:.1f}x)"
        )
    squares = [v * v for v in x[:40_000]]
    t_builtin = best_of(lambda: sum(squares).size())
    t_quick = best_of(lambda: quicksum(squares))
    print(
        f"built-in sum of {len(squares)} Var*Var: {t_builtin * 1e3:.2f} ms "
        f"(quicksum {t_quick * 1e3:.2f} ms, ratio {t_builtin / t_quick:.1f}x)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
