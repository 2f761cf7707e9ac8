"""While SCIP sets up a large model (seconds at 10^5 columns and rows, before its own run asks
anything), the POLLING callback is called and a stop or TimeLimit ends the run there; once it
solves, a stop from a POLLING callback ends it too. Each in a child process whose convex cone
model goes to SCIP at once (VLN_TEST_SWITCHES=skip_engines)."""

import json
import textwrap

import pytest

from _support import child_output
from voviride._vln import VLN

_CHILD = """\
import json, time
import voviride as vv

VLN = vv.VLN
LIMIT = 4.0

def cones(n):
    # n rotated cones x_i^2 <= y_i z_i: 3n columns and n quadratic rows for SCIP to set up.
    env = vv.Env()
    env.setParam("OutputFlag", 1)
    env.setParam("LogToConsole", 0)
    m = vv.Model(env=env)
    x = m.addMVar(n, lb=1.0, ub=2.0)
    y = m.addMVar(n, ub=10.0)
    z = m.addMVar(n, ub=10.0)
    m.addConstr(x * x <= y * z)
    m.setObjective(y.sum() + 2 * z.sum())
    return m

def run(stop):
    m = cones(20000)
    if stop == "limit":
        m.Params.TimeLimit = LIMIT
    phase = ["roads"]
    polls = {"roads": 0, "setup": 0, "solve": 0}

    def cb(model, where):
        if where == VLN.Callback.MESSAGE:
            line = model.cbGet(VLN.Callback.MSG_STRING)
            if line.startswith("Setting up SCIP's model"):
                phase[0] = "setup"
            elif line.startswith("SCIP's model is set up"):
                phase[0] = "solve"
        elif where == VLN.Callback.POLLING:
            polls[phase[0]] += 1
            if stop == "terminate" and phase[0] == "setup":
                model.terminate()
            elif stop == "limit" and phase[0] == "setup":
                # Past TimeLimit while the model is set up.
                time.sleep(max(0.0, LIMIT + 0.2 - model.cbGet(VLN.Callback.RUNTIME)))
            elif stop == "solving" and phase[0] == "solve":
                model.terminate()

    m.optimize(cb)
    out = dict(status=m.Status, phase=phase[0], polls=polls, solcount=m.SolCount,
               runtime=m.Runtime, limit=m.Params.TimeLimit)
    # The model stays usable after a run stopped anywhere.
    m.addVar()
    m.update()
    return out

print(json.dumps({stop: run(stop) for stop in ("terminate", "limit", "solving")}))
"""


@pytest.fixture(scope="module")
def runs():
    out = child_output(textwrap.dedent(_CHILD), {"VLN_TEST_SWITCHES": "skip_engines"}, timeout=600)
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize(
    "stop, status, phase",
    [
        ("terminate", VLN.INTERRUPTED, "setup"),  # terminate() in the set-up's callback
        ("limit", VLN.TIME_LIMIT, "setup"),  # TimeLimit passed in the set-up's callback
        ("solving", VLN.INTERRUPTED, "solve"),  # terminate() once SCIP runs, before its end
    ],
)
def test_a_stop_during_scips_set_up_or_run_ends_it_there(runs, stop, status, phase):
    run = runs[stop]
    assert run["status"] == status
    assert run["phase"] == phase  # the set-up was not finished where it was stopped
    assert run["polls"]["setup"] >= 1  # the POLLING callback is called while the model is set up
    if phase == "setup":
        assert run["solcount"] == 0  # no start was given, and SCIP never ran
    if stop == "limit":
        assert run["runtime"] >= run["limit"]
