"""Handle caches: their build from the library's counts, lookups by index and name, ownership
and the handle lists."""

import pytest

FREED = "Model has already been freed"

pytestmark = pytest.mark.detach


@pytest.fixture
def adopted(mm, vlib):
    """An adopted model with 3 variables (x0, x1, x2), 2 linear constraints and 1 SOS."""
    _, capsule = vlib.new_raw_model(nvars=3, nconstrs=2, nsos=1)
    m = mm.Model(cmodel=capsule)
    yield m
    m.dispose()


class FakeGc:
    """Stands for the gc module in the model's namespace and records the threshold calls."""

    def __init__(self, threshold):
        self.threshold = threshold
        self.calls = []

    def get_threshold(self):
        return (self.threshold, 10, 10)

    def set_threshold(self, *args):
        self.calls.append(args)


def test_first_query_builds_caches_from_the_library(adopted):
    assert adopted._internal_vars is None
    xs = adopted.getVars()
    assert [v._colno for v in adopted._internal_vars] == [0, 1, 2] and xs == adopted._internal_vars
    assert xs is not adopted._internal_vars
    assert adopted._constrs[1]._rowno == 1 and adopted._sos[0]._sosno == 0
    assert (adopted._livevars, adopted._liveconstrs) == (3, 2)
    assert adopted._delvars is False and adopted._delconstrs is False
    assert adopted._qconstrs == [] and adopted._nlconstrs == [] and adopted._genconstrs == []
    # The handle finaliser now holds the new caches.
    assert adopted._object_finalizer.peek()[2][0] is adopted._internal_vars
    # Built caches are never rebuilt.
    cache = adopted._internal_vars
    adopted._setup()
    adopted._setup(empty=True)
    assert adopted._internal_vars is cache


@pytest.mark.parametrize(
    "threshold, counts, passed",
    [
        (700, dict(nvars=300, nconstrs=150, nsos=50), 700),
        (700, dict(nvars=900), 900),
        (2, dict(nvars=2, nconstrs=1, nsos=1), 4),
        (700, dict(nnl=900), 700),  # nonlinear constraints never raise it
    ],
)
def test_collector_threshold_during_the_build(mm, vlib, monkeypatch, threshold, counts, passed):
    _, capsule = vlib.new_raw_model(**counts)
    m = mm.Model(cmodel=capsule)
    fake = FakeGc(threshold)
    monkeypatch.setattr(mm, "gc", fake)
    m._setup()
    assert fake.calls == [(passed,), (threshold,)]
    assert len(m._nlconstrs) == counts.get("nnl", 0)
    m.dispose()


def test_fresh_model_leaves_the_threshold(mm):
    import gc

    before = gc.get_threshold()
    m = mm.Model()
    assert gc.get_threshold() == before
    m.dispose()


def test_failed_build_binds_no_cache(mm, vlib, monkeypatch):
    _, capsule = vlib.new_raw_model(nvars=2, nconstrs=1, nsos=1)
    m = mm.Model(cmodel=capsule)

    def failing_sos(cmodel, index):
        raise MemoryError("no room")

    monkeypatch.setattr(mm, "SOS", failing_sos)
    with pytest.raises(MemoryError):
        m.getVars()
    assert [m._internal_vars, m._constrs, m._sos] == [None, None, None]
    monkeypatch.undo()
    assert len(m.getVars()) == 2 and len(m._sos) == 1
    m.dispose()


def test_refusals(mm, VelnorError):
    m = mm.Model()
    m._internal_vars = None
    m._nosetup = True
    with pytest.raises(RuntimeError, match="^Attempted an operation requiring object handles$"):
        m.getVars()
    m._internal_vars = []
    m._setup()  # built: no refusal
    m._internal_vars = None
    m._nosetup = False
    m.dispose()
    with pytest.raises(VelnorError, match=f"^{FREED}$") as info:
        m.getVars()
    assert info.value.errno == 0


def test_index_lookups_and_ownership(adopted, mm):
    first = adopted._getVar(0)
    assert adopted._getVar(0) is first and adopted._getVar(-1) is adopted._internal_vars[-1]
    assert adopted._getConstr(j := 1) is adopted._constrs[j]
    with pytest.raises(IndexError):
        adopted._getVar(3)
    other = mm.Model()
    from voviride._core import Var

    assert adopted._owns(first) is True
    assert adopted._owns(Var(other._cmodel, 0)) is False
    with pytest.raises(AttributeError):
        adopted._owns(5)
    other.dispose()


def test_handle_lists_follow_commits(mm, vlib):
    m = mm.Model()
    x, y = vlib.add_var(m, "x"), vlib.add_var(m, "y")
    c = vlib.add_constr(m, [0], "c")
    q = vlib.add_qconstr(m, 0)
    s = vlib.add_sos(m, [0, 1])
    lists = (m.getVars, m.getConstrs, m.getQConstrs, m.getSOSs, m.getGenConstrs, m.getNLConstrs)
    # x and c already hold their future indices (update mode 1) but are not committed yet.
    assert (x._colno, y._colno) == (0, 1) and [f() for f in lists] == [[]] * 6
    m.update()
    assert [f() for f in lists] == [[x, y], [c], [q], [s], [], []]
    a, b = m.getVars(), m.getVars()
    a.append("extra")
    assert b == [x, y] and m._internal_vars == [x, y]
    m.remove([x, s])
    # Marked: a variable stays listed until the commit, an SOS constraint is left out at once.
    assert m.getVars() == [x, y] and m.getSOSs() == []
    m.update()
    assert m.getVars() == [y] and m.getSOSs() == []
    m.dispose()


def test_name_lookups(adopted, VelnorError):
    x1 = adopted.getVars()[1]
    assert adopted.getVarByName("x1") is x1
    assert adopted.getVarByName(name=b"x1") is x1
    assert adopted.getVarByName("nobody") is None
    assert adopted.getConstrByName("c1") is adopted.getConstrs()[1]
    assert adopted.getConstrByName("c9") is None
    with pytest.raises(AttributeError):
        adopted.getVarByName(5)
