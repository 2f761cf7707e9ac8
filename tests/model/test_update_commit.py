"""The update commit: numbering of new handles in each update mode, deletion of marked objects,
range columns, the cached update mode and the commit's failure paths."""

import pytest

pytestmark = pytest.mark.detach

FREED = "Model has already been freed"


def fresh(mm, vlib, nvars=0, mode=1):
    m = mm.Model()
    m.Params.UpdateMode = mode
    xs = [vlib.add_var(m, f"v{j}") for j in range(nvars)]
    m.update()
    return m, xs


def by_library_name(m, names):
    """The handle the library's numbering gives each name: the cache order must match it."""
    return [m.getVarByName(n) for n in names]


def test_worked_example_in_update_mode_1(mm, vlib):
    m, xs = fresh(mm, vlib, nvars=5)
    m.remove([xs[1], xs[3]])
    assert (xs[1]._colno, xs[3]._colno, m._delvars) == (-4, -6, True)
    new = [vlib.add_var(m, "v5"), vlib.add_var(m, "v6")]
    assert [v._colno for v in new] == [5, 6]
    row = vlib.add_range(m, [0, 2], 0.0, 4.0)
    assert (m._newranges, row._rowno) == (1, 0)
    m.update()
    assert [v._colno for v in m._internal_vars] == [0, 1, 2, 3, 4, 5]
    assert m._internal_vars[:5] == [xs[0], xs[2], xs[4], new[0], new[1]]
    assert m._internal_vars[5]._colno == 5  # the range column, last
    assert (m._livevars, m._delvars, m._newranges, m._updatemode) == (6, False, 0, -1)
    for gone in (xs[1], xs[3]):
        assert (gone._colno, gone._cmodel) == (-2, None)
    assert vlib.count(m, "NumVars") == 6
    assert by_library_name(m, ["v0", "v2", "v4", "v5", "v6"]) == m._internal_vars[:5]
    assert m.getConstrs() == [row]
    m.dispose()


def test_update_mode_0_numbers_at_the_commit(mm, vlib, VelnorError):
    m, xs = fresh(mm, vlib, nvars=2, mode=0)
    late = vlib.add_var(m, "late")
    row = vlib.add_range(m, [0, 1], 0.0, 4.0)  # no range column outside update mode 1
    assert (late._colno, row._rowno, m._newranges) == (-1, -1, 0)
    with pytest.raises(VelnorError, match="^Tried to remove a variable that does not exist$"):
        m.remove(late)
    m.update()
    assert (late._colno, row._rowno, len(m._internal_vars)) == (2, 0, 3)
    assert vlib.count(m, "NumVars") == 3 and m.getVarByName("late") is late
    m.remove(late)
    assert late._colno == -5
    m.dispose()


def test_update_mode_is_read_once_per_commit(mm, vlib):
    m, _ = fresh(mm, vlib)
    first = vlib.add_var(m)
    m.Params.UpdateMode = 0
    second = vlib.add_var(m)  # the cached mode still holds
    assert (first._colno, second._colno, m._getupdatemode()) == (0, 1, 1)
    m.update()
    assert m._updatemode == -1
    third = vlib.add_var(m)
    assert (third._colno, m._getupdatemode()) == (-1, 0)
    m.dispose()


def test_pending_variable_removed_before_the_commit(mm, vlib):
    m, xs = fresh(mm, vlib, nvars=2)
    doomed, kept = vlib.add_var(m, "doomed"), vlib.add_var(m, "kept")
    m.remove(doomed)
    m.remove(doomed)  # marked once
    assert doomed._colno == -5
    m.update()
    assert (doomed._colno, kept._colno) == (-2, 2)
    assert vlib.count(m, "NumVars") == 3 and m.getVarByName("kept") is kept
    assert m.getVarByName("doomed") is None
    before = [v._colno for v in m._internal_vars]
    m.update()
    assert [v._colno for v in m._internal_vars] == before
    m.dispose()


@pytest.mark.parametrize(
    "kind, cache, attr, count",
    [
        ("sos", "_sos", "_sosno", "NumSOS"),
        ("qconstr", "_qconstrs", "_qconstrno", "NumQConstrs"),
        ("genconstr", "_genconstrs", "_genconstrno", "NumGenConstrs"),
        ("nlconstr", "_nlconstrs", "_nlconstrno", "NumNLConstrs"),
    ],
)
def test_other_kinds_are_renumbered_whole(mm, vlib, kind, cache, attr, count):
    m, xs = fresh(mm, vlib, nvars=3)
    adders = {
        "sos": lambda: vlib.add_sos(m, [0, 1]),
        "qconstr": lambda: vlib.add_qconstr(m, 0),
        "genconstr": lambda: vlib.add_genconstr(m, 0, 1),
        "nlconstr": lambda: vlib.add_nlconstr(m, 2),
    }
    a, b = adders[kind](), adders[kind]()
    assert (getattr(a, attr), getattr(b, attr)) == (-1, -1)
    m.update()
    assert (getattr(a, attr), getattr(b, attr)) == (0, 1)
    m.remove(a)
    c = adders[kind]()
    assert getattr(a, attr) == -3
    # Nonlinear constraints are no pending deletion for this test, yet update deletes them.
    assert m._has_pending_deletions() is (kind != "nlconstr")
    m.update()
    assert (getattr(a, attr), a._cmodel) == (-2, None)
    assert getattr(m, cache) == [b, c] and (getattr(b, attr), getattr(c, attr)) == (0, 1)
    assert vlib.count(m, count) == 2 and m._has_pending_deletions() is False
    m.dispose()


def test_pending_deletions_of_variables_and_rows(mm, vlib):
    m, xs = fresh(mm, vlib, nvars=2)
    row = vlib.add_constr(m, [0])
    m.update()
    assert m._has_pending_deletions() is False
    m.remove(row)
    assert m._delconstrs is True and m._has_pending_deletions() is True
    m.update()
    m.remove(xs[0])
    assert m._has_pending_deletions() is True
    m.update()
    assert vlib.count(m, "NumConstrs") == 0 and vlib.count(m, "NumVars") == 1
    m.dispose()


def test_adopted_model_without_caches(mm, vlib):
    _, capsule = vlib.new_raw_model(nvars=2)
    m = mm.Model(cmodel=capsule)
    m._newranges, m._updatemode = 0, 1
    old = m._object_finalizer
    m.update()
    assert (m._newranges, m._updatemode, m._internal_vars) == (0, -1, None)
    assert old.peek() is None and m._object_finalizer.peek()[2] == (None,) * 6
    m.dispose()


def test_disposed_model_refuses(mm, VelnorError):
    m = mm.Model()
    m.dispose()
    with pytest.raises(VelnorError, match=f"^{FREED}$") as info:
        m.update()
    assert info.value.errno == 0


def test_failing_deletion_keeps_the_old_cache(mm, vlib, VelnorError):
    m, xs = fresh(mm, vlib, nvars=3)
    m.remove(xs[0])
    xs[2]._colno = -3 - 99  # a mark whose index the library does not know
    cache = m._internal_vars
    with pytest.raises(VelnorError) as info:
        m.update()
    assert info.value.errno != 0 and str(info.value)
    assert m._internal_vars is cache and m._delvars is True and m._livevars == 3
    assert (xs[0]._colno, xs[0]._cmodel, xs[1]._colno) == (-2, None, 0)  # walked before it
    assert xs[2]._colno == -102
    xs[2]._colno = 2
    m._internal_vars = [xs[1], xs[2]]
    m._delvars = False
    m.dispose()
