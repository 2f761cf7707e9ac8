"""write and read of every file kind, the JSON solution, reset, message and the long-message
splitter."""

import gzip
import json
import pathlib

import pytest

from voviride._model import Model

LP_DATA = dict(
    c=[3.0, 2.0], A=[[1, 1], [1, 3]], sense="<<", rhs=[4.0, 7.0], ub=[3.0, 1e100], maximize=True
)


@pytest.fixture
def solved(models):
    """The lp fixture's model with hints, priorities and a parameter set, solved."""
    m = models(**LP_DATA)
    x = m.getVars()
    m.setAttr("VarHintVal", x, [1.5, 2.5])
    m.setAttr("VarHintPri", x, [3, 4])
    m.BranchPriority = [5, 6]
    m.setParam("TimeLimit", 7)
    m.optimize()
    return m


@pytest.mark.parametrize(
    "suffix, attrs",
    [
        (".sol", {"Start": [3.0, 1.0]}),
        (".mst", {"Start": [3.0, 1.0]}),
        (".hnt", {"VarHintVal": [1.5, 2.5], "VarHintPri": [3, 4]}),
        (".ord", {"BranchPriority": [5, 6]}),
        (".bas", {"VBasis": [-2, 0], "CBasis": [-1, 0]}),
        (".attr", {"BranchPriority": [5, 6], "VarName": ["x0", "x1"]}),
        (".prm", {}),
        (".mst.gz", {"Start": [3.0, 1.0]}),
    ],
)
def test_data_files_round_trip(solved, models, tmp_path, suffix, attrs):
    path = tmp_path / ("out" + suffix)
    solved.write(str(path))
    target = models(**LP_DATA)
    target.read(path)  # a path object
    target.update()
    for name, value in attrs.items():
        assert target.getAttr(name) == pytest.approx(value)
    if suffix == ".prm":
        assert target.Params.TimeLimit == 7
    # Written again from the target, the file says the same.
    again = tmp_path / ("again" + suffix)
    if suffix != ".sol":  # the target has start values, no solution
        target.write(str(again).encode())  # bytes
        opener = gzip.open if suffix.endswith(".gz") else open
        with opener(path, "rt") as a, opener(again, "rt") as b:
            assert (a.read() == b.read()) or suffix == ".attr"


@pytest.mark.parametrize("suffix", [".lp", ".mps", ".lp.gz"])
def test_model_files(solved, tmp_path, suffix):
    path = tmp_path / ("model" + suffix)
    solved.write(path)
    opener = gzip.open if suffix.endswith(".gz") else open
    with opener(path, "rt") as f:
        text = f.read()
    for name in ("x0", "x1", "r0", "r1"):
        assert name in text


def test_json_solution(solved, models, tmp_path, VelnorError, VLN):
    text = solved.getJSONSolution()
    data = json.loads(text)
    assert data["SolutionInfo"]["Status"] == VLN.OPTIMAL
    assert data["SolutionInfo"]["ObjVal"] == pytest.approx(11.0)
    assert [v["X"] for v in data["Vars"]] == pytest.approx([3.0, 1.0])
    solved.write(str(tmp_path / "s.json"))
    assert json.loads((tmp_path / "s.json").read_text())["Vars"] == data["Vars"]
    fresh = models(**LP_DATA)
    with pytest.raises(VelnorError) as info:
        fresh.getJSONSolution()
    assert info.value.errno == VLN.ERROR_DATA_NOT_AVAILABLE


def test_which_writes_commit_pending_changes(models, tmp_path):
    m = models(**LP_DATA)
    m.ModelName = "pending"
    for name, committed in [("p.prm", False), ("r.mst", False), ("m.lp", True)]:
        if name == "r.mst":
            m.read(str(tmp_path / "p.prm"))  # read never commits
        else:
            m.write(str(tmp_path / name))
        assert (m.ModelName == "pending") is committed, name


def test_file_errors(solved, tmp_path, VelnorError, VLN):
    for call, error, text in [
        (lambda: solved.write(str(tmp_path / "x.txt")), VelnorError, "^Unknown file type"),
        (lambda: solved.read(str(tmp_path / "none.mst")), VelnorError, "^Unable to open file"),
        (lambda: solved.read(str(tmp_path / "m.lp")), VelnorError, None),
        (lambda: solved.write(str(tmp_path / "a.mps\0.prm")), ValueError, "embedded null byte"),
        (lambda: solved.read(tmp_path / "a.prm\0"), ValueError, "embedded null byte"),
        (lambda: solved.write(7), TypeError, None),
    ]:
        with pytest.raises(error, match=text):
            call()
    assert not list(tmp_path.iterdir())  # nothing was created


def test_reset_writes_its_log_line_first(solved, log, VLN):
    lines = log(solved)
    solved.reset()
    assert solved.Status == VLN.LOADED
    solved.reset(1)
    assert lines == [
        "Discarded solution information",
        "Discarded solution information including additional information",
    ]
    with pytest.raises(TypeError):
        solved.reset("all")
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        solved.reset(2**40)
    assert len(lines) == 4


def test_message(lp, log):
    lines = log(lp)
    lp.message("")
    lp.message("plain")
    with pytest.raises(TypeError):
        lp.message(b"bytes")
    assert lines == ["", "plain"]


LONG = "alpha beta gamma delta"


@pytest.mark.parametrize(
    "args, pieces",
    [
        (("x" * 90,), ["x" * 90]),
        (("  " + "y" * 88,), ["  " + "y" * 88]),  # one window: written as it is
        (("",), []),
        # Cut at the last space before the window's end; only the last piece keeps its separator.
        (("a" * 80 + " " + "b" * 10,), ["a" * 80, " " + "b" * 10]),
        ((LONG, " ", 10), ["alpha", "beta", "gamma", " delta"]),
        (("a+b-c+d", "+-", 4), ["a+b", "-c+d"]),
        # A window without a separator is cut hard at its width.
        (("abcdefghij klm", " ", 4), ["abcd", "efgh", "ij", " klm"]),
        (("abcdefghij", "", 4), ["abcd", "efgh", "ij"]),
    ],
)
def test_split_long_message(lp, log, args, pieces):
    lines = log(lp)
    assert lp._splitlongmessage(*args) is None
    assert lines == pieces


def test_split_refuses_a_window_that_cannot_move(lp, log):
    with pytest.raises(ValueError):
        lp._splitlongmessage("abc", " ", 0)


def test_disposed_model(VelnorError):
    m = Model("gone")
    m.dispose()
    for call in (m.optimize, m.computeIIS, m.optimizeAsync, lambda: m.write("x.lp")):
        with pytest.raises(VelnorError, match="^Model has already been freed$"):
            call()
    m.sync()  # no background solve: nothing to do
    m.terminate()
    m.message("nobody listens")
    with pytest.raises(VelnorError):
        m.read("x.prm")
    assert pathlib.Path("x.lp").exists() is False
