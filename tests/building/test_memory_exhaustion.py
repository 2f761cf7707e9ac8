"""A bulk add that exhausts memory ends in MemoryError and leaves the model as it was."""

import os
import subprocess
import sys

import pytest

from _support import under_address_cap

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
