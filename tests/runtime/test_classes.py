"""Classes made at load from member tables: member kinds, order, placeholders, super()."""

import pytest


def test_members_in_table_order_and_class_attributes(rtprobe):
    W = rtprobe.Widget
    assert (W.__module__, W.__qualname__) == ("voviride._rtprobe", "Widget")
    assert W.__doc__ == "A probe class."
    own = [k for k in vars(W) if not k.startswith("__") or k == "__init__"]
    assert own == [
        "_label",
        "__init__",
        "size",
        "make",
        "twice",
        "_get_label",
        "_set_label",
        "label",
        "scale",
        "resize",
        "area",
        "echo",
    ]
    # A value member sees the namespace built before it.
    assert W.scale == len("plain") * 10


def test_method_kinds_and_properties(rtprobe):
    W = rtprobe.Widget
    w = W(3)
    assert w.size == 3 and W.make(5).size == 5 and type(W.make(5)) is W
    assert W.twice(4) == 8 and w.twice(4) == 8
    assert isinstance(vars(W)["make"], classmethod) and isinstance(vars(W)["twice"], staticmethod)
    assert isinstance(vars(W)["size"], property) and W.size.__doc__ == "The size."
    assert W.size.fget.__qualname__ == "Widget.size"
    w.size = 9
    assert w.size == 9
    with pytest.raises(ValueError, match="negative size -1"):
        w.size = -1
    del w.size
    assert w.size is None
    # property_of: the property wraps the earlier members themselves.
    assert W.label.fget is vars(W)["_get_label"] and W.label.fset is vars(W)["_set_label"]
    assert W.label.__doc__ == "The label." and w.label == "plain"
    w.label = "x"
    assert w.label == "x" and W._label == "plain"


def test_placeholders_name_themselves(rtprobe):
    w = rtprobe.Widget()
    for action in (
        lambda: w.resize(1, k=2),
        lambda: w.area,
        lambda: setattr(w, "area", 1),
        lambda: rtprobe.not_yet(),
    ):
        with pytest.raises(NotImplementedError) as info:
            action()
        assert str(info.value) in ("Widget.resize", "Widget.area", "not_yet")
    with pytest.raises(NotImplementedError, match="^Widget.resize$"):
        w.resize()


def test_bases_by_name_and_subclassing(rtprobe):
    E = rtprobe.SpecialError
    assert E.__mro__[1] is ValueError and rtprobe.Widget in E.__mro__ and E.code == 7
    with pytest.raises(ValueError):
        raise E("bad")

    # A Python subclass overrides and reaches the runtime's methods through super().
    class Sub(rtprobe.Widget):
        def __init__(self):
            super().__init__(size=4)

    s = Sub()
    assert s.size == 4 and s.echo(1) == (s, 1, 2, (), 0)
