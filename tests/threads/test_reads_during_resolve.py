"""Solution reads from other threads while one thread re-optimizes the same LP again and again: each
read is the answer of a solve or a refusal, never values that no solve produced (an all-zero X)."""

import json
import random
import threading
import time

import numpy as np
import pytest

from _support import child_output

SECONDS = 3.0
N = 400
# The texts of the refusals a read may meet: a solve in progress, or none yet after the objective
# changed (the change is committed as the solve begins).
ALLOWED = ("optimization is in progress", "Unable to retrieve attribute")


def unit_lp(m, pair_rows):
    """max c'x over sum(x) <= 1, 0 <= x <= 1, with x_i + x_{i+1} <= 1.5 when pair_rows: every
    optimum is a unit vector, the one of the largest c_i, and no optimum is zero while c > 0.
    HiGHS's presolve leaves the LP with the pair rows whole, for its simplex; without them it
    removes every row and column, and the answer is the one its postsolve gives."""
    x = m.addMVar(N, lb=0.0, ub=1.0)
    m.addConstr(x.sum() <= 1)
    if pair_rows:
        for i in range(N - 1):
            m.addConstr(x[i] + x[i + 1] <= 1.5)
    m.ModelSense = -1
    return x


def is_unit_vector(values):
    ones = int(np.count_nonzero(np.abs(values - 1.0) < 1e-6))
    zeros = int(np.count_nonzero(np.abs(values) < 1e-6))
    return (ones, zeros) == (1, N - 1)


@pytest.mark.parametrize("pair_rows", [True, False], ids=["simplex", "presolved_away"])
def test_x_read_from_other_threads_during_resolves_is_an_answer_or_a_refusal(pair_rows):
    from voviride._core import Env
    from voviride._exception import VelnorError
    from voviride._model import Model

    env = Env()
    env.setParam("OutputFlag", 0)
    m = Model("resolved", env=env)
    x = unit_lp(m, pair_rows)
    xs = x.tolist()
    rng = random.Random(7)
    x.Obj = [rng.uniform(0.5, 1.0) for _ in range(N)]
    m.optimize()
    bad = []
    # The answers the re-solving thread itself reads that are not unit vectors: a solve's own
    # fault, told apart from a read's.
    bad_solves = []
    counts = {"answers": 0, "refusals": 0}
    book = threading.Lock()

    def optimizer():
        x.Obj = [rng.uniform(0.5, 1.0) for _ in range(N)]
        m.optimize()
        own = np.asarray(x.X, dtype=float)
        if not is_unit_vector(own) and len(bad_solves) < 10:
            bad_solves.append((m.Status, float(own.sum())))

    def reads(read, how):
        def work():
            try:
                values = np.asarray(read(), dtype=float)
            except (VelnorError, AttributeError) as e:
                if not any(t in str(e) for t in ALLOWED):
                    raise
                with book:
                    counts["refusals"] += 1
                return
            with book:
                counts["answers"] += 1
                if not is_unit_vector(values) and len(bad) < 10:
                    bad.append((how, int(np.count_nonzero(values)), float(values.sum())))

        return work

    # The re-solves run on this thread, the main one under pytest, whose solve calls also set up
    # the Ctrl-C handling (solves on worker threads: test_shared_model.py).
    done = threading.Event()
    errors = []

    def until_done(work):
        def loop():
            try:
                while not done.is_set():
                    work()
            except BaseException as e:  # noqa: BLE001 - reported by the test
                errors.append(e)

        return threading.Thread(target=loop)

    readers = [
        until_done(reads(lambda: m.getAttr("X", xs), "getAttr")),
        until_done(reads(lambda: m.getAttr("X", xs), "getAttr")),
        until_done(reads(lambda: x.X, "MVar.X")),
        until_done(reads(lambda: x.X, "MVar.X")),
        until_done(reads(lambda: m.X, "Model.X")),
        until_done(reads(lambda: m.X, "Model.X")),
    ]
    for t in readers:
        t.start()
    deadline = time.monotonic() + SECONDS
    try:
        while time.monotonic() < deadline:
            optimizer()
    finally:
        done.set()
        for t in readers:
            t.join()
    assert errors == [], errors
    assert bad_solves == [], bad_solves
    assert bad == [], (bad, counts)
    # The reads met finished solves, not only refusals.
    assert counts["answers"] > 0, counts
    m.dispose()
    env.close()


# A re-solve of an unchanged LP whose answer is held back before it is published
# (VLN_TEST_SWITCHES=hold_answer), the last answer cleared: readers on five roads meanwhile.
_HELD_CHILD = """
import json, threading, time
import numpy as np
from voviride._core import Env
from voviride._model import Model

N = 50
env = Env()
env.setParam("OutputFlag", 0)
m = Model(env=env)
x = m.addMVar(N, lb=0.0)
m.addConstr(x.sum() <= 1)
m.ModelSense = -1
x.Obj = np.roll(np.linspace(0.5, 1.0, N), 17)
m.optimize()
xs = x.tolist()
reads = {
    "getAttr": lambda: m.getAttr("X", xs),
    "MVar.X": lambda: x.X,
    "Model.X": lambda: m.X,
    "Var.X": lambda: xs[16].X,
    "ObjVal": lambda: m.ObjVal,
}
last = {how: np.asarray(read(), dtype=float) for how, read in reads.items()}
assert last["Var.X"] == 1.0 and last["ObjVal"] == 1.0, last
seen = {how: {"answers": 0, "others": [], "refusals": {}} for how in reads}
done = threading.Event()

def reader(how):
    mine = seen[how]
    while not done.is_set():
        try:
            values = np.asarray(reads[how](), dtype=float)
        except Exception as e:
            text = type(e).__name__ + ": " + str(e)
            mine["refusals"][text] = mine["refusals"].get(text, 0) + 1
            continue
        if np.allclose(values, last[how], rtol=0.0, atol=1e-9):
            mine["answers"] += 1
        elif len(mine["others"]) < 5:
            mine["others"].append([int(np.count_nonzero(values)), float(values.sum())])

threads = [threading.Thread(target=reader, args=(how,)) for how in reads for _ in range(2)]
for t in threads:
    t.start()
time.sleep(0.05)
m.optimize()
time.sleep(0.05)
done.set()
for t in threads:
    t.join()
seen["status"] = m.Status
print(json.dumps(seen))
"""


def test_reads_while_the_answer_is_held_back_get_the_last_answer_or_the_refusal():
    # Every read before the re-solve begins meets the last answer, every read while its answer is
    # held back the refusal of a solve in progress (never no answer, nor a half-made one), and
    # every read after it the new answer, the same unit vector (X of all columns, of one, and
    # the objective value alike).
    out = child_output(_HELD_CHILD, {"VLN_TEST_SWITCHES": "hold_answer"})
    found = json.loads(out.splitlines()[-1])
    assert found.pop("status") == 2
    for how, seen in found.items():
        assert seen["others"] == [], (how, seen)
        assert seen["answers"] > 0, (how, seen)
        assert seen["refusals"], (how, seen)
        for text in seen["refusals"]:
            assert ALLOWED[0] in text, (how, seen)
