"""A libscip named by VLN_SCIP_LIBRARY that cannot be loaded is refused with a text, whatever is
wrong with the file (cut short anywhere, not a library at all, a folder), and HiGHS still solves:
the process must never die inside the loader."""

import glob
import os
import pathlib
import sysconfig
import textwrap

import pytest

from _support import child_output

_CHILD = textwrap.dedent("""
    from voviride._core import Env
    from voviride._model import Model
    from voviride._vln import VLN
    env = Env(); env.setParam("OutputFlag", 0)
    with Model(env=env) as qc:
        x = qc.addVar(lb=-2, ub=2)
        qc.addQConstr(x * x >= 1)  # not convex: only SCIP takes it
        qc.setObjective(x)
        try:
            qc.optimize()
            print("SOLVED")
        except Exception as exc:
            print("REFUSED", exc.errno == VLN.ERROR_NOT_SUPPORTED, exc)
    with Model(env=env) as lp:
        a = lp.addVar(ub=3)
        lp.setObjective(a, VLN.MAXIMIZE)
        lp.optimize()
        print("LP", lp.Status == VLN.OPTIMAL, lp.ObjVal)
""")


def real_libscip():
    named = os.environ.get("VLN_SCIP_LIBRARY")
    if named:
        return pathlib.Path(named)
    site = sysconfig.get_paths()["platlib"]
    found = sorted(glob.glob(os.path.join(site, "pyscipopt.libs", "libscip-*.so.10*")))
    if not found:
        pytest.skip("no libscip of pyscipopt in this environment")
    return pathlib.Path(found[-1])


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda data, p: p.write_bytes(data[:64]), "file too short"),
        (lambda data, p: p.write_bytes(data[:4096]), "file too short"),
        (lambda data, p: p.write_bytes(data[: len(data) // 2]), "file too short"),
        (lambda data, p: p.write_bytes(data[:-1000]), "file too short"),
        (lambda data, p: p.write_text("/* a linker script */\n" * 8), "invalid ELF header"),
        (lambda data, p: p.mkdir(), "Is a directory"),
    ],
    ids=["header only", "first page", "half", "tail cut", "text", "folder"],
)
def test_an_unloadable_libscip_is_refused(tmp_path, make, reason):
    data = real_libscip().read_bytes()
    target = tmp_path / "libscip.so"
    make(data, target)
    refused, lp = child_output(_CHILD, {"VLN_SCIP_LIBRARY": str(target)}, 120).splitlines()
    assert refused.startswith("REFUSED True ")
    assert f"the SCIP library could not be loaded: {target}: " in refused and reason in refused
    assert lp == "LP True 3.0"
