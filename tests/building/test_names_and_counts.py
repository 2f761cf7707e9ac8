"""Names with an embedded NUL and counts beyond the largest the library takes are refused before
they reach the library, where a NUL would cut a name short and a huge count would exhaust
memory."""

import subprocess
import sys

import pytest

from _support import under_address_cap

NUL = "ab\0cd"


@pytest.mark.parametrize(
    "call",
    [
        "mm.Model(NUL)",
        "m.addVar(name=NUL)",
        "m.addVar(name=NUL.encode())",
        "m.addVars(2, name=NUL)",
        "m.addVars(['a', 'b'], name=[NUL, 'ok'])",
        "m.addConstr(x <= 1, name=NUL)",
        "m.addRange(x + 0, 0, 1, name=NUL)",
        "m.addQConstr(x * x <= 1, name=NUL)",
        "m.addConstrs((x <= k for k in range(2)), name=NUL)",
        "m.setAttr('VarName', [x], [NUL])",
        "x.VarName = NUL",
        "m.ModelName = NUL",
        "m.getVarByName(NUL)",
        "m.getConstrByName(NUL)",
        "m.getAttr('NumVars' + chr(0) + 'x')",
        "m.setParam('TimeLimit' + NUL, 5)",
        "m.setParam('LogFile', NUL)",
        "m.write(NUL + '.lp')",
    ],
)
def test_embedded_nul_is_refused(model, mm, call):
    m = model
    x = m.addVar(name="x")
    m.update()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        exec(call, {"m": m, "mm": mm, "x": x, "NUL": NUL})
    m.update()
    assert [v.VarName for v in m.getVars()] == ["x"] and m.NumConstrs == m.NumQConstrs == 0
    assert m.ModelName == "building" and m.Params.TimeLimit == 1e100
    assert m.Params.LogFile == ""


@pytest.mark.parametrize("call", ["m.addLConstr(x, '<', 1, name=NUL)", "m.addLConstr(x <= 1, NUL)"])
def test_embedded_nul_in_addlconstr_is_its_one_error(model, call, VelnorError):
    """addLConstr reports every failure as its one error, the refusal of the name as context."""
    m = model
    x = m.addVar(name="x")  # noqa: F841 (named by the calls under test)
    m.update()
    with pytest.raises(VelnorError, match="^Invalid argument to Model.addLConstr$") as info:
        eval(call)
    context = info.value.__context__
    assert type(context) is ValueError and str(context) == "embedded null byte"
    m.update()
    assert m.NumConstrs == 0


_CHILD = under_address_cap(
    1 << 30,
    """
    import sys
    from voviride._model import Model
    m = Model("huge")
    try:
        exec(sys.argv[1])
    except BaseException as e:
        print(type(e).__name__, e)
    m.update()
    print(m.NumVars)
""",
)


def run_child(call):
    # In a child under a memory cap: making that many variables would exhaust the machine.
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, call], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize(
    "args", ["(2**31,)", "(2**16, 2**16)", "(range(2**31),)", "(2**40, [1, 2])", "(10**30,)"]
)
def test_counts_beyond_int_are_refused_up_front(args):
    assert run_child(f"m.addVars(*{args})") == [
        "OverflowError value too large to convert to int",
        "0",
    ]


@pytest.mark.parametrize(
    "call",
    [
        "m.addVars(2_000_000_001)",
        "m.addVars(2, 1_000_000_001)",
        "m.addVars(range(2_000_000_001))",
        "m.addVars(2**31 - 1)",
        "m.addMVar(2_000_000_001)",
        "m.addMVar((2, 1_000_000_001), lb=0.0, name='x')",
    ],
)
def test_counts_beyond_the_largest_the_library_takes_are_refused_up_front(call):
    """Counts between VLN.MAXINT (2000000000), the largest count the library takes, and the
    int's limit are refused before anything is made for them."""
    assert run_child(call) == [
        "ValueError Number of variables exceeds the largest count the library takes",
        "0",
    ]


def test_counts_that_fit_still_work(model):
    assert len(model.addVars(3, 0)) == 0
    assert len(model.addVars(-5)) == 0
    assert len(model.addVars(2, 3, name="v")) == 6
