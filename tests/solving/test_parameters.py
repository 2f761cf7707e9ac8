"""Model parameters: set and read back, described, reset, and seen by the solver."""

import pytest


@pytest.fixture
def log(lp):
    """The log lines of the lp fixture's model."""
    lines = []
    lp._env.logcallback = lines.append
    return lines


@pytest.mark.parametrize(
    "name, value",
    [
        ("TimeLimit", 12.5),
        ("MIPGap", 0.25),
        ("MIPGapAbs", 1e-3),
        ("Threads", 2),
        ("Presolve", 0),
        ("Method", 1),
        ("OutputFlag", 0),
        ("Seed", 42),
        ("FeasibilityTol", 1e-7),
        ("OptimalityTol", 1e-8),
        ("IntFeasTol", 1e-6),
        ("SolutionLimit", 3),
        ("NodeLimit", 100.0),
        ("ObjNumber", 0),
        ("UpdateMode", 0),
        ("LogFile", "run.log"),
    ],
)
def test_set_and_read_back(lp, name, value):
    default = lp.getParamInfo(name)[5]
    assert lp.setParam(name, value) is None
    info = lp.getParamInfo(name)
    assert info[0] == name and info[2] == value and getattr(lp.Params, name) == value
    assert lp.resetParams() is None
    assert lp.getParamInfo(name)[2] == default


def test_param_info_and_patterns(lp, log, VelnorError, VLN):
    assert lp.getParamInfo("timelimit") == (
        "TimeLimit",
        float,
        VLN.INFINITY,
        0.0,
        VLN.INFINITY,
        VLN.INFINITY,
    )
    assert lp.getParamInfo("*Limit") is None
    assert lp.getParamInfo("Nope") is None
    assert log[-1] == "No parameters matching 'Nope' found"
    listed = "".join(log[:-1])
    assert listed.startswith("Matching parameters:[") and "'TimeLimit'" in listed
    assert "'SolutionLimit'" in listed and "'NodeLimit'" in listed
    assert all(len(line) <= 90 for line in log)
    with pytest.raises(TypeError):
        lp.getParamInfo(7)
    with pytest.raises(VelnorError) as info:
        lp.setParam("Nope", 1)
    assert info.value.errno == VLN.ERROR_UNKNOWN_PARAMETER
    with pytest.raises(VelnorError):
        lp.setParam("Threads", -5)


@pytest.mark.parametrize(
    "name, value, status",
    [
        ("TimeLimit", 0, "TIME_LIMIT"),
        ("SolutionLimit", 1, "SOLUTION_LIMIT"),
    ],
)
def test_limits_reach_the_solver(hard_mip, VLN, name, value, status):
    hard_mip.setParam(name, value)
    hard_mip.optimize()
    assert hard_mip.Status == getattr(VLN, status)


def test_log_settings_reach_the_solver(lp, log, tmp_path, capfd):
    lp.optimize()
    assert any("HiGHS" in line or "Optimal" in line for line in log)
    lp.Params.OutputFlag = 0
    count = len(log)
    lp.reset()
    lp.optimize()
    assert log[count:] == []  # the solver's lines and our own
    lp.resetParams()
    path = tmp_path / "solve.log"
    lp.setParam("LogFile", str(path))
    lp.setParam("LogToConsole", 1)
    lp.reset()
    lp.optimize()
    assert "Discarded solution information" in path.read_text()
    assert "Discarded solution information" in capfd.readouterr().out
