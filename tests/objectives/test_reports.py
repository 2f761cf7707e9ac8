"""The printed reports, line by line through the log callback: printStats, printAttr with
_getConstrName, display and printQuality."""

import pytest


@pytest.fixture
def lp(new_model, VLN):
    """max 3x + 2y s.t. c0: x + y <= 4, c1: x + 3y <= 7, x <= 3; optimum (3, 1)."""
    m = new_model()
    x = m.addVar(ub=3, name="x")
    y = m.addVar(name="y")
    m.update()
    m.addConstr(x + y <= 4, name="c0")
    m.addConstr(x + 3 * y <= 7, name="c1")
    m.setObjective(3 * x + 2 * y, VLN.MAXIMIZE)
    m.update()
    return m


def stats_tail(lines):
    return lines[lines.index(next(s for s in lines if s.startswith("Statistics"))) :]


def test_print_stats_of_an_lp(lp, log):
    lines = log(lp)
    lp.printStats()
    assert stats_tail(lines) == [
        "Statistics for unnamed model:",
        "  Problem type                : LP",
        "  Linear constraint matrix    : 2 rows, 2 columns, 4 nonzeros",
        "  Variable types              : 2 continuous, 0 integer (0 binary)",
        "  Matrix range                : [1e+00, 3e+00]",
        "  Objective range             : [2e+00, 3e+00]",
        "  Bounds range                : [3e+00, 3e+00]",
        "  RHS range                   : [4e+00, 7e+00]",
    ]


def test_print_stats_of_a_named_miqp_with_pending_rows(new_model, log, VLN):
    m = new_model("plant")
    x = m.addVar(vtype=VLN.INTEGER, ub=400, name="x")
    b = m.addVar(vtype=VLN.BINARY, name="b")
    z = m.addVar(lb=-0.004, ub=0.5, name="z")
    m.setObjective(x * x + 0.5 * b * z + 300 * z)
    m.addConstr(x + 0.004 * b >= 1)  # pending: printStats updates first
    lines = log(m)
    m.printStats()
    assert stats_tail(lines) == [
        "Statistics for model 'plant':",
        "  Problem type                : MIQP",
        "  Linear constraint matrix    : 1 rows, 3 columns, 2 nonzeros",
        "  Variable types              : 1 continuous, 2 integer (1 binary)",
        "  Matrix range                : [4e-03, 1e+00]",
        "  Objective range             : [3e+02, 3e+02]",
        "  QObjective range            : [5e-01, 1e+00]",
        "  Bounds range                : [4e-03, 4e+02]",
        "  RHS range                   : [1e+00, 1e+00]",
    ]


def test_print_stats_with_a_quadratic_constraint(new_model, log):
    m = new_model()
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.update()
    m.addQConstr(x * x + 2 * y * y <= 9)
    lines = log(m)
    m.printStats()
    tail = stats_tail(lines)
    assert tail[1] == "  Problem type                : QCP"
    assert "  Quadratic constraints       : 1 constrs, 2 nonzeros" in tail
    assert "  QMatrix range               : [1e+00, 2e+00]" in tail
    assert "  QRHS range                  : [9e+00, 9e+00]" in tail
    assert not any(s.startswith("  QObjective") for s in tail)
    assert tail[-1] == "  QRHS range                  : [9e+00, 9e+00]"


def test_print_attr_tables(lp, log, VelnorError):
    lp.optimize()
    lines = log(lp)
    lp.printAttr("X")
    assert lines == [
        "",
        "    Variable            X ",
        "-" * 25,
        "           x            3 ",
        "           y            1 ",
    ]
    del lines[:]
    lp.getVars()[1].ub = 1e-6
    lp.optimize()
    del lines[:]
    lp.printAttr("X")  # y at 1e-6 is not shown
    assert lines[3:] == ["           x            3 "]
    del lines[:]
    lp.printAttr(["VarName", "LB"], "y*")  # a string attribute shows every matching row
    assert lines == [
        "",
        "    Variable      VarName           LB ",
        "-" * 38,
        "           y            y            0 ",
    ]
    del lines[:]
    lp.printAttr(["ObjVal", "NumVars"], "nothing")  # model attributes ignore the filter
    assert lines == ["", "      ObjVal      NumVars ", "-" * 25, "           9            2 "]
    del lines[:]
    lp.printAttr([])
    assert lines == ["", "", "", ""]
    del lines[:]
    with pytest.raises(VelnorError, match="Attribute types are not compatible") as info:
        lp.printAttr(["X", "RHS"])
    assert info.value.errno == 0 and lines == []
    with pytest.raises(VelnorError, match="Invalid argument"):
        lp.printAttr(5)
    with pytest.raises(AttributeError):
        lp.printAttr("NoSuchAttribute")
    assert lines == []


def test_print_attr_constraints_and_names(lp, log):
    lp.optimize()
    lines = log(lp)
    lp.printAttr("Slack")
    assert lines == ["", "  Constraint        Slack ", "-" * 25, "          c1            1 "]
    assert [lp._getConstrName(i) for i in (0, 1, -1)] == ["c0", "c1", "c1"]


def test_get_constr_name_across_kinds(new_model, VLN):
    m = new_model()
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.update()
    m.addConstr(x + y <= 1, name="a")
    m.addConstr(x - y <= 1)
    m.addQConstr(x * x <= 1, name="q")
    m.addQConstr(y * y <= 1)
    m.addSOS(VLN.SOS_TYPE1, [x, y])
    m.update()
    assert [m._getConstrName(i) for i in range(5)] == ["a", "R1", "q", "QC1", "SOS0"]
    with pytest.raises(IndexError):
        m._getConstrName(5)


def test_display_lines(new_model, log, VLN):
    m = new_model()
    x = m.addVar(ub=5, name="x")
    f = m.addVar(lb=-float("inf"), name="f")
    m.addVar(lb=3, ub=3, name="e")
    b = m.addVar(ub=1, vtype=VLN.BINARY, name="b")
    m.addVar(vtype=VLN.INTEGER, ub=1e9, name="n")
    m.addVar(vtype=VLN.INTEGER, ub=100, name="k")
    m.update()
    m.addConstr(x + 2 * f <= 3, name="c0")
    m.setObjective(x + b, VLN.MAXIMIZE)
    m.update()
    lines = log(m)
    with pytest.warns(DeprecationWarning, match=r"Model.display\(\) is deprecated"):
        m.display()
    row = str(m.getRow(m.getConstrs()[0]))
    assert lines == [
        "Maximize",
        "  " + str(m.getObjective()),
        "Subject To",
        f"  c0: {row} <= 3",
        "Bounds",
        "  0 <= x <= 5",
        "  f free",
        "  e = 3",
        "  0 <= k <= 100",
        "Binaries",
        "  ['b']",
        "General Integers",
        "  ['n', 'k']",
    ]
    del lines[:]
    with pytest.warns(DeprecationWarning):
        m.display(object())
    assert lines == []


def test_print_quality(lp, log, VelnorError, VLN):
    with pytest.raises(VelnorError) as info:
        lp.printQuality()  # no solution yet
    assert info.value.errno == VLN.ERROR_DATA_NOT_AVAILABLE
    lp.optimize()
    lines = log(lp)
    lp.printQuality()
    assert lines[0] == "Solution quality statistics for model:"
    assert lines[1] == "  Maximum violation:"
    assert lines[2].startswith("    Bound       : 0.00000000e+00")
    lp.dispose()
    with pytest.raises(VelnorError, match="Model has already been freed") as info:
        lp.printQuality()
    assert info.value.errno == 0


def test_display_of_a_quadratic_constraint(new_model, log):
    m = new_model()
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.update()
    m.addQConstr(x * x + y >= 2, name="q0")
    m.update()
    q = m.getQConstrs()[0]
    lines = log(m)
    with pytest.warns(DeprecationWarning):
        m.display(q)
    assert lines == [f"  q0: {m.getQCRow(q)} >= 2"]
