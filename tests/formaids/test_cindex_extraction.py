"""Handle-to-index extraction: kind checks, ownership, committed indices, matrix wrappers."""

import pytest

# (function, element class, matrix class or None, type phrase, message)
FAMILY = [
    ("_extract_varlike_cindex", "Var", "MVar", " is not a variable", "Variable not in model"),
    (
        "_extract_constrlike_cindex",
        "Constr",
        "MConstr",
        " is not a constraint",
        "Constraint not in model",
    ),
    (
        "_extract_qconstrlike_cindex",
        "QConstr",
        "MQConstr",
        " is not a quadratic constraint",
        "Constraint not in model",
    ),
    (
        "_extract_genconstrlike_cindex",
        "GenConstr",
        "MGenConstr",
        " is not a general constraint",
        "General constraint not in model",
    ),
    ("_extract_soslike_cindex", "SOS", None, " is not an SOS", "SOS not in model"),
]


def one_element(tk, mclass, handle, mk):
    """A one-element matrix handle: MVar is real; the constraint classes are not built yet, so a
    subclass supplies the element the way their item() will."""
    if mclass == "MVar":
        return tk.MVar(mk.objarray([handle], ()))
    base = getattr(tk, mclass)
    members = {"__init__": lambda self: None, "item": lambda self: handle}
    return type("One" + mclass, (base,), members)()


@pytest.mark.parametrize("fname, cls, mclass, phrase, message", FAMILY)
def test_family(fa, core, tk, mk, model, other, fname, cls, mclass, phrase, message):
    extract = getattr(fa, fname)
    handle = getattr(core, cls)(model._cmodel, 4)
    assert extract(handle, model) == 4
    assert extract(source=handle, model=model) == 4
    if mclass is not None:
        assert extract(one_element(tk, mclass, handle, mk), model) == 4

    foreign = getattr(core, cls)(other._cmodel, 1)
    assert extract(foreign) == 1
    for bad in (foreign, *(getattr(core, cls)(model._cmodel, i) for i in (-1, -2, -3, -7))):
        with pytest.raises(fa.VelnorError) as err:
            extract(bad, model)
        assert err.value.errno == fa.VLN.ERROR_NOT_IN_MODEL
        assert str(err.value) == message

    wrong = core.Var(model._cmodel, 0) if cls != "Var" else core.Constr(model._cmodel, 0)
    with pytest.raises(TypeError) as err:
        extract(wrong, model)
    assert str(err.value) == str(wrong) + phrase
    with pytest.raises(TypeError) as err:
        extract("abc")
    assert str(err.value) == "abc" + phrase


def test_index_object_returned_unchanged(fa, core, model):
    class Big(core.Var):
        def __cindex__(self):
            return self._value

    v = Big(model._cmodel, 0)
    v._value = 10**6 + 1
    assert fa._extract_varlike_cindex(v, model) is v._value


def test_matrix_of_other_size_fails_in_item(fa, core, tk, mk, model):
    two = tk.MVar(mk.objarray([core.Var(model._cmodel, 0), core.Var(model._cmodel, 1)]))
    with pytest.raises(ValueError, match="size"):
        fa._extract_varlike_cindex(two, model)
    with pytest.raises(TypeError, match="is not an SOS"):
        fa._extract_soslike_cindex(tk.MVar(mk.objarray([core.Var(model._cmodel, 0)])))


def test_argument_binding(fa, core, model):
    v = core.Var(model._cmodel, 0)
    with pytest.raises(TypeError):
        fa._extract_varlike_cindex()
    with pytest.raises(TypeError):
        fa._extract_varlike_cindex(v, model, 1)
    with pytest.raises(TypeError):
        fa._extract_varlike_cindex(v, owner=model)
