"""Module _model at load: its namespace, the Model class and its member table."""

import types

import pytest

# The Model members of the model core: its life, handle caches and look-ups, attribute reads and
# derived models.
BUILT = {
    "__new__",
    "__init__",
    "__dir__",
    "_mark_async_running",
    "_mark_async_done",
    "_raise_if_async_running",
    "dispose",
    "_typename",
    "_typeenum",
    "close",
    "__enter__",
    "__exit__",
    "__repr__",
    "__getattr__",
    "__setattr__",
    "_setup",
    "_getVar",
    "_getConstr",
    "_owns",
    "getVars",
    "getConstrs",
    "getSOSs",
    "getQConstrs",
    "getGenConstrs",
    "getNLConstrs",
    "getVarByName",
    "getConstrByName",
    "getConcurrentEnv",
    "discardConcurrentEnvs",
    "getMultiobjEnv",
    "discardMultiobjEnvs",
    "remove",
    "_removeone",
    "update",
    "copy",
    "_attribute_index_list",
    "getAttr",
    "prefetchAttr",
    "relax",
    "fixed",
    "_has_pending_deletions",
    "convertToFixed",
    "presolve",
    "dualize",
    "feasibility",
    "linearize",
    "singleScenarioModel",
    "_getupdatemode",
}


def members(cls):
    return [
        k
        for k in vars(cls)
        if k
        not in (
            "__module__",
            "__qualname__",
            "__doc__",
            "__dict__",
            "__weakref__",
            "__firstlineno__",
            "__static_attributes__",
        )
    ]


def test_namespace_and_companions(mm):
    import glob
    import itertools

    assert mm.glob is glob and mm.itertools is itertools and mm.types is types
    names = list(vars(mm))
    # The companions come after every import, in the order of creation, and Model last.
    order = [
        names.index(n)
        for n in (
            "_stringtobytes",
            "_ModelState",
            "_clear_env_list",
            "_finalize_model",
            "_finalize_objects",
            "Model",
        )
    ]
    assert order == sorted(order)
    assert mm._ModelState.__bases__ == (object,)
    assert mm._ModelState()._async_in_progress is False
    for name in ("_clear_env_list", "_finalize_model", "_finalize_objects"):
        assert getattr(mm, name).__defaults__ is None


def test_model_class_members(mm):
    Model = mm.Model
    assert Model.__bases__ == (object,) and type(Model) is type
    names = members(Model)
    assert len(names) == 176 and names[:3] == ["__new__", "__init__", "__dir__"]
    assert names[-3:] == ["addQPTerms", "getQPTerms", "delQPTerms"]
    assert isinstance(vars(Model)["__new__"], staticmethod)
    assert isinstance(Model.__dict__["_typename"], property)
    assert Model.__dict__["_typename"].fset is None
    assert Model.update.__qualname__ == "Model.update"
    assert Model.update.__module__ == "voviride._model"
    assert Model.__init__.__defaults__ == ("", None, None)
    assert Model.update.__defaults__ is None
    assert Model._setup.__defaults__ == (False,)
    assert Model.__doc__.startswith(
        "\n  Velnor model object.  Commonly used methods on this object are:"
    )
    assert 'Type "help(VLN.attr)" for a complete list.' in Model.__doc__
    assert set(BUILT) <= set(names)


@pytest.mark.parametrize("name", ["cbGet", "cbLazy", "cbCut", "cbSetSolution"])
def test_callback_members_refuse_outside_a_callback(model, name):
    # Every member is built: the callback-time ones refuse a call made outside a callback.
    with pytest.raises(Exception) as info:
        getattr(model, name)()
    assert not isinstance(info.value, NotImplementedError)


def test_docstrings_of_public_members(mm):
    Model = mm.Model
    for name, purpose in [
        ("getVars", "Obtain a list of variables in the model."),
        ("update", "Apply any pending changes to the model."),
        ("copy", "Create an exact copy of a model."),
        ("dispose", "Free all resources associated with this Model object."),
        ("convertToFixed", "Convert MIP model in-place to its fixed equivalent."),
    ]:
        doc = getattr(Model, name).__doc__
        assert doc.startswith("ROUTINE:") and purpose in doc
    undocumented = [
        "display",
        "prefetchAttr",
        "writeTuneResult",
        "setNLObjAdv",
        "getNLObjAdv",
        "singularVectors",
        "basisHead",
    ]
    assert [getattr(Model, name).__doc__ for name in undocumented] == [None] * len(undocumented)
