"""Times A @ x for an MVar x: compact form with 10^6 nonzeros, full form for a smaller case; and
r @ r of r = A @ x - b with A dense, beside NumPy's A.T @ A."""

import sys

import numpy as np
import scipy.sparse as sp
from _harness import best_of, unsolved_vars


def main():
    import voviride._core as core

    for name in ("GenExpr", "NLExpr", "_ExprTree", "NLConstr"):
        if not hasattr(core, name):  # names a later stage of _core provides
            setattr(core, name, type(name, (), {}))
    from voviride._tensorkit import MLinExpr, MVar

    rng = np.random.default_rng(0)
    n = 100_000
    handles, _keep = unsolved_vars(core, n)
    arr = np.empty(n, dtype=object)
    arr[:] = handles
    x = MVar(arr)
    A = sp.random(n, n, density=1e-4, format="csr", random_state=rng)  # 10^6 nonzeros
    t = best_of(lambda: A @ x, repeat=5)
    print(f"compact  A @ x  {A.shape} nnz={A.nnz}: {t * 1e3:8.2f} ms")
    e = A @ x
    t = best_of(lambda: e._to_full(), repeat=3)
    print(f"_to_full of it                    : {t * 1e3:8.2f} ms")

    m = 2_000
    small = sp.random(m, m, density=5e-3, format="csr", random_state=rng)
    X = MVar(arr[: m * 10].reshape(m, 10))
    t = best_of(lambda: small @ X, repeat=3)
    print(f"full     A @ X  {small.shape} @ {X.shape} nnz={small.nnz}: {t * 1e3:8.2f} ms")
    D = rng.standard_normal((200, m))
    t = best_of(lambda: MLinExpr._from_matmul_right_ndarray(D, X), repeat=3)
    print(f"full dense A @ X {D.shape} @ {X.shape}: {t * 1e3:8.2f} ms")

    rows, cols = 2_000, 1_000
    dense = rng.standard_normal((rows, cols))
    r = dense @ MVar(arr[:cols]) - rng.standard_normal(rows)
    t = best_of(lambda: r @ r, repeat=3)
    floor = best_of(lambda: dense.T @ dense, repeat=3)
    print(f"r @ r, r = A @ x - b, A dense {dense.shape}: {t * 1e3:8.2f} ms")
    print(f"NumPy's A.T @ A                          : {floor * 1e3:8.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
