"""Single-value attribute access: information, reads, writes, infinity mapping and error roads."""

import types

import pytest

INF = float("inf")


def fake_vln(real, **overrides):
    """A stand-in for VLN in _propio's namespace: the real constants with some replaced."""
    ns = {name: getattr(real, name) for name in dir(real) if not name.startswith("__")}
    error = types.SimpleNamespace(
        **{n: getattr(real.Error, n) for n in dir(real.Error) if n.isupper()}
    )
    for key in list(overrides):
        if key.startswith("Error_"):
            setattr(error, key[len("Error_") :], overrides.pop(key))
    ns.update(overrides, Error=error)
    return types.SimpleNamespace(**ns)


@pytest.mark.parametrize(
    "name, info",
    [
        ("NumVars", (1, 0, 0)),
        ("modelname", (3, 0, 1)),  # the library matches names without regard to case
        ("LB", (2, 1, 1)),
        ("VType", (0, 1, 1)),
        ("VarName", (3, 1, 1)),
        ("Sense", (0, 2, 1)),
        ("X", (2, 1, 0)),
    ],
)
def test_attribute_information(propio, model, name, info):
    got = propio._getattrinfo(model.holder, name)
    assert got == info and all(type(x) is int for x in got)


def test_unknown_name_names_the_holder(propio, model):
    from voviride._core import Constr

    cases = [(model.holder, "Model"), (model.var(0), "Var"), (Constr(model.cmodel, 0), "Constr")]
    for holder, typename in cases:
        msg = f"'voviride.{typename}' object has no attribute 'Nope'"
        with pytest.raises(AttributeError) as info:
            propio._getattrinfo(holder, "Nope")
        assert str(info.value) == msg
        for call in (
            lambda: propio._getattr(holder, "Nope", holder is model.holder),
            lambda: propio._setattr(holder, "Nope", 1, holder is model.holder),
        ):
            with pytest.raises(AttributeError, match=f"^{msg}$"):
                call()


def test_model_form_reads_and_writes(propio, model):
    h = model.holder
    assert propio._getattr(h, "NumVars", True) == 3
    assert propio._getattr(h, "ModelName", is_model=True) == "m"
    propio._setattr(h, "ModelSense", -1, True)
    propio._setattr(h, "ObjCon", 5, True)  # an int is a scalar
    propio._setattr(h, "ModelName", "renamed", True)
    model.commit()
    got = [propio._getattr(h, n, True) for n in ("ModelSense", "ObjCon", "ModelName")]
    assert got == [-1, 5.0, "renamed"]
    assert type(got[1]) is float


def test_element_form_reads_and_writes_all_types(propio, model):
    from voviride._core import Constr

    v, c = model.var(1), Constr(model.cmodel, 1)
    assert (v.VType, v.LB, v.UB, v.VarName) == ("C", 0.0, INF, "x1")
    assert (c.Sense, c.RHS, c.ConstrName) == ("<", 6.0, "c1")
    v.VType = "BI"  # only the first character counts
    v.BranchPriority = True  # a bool is an int
    v.LB = 2
    v.VarName = "y"
    c.Sense = ">"
    model.commit()
    assert (v.VType, v.BranchPriority, v.LB, v.VarName, c.Sense) == ("B", 1, 2.0, "y", ">")
    assert propio._getattr(v, "LB") == 2.0  # the keyword default is the element form


def test_undefined_marker_reads_unchanged(model, VLN):
    # Start values default to the undefined marker, which lies beyond the infinity bound.
    assert model.var(0).Start == VLN.UNDEFINED


@pytest.mark.parametrize(
    "stored, read",
    [
        (20.0, 20.0),  # the undefined marker wins over the infinity bound
        (10.0, INF),
        (15.0, INF),
        (-10.0, -INF),
        (-15.0, -INF),
        (9.5, 9.5),
        (-9.5, -9.5),
    ],
)
def test_infinity_mapping_on_read(propio, model, VLN, monkeypatch, stored, read):
    v = model.var(0)
    v.Start = stored
    model.commit()
    monkeypatch.setattr(propio, "VLN", fake_vln(VLN, INFINITY=10.0, UNDEFINED=20.0))
    assert v.Start == read
    assert propio._gettypedattrlist(model.holder, "Start", 2, [0]) == [read]


@pytest.mark.parametrize(
    "written, stored",
    [(INF, 1e100), (-INF, -1e100), (1e150, 1e150), (-1e150, -1e150), (3, 3.0)],
)
def test_infinity_mapping_on_write(model, written, stored):
    v = model.var(2)
    v.Start = written
    model.commit()
    assert model.raw_dbl("Start", 2) == stored


@pytest.mark.parametrize(
    "name, value, kind",
    [
        ("VType", 5, "character"),
        ("VType", b"B", "character"),
        ("BranchPriority", 5.0, "integer"),
        ("BranchPriority", "5", "integer"),
        ("LB", "abc", "double"),
        ("LB", None, "double"),
        ("LB", [1.0, 2.0], "double"),
        ("VarName", 5, "string"),
        ("VarName", b"x", "string"),
    ],
)
def test_value_of_the_wrong_kind(model, name, value, kind):
    v = model.var(0)
    before = getattr(v, name)
    with pytest.raises(AttributeError, match=f"^Attribute '{name}' takes {kind} value$"):
        setattr(v, name, value)
    model.commit()
    assert getattr(v, name) == before


@pytest.mark.parametrize(
    "name, value, kind",
    [("ModelSense", 1.0, "integer"), ("ObjCon", object(), "double"), ("ModelName", 3, "string")],
)
def test_value_of_the_wrong_kind_model_form(propio, model, name, value, kind):
    with pytest.raises(AttributeError, match=f"^Attribute '{name}' takes {kind} value$"):
        propio._setattr(model.holder, name, value, True)


@pytest.mark.parametrize(
    "name, value, error, text",
    [
        ("LB", "5", TypeError, "must be real number, not str"),  # passes _isscalar only
        ("VType", "", IndexError, "string index out of range"),
        ("VType", "\u20ac", ValueError, "code point below 256"),
        ("BranchPriority", 2**31, OverflowError, "^value too large to convert to int$"),
        ("BranchPriority", 2**80, OverflowError, "too large"),
    ],
)
def test_conversion_failures_write_nothing(model, name, value, error, text):
    v = model.var(0)
    before = getattr(v, name)
    with pytest.raises(error, match=text):
        setattr(v, name, value)
    model.commit()
    assert getattr(v, name) == before


def test_settable_test_only_in_element_form(propio, model):
    with pytest.raises(AttributeError, match="^Attribute 'X' cannot be set$"):
        model.var(0).X = 1.0
    # The model form leaves the refusal to the library and reports the library's text.
    with pytest.raises(AttributeError) as info:
        propio._setattr(model.holder, "NumVars", 7, True)
    assert str(info.value) == propio._geterrormsg(model.holder) != ""


def test_attribute_of_another_object_kind(model):
    from voviride._core import Constr

    v, c = model.var(0), Constr(model.cmodel, 0)
    for holder, name, typename in ((v, "RHS", "Var"), (c, "LB", "Constr")):
        msg = f"^'voviride.{typename}' object has no attribute '{name}'$"
        with pytest.raises(AttributeError, match=msg):
            getattr(holder, name)
        with pytest.raises(AttributeError, match=msg):
            setattr(holder, name, 1.0)


@pytest.mark.parametrize(
    "index, freed, message",
    [
        (-2, False, "Var was removed from the model"),
        (-7, False, "Var was removed from the model"),
        (-2, True, "Var was removed from the model"),
        (-1, False, "Var has not yet been added to the model"),
        (-1, True, "Model has already been freed"),
        (0, True, "Model has already been freed"),
    ],
)
def test_element_checks(model, VelnorError, index, freed, message):
    from voviride._core import Var

    v = Var(None if freed else model.cmodel, index)
    for action in (lambda: v.LB, lambda: setattr(v, "LB", 1.0), lambda: v.Nope):
        with pytest.raises(VelnorError) as info:
            action()
        assert (info.value.errno, info.value.message) == (0, message)


def test_library_failures_carry_the_library_text(propio, model):
    v = model.var(0)
    with pytest.raises(AttributeError) as info:
        v.X  # no solution yet
    assert "no solution" in str(info.value)
    assert str(info.value) == propio._geterrormsg(v)
    from voviride._core import Var

    with pytest.raises(AttributeError) as info:
        Var(model.cmodel, 99).LB = 1.0
    assert str(info.value) == propio._geterrormsg(model.holder)
    assert "99" in str(info.value)


def test_read_during_a_solve_has_its_own_text(propio, model, VLN, monkeypatch):
    # The library refuses X with DATA_NOT_AVAILABLE; let that code stand for a running solve.
    monkeypatch.setattr(
        propio, "VLN", fake_vln(VLN, Error_OPTIMIZATION_IN_PROGRESS=VLN.Error.DATA_NOT_AVAILABLE)
    )
    text = "^Attribute 'X' cannot be queried while optimization is in progress$"
    with pytest.raises(AttributeError, match=text):
        model.var(0).X
    with pytest.raises(AttributeError, match=text.replace("'X'", "'ObjVal'")):
        propio._getattr(model.holder, "ObjVal", True)


@pytest.mark.parametrize(
    "info, is_model",
    [((7, 1, 1), False), ((-1, 1, 1), False), ((0, 0, 1), True), ((2.5, 0, 1), True)],
)
def test_unserved_data_type_is_an_internal_error(
    propio, model, VLN, VelnorError, monkeypatch, info, is_model
):
    monkeypatch.setattr(propio, "_getattrinfo", lambda obj, attrname: info)
    holder = model.holder if is_model else model.var(0)
    for call in (
        lambda: propio._getattr(holder, "LB", is_model),
        lambda: propio._setattr(holder, "LB", "x", is_model),
    ):
        with pytest.raises(VelnorError) as err:
            call()
        assert (err.value.errno, err.value.message) == (VLN.INTERNAL, "Unexpected internal error")


def test_geterrormsg_roads(propio, model):
    from voviride._core import velnor

    class Bare:
        pass

    class EnvOnly:
        _cenv = velnor._getdefaultenv()._cenv

    assert propio._geterrormsg(Bare()) == ""
    assert isinstance(propio._geterrormsg(EnvOnly()), str)
    with pytest.raises(AttributeError):
        model.var(0).X
    assert "no solution" in propio._geterrormsg(model.holder)
    assert isinstance(propio._geterrormsg(type("Freed", (), {"_cmodel": None})()), str)
    with pytest.raises(ValueError):
        propio._geterrormsg(type("Bad", (), {"_cmodel": 5})())
