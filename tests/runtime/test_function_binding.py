"""Argument binding of runtime function objects matches Python functions, texts included."""

import re
import weakref

import pytest

# name in the probe module -> (its parameter list as declared there, the parameters in order)
SIGNATURES = {
    "pos": ("a, b", "a, b"),
    "defaults": ("a, b=2, c='x'", "a, b, c"),
    "star": ("a, *args, k, m=3, **kw", "a, args, k, m, kw"),
    "posonly": ("a, b=1, /, c=2", "a, b, c"),
    "kwonly": ("*, k, j, m=(1, [2])", "k, j, m"),
    "varkw": ("a, **kw", "a, kw"),
    "none": ("", ""),
    "one": ("x", "x"),
    "three": ("x, y, z", "x, y, z"),
}

CALLS = [
    ("pos", (1, 2), {}),
    ("pos", (1,), {"b": 2}),
    ("pos", (), {"b": 2, "a": 1}),
    ("pos", (), {}),
    ("pos", (1,), {}),
    ("pos", (1, 2, 3), {}),
    ("pos", (1, 2), {"a": 1}),
    ("pos", (1, 2), {"y": 1}),
    ("defaults", (1,), {}),
    ("defaults", (1,), {"c": 5}),
    ("defaults", (1, 2, 3, 4), {}),
    ("defaults", (), {"b": 1}),
    ("star", (1, 2, 3), {"k": 4}),
    ("star", (1,), {"k": 4, "z": 5, "m": 6}),
    ("star", (1,), {}),
    ("star", (), {"a": 1, "k": 2}),
    ("star", (1,), {"a": 1, "k": 2}),
    ("posonly", (1,), {}),
    ("posonly", (1, 2, 3), {}),
    ("posonly", (1,), {"c": 9}),
    ("posonly", (), {"a": 1}),
    ("posonly", (1,), {"a": 1, "b": 2}),
    ("posonly", (1, 2, 3, 4), {}),
    ("kwonly", (), {"k": 1, "j": 2}),
    ("kwonly", (), {}),
    ("kwonly", (1,), {"k": 1}),
    ("kwonly", (1, 2), {}),
    ("kwonly", (), {"k": 1, "j": 2, "q": 3}),
    ("varkw", (1,), {"a2": 2, "b": 3}),
    ("varkw", (1, 2), {}),
    ("varkw", (), {"kw": 1}),
    ("none", (), {}),
    ("none", (1,), {}),
    ("none", (), {"x": 1}),
    ("one", (), {}),
    ("one", (1, 2), {}),
    ("three", (), {}),
    ("three", (1,), {"y": 2}),
    ("three", (1, 2, 3, 4, 5), {}),
]


def twin(name, signature, names):
    """A Python function with the same parameter list that returns its arguments in order."""
    body = "(" + "".join(n + ", " for n in names.split(", ") if n) + ")"
    namespace = {}
    exec(f"def {name}({signature}):\n    return {body}\n", namespace)
    return namespace[name]


def outcome(fn, args, kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except TypeError as e:
        # Newer interpreters may append a spelling suggestion; the texts before it must agree.
        return "TypeError", re.sub(r"\. Did you mean .*$", "", str(e))


@pytest.mark.parametrize("name,args,kwargs", CALLS)
def test_binding_matches_python_function(rtprobe, name, args, kwargs):
    expected = outcome(twin(name, *SIGNATURES[name]), args, kwargs)
    assert outcome(getattr(rtprobe, name), args, kwargs) == expected


def test_texts_of_common_argument_errors(rtprobe):
    cases = [
        (lambda: rtprobe.one(), "one() missing 1 required positional argument: 'x'"),
        (lambda: rtprobe.pos(1, 2, 3), "pos() takes 2 positional arguments but 3 were given"),
        (lambda: rtprobe.one(1, y=2), "one() got an unexpected keyword argument 'y'"),
        (lambda: rtprobe.one(1, x=2), "one() got multiple values for argument 'x'"),
        (
            lambda: rtprobe.three(),
            "three() missing 3 required positional arguments: 'x', 'y', and 'z'",
        ),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text


class Widget:
    def echo(self, a, b=2, *rest, k=0):
        return (self, a, b, rest, k)


def test_method_binding_counts_self_and_uses_qualname(rtprobe):
    w = rtprobe.Widget()
    t = Widget()
    for args, kwargs in [((), {}), ((1,), {}), ((1, 2, 3, 4), {"k": 5}), ((1,), {"self": 2})]:
        ours, theirs = outcome(w.echo, args, kwargs), outcome(t.echo, args, kwargs)
        if ours[0] == "ok":
            assert ours[1][1:] == theirs[1][1:] and ours[1][0] is w
        else:
            assert ours == theirs
    # Unbound through the class, the instance is an ordinary first argument.
    assert rtprobe.Widget.echo(w, 1) == (w, 1, 2, (), 0)


def test_function_attributes(rtprobe):
    f = rtprobe.defaults
    assert (f.__name__, f.__qualname__) == ("defaults", "defaults")
    assert f.__module__ == "voviride._rtprobe"
    assert f.__doc__ is None and rtprobe.with_doc.__doc__ == "The docstring."
    assert f.__defaults__ == (2, "x") and f.__kwdefaults__ is None
    assert rtprobe.pos.__defaults__ is None
    assert rtprobe.kwonly.__kwdefaults__ == {"m": (1, [2])}
    assert repr(f).startswith("<function defaults at 0x")
    m = rtprobe.Widget.echo
    assert (m.__name__, m.__qualname__) == ("echo", "Widget.echo")
    # Like Python functions: attribute dict and weak references.
    f.tag = 1
    assert f.__dict__ == {"tag": 1}
    assert weakref.ref(f)() is f
    with pytest.raises(TypeError):
        type(f)()


def test_defaults_are_evaluated_once(rtprobe):
    first = rtprobe.kwonly(k=1, j=2)[2]
    assert rtprobe.kwonly(k=1, j=2)[2] is first
