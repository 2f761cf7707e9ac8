"""The C layout of LinExpr and QuadExpr that the modules read and write directly."""

import ctypes
import sysconfig

import pytest

P = ctypes.sizeof(ctypes.c_void_p)
HEAD = object.__basicsize__
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# field name -> (offset, ctypes type) as in expr_layout.h
LINEXPR_FIELDS = {
    "constant": (HEAD, ctypes.c_double),
    "coeffs": (HEAD + 8, ctypes.py_object),
    "vars": (HEAD + 8 + P, ctypes.py_object),
    "cont_ref": (HEAD + 8 + 2 * P, ctypes.py_object),
}
QUADEXPR_FIELDS = {
    name: (HEAD + i * P, ctypes.py_object)
    for i, name in enumerate(["linexpr", "coeffs", "vars1", "vars2", "cont_ref"])
}


def read(obj, fields, name):
    offset, ctype = fields[name]
    return ctype.from_address(id(obj) + offset).value


def write(obj, fields, name, value):
    """Writes a field as C code does: the field takes a reference, the old one is released."""
    offset, _ = fields[name]
    slot = ctypes.c_void_p.from_address(id(obj) + offset)
    old = slot.value
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(value))
    slot.value = id(value)
    ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(old))


def test_instance_sizes_match_the_header(core):
    assert core.LinExpr.__basicsize__ == HEAD + 8 + 3 * P
    assert core.QuadExpr.__basicsize__ == HEAD + 5 * P
    if FREE_THREADED:
        assert (core.LinExpr.__basicsize__, core.QuadExpr.__basicsize__) == (64, 72)
    assert core.LinExpr.__itemsize__ == core.QuadExpr.__itemsize__ == 0


def test_linexpr_fields_are_the_storage(core, canon, xyz):
    x, y, z = xyz
    le = 2 * x + y + 4
    assert read(le, LINEXPR_FIELDS, "constant") == 4.0
    assert read(le, LINEXPR_FIELDS, "coeffs") == [2.0, 1.0]
    assert read(le, LINEXPR_FIELDS, "vars") == [x, y]
    assert read(le, LINEXPR_FIELDS, "cont_ref") is None
    le += z  # appends to the very lists
    coeffs = read(le, LINEXPR_FIELDS, "coeffs")
    assert coeffs == [2.0, 1.0, 1.0]
    coeffs[0] = 7.0  # what a module writes, the expression holds
    write(le, LINEXPR_FIELDS, "vars", [y, y, z])
    ctypes.c_double.from_address(id(le) + HEAD).value = -1.0
    assert canon(le) == ({y: 8.0, z: 1.0}, {}, -1.0)


def test_quadexpr_fields_are_the_storage(core, canon, xyz):
    x, y, z = xyz
    q = x * y + z + 1
    lin = read(q, QUADEXPR_FIELDS, "linexpr")
    assert lin is q.getLinExpr() and canon(lin) == ({z: 1.0}, {}, 1.0)
    assert read(q, QUADEXPR_FIELDS, "coeffs") == [1.0]
    assert read(q, QUADEXPR_FIELDS, "vars1") == [x] and read(q, QUADEXPR_FIELDS, "vars2") == [y]
    assert read(q, QUADEXPR_FIELDS, "cont_ref") is None
    write(q, QUADEXPR_FIELDS, "vars2", [z])
    assert q.quadTerms() == [(1.0, x, z)]


def test_cont_ref_is_a_deferred_addend(core, canon, xyz):
    x, y, z = xyz
    tail = 3 * y + 2
    le = x + 1
    write(le, LINEXPR_FIELDS, "cont_ref", tail)
    # Merging the three plain fields alone would miss the tail: every road sees it.
    whole = ({x: 1.0, y: 3.0}, {}, 3.0)
    assert canon(core.LinExpr(le)) == canon(le.copy()) == canon(le + 0) == whole
    total = core.LinExpr()
    total.add(le)
    assert canon(total) == whole
    assert read(le, LINEXPR_FIELDS, "cont_ref") is tail  # reading did not fold it
    le._flatten()
    assert read(le, LINEXPR_FIELDS, "cont_ref") is None
    assert read(le, LINEXPR_FIELDS, "vars") == [x, y] and canon(le) == whole
    assert canon(tail) == ({y: 3.0}, {}, 2.0)  # the tail itself is left alone


def test_quadexpr_cont_ref_is_a_deferred_addend(core, canon, xyz):
    x, y, z = xyz
    q = x * x + 1
    write(q, QUADEXPR_FIELDS, "cont_ref", y * z + z)
    assert canon(q.copy()) == ({z: 1.0}, {(x, x): 1.0, tuple(sorted((y, z), key=id)): 1.0}, 1.0)
    q._flatten()
    assert read(q, QUADEXPR_FIELDS, "cont_ref") is None and q.size() == 2


@pytest.mark.parametrize(
    "field, value, error",
    [("coeffs", (1.0,), TypeError), ("vars", [], ValueError), ("cont_ref", 5, TypeError)],
)
def test_broken_fields_raise_instead_of_crashing(core, xyz, field, value, error):
    le = xyz[0] + 1
    write(le, LINEXPR_FIELDS, field, value)
    for use in (le.size, le.copy, lambda: le + 1, lambda: core.LinExpr(le), lambda: repr(le)):
        with pytest.raises(error):
            use()


def test_linexpr_field_written_into_quadexpr_must_be_linexpr(core, xyz):
    q = xyz[0] * xyz[1]
    write(q, QUADEXPR_FIELDS, "linexpr", 3)
    with pytest.raises(TypeError):
        q.size()
