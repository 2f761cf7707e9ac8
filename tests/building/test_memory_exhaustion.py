"""Memory that runs out ends a bulk add in MemoryError and a solve in the library's out-of-memory
error; either leaves the model as it was."""

import os
import subprocess
import sys

import pytest

from _support import child_output, under_address_cap

_CHILD = under_address_cap(
    1 << 30,
    """
    from voviride._model import Model
    m = Model("huge")
    try:
        m.addVars(2_000_000_000)
    except MemoryError:
        print("MemoryError")
    m.update()
    print(m.NumVars, len(m.getVars()))
    x = m.addVars(3)
    m.update()
    print(m.NumVars, [v.__cindex__() for v in x.values()])
""",
)


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator ends the process when memory runs out",
)
def test_running_out_of_memory_while_making_handles_changes_nothing():
    # In a child under a cap on its address space: the handles of VLN.MAXINT variables fill it.
    # The first C++ exception of a thread used to need memory of its own at that very moment,
    # which ended the process.
    done = subprocess.run(
        [sys.executable, "-c", _CHILD], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["MemoryError", "0 0", "3 [0, 1, 2]"]


_SOLVE_CHILD = """
import voviride as vv

VLN = vv.VLN
m = vv.Model("lp")
m.Params.OutputFlag = 0
x = m.addVars(2, ub=4.0)
m.addConstr(x[0] + 2 * x[1] <= 6)
m.setObjective(x[0] + x[1], VLN.MAXIMIZE)

def solve(how):
    if how == "sync":
        m.optimize()
    else:
        m.optimizeAsync()
        m.sync()

try:
    solve("{how}")
    print("no error", m.Status)
except vv.VelnorError as e:
    print(e.errno == VLN.ERROR_OUT_OF_MEMORY, str(e))
print(m.NumVars, m.NumConstrs)
solve("{how}")
print(m.Status == VLN.OPTIMAL, m.ObjVal, x[0].X, x[1].X)
"""


@pytest.mark.parametrize("how", ["sync", "async"])
def test_memory_running_out_inside_a_solve_is_an_error_and_the_model_solves_again(how):
    # The first HiGHS run of the child ends in std::bad_alloc once HiGHS has returned
    # (VLN_TEST_SWITCHES=highs_out_of_memory), as where an LP of a million rows runs out of its
    # address space while its answer is read: the exception used to end the process.
    out = child_output(_SOLVE_CHILD.format(how=how), {"VLN_TEST_SWITCHES": "highs_out_of_memory"})
    assert out.splitlines() == ["True Out of memory", "2 1", "True 5.0 4.0 1.0"]


_COMMIT_CHILD = """
import resource
import scipy.sparse as sp
import voviride as vv

m = vv.Model("deletions")
n = 2000
x = m.addMVar(n)
a = sp.random(4000, n, density=0.5, random_state=1, format="csr")
m.addConstr(a @ x <= 1.0)
m.setObjective(x[-1] * x[-1] + x[0] * x[-1])
m.update()
before = (m.NumVars, m.NumConstrs, m.NumNZs, m.NumQNZs)
m.remove(x[: n // 2].tolist())
# 4 MB more than is mapped now: the renumbered matrix of a million terms does not fit.
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))
try:
    m.update()
    failed = False
except vv.VelnorError as e:
    failed = e.errno == vv.VLN.ERROR_OUT_OF_MEMORY
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(failed, (m.NumVars, m.NumConstrs, m.NumNZs, m.NumQNZs) == before)
m.update()
print(m.NumVars, m.NumNZs == a[:, n // 2 :].nnz, m.NumQNZs)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator ends the process when memory runs out",
)
def test_running_out_of_memory_while_committing_deletions_leaves_them_to_come():
    # What the renumbering needs is made before the model changes: a commit that runs out of
    # memory there leaves the model as it was, and the next one removes the columns.
    lines = child_output(_COMMIT_CHILD).splitlines()
    # Where the allocator found room after all, the commit simply went through.
    assert lines[0] in ("True True", "False False")
    assert lines[1] == "1000 True 1"
