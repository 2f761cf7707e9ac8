"""Whole-model load: models from SciPy CSC arrays read back and solved against SciPy, defaults for
absent arrays, the unchecked road, environment refusals, library refusals, and the library model
freed exactly once when its Model cannot be built."""

import gc

import numpy as np
import pytest
import scipy.optimize
import scipy.sparse

I32, U64 = np.int32, np.uint64


def random_model(n, m, seed, integer=False):
    """A feasible bounded model: A in CSC form, senses mixed, rhs around a point in the box."""
    rng = np.random.default_rng(seed)
    A = scipy.sparse.random(
        m,
        n,
        density=0.3,
        format="csc",
        random_state=rng,
        data_rvs=lambda k: rng.uniform(-5.0, 5.0, k),
    )
    lb = rng.uniform(-2.0, 0.0, n)
    ub = lb + rng.uniform(1.0, 4.0, n)
    vtype = rng.choice([b"C", b"I", b"B"], n) if integer else np.full(n, b"C")
    lb[vtype == b"B"], ub[vtype == b"B"] = 0.0, 1.0
    lb[vtype == b"I"], ub[vtype == b"I"] = np.floor(lb[vtype == b"I"]), np.ceil(ub[vtype == b"I"])
    point = np.where(vtype == b"C", (lb + ub) / 2, lb)
    activity = A @ point
    sense = rng.choice([b"<", b">", b"="], m, p=[0.45, 0.45, 0.1])
    slack = rng.uniform(0.5, 3.0, m)
    rhs = np.where(
        sense == b"<", activity + slack, np.where(sense == b">", activity - slack, activity)
    )
    return dict(
        A=A,
        obj=rng.uniform(-3.0, 3.0, n),
        lb=lb,
        ub=ub,
        rhs=rhs,
        sense=b"".join(sense),
        vtype=b"".join(vtype),
    )


def load_kwargs(data, helpers_rl, **over):
    A = data["A"]
    kw = dict(
        numvars=A.shape[1],
        numconstrs=A.shape[0],
        sense=data["sense"],
        rhs=data["rhs"],
        obj=data["obj"],
        lb=data["lb"],
        ub=data["ub"],
        **helpers_rl.csc_arrays(A),
    )
    kw.update(over)
    return kw


def scipy_constraints(data):
    A, sense, rhs = data["A"].tocsr(), np.frombuffer(data["sense"], "S1"), data["rhs"]
    le, ge, eq = sense == b"<", sense == b">", sense == b"="
    A_ub = scipy.sparse.vstack([A[le], -A[ge]])
    b_ub = np.concatenate([rhs[le], -rhs[ge]])
    return A_ub, b_ub, A[eq], rhs[eq]


def solve(m):
    m.Params.OutputFlag = 0
    m.optimize()
    assert m.Status == 2
    return m.ObjVal


@pytest.mark.parametrize("check", [True, False])
def test_lp_reads_back_and_solves_to_linprog(rl, env, vlib, helpers_rl, check):
    data = random_model(30, 20, seed=3)
    m = rl._load_model_memoryview(
        env=env, check=check, modelname=b"lp", objcon=1.5, **load_kwargs(data, helpers_rl)
    )
    try:
        assert type(m) is rl.Model and m._internal_vars is None  # no handles made
        assert (m.ModelName, m.NumVars, m.NumConstrs, m.ObjCon) == ("lp", 30, 20, 1.5)
        x, c = m.getVars(), m.getConstrs()
        assert m.getAttr("LB", x) == data["lb"].tolist()
        assert m.getAttr("UB", x) == data["ub"].tolist()
        assert m.getAttr("Obj", x) == data["obj"].tolist()
        assert m.getAttr("RHS", c) == data["rhs"].tolist()
        assert "".join(m.getAttr("Sense", c)) == data["sense"].decode()
        A = data["A"]
        assert vlib.columns(m) == (A.indptr[:-1].tolist(), A.indices.tolist(), A.data.tolist())
        A_ub, b_ub, A_eq, b_eq = scipy_constraints(data)
        ref = scipy.optimize.linprog(
            data["obj"],
            A_ub,
            b_ub,
            A_eq,
            b_eq,
            bounds=list(zip(data["lb"], data["ub"])),
            method="highs",
        )
        assert ref.status == 0
        assert solve(m) == pytest.approx(ref.fun + 1.5, rel=1e-7, abs=1e-7)
    finally:
        m.dispose()


def test_mip_solves_to_milp(rl, env, helpers_rl, VLN):
    data = random_model(25, 15, seed=11, integer=True)
    m = rl._load_model_memoryview(
        env=env, vtype=data["vtype"], objsense=VLN.MAXIMIZE, **load_kwargs(data, helpers_rl)
    )
    try:
        assert m.ModelSense == VLN.MAXIMIZE
        assert "".join(m.getAttr("VType", m.getVars())) == data["vtype"].decode()
        A_ub, b_ub, A_eq, b_eq = scipy_constraints(data)
        constraints = [scipy.optimize.LinearConstraint(A_ub, -np.inf, b_ub)]
        if A_eq.shape[0]:
            constraints.append(scipy.optimize.LinearConstraint(A_eq, b_eq, b_eq))
        integrality = (np.frombuffer(data["vtype"], "S1") != b"C").astype(int)
        ref = scipy.optimize.milp(
            -data["obj"],
            constraints=constraints,
            integrality=integrality,
            bounds=scipy.optimize.Bounds(data["lb"], data["ub"]),
        )
        assert ref.status == 0
        assert solve(m) == pytest.approx(-ref.fun, rel=1e-6, abs=1e-6)
    finally:
        m.dispose()


def test_absent_arrays_take_the_library_defaults(rl, env, helpers_rl, VLN):
    m = rl._load_model_memoryview(env=env, **helpers_rl.arrays(numvars=3))
    try:
        x = m.getVars()
        assert m.getAttr("Obj", x) == [0.0] * 3
        assert m.getAttr("LB", x) == [0.0] * 3
        assert all(u >= VLN.INFINITY for u in m.getAttr("UB", x))
        assert m.getAttr("VType", x) == ["C"] * 3
        assert (m.ModelSense, m.ObjCon) == (VLN.MINIMIZE, 0.0)
    finally:
        m.dispose()


@pytest.mark.parametrize("check", [True, False])
def test_empty_model(rl, env, check):
    e = np.zeros(0)
    m = rl._load_model_memoryview(
        env=env,
        numvars=0,
        numconstrs=0,
        sense=b"",
        rhs=e,
        vbeg=np.zeros(0, U64),
        vlen=np.zeros(0, I32),
        vind=np.zeros(0, I32),
        vval=e,
        check=check,
    )
    try:
        assert (m.NumVars, m.NumConstrs) == (0, 0)
    finally:
        m.dispose()


def test_unchecked_road(rl, env, helpers_rl, VelnorError):
    # Whole floats are truncated; numbers convert through __int__ and __float__.
    class Two:
        def __int__(self):
            return 2

    kw = helpers_rl.arrays(objcon=np.float32(0.5), rhs=memoryview(bytearray(8)).cast("d"))
    kw.update(numvars=Two(), numconstrs=1.9)
    m = rl._load_model_memoryview(env=env, check=False, **kw)
    try:
        assert (m.NumVars, m.NumConstrs, m.ObjCon) == (2, 1, 0.5)
    finally:
        m.dispose()
    # With check true, a float count equal to the lengths passes and is then truncated.
    kw = helpers_rl.arrays()
    kw.update(numvars=2.0)
    m = rl._load_model_memoryview(env=env, **kw)
    assert m.NumVars == 2
    m.dispose()
    # None reaches the library as a null pointer, which refuses it with its own text.
    with pytest.raises(VelnorError) as err:
        rl._load_model_memoryview(env=env, check=False, **helpers_rl.arrays(vbeg=None))
    assert err.value.errno > 0 and "column starts" in str(err.value)


def test_byte_strings_are_read_after_the_number_conversions(rl, env, helpers_rl):
    # A conversion may run Python code that resizes a bytearray; the library must see the bytes
    # as they are at the call, not the storage they had before.
    sense = bytearray(b"<")

    class Grows:
        def __int__(self):
            sense.extend(b">" * 4096)
            return 2

    kw = helpers_rl.arrays(numconstrs=2, sense=sense, vtype=bytearray(b"CI"))
    kw.update(numconstrs=Grows())
    m = rl._load_model_memoryview(env=env, check=False, **kw)
    try:
        assert m.getAttr("Sense", m.getConstrs()) == ["<", ">"]
    finally:
        m.dispose()


@pytest.mark.parametrize(
    "over, cls, text",
    [
        (dict(sense=None), TypeError, "'sense' (type <class 'NoneType'>) must have type 'bytes'"),
        (dict(modelname="lp"), TypeError, "'modelname' (type <class 'str'>) must have type"),
        (dict(vtype=["C", "C"]), TypeError, "'vtype' (type <class 'list'>) must have type"),
        (dict(rhs=[4.0]), TypeError, "'rhs' (type <class 'list'>) cannot be cast to a view"),
        (dict(vind=np.zeros(2, np.int64)), ValueError, "'vind' array must be int32 data type"),
        (dict(vval=np.ones((1, 2))), ValueError, "'vval' array must be 1 dimensional"),
        (dict(obj=np.ones(4)[::2]), ValueError, "'obj' array must be C-contiguous"),
        (dict(numvars="2"), TypeError, "an integer is required"),
        (dict(numconstrs=2**31), OverflowError, "value too large to convert to int"),
        (dict(objsense=None), TypeError, "an integer is required"),
        (dict(objcon="1.0"), TypeError, "must be real number, not str"),
    ],
)
def test_unchecked_road_refusals(rl, env, helpers_rl, over, cls, text):
    kw = helpers_rl.arrays()
    kw.update(over)
    with pytest.raises(cls) as err:
        rl._load_model_memoryview(env=env, check=False, **kw)
    assert str(err.value).startswith(text)


def test_str_modelname_is_refused_with_checks_too(rl, env, helpers_rl):
    with pytest.raises(TypeError, match="'modelname' .* must have type 'bytes'"):
        rl._load_model_memoryview(env=env, modelname="lp", **helpers_rl.arrays())


@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize("bad", [None, 1, "env"])
def test_wrong_env_is_reported_before_any_buffer(rl, helpers_rl, check, bad):
    with pytest.raises(TypeError, match="^'env' must be an Env object$"):
        rl._load_model_memoryview(env=bad, check=check, **helpers_rl.arrays(rhs=[1], sense=None))


def test_closed_env_is_refused_after_the_checks(rl, core, helpers_rl, VelnorError):
    e = core.Env()
    e.close()
    with pytest.raises(ValueError, match="'rhs' array must have length 1"):
        rl._load_model_memoryview(env=e, **helpers_rl.arrays(rhs=np.ones(2)))
    for check in (True, False):
        with pytest.raises(VelnorError) as err:
            rl._load_model_memoryview(env=e, check=check, **helpers_rl.arrays())
        assert (err.value.errno, str(err.value)) == (
            -1,
            "Environment is in invalid or closed state",
        )


@pytest.mark.parametrize(
    "over, text",
    [
        (dict(objsense=7), "Invalid objective sense 7"),
        (dict(vlen=np.array([1, -1], I32)), "Negative length -1 of column 1"),
    ],
)
def test_library_refusal_carries_the_environment_text(rl, env, helpers_rl, VelnorError, over, text):
    with pytest.raises(VelnorError) as err:
        rl._load_model_memoryview(env=env, **helpers_rl.arrays(**over))
    assert err.value.errno > 0 and str(err.value) == text


class Recorder:
    """Replacements for the module's Model that note the address each call was handed."""

    def __init__(self, vlib, model_class):
        self.vlib, self.model_class, self.addresses = vlib, model_class, []

    def function(self, **kw):
        self.addresses.append(self.vlib.address(kw["cmodel"]))
        raise LookupError("no model")

    def before_init(self):
        rec = self

        class Failing(self.model_class):
            def __init__(self, **kw):
                rec.addresses.append(rec.vlib.address(kw["cmodel"]))
                raise LookupError("no model")

        return Failing

    def after_init(self):
        rec = self

        class Failing(self.model_class):
            def __init__(self, **kw):
                super().__init__(**kw)
                rec.addresses.append(rec.vlib.address(kw["cmodel"]))
                raise LookupError("no model")

        return Failing


@pytest.mark.parametrize("kind", ["function", "before_init", "after_init"])
def test_failed_model_construction_leaves_no_library_model(
    rl, env, vlib, helpers_rl, monkeypatch, kind
):
    rec = Recorder(vlib, rl.Model)
    replacement = rec.function if kind == "function" else getattr(rec, kind)()
    monkeypatch.setattr(rl, "Model", replacement)
    with pytest.raises(LookupError) as err:
        rl._load_model_memoryview(env=env, **helpers_rl.arrays())
    (address,) = rec.addresses
    if kind == "after_init":
        # The half-built Model adopted the model and still lives in the traceback: the loader
        # left it alone, and the Model's finaliser frees it once the instance goes.
        assert vlib.live(address)
    del err
    gc.collect()
    assert not vlib.live(address)


def test_model_construction_failing_in_new_frees_the_model(rl, env, vlib, helpers_rl, monkeypatch):
    seen = []

    class Failing(rl.Model):
        def __new__(cls, **kw):
            seen.append(vlib.address(kw["cmodel"]))
            raise LookupError("no instance")

    monkeypatch.setattr(rl, "Model", Failing)
    with pytest.raises(LookupError):
        rl._load_model_memoryview(env=env, **helpers_rl.arrays())
    assert not vlib.live(seen[0])


def test_loaded_model_is_freed_with_its_model(rl, env, vlib, helpers_rl):
    m = rl._load_model_memoryview(env=env, **helpers_rl.arrays())
    address = vlib.address(m._cmodel)
    assert m._env is not env and m._uenv is env
    del m
    gc.collect()
    assert not vlib.live(address)
