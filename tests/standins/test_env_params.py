"""Parameters of an Env through the library, and attribute-style access through ParamClass."""

import pytest

from voviride._vln import VLN


@pytest.fixture
def env(core):
    env = core.Env()
    yield env
    env.close()


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("TimeLimit", 5, 5.0),
        ("timelimit", 2.5, 2.5),  # names ignore case
        ("Threads", 4, 4),
        ("Threads", 3.0, 3),  # an integral float suits an int parameter
        ("Threads", True, 1),
        ("Threads", "6", 6),  # the text form, for any type
        ("MIPGap", "1e-3", 1e-3),
        ("LogFile", "run.log", "run.log"),
    ],
)
def test_set_and_get(env, name, value, expected):
    env.setParam(name, value)
    got = env.getParam(name)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "name, value, error, code",
    [
        ("NoSuchParam", 1, "VelnorError", VLN.ERROR_UNKNOWN_PARAMETER),
        ("Threads", -1, "VelnorError", VLN.ERROR_VALUE_OUT_OF_RANGE),
        ("Threads", 1.5, "VelnorError", None),
        ("TimeLimit", [1], TypeError, None),
        ("LogFile", 3, TypeError, None),
        (3, 1, TypeError, None),
    ],
)
def test_set_refusals_leave_the_value(core, env, name, value, error, code):
    before = env.getParam("Threads")
    with pytest.raises(core.VelnorError if error == "VelnorError" else error) as info:
        env.setParam(name, value)
    if code is not None:
        assert info.value.errno == code
    assert env.getParam("Threads") == before


def test_param_info_list_reset_and_change_list(env):
    assert env._getParamInfo("threads") == ("Threads", int, 0, 0, 1024, 0)
    assert env._getParamInfo("LogFile")[:3] == ("LogFile", str, "")
    assert env._paramlist("mipgap") == ["MIPGap"]  # an exact name hides MIPGapAbs
    assert env._paramlist("MIPGap*") == ["MIPGap", "MIPGapAbs"]
    assert env._paramlist("*tol") == ["FeasibilityTol", "OptimalityTol", "IntFeasTol"]
    assert env._paramlist("nothing*") == []
    assert env._getChangeList() == "No parameter changes"
    env.setParam("Threads", 2)
    env.setParam("TimeLimit", 10)
    assert env._getChangeList() == "Parameter changes: TimeLimit=10.0, Threads=2"
    env.setParam("Threads", "Default")
    assert env.getParam("Threads") == 0
    env.resetParams()
    assert env._getChangeList() == "No parameter changes"
    assert env._setup_nosignals() is False and env._reset_nosignals() is None
    with pytest.raises(TypeError, match="takes no arguments"):
        env._setup_nosignals(None)


def test_closed_env_refuses(core):
    env = core.Env()
    env.close()
    for call in (
        lambda: env.getParam("Threads"),
        lambda: env.setParam("Threads", 1),
        env.resetParams,
        env._getChangeList,
    ):
        with pytest.raises(core.VelnorError):
            call()


def test_paramclass_attribute_access(core, env):
    params = core.ParamClass(env)
    params.TimeLimit = 7
    params.threads = 3
    assert params.timeLimit == 7.0 and env.getParam("Threads") == 3
    assert params.UpdateMode == params.updatemode == 1
    assert params._getChangeList() == env._getChangeList()
    assert "TimeLimit" in dir(params) and "ObjNumber" in dir(params)
    assert repr(params) == "<voviride.ParamClass: " + env._getChangeList() + ">"
    assert not hasattr(params, "Nonsense")
    with pytest.raises(AttributeError, match="Unknown parameter 'Nonsense'"):
        params.Nonsense
    with pytest.raises(core.VelnorError):
        params.Nonsense = 1
    with pytest.raises(AttributeError):
        params._private = 1
    with pytest.raises(TypeError):
        core.ParamClass(object())
