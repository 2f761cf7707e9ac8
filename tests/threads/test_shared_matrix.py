"""One matrix expression shared by many threads: in-place additions from several threads all land,
element assignments and readers never meet a half-written expression or element, and nothing
fails or crashes, in the compact and the full form, on either interpreter. A matrix whose arrays
another thread writes while others hand it over is refused or taken as it stood, never read
unchecked."""

import subprocess
import sys
import sysconfig
import textwrap
import time

import numpy as np
import pytest
import scipy.sparse as sp

from _support import make_capsule, run_threads

N = 6
WRITERS = 4
READERS = 4
CALLS = 150  # per writer and round: the readers' work grows with the terms written


@pytest.fixture
def world(core):
    import voviride._tensorkit as tk

    cmodel = make_capsule()
    arr = np.empty(N, dtype=object)
    arr[:] = [core.Var(cmodel, i) for i in range(N)]
    return tk, core, tk.MVar(arr)


def element_terms(le):
    """{var id: total coefficient} and the constant of a LinExpr."""
    out = {}
    for i in range(le.size()):
        v = le.getVar(i)
        out[id(v)] = out.get(id(v), 0.0) + le.getCoeff(i)
    return out, le.getConstant()


def elements(e):
    return list((e._to_full() if e._is_compact else e)._learr.flat)


class Crew:
    """Writers that each make CALLS calls, counted, and readers that read until the writers are
    done, for run_threads."""

    def __init__(self):
        self.done = []  # one flag a writer, set by that writer alone
        self.workers = []

    def writer(self, work):
        count = [0]
        slot = len(self.done)
        self.done.append(False)

        def run():
            work()
            count[0] += 1
            if count[0] == CALLS:
                self.done[slot] = True
                return False
            return True

        self.workers.append(run)
        return count

    def readers(self, read):
        def run():
            read()
            return not all(self.done)

        self.workers += [run] * READERS

    def run(self):
        return run_threads(*self.workers, seconds=20.0)


@pytest.mark.parametrize("form", ["compact", "full"])
def test_inplace_additions_from_many_threads_all_land(world, form):
    tk, core, X = world
    # Several rounds, each on a new expression: the readers switch a compact one to the full
    # form at a different moment of the writers' work, so every round crosses that switch again.
    for delay in (0.0, 0.002, 0.01, 0.03):
        e = tk.MLinExpr.zeros(N)
        if form == "full":
            e._convert_to_full()
        crew = Crew()
        adds = [crew.writer(lambda: e.__iadd__(X)) for _ in range(WRITERS // 2)]
        shifts = [crew.writer(lambda: e.__iadd__(1.0)) for _ in range(WRITERS // 2)]
        switch_at = time.monotonic() + delay

        def read():
            e.getConstant()
            assert e.shape == (N,)
            if time.monotonic() >= switch_at:
                e.sum()
                e[3]

        crew.readers(read)
        assert crew.run() == []
        total = float(sum(c[0] for c in adds))
        for le, var in zip(elements(e), X._vararr):
            coeffs, constant = element_terms(le)
            assert coeffs == {id(var): total}
            assert constant == float(sum(c[0] for c in shifts))


def test_element_assignment_while_others_read(world):
    tk, core, X = world
    e = 1.0 * X
    e._convert_to_full()
    values = [core.LinExpr(float(k + 1), X._vararr[k]) for k in range(N)]
    crew = Crew()
    for j in range(WRITERS):

        def assign(j=j):
            e[j] = values[(j + 1) % N]
            e[[j, (j + 2) % N, j]] = values[j]

        crew.writer(assign)

    def read():
        e.sum()
        e[3].item()
        assert e.shape == (N,)

    crew.readers(read)
    assert crew.run() == []
    allowed = [element_terms(v) for v in values]
    allowed += [element_terms(core.LinExpr(1.0, v)) for v in X._vararr]
    for le in elements(e):
        assert element_terms(le) in allowed


def test_quadratic_and_nonlinear_expressions_shared(world):
    tk, core, X = world
    q = tk.MQuadExpr.zeros(N)
    nl = tk.MNLExpr._from_mvar(X)
    crew = Crew()
    adds = [crew.writer(lambda: q.__iadd__(X * X)) for _ in range(WRITERS // 2)]
    crew.writer(lambda: nl.__iadd__(1.0))
    crew.writer(lambda: q.__setitem__(0, 2.0 * X[1]))

    def read():
        q.sum()
        q[2].item()
        nl[1]
        assert q.shape == nl.shape == (N,)

    crew.readers(read)
    assert crew.run() == []
    total = float(sum(c[0] for c in adds))
    full = q._to_full() if q._is_compact else q
    # element 0 keeps the squares added after its last assignment only
    for k, qe in enumerate(full._qearr.flat):
        squares = sum(c for c, a, b in qe.quadTerms() if a is b is X._vararr[k])
        assert squares == total if k else squares <= total


def test_matrix_variables_shared_by_readers(world):
    tk, core, X = world
    A = np.arange(float(2 * N)).reshape(2, N)

    def use():
        assert (A @ X).shape == (2,)
        assert (X[1:] + 1.0).shape == (N - 1,)
        assert X.sum().shape == ()
        assert (X * X).shape == (N,)

    assert run_threads(*[use] * (WRITERS + READERS), seconds=0.5) == []


def test_part_matrices_made_and_dropped_on_many_threads(world):
    """Products on several threads make their part matrices, hand them on and drop them, while
    others hand on one shared product's part: the record kept of each matrix made comes and goes
    with it, and every sum holds the parts it was given."""
    tk, core, X = world
    A = sp.csr_matrix(np.arange(float(N * N)).reshape(N, N))
    shared = A @ X
    want = np.hstack([A.toarray(), A.toarray()])

    def make():
        e = A @ X
        assert np.array_equal((e + e)._matmulparts[0][0].toarray(), want)

    def hand_on():
        assert np.array_equal((shared + shared)._matmulparts[0][0].toarray(), want)

    assert run_threads(*[make] * WRITERS, *[hand_on] * READERS, seconds=2.0) == []


# A matrix whose arrays another thread changes while threads hand it over: each call either
# refuses it or builds exactly the matrix as it stood, and nothing crashes. The race runs in a
# child process, so that a crash fails the test instead of ending pytest; before the arrays were
# read once, either child died within a second.
_RACE = """
import sys
import threading
import time

import numpy as np
import scipy.sparse as sp
from voviride._model import Model

SECONDS = 2.0
counts = {"built": 0, "refused": 0}
errors = []
lock = threading.Lock()


def race(setup, spoil, mend, call, users=4):
    # One call as the matrix stands and one as the writer leaves it, before the threads start:
    # the first calls of a process intern names for their traceback entries, which two threads of
    # CPython 3.13 must not do at once.
    for first in (mend, spoil):
        first()
        try:
            call(setup())
        except (ValueError, IndexError):
            pass
    mend()
    stop = time.monotonic() + SECONDS

    def changer():
        while time.monotonic() < stop:
            spoil()
            mend()

    def user():
        state = setup()
        while time.monotonic() < stop:
            try:
                outcome = call(state)
            except (ValueError, IndexError):
                outcome = "refused"
            with lock:
                counts[outcome] += 1

    def guarded(work):
        try:
            work()
        except BaseException as e:  # reported by the parent
            errors.append(repr(e))

    threads = [threading.Thread(target=guarded, args=(changer,))]
    threads += [threading.Thread(target=guarded, args=(user,)) for _ in range(users)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(counts["built"] > 0, counts["refused"] > 0, errors)
"""

_REBOUND_COORDS = """
n = 300
A = sp.random(n, n, density=0.02, random_state=1, format="coo")
good, want = A.coords, A.toarray()
bad = (good[0].copy(), good[1])
bad[0][len(bad[0]) // 2] = 10**6


def spoil():
    A.coords = bad


def mend():
    A.coords = good


def setup():
    m = Model("race")
    m.Params.OutputFlag = 0
    return m, m.addMVar(n)


def call(state):
    m, x = state
    m.addMConstr(A, x, "<", np.ones(n))
    m.update()
    assert np.array_equal(m.getA()[-n:].toarray(), want)
    m.remove(m.getConstrs())
    return "built"


race(setup, spoil, mend, call)
"""

_POINTER_WRITTEN = """
n = 2000
C = sp.random(n, n, density=0.002, random_state=1, format="csc")
want = C.tocsr()
p = C.indptr
held = p[1000]


def spoil():
    p[1000] = 10**9


def mend():
    p[1000] = held


def setup():
    m = Model("race")
    m.Params.OutputFlag = 0
    return m.addMVar(n), [0]


def call(state):
    x, calls = state
    part = (C @ x)._matmulparts[0][0]
    calls[0] += 1
    if calls[0] % 16 == 0:  # a comparison each call would leave the race few products
        for name in ("indptr", "indices", "data"):
            assert np.array_equal(getattr(part, name), getattr(want, name)), name
    return "built"


race(setup, spoil, mend, call)
"""


_COLUMN_START_WRITTEN = """
from voviride import Env, _rawload

n = 2000
vbeg = np.arange(0, 5 * n, 5, dtype=np.uint64)
vlen = np.full(n, 5, np.int32)
vind = (np.arange(5 * n) % 50).astype(np.int32)
vval = np.ones(5 * n)
held = vbeg[1000]


def spoil():
    vbeg[1000] = 10**12


def mend():
    vbeg[1000] = held


def setup():
    env = Env()
    env.setParam("OutputFlag", 0)
    return env


def call(env):
    m = _rawload._load_model_memoryview(
        env=env, numvars=n, numconstrs=50, sense=b"<" * 50, rhs=np.ones(50),
        vbeg=vbeg, vlen=vlen, vind=vind, vval=vval,
    )
    try:
        assert (m.NumVars, m.NumNZs) == (n, 5 * n)
    finally:
        m.dispose()
    return "built"


race(setup, spoil, mend, call)
"""


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="the interpreter lock keeps the writer out of the window",
)
@pytest.mark.parametrize(
    "scenario",
    [_REBOUND_COORDS, _POINTER_WRITTEN, _COLUMN_START_WRITTEN],
    ids=["rebound coords", "indptr written", "column start written"],
)
def test_arrays_changed_by_another_thread(scenario):
    code = textwrap.dedent(_RACE) + textwrap.dedent(scenario)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True True []", done.stdout + done.stderr
