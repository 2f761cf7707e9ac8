"""Element names: _indexname for keys and _nd_indexed_names for whole arrays."""

import subprocess
import sys

import pytest


@pytest.mark.parametrize(
    "name, index, expected",
    [
        ("x", 5, "x[5]"),
        ("x", (0, 1), "x[0,1]"),
        ("x", ("a", "b"), "x[a,b]"),
        ("x", "ab", "x[ab]"),
        ("x", (), "x[]"),
        ("x", (1.5,), "x[1.5]"),
        ("x", (1, "a", 2.0), "x[1,a,2.0]"),
        ("x", [1, 2], "x[1,2]"),
        ("x", (1, (2, 3)), "x[1,(2, 3)]"),
        ("x", 2.5, "x[2.5]"),
        (7, 1, "7[1]"),
        ("", (1, 2), ""),
        (None, 3, ""),
        (0, 3, ""),
    ],
)
def test_indexname(fa, name, index, expected):
    assert fa._indexname(name, index) == expected


def test_indexname_string_key_without_assertions():
    code = "import voviride._formaids as fa; print(fa._indexname('x', 'ab'))"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "x[a,b]"


def test_indexname_propagates_other_errors(fa):
    class Bad:
        def __iter__(self):
            raise KeyError("no")

    with pytest.raises(KeyError):
        fa._indexname("x", Bad())


@pytest.mark.parametrize(
    "shape, expected",
    [
        ((3,), ["x[0]", "x[1]", "x[2]"]),
        ((1, 3), ["x[0,0]", "x[0,1]", "x[0,2]"]),
        ((3, 1), ["x[0,0]", "x[1,0]", "x[2,0]"]),
        ((1, 1), ["x[0,0]"]),
        ((2, 2), ["x[0,0]", "x[0,1]", "x[1,0]", "x[1,1]"]),
        ((0,), []),
        ((0, 3), []),
        ((2, 0), []),
        ((1, 1, 4), ["x[0,0,0]", "x[0,0,1]", "x[0,0,2]", "x[0,0,3]"]),
        ((2, 1, 2), ["x[0,0,0]", "x[0,0,1]", "x[1,0,0]", "x[1,0,1]"]),
    ],
)
def test_nd_indexed_names(fa, shape, expected):
    assert fa._nd_indexed_names("x", shape) == expected


def test_nd_indexed_names_general_shape_matches_product(fa):
    import itertools

    import numpy as np

    shape = (2, 3, 4)
    names = fa._nd_indexed_names("c", np.zeros(shape).shape)
    combos = itertools.product(*map(range, shape))
    assert names == ["c[" + ",".join(map(str, t)) + "]" for t in combos]


def test_nd_indexed_names_edge_arguments(fa):
    prefix = object()
    out = fa._nd_indexed_names(prefix, ())
    assert len(out) == 1 and out[0] is prefix
    with pytest.raises(ValueError):
        fa._nd_indexed_names("x", [])
    with pytest.raises(OverflowError):
        fa._nd_indexed_names("x", (2**31,))
    with pytest.raises(TypeError):
        fa._nd_indexed_names("x", (2, 1.5))
