"""The element handle classes: construction, index field, kind codes and attribute syntax."""

import contextlib
import copy
import ctypes
import gc
import sys
import weakref

import numpy as np
import pytest

KINDS = [
    ("Var", "_colno", 1),
    ("Constr", "_rowno", 2),
    ("SOS", "_sosno", 3),
    ("QConstr", "_qconstrno", 4),
    ("GenConstr", "_genconstrno", 5),
    ("NLConstr", "_nlconstrno", 6),
]


@pytest.fixture(params=KINDS, ids=[k[0] for k in KINDS])
def kind(request, core):
    name, attr, typeenum = request.param
    return getattr(core, name), attr, typeenum


def _index_field(handle):
    # The C layout of expr_layout.h: object header, model pointer, int index.
    address = id(handle) + object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p)
    return ctypes.c_int.from_address(address)


def test_handle_protocol(kind, cmodel):
    cls, attr, typeenum = kind
    h = cls(cmodel, 3)
    assert h._cmodel is cmodel
    assert getattr(h, attr) == 3 and h.__cindex__() == 3
    assert h._typename == cls.__name__ and h._typeenum == typeenum
    assert cls(cmodel=cmodel, index=-1).__cindex__() == -1
    for value in (-1, -2, -7, 12):
        setattr(h, attr, value)
        assert getattr(h, attr) == value and h.__cindex__() == value
        assert _index_field(h).value == value
    _index_field(h).value = 9  # what bulk code writes, the attribute shows
    assert getattr(h, attr) == 9
    assert repr(h) == f"<voviride.{cls.__name__} (index 9)>"


@pytest.mark.parametrize(
    "value, error",
    [(1.5, TypeError), ("3", TypeError), (None, TypeError), (2**40, OverflowError)],
)
def test_index_accepts_integers_only(kind, cmodel, value, error):
    cls, attr, _ = kind
    with pytest.raises(error):
        cls(cmodel, value)
    h = cls(cmodel, 0)
    with pytest.raises(error):
        setattr(h, attr, value)
    assert h.__cindex__() == 0
    with pytest.raises(AttributeError):
        delattr(h, attr)


def test_identity_equality_and_hash(kind, cmodel):
    cls, _, _ = kind
    a, b = cls(cmodel, 1), cls(cmodel, 1)
    assert a == a and a != b and not (a == b)
    assert len({a: 1, b: 2}) == 2 and hash(a) == hash(a)
    assert a in [b, a] and b not in [a]


def test_solver_attributes_go_to_propio(kind, cmodel, propio):
    cls, _, _ = kind
    h = cls(cmodel, 4)
    assert h.X == 4.5
    h.LB = 2.0
    assert propio.calls == [("get", h, "X"), ("set", h, "LB", 2.0)]
    with pytest.raises(AttributeError, match="Unknown attribute 'Nope'"):
        h.Nope


def test_class_names_and_solver_names_stay_apart_over_repeated_reads(kind, cmodel, propio):
    # Interned names, names built at run time, and more distinct solver names than the class
    # look-ups are remembered for: each read goes where the first one went.
    cls, _, _ = kind
    h = cls(cmodel, 2)
    solver = ["X", "".join(["X"]), *(sys.intern(f"Attr{k}") for k in range(12))]
    for _ in range(3):
        for name in solver:
            with pytest.raises(AttributeError) if name != "X" else contextlib.nullcontext():
                getattr(h, name)
        for name in ("getAttr", "".join(["get", "Attr"]), "setAttr"):
            assert callable(getattr(h, name))
    gets = [c[2] for c in propio.calls]
    assert gets == solver * 3 and all(c[0] == "get" and c[1] is h for c in propio.calls)


def test_private_names_stay_local(kind, cmodel, propio):
    cls, _, _ = kind
    h = cls(cmodel, 4)
    for name in ("_private", "__array_interface__", "__array_struct__"):
        assert not hasattr(h, name)
    with pytest.raises(AttributeError):
        h._private = 1
    assert copy.copy(h) is h and copy.deepcopy([h])[0] is h
    assert propio.calls == []


def test_handles_are_scalars_to_numpy_and_python(kind, cmodel):
    cls, _, _ = kind
    a, b = cls(cmodel, 0), cls(cmodel, 1)
    arr = np.array([a, b])
    assert arr.dtype == object and arr.shape == (2,) and arr[1] is b
    assert np.asarray(a).shape == ()
    for convert in (float, len, iter):
        with pytest.raises(TypeError):
            convert(a)


def test_subclass_keeps_kind_and_may_override_index(core, cmodel):
    class MyVar(core.Var):
        @property
        def _colno(self):
            return 42

    v = MyVar(cmodel, 1)
    assert v._typename == "Var" and v._typeenum == 1 and v.__cindex__() == 42


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((None,), {}),
        ((None, 1, 2), {}),
        ((None,), {"index": 4}),
        ((None, 1), {"index": 2}),
        ((), {"cmodel": None, "index": 5}),
        ((None, 2), {"x": 1}),
    ],
)
def test_class_call_matches_new(kind, args, kwargs):
    # Calling the class takes a road of its own (no argument tuple); it answers as __new__ does.
    cls = kind[0]
    try:
        expected = cls.__new__(cls, *args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            cls(*args, **kwargs)
        assert str(got.value) == str(e)
    else:
        h = cls(*args, **kwargs)
        assert type(h) is cls and h.__cindex__() == expected.__cindex__()


def test_subclass_call_runs_its_initialiser(core, cmodel):
    class MyVar(core.Var):
        def __init__(self, cmodel, index):
            self._tag = ("init", index)

    v = MyVar(cmodel, 3)
    assert type(v) is MyVar and v._tag == ("init", 3) and v.__cindex__() == 3


def test_exact_handles_are_left_to_reference_counting(core, cmodel):
    # A handle holds only its model capsule, so the exact classes are no collector objects; a
    # subclass instance, which may close a cycle through its __dict__, is one and is collected.
    class MyVar(core.Var):
        pass

    assert not gc.is_tracked(core.Var(cmodel, 1))
    v = MyVar(cmodel, 2)
    assert gc.is_tracked(v)
    v._self = v
    ref = weakref.ref(v)
    del v
    gc.collect()
    assert ref() is None
