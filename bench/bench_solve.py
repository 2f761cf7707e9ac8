"""Times handing a model of 10^5 variables and 10^5 constraints to HiGHS: Model.optimize with a
time limit of 0 (the translation and HiGHS's own load), against highspy's passModel of the same
NumPy arrays when highspy is installed (bench/requirements.txt)."""

import argparse
import ctypes
import os
import sys

# Idle BLAS worker threads left spinning by NumPy's set-up steal cores from whichever side runs
# next and make the comparison noisy; neither side needs BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _harness import best_of, random_lp  # noqa: E402


def _pointer(array, ctype):
    return array.ctypes.data_as(ctypes.POINTER(ctype))


def load_model(data):
    """A Model adopting a library model loaded from the arrays in two bulk calls."""
    import voviride
    from voviride._core import velnor
    from voviride._model import Model

    lib = ctypes.CDLL(
        os.path.join(os.path.dirname(voviride.__file__), ".libs", "librirerevov140.so")
    )
    vp, ip, dp = ctypes.c_void_p, ctypes.c_int, ctypes.c_double
    ipp, dpp = ctypes.POINTER(ip), ctypes.POINTER(dp)
    lib.VLNnewmodel.argtypes = [
        vp,
        ctypes.POINTER(vp),
        ctypes.c_char_p,
        ip,
        dpp,
        dpp,
        dpp,
        ctypes.c_char_p,
        vp,
    ]
    lib.VLNaddconstrs.argtypes = [vp, ip, ip, ipp, ipp, dpp, ctypes.c_char_p, dpp, vp]
    lib.VLNsetintattr.argtypes = [vp, ctypes.c_char_p, ip]
    lib.VLNupdatemodel.argtypes = [vp]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = vp, [ctypes.py_object, ctypes.c_char_p]
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype, new_capsule.argtypes = ctypes.py_object, [vp, ctypes.c_char_p, vp]

    env = velnor._getdefaultenv()
    handle = vp()
    n, m = len(data["c"]), len(data["rhs"])
    assert (
        lib.VLNnewmodel(
            get_pointer(env._cenv, None),
            ctypes.byref(handle),
            b"bench",
            n,
            _pointer(data["c"], dp),
            _pointer(data["lb"], dp),
            _pointer(data["ub"], dp),
            None,
            None,
        )
        == 0
    )
    assert (
        lib.VLNaddconstrs(
            handle,
            m,
            len(data["index"]),
            _pointer(data["start"], ip),
            _pointer(data["index"], ip),
            _pointer(data["value"], dp),
            b"<" * m,
            _pointer(data["rhs"], dp),
            None,
        )
        == 0
    )
    assert lib.VLNsetintattr(handle, b"ModelSense", -1) == 0
    assert lib.VLNupdatemodel(handle) == 0
    model = Model(env=env, cmodel=new_capsule(handle.value, None, None))
    model.Params.OutputFlag = 0
    model.Params.TimeLimit = 0.0
    return model


def ours(data, repeat):
    model = load_model(data)

    def solve():
        model.reset()
        model.optimize()

    t = best_of(solve, repeat)
    status = model.Status
    model.dispose()
    return t, status


def pass_model(highspy, h, data):
    """highspy's passModel of an LP's arrays (c, lb, ub, rhs, CSR rows start/index/value): the
    maximisation of c x handed over as the minimisation of -c x."""
    n, m = len(data["c"]), len(data["rhs"])
    h.passModel(
        n,
        m,
        len(data["index"]),
        2,
        1,
        0.0,
        -data["c"],
        data["lb"],
        data["ub"],
        np.full(m, -highspy.kHighsInf),
        data["rhs"],
        data["start"],
        data["index"],
        data["value"],
        np.zeros(n, dtype=np.int32),
    )


def highspy_side(data, repeat):
    try:
        import highspy
    except ImportError:
        return None

    def run():
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        h.setOptionValue("time_limit", 0.0)
        pass_model(highspy, h, data)
        h.run()

    return best_of(run, repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--per-row", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    data = random_lp(args.size, args.size, args.per_row)
    t_ours, status = ours(data, args.repeat)
    print(f"model: {args.size} variables, {args.size} constraints, {len(data['index'])} nonzeros")
    print(f"voviride  optimize (TimeLimit 0): {t_ours * 1e3:9.1f} ms  (status {status})")
    t_highs = highspy_side(data, args.repeat)
    if t_highs is None:
        print("highspy   not installed: pip install -r bench/requirements.txt for the comparison")
        return
    print(f"highspy   passModel + run       : {t_highs * 1e3:9.1f} ms")
    print(f"ratio     {t_ours / t_highs:.2f}")


if __name__ == "__main__":
    main()
