"""VLN.attr and VLN.param, the overviews the help texts point to: every attribute and parameter
of the library, as constants and in the help text with its kind, type and range."""

import pydoc
import re

import pytest

KINDS = [
    "Model",
    "Variable",
    "Linear constraint",
    "SOS constraint",
    "Quadratic constraint",
    "General constraint",
    "Nonlinear constraint",
]
HEADINGS = [re.compile(rf"^ *{kind}( \(.*\))? attributes:$", re.M) for kind in KINDS]


@pytest.fixture(scope="module")
def model():
    from voviride._core import Env
    from voviride._model import Model

    env = Env()
    env.setParam("OutputFlag", 0)
    m = Model("overview", env=env)
    yield m
    m.dispose()
    env.close()


def constants(cls):
    return {k: v for k, v in vars(cls).items() if not k.startswith("_")}


def test_attr_overview_lists_every_attribute_by_kind(VLN, model):
    from voviride._propio import _attrlist, _getattrinfo

    by_kind = [_attrlist(model._cmodel, k) for k in range(7)]
    names = [n for kind in by_kind for n in kind]
    assert constants(VLN.attr) == {n: n for n in names}
    assert {"SAObjLow", "SARHSUp", "UnbdRay", "FarkasDual", "FarkasProof"} <= set(names)
    doc = VLN.attr.__doc__
    assert "SAObjLow            double  read only" in pydoc.render_doc(
        VLN.attr, renderer=pydoc.plaintext
    )
    headings = [h.search(doc).start() for h in HEADINGS]
    assert headings == sorted(headings)
    for kind, kind_names in enumerate(by_kind):
        for n in kind_names:
            dtype, _, settable = _getattrinfo(model, n)
            line = re.search(rf"^ *{n} +(\w+) +(settable|read only) *$", doc, re.M)
            assert line, n
            assert line.groups() == (
                ["char", "int", "double", "string"][dtype],
                "settable" if settable else "read only",
            )
            # under the heading of its own kind
            assert headings[kind] < line.start() and all(
                h <= headings[kind] or h > line.start() for h in headings
            )


def shown(value):
    if isinstance(value, int):
        return str(value)
    return "inf" if value >= 1e100 else "-inf" if value <= -1e100 else format(value, "g")


def test_param_overview_gives_type_default_and_range(VLN, model):
    doc = VLN.param.__doc__
    for name in ("TimeLimit", "InfUnbdInfo", "LogFile", "MIPGap"):
        assert getattr(VLN.param, name) == name
        info = model.getParamInfo(name)  # (name, type, value, min, max, default)
        line = re.search(rf"^ *{name} +(\w+) +(\S+) *(.*)$", doc, re.M).groups()
        if info[1] is str:
            assert line == ("string", f'"{info[5]}"', "")
            continue
        text = [shown(v) for v in info[3:]]
        kind = "int" if info[1] is int else "double"
        assert line == (kind, text[2], f"[{text[0]}, {text[1]}]")
    assert "VLN.attr" in VLN.__doc__ and "VLN.param" in VLN.__doc__


def test_help_pointers_lead_to_the_overviews(VLN):
    """Every help(VLN.x) that a docstring of the package names exists and has a help text."""
    import voviride._model
    import voviride._tensorkit as tk

    texts = [voviride._model.Model.__doc__] + [
        getattr(cls, member).__doc__ or ""
        for cls in (tk.MConstr, tk.MQConstr, tk.MGenConstr, tk.MNLConstr)
        for member in ("getAttr", "setAttr")
    ]
    pointers = {p for t in texts for p in re.findall(r"help\(VLN\.(\w+)\)", t)}
    assert pointers == {"attr"}
    for p in pointers:
        assert len(getattr(VLN, p).__doc__.splitlines()) > 50
