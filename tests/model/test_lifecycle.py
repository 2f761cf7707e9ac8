"""Model creation and adoption, disposal and finalisers, and the asynchronous-solve flags."""

import gc

import pytest

FREED = "Model has already been freed"
IN_PROGRESS = "Invalid operation: optimization is in progress"


def test_fresh_model_in_default_environment(mm, vlib):
    from voviride._core import velnor

    m = mm.Model()
    try:
        assert m._uenv is velnor._getdefaultenv()
        assert m._env is not m._uenv and m._env._cenv is not None
        assert m.Params is m.params
        assert [m._internal_vars, m._constrs, m._sos, m._qconstrs, m._nlconstrs, m._genconstrs] == [
            []
        ] * 6
        assert (m._livevars, m._liveconstrs, m._delvars, m._delconstrs) == (0, 0, False, False)
        assert (m._updatemode, m._newranges, m._nosetup, m._callback) == (-1, 0, False, None)
        assert m.ModelName == "" and m.NumVars == 0
        assert m._concurrent_envs == [] and m._multiobj_envs == []
        assert vlib.live(vlib.address(m))
    finally:
        m.dispose()


def test_library_log_lines_reach_the_model_environment(model, vlib):
    lines = []
    model._env.logcallback = lines.append
    vlib.log(model, "hello from the library")
    assert lines == ["hello from the library"]


@pytest.mark.parametrize("name", ["diet", b"diet"])
def test_fresh_model_in_given_environment(mm, env, name):
    m = mm.Model(name, env)
    assert m._uenv is env and m._env is not env
    assert m.ModelName == "diet"
    m.dispose()


def test_closed_environment_fails_without_finaliser(mm, env, VelnorError):
    env.close()
    m = mm.Model.__new__(mm.Model)
    with pytest.raises(VelnorError) as info:
        m.__init__("x", env)
    assert info.value.errno != 0
    assert m._cmodel is None and "_finalizer" not in vars(m)
    assert m._internal_state._async_in_progress is False


def test_adoption_takes_over_the_library_model(mm, vlib, env):
    address, capsule = vlib.new_raw_model(nvars=3, nconstrs=2)
    m = mm.Model("ignored", env, capsule)
    assert m._cmodel is capsule and m._uenv is env
    assert m.ModelName == "raw"  # the name is not applied to an adopted model
    assert m._internal_vars is None and m._sos is None
    # An adopted model's handle finaliser holds no caches yet, so disposal detaches nothing.
    assert m._object_finalizer.peek()[2] == (None,) * 6
    m.dispose()
    assert not vlib.live(address)


def test_adoption_without_environment(mm, vlib):
    address, capsule = vlib.new_raw_model()
    m = mm.Model(cmodel=capsule)
    assert m._uenv is None
    m._raise_if_async_running()  # no user environment: never refused
    m._mark_async_running()
    assert m._internal_state._async_in_progress is True
    m._mark_async_done()
    m.dispose()
    assert not vlib.live(address)


def test_with_block_disposes_and_propagates(mm, vlib):
    with mm.Model("w") as m:
        assert isinstance(m, mm.Model)
        address = vlib.address(m)
    assert m._cmodel is None and repr(m) == "<velnor.Model empty model>"
    assert not vlib.live(address)
    with pytest.raises(KeyError):
        with mm.Model() as m2:
            address = vlib.address(m2)
            raise KeyError("inside")
    assert m2._cmodel is None and not vlib.live(address)


def test_library_model_is_freed_exactly_once(mm, vlib, monkeypatch):
    calls = []
    real = mm._finalize_model

    def counting(*args):
        calls.append(args[0])
        return real(*args)

    monkeypatch.setattr(mm, "_finalize_model", counting)
    m = mm.Model()
    address = vlib.address(m)
    m.close()
    m.dispose()
    m.close()
    assert len(calls) == 1 and not vlib.live(address)
    assert (m._cmodel, m._uenv, m._internal_vars, m._genconstrs) == (None, None, None, None)
    del m
    gc.collect()
    assert len(calls) == 1


def test_collection_frees_the_library_model(mm, vlib):
    m = mm.Model()
    address = vlib.address(m)
    del m
    gc.collect()
    assert not vlib.live(address)


def test_failing_construction_frees_the_library_model(mm, vlib, monkeypatch):
    def refuse(env):
        raise RuntimeError("no parameters")

    monkeypatch.setattr(mm, "ParamClass", refuse)
    m = mm.Model.__new__(mm.Model)
    with pytest.raises(RuntimeError, match="no parameters"):
        m.__init__("half")
    address = vlib.address(m)
    assert vlib.live(address)
    del m
    gc.collect()
    assert not vlib.live(address)


@pytest.mark.detach
def test_dispose_detaches_handles(mm, vlib):
    m = mm.Model()
    x = vlib.add_var(m)
    nl = vlib.add_nlconstr(m, 0)
    m.update()
    m.dispose()
    assert (x._cmodel, x._colno) == (None, -1)
    assert (nl._cmodel, nl._nlconstrno) == (None, -1)


def test_clear_env_list_closes_from_the_end(mm):
    closed = []

    class Wrapper:
        def __init__(self, name):
            self.name = name

        def close(self):
            closed.append(self.name)

    envs = [Wrapper("a"), Wrapper("b"), Wrapper("c")]
    mm._clear_env_list(envs)
    assert closed == ["c", "b", "a"] and envs == []


def test_async_flags_guard_every_model_of_the_environment(mm, env, VelnorError, VLN):
    first, second = mm.Model("a", env), mm.Model("b", env)
    try:
        first._mark_async_running()
        assert first._internal_state._async_in_progress and env._async_in_progress
        for m in (first, second):
            with pytest.raises(VelnorError) as info:
                m.update()
            assert (info.value.errno, str(info.value)) == (
                VLN.Error.OPTIMIZATION_IN_PROGRESS,
                IN_PROGRESS,
            )
        with pytest.raises(AssertionError):
            first._mark_async_running()
        first._mark_async_done()
        assert not env._async_in_progress
        second.update()
        with pytest.raises(AssertionError):
            first._mark_async_done()
    finally:
        first.dispose()
        second.dispose()


def test_dispose_stops_a_running_asynchronous_solve(mm, env, vlib):
    m = mm.Model("a", env)
    address = vlib.address(m)
    m._mark_async_running()
    state = m._internal_state
    m.dispose()
    assert state._async_in_progress is False and env._async_in_progress is False
    assert not vlib.live(address)


class TestEnvironmentFamilies:
    FAMILIES = [
        ("getConcurrentEnv", "discardConcurrentEnvs", "_concurrent_envs"),
        ("getMultiobjEnv", "discardMultiobjEnvs", "_multiobj_envs"),
    ]

    @pytest.mark.parametrize("getter, discard, field", FAMILIES)
    def test_wrappers_are_kept_and_discarded(self, model, getter, discard, field):
        from voviride._core import Env

        family = getattr(model, field)
        a, b = getattr(model, getter)(0), getattr(model, getter)(num=True)
        assert isinstance(a, Env) and a is not b and family == [a, b]
        other = model._multiobj_envs if field == "_concurrent_envs" else model._concurrent_envs
        other_before = list(other)
        getattr(model, discard)()
        assert getattr(model, field) is family and family == []
        assert a._cenv is None and b._cenv is None
        assert other == other_before
        getattr(model, discard)()  # nothing handed out: still fine

    @pytest.mark.parametrize("getter, discard, field", FAMILIES)
    def test_refusals(self, mm, getter, discard, field, VelnorError):
        m = mm.Model()
        with pytest.raises(VelnorError, match="^Environment number must be non-negative$") as info:
            getattr(m, getter)(-1)
        assert info.value.errno == -1
        with pytest.raises(TypeError):
            getattr(m, getter)("0")
        kept = getattr(m, getter)(1)
        m.dispose()
        assert kept._cenv is None  # closed by the model finaliser
        for call in (lambda: getattr(m, getter)(0), lambda: getattr(m, discard)()):
            with pytest.raises(VelnorError, match=f"^{FREED}$") as info:
                call()
            assert info.value.errno == 0


class TestPresentation:
    @pytest.mark.detach
    def test_repr(self, mm, vlib):
        m = mm.Model()
        changes = m.Params._getChangeList()
        empty = f"<velnor.Model Continuous instance Unnamed: 0 constrs, 0 vars, {changes}>"
        assert repr(m) == empty
        m.dispose()
        assert str(m) == repr(m) == "<velnor.Model empty model>"

        m = mm.Model("diet")
        for k in range(5):
            vlib.add_var(m, vtype=b"I" if k == 0 else b"C")
        for _ in range(3):
            vlib.add_constr(m, [0])
        m.update()
        assert repr(m) == f"<velnor.Model MIP instance diet: 3 constrs, 5 vars, {changes}>"
        m.dispose()

    def test_dir_and_kind(self, mm):
        class Sub(mm.Model):
            def extra(self):
                pass

        m = Sub()
        names = dir(m)
        assert names == sorted(set(names))
        for name in ("getVars", "_cmodel", "Params", "params", "NumVars", "extra"):
            assert names.count(name) == 1
        m.dispose()
        assert "NumVars" not in dir(m) and "getVars" in dir(m)
        assert (m._typename, m._typeenum) == ("Model", 0)

    def test_unknown_attribute(self, model):
        with pytest.raises(AttributeError, match="'voviride.Model' object has no attribute 'Nope'"):
            model.Nope
        assert not hasattr(model, "Nope")
