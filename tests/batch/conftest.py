"""Fixtures of the batch tests: a local batch store in a temporary folder, and submissions."""

import ctypes

import pytest

from _support import VLN, capsule_address, load_library


@pytest.fixture(scope="session")
def lib():
    lib = load_library()
    vp, cp = ctypes.c_void_p, ctypes.c_char_p
    lib.VLNnewmodel.argtypes = [vp, ctypes.POINTER(vp), cp, ctypes.c_int, vp, vp, vp, vp, vp]
    lib.VLNfreemodel.argtypes = [vp]
    lib.VLNoptimizebatch.argtypes = [vp, cp]
    return lib


class Store:
    """The batch store folder, with a hand-made road to the states a solver would produce."""

    def __init__(self, path, lib):
        self.path = path
        self.lib = lib

    def submit(self, numvars=2):
        """Submits a small model through the library and returns the request's identifier."""
        rc, batch_id = self.try_submit(numvars)
        assert rc == 0
        return batch_id

    def try_submit(self, numvars):
        from voviride._core import velnor

        env = capsule_address(velnor._getdefaultenv()._cenv)
        model = ctypes.c_void_p()
        names = (ctypes.c_char_p * numvars)(*[b"v%d" % k for k in range(numvars)])
        assert (
            self.lib.VLNnewmodel(
                env, ctypes.byref(model), b"sub", numvars, None, None, None, None, names
            )
            == 0
        )
        try:
            buf = ctypes.create_string_buffer(512)
            rc = self.lib.VLNoptimizebatch(model.value, buf)
            return rc, buf.value.decode()
        finally:
            self.lib.VLNfreemodel(model.value)

    def put(self, batch_id, status, solution=None, errorcode=0, errormessage=""):
        """Writes a request as the service leaves it, e.g. completed with a solution."""
        folder = self.path / batch_id
        folder.mkdir(exist_ok=True)
        (folder / "status").write_text(
            f"status {status}\nerrorcode {errorcode}\nerrormessage {errormessage}\n"
        )
        if solution is not None:
            (folder / "solution.json").write_bytes(
                solution if isinstance(solution, bytes) else solution.encode()
            )
        return batch_id


@pytest.fixture
def store(tmp_path, lib, monkeypatch):
    monkeypatch.setenv("VLN_BATCH_DIR", str(tmp_path / "store"))
    (tmp_path / "store").mkdir()
    s = Store(tmp_path / "store", lib)
    if s.try_submit(1)[0] == VLN.Error.NOT_SUPPORTED:
        pytest.skip("the library was built without its batch store")
    return s


@pytest.fixture
def Batch():
    from voviride._batch import Batch

    return Batch
