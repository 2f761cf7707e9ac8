"""A process forked while the engine that lost a race still ends in the background (as
multiprocessing forks on Linux by default): the child has none of the parent's threads, so it
counts no engine left running, and neither freeing its copy of the model nor its own end waits
for one. The parent waits for its engine as before."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

_FORK_AFTER_A_RACE = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, sys.argv[1])
    from _support import load_library, random_gram
    from voviride._core import Env
    from voviride._vln import VLN

    lib = load_library()
    env = Env()
    env.setParam("OutputFlag", 0)
    # The active set answers first; the interior point ends within milliseconds of being told to
    # stop, so the solve is tried again until the fork lands while it runs (still counted after
    # the fork, it ran at the fork).
    for attempt in range(10):
        m = random_gram(env, rows=3000)
        m.optimize()
        solved = m.Status == VLN.OPTIMAL
        pid = os.fork()
        if pid == 0:
            left = lib.VLNengineslive()
            if sys.argv[2] == "dispose":
                m.dispose()
            print("CHILD", left, flush=True)
            sys.exit(0)
        caught = lib.VLNengineslive()
        deadline = time.monotonic() + 10
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if ended[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("HUNG", flush=True)
            break
        print("ENDED", ended[1], flush=True)
        m.dispose()
        if caught:
            break
    print("PARENT", caught, solved, lib.VLNengineslive(), flush=True)
""")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="the race needs two cores")
@pytest.mark.parametrize("end", ["dispose", "exit"])
def test_a_child_forked_while_a_loser_runs_ends_and_the_parent_waits(end):
    run = subprocess.run(
        [
            sys.executable,
            "-W",
            "ignore::DeprecationWarning",
            "-c",
            _FORK_AFTER_A_RACE,
            str(pathlib.Path(__file__).parents[1]),
            end,
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    # Every child ended of its own accord, counting no engine; the last fork caught the loser
    # running in the parent, whose solve, end of the model and count are as without a fork.
    assert "HUNG" not in lines, run.stdout + run.stderr
    assert all(s == "ENDED 0" for s in lines if s.startswith("ENDED")), run.stdout
    assert all(s == "CHILD 0" for s in lines if s.startswith("CHILD")), run.stdout
    assert lines[-1] == "PARENT 1 True 0", run.stdout + run.stderr
