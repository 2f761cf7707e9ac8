"""Files that cannot be trusted: compressed data cut short, decompression bombs, model files whose
names need care, and log files that cannot be opened."""

import ctypes
import gzip
import subprocess
import sys
import zlib

import pytest

from _support import capsule_address, load_library, under_address_cap
from voviride._model import Model

N = 2000
UNDEF = 1e101

# What each line-based kind holds, and how to read whether any of it reached the model.
KINDS = {
    ".sol": (lambda j: f"x[{j}] {j * 0.37:.6f}", lambda m: m.getAttr("Start", m.getVars())),
    ".mst": (lambda j: f"x[{j}] {j * 0.37:.6f}", lambda m: m.getAttr("Start", m.getVars())),
    ".hnt": (
        lambda j: f"x[{j}] {j * 0.37:.6f} {j % 7}",
        lambda m: m.getAttr("VarHintVal", m.getVars()),
    ),
    ".ord": (lambda j: f"x[{j}] {j % 97 + 1}", lambda m: m.getAttr("BranchPriority", m.getVars())),
    ".bas": (
        lambda j: f" {'UL' if j % 3 else 'LL'} x[{j}]",
        lambda m: m.getAttr("VBasis", m.getVars()),
    ),
    ".prm": (lambda j: f"Seed {j % 1000 + 1}", lambda m: m.Params.Seed),
}


@pytest.fixture
def wide():
    m = Model("wide")
    m.Params.OutputFlag = 0
    m.addVars(N, ub=1e4, name="x")
    m.update()
    yield m
    m.dispose()


def _gz_text(kind):
    make, _ = KINDS[kind]
    lines = [make(j) for j in range(N)]
    if kind == ".bas":
        lines = ["NAME wide", *lines, "ENDATA"]
    return ("\n".join(lines) + "\n").encode()


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_truncated_gzip_is_refused_and_nothing_applied(wide, tmp_path, kind, VelnorError, VLN):
    # Flushed after each line, so that the cut leaves whole lines: only the end of the stream is
    # missing, as when a transfer or a disk stops short.
    text = _gz_text(kind)
    half = text.index(b"\n", len(text) // 2) + 1
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    head = packer.compress(text[:half]) + packer.flush(zlib.Z_FULL_FLUSH)
    data = head + packer.compress(text[half:]) + packer.flush()
    whole, cut = tmp_path / ("whole" + kind + ".gz"), tmp_path / ("cut" + kind + ".gz")
    whole.write_bytes(data)
    cut.write_bytes(head)
    probe = KINDS[kind][1]
    before = probe(wide)

    with pytest.raises(VelnorError) as info:
        wide.read(str(cut))
    assert info.value.errno == VLN.ERROR_FILE_READ
    assert str(cut) in info.value.message and "truncated" in info.value.message
    wide.update()
    assert probe(wide) == before

    # The same data whole reads and lands, so the cut alone made the difference.
    wide.read(str(whole))
    wide.update()
    assert probe(wide) != before


# Runs in a child under an address-space cap: a reader that holds the inflated data whole runs
# out of memory there instead of taking the machine down.
_BOMB_CHILD = under_address_cap(
    512 << 20,
    """
    import sys
    from voviride._model import Model
    from voviride._exception import VelnorError
    m = Model("bomb")
    m.Params.OutputFlag = 0
    m.addVar(name="x")
    m.update()
    try:
        m.read(sys.argv[1])
    except VelnorError as e:
        print(e.errno, e.message)
    else:
        print("accepted")
""",
)


@pytest.mark.parametrize(
    "kind, expected",
    [
        (".mst.gz", "is longer than 1048576 bytes"),
        (".attr.gz", "is too large for an attribute file"),
    ],
)
def test_gzip_bomb_is_refused_within_a_memory_cap(tmp_path, kind, expected, VLN):
    # 64 concatenated gzip members of 16 MiB each: about 1 MB on disk, 1 GiB inflated, one line.
    member = gzip.compress(
        b"{" + b"0" * ((16 << 20) - 1) if kind == ".attr.gz" else b"0" * (16 << 20), compresslevel=9
    )
    tail = gzip.compress(b"0" * (16 << 20), compresslevel=9)
    path = tmp_path / ("bomb" + kind)
    path.write_bytes(member + tail * 63)
    assert path.stat().st_size < 2 << 20
    done = subprocess.run(
        [sys.executable, "-c", _BOMB_CHILD, str(path)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    code, _, message = done.stdout.strip().partition(" ")
    assert int(code) == VLN.ERROR_FILE_READ
    assert str(path) in message and expected in message


# ---- model files ----


def _named_model():
    """A model over every kind of element the LP format states, with names that need care."""
    from voviride._vln import VLN

    m = Model("named model")
    m.Params.OutputFlag = 0
    x = m.addVars(2, ub=4, name="x")  # x[0], x[1]
    y = m.addVar(lb=-3, ub=5, vtype=VLN.INTEGER, name="y value")
    f = m.addVar(lb=-VLN.INFINITY, name="free")  # a keyword of the format
    b = m.addVar(vtype=VLN.BINARY, name="pick")
    s = m.addVar(lb=1, ub=2, vtype=VLN.SEMICONT, name="s")
    m.addConstr(x[0] + x[1] + y <= 6, name="cap[0]")
    m.addConstr(f >= -2 + x[0], name="floor")
    m.addConstr(x[1] - b + s >= -1, name="mix it")
    m.setObjective(3 * x[0] + 2 * x[1] + y - f + 5 * b - s + 1.5, VLN.MAXIMIZE)
    m.update()
    return m


def test_lp_and_mps_keep_names_and_escape_the_rest(tmp_path):
    m = _named_model()
    m.write(str(tmp_path / "m.lp"))
    m.write(str(tmp_path / "m.mps"))
    lp = (tmp_path / "m.lp").read_text()
    mps = (tmp_path / "m.mps").read_text()
    for kept in ("x[0]", "x[1]", "cap[0]:", "floor:", " pick\n", " s\n"):
        assert kept in lp
    for escaped in ("y%20value", "mix%20it:", "%66ree"):
        assert escaped in lp
    assert "y value" not in lp and "mix it" not in lp
    for kept in ("x[0]", "cap[0]", "y%20value", "mix%20it", " free "):
        assert kept in mps
    m.dispose()


def _highs():
    # The HiGHS that came in with the solver library (voviride._model), found by the name it is
    # loaded by.
    lib = ctypes.CDLL("libhighs.so.1")
    lib.Highs_create.restype = ctypes.c_void_p
    for name in (
        "Highs_readModel",
        "Highs_run",
        "Highs_getModelStatus",
        "Highs_destroy",
        "Highs_setBoolOptionValue",
        "Highs_getDoubleInfoValue",
    ):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.Highs_readModel.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.Highs_setBoolOptionValue.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.Highs_getDoubleInfoValue.argtypes = [
        ctypes.c_void_p,
        ctypes.c_char_p,
        ctypes.POINTER(ctypes.c_double),
    ]
    return lib


def _highs_objective(path):
    """The optimum of a model file as HiGHS's own reader and solver see it."""
    lib = _highs()
    h = lib.Highs_create()
    try:
        lib.Highs_setBoolOptionValue(h, b"output_flag", 0)
        assert lib.Highs_readModel(h, str(path).encode()) == 0
        assert lib.Highs_run(h) == 0
        value = ctypes.c_double()
        lib.Highs_getDoubleInfoValue(h, b"objective_function_value", ctypes.byref(value))
        return value.value
    finally:
        lib.Highs_destroy(h)


def _highs_named(qp):
    """_named_model with names HiGHS reads (escaped ones included, brackets renamed); with `qp`
    a continuous model with a concave quadratic objective instead of the integer parts."""
    from voviride._vln import VLN

    m = _named_model()
    for v in m.getVars():
        v.VarName = v.VarName.replace("[", "(").replace("]", ")")
    for c in m.getConstrs():
        c.ConstrName = c.ConstrName.replace("[", "(").replace("]", ")")
    if qp:
        for v in m.getVars():
            v.VType = VLN.CONTINUOUS
        x0, x1, y, f, b, s = m.getVars()
        m.setObjective(
            3 * x0 + 2 * x1 + y - f + 1.5 - x0 * x0 - x0 * x1 - x1 * x1 - 2 * y * y, VLN.MAXIMIZE
        )
    m.update()
    return m


@pytest.mark.parametrize("qp", [False, True], ids=["mip", "qp"])
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_model_files_solve_the_same_in_highs(tmp_path, suffix, qp):
    m = _highs_named(qp)
    m.optimize()
    path = tmp_path / ("m" + suffix)
    m.write(str(path))
    assert "%20" in path.read_text()
    assert _highs_objective(path) == pytest.approx(m.ObjVal, rel=1e-6, abs=1e-6)
    m.dispose()


def test_lp_states_ranges_quadratic_constraints_and_sos(tmp_path):
    from voviride._vln import VLN

    m = Model("rich")
    m.Params.UpdateMode = 0  # ranges kept as two-sided rows
    x, y = m.addVar(ub=3, name="x"), m.addVar(lb=-VLN.INFINITY, ub=-1, name="y")
    m.update()
    m.addRange(x + 2 * y, -4, 7, name="band")
    m.addQConstr(x * x + 3 * x * y + 2 * x <= 9, name="disc")
    # SOS through the library: the module's adder is not built yet.
    lib = load_library()
    ints, dbls = ctypes.c_int * 2, ctypes.c_double * 2
    handle = ctypes.c_void_p(capsule_address(m._cmodel))
    assert (
        lib.VLNaddsos(handle, 1, 2, ints(VLN.SOS_TYPE2, 0), ints(0, 0), ints(0, 1), dbls(1, 2)) == 0
    )
    m.update()
    m.write(str(tmp_path / "r.lp"))
    m.write(str(tmp_path / "r.mps"))
    lp = (tmp_path / "r.lp").read_text()
    assert " band: -4 <= 1 x + 2 y <= 7\n" in lp
    assert " disc: 2 x + [ 1 x ^ 2 + 3 x * y ] <= 9\n" in lp
    assert " -inf <= y <= -1\n" in lp and " x <= 3\n" in lp
    assert "SOS\n SOS0: S2:: x:1 y:2\n" in lp
    mps = (tmp_path / "r.mps").read_text()
    assert "RANGES\n    RNG  band  11\n" in mps
    assert "QCMATRIX  disc\n    x  x  1\n    x  y  1.5\n    y  x  1.5\n" in mps
    assert " MI BND  y\n UP BND  y  -1\n" in mps
    m.dispose()


# ---- log files ----


@pytest.mark.parametrize("where", ["folder", "missing-folder"])
def test_log_file_that_cannot_be_opened_is_refused(tmp_path, where, VelnorError, VLN):
    from voviride._core import Env

    path = str(tmp_path if where == "folder" else tmp_path / "no" / "such" / "run.log")
    m = Model("log")
    with pytest.raises(VelnorError) as info:
        m.setParam("LogFile", path)
    assert info.value.errno == VLN.ERROR_FILE_WRITE and path in info.value.message
    assert m.Params.LogFile == ""
    with pytest.raises(VelnorError, match="Unable to open log file"):
        Env(path)
    good = str(tmp_path / "run.log")
    m.setParam("LogFile", good)
    m.message("hello")
    assert "hello" in open(good).read()
    m.dispose()
