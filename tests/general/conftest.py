"""Fixtures of the general-constraint and query tests: models in both update modes with a few
committed variables, and a second model whose handles must be refused."""

import contextlib
import warnings

import pytest

from _support import mode_model, mode_model_fixture


def make_model(mm, mode):
    return mode_model(mm, "general", mode)


model = mode_model_fixture("general", 1)
model0 = mode_model_fixture("general", 0)


@pytest.fixture
def xyz(model):
    """Three committed continuous variables x, y, z and a committed binary b of `model`."""
    x, y, z = (model.addVar(lb=-10.0, ub=10.0, name=n) for n in "xyz")
    b = model.addVar(vtype="B", name="b")
    model.update()
    return x, y, z, b


@pytest.fixture
def foreign(mm):
    """A committed variable of another model."""
    m = make_model(mm, 1)
    v = m.addVar(name="other")
    m.update()
    yield v
    m.dispose()


@pytest.fixture
def vln_error(VelnorError):
    """Checks a VelnorError's errno and message: with vln_error(code, text): ..."""

    class Expect:
        def __init__(self, code, text):
            self.code, self.text = code, text

        def __enter__(self):
            self.ctx = pytest.raises(VelnorError)
            self.info = self.ctx.__enter__()
            return self.info

        def __exit__(self, *exc):
            handled = self.ctx.__exit__(*exc)
            e = self.info.value
            assert (e.errno, str(e)) == (self.code, self.text)
            return handled

    return Expect


@pytest.fixture
def check_failure(VLN, VelnorError):
    """Checks a raised exception against a table entry (code, text): "library" for a refusal of
    the library (its own code and text), "INVALID" or "NOT_IN_MODEL" for VelnorError with that
    VLN code, an int for VelnorError with that errno, else the exception class; a text, when
    given, is the whole message of a VelnorError and the end of any other."""

    def check(e, code, text):
        if code == "library":
            assert isinstance(e, VelnorError) and e.errno not in (0, -1) and str(e)
            return
        if code in ("INVALID", "NOT_IN_MODEL"):
            code = VLN.ERROR_INVALID_ARGUMENT if code == "INVALID" else VLN.ERROR_NOT_IN_MODEL
        if isinstance(code, int):
            assert (type(e), e.errno, str(e)) == (VelnorError, code, text)
        else:
            assert type(e) is code and (text is None or str(e).endswith(text))

    return check


@pytest.fixture
def refused(model, check_failure):
    """with refused(code, text): call  checks that the call raises as check_failure(code, text)
    asks and leaves the model's general constraints as they were, in the cache and, after an
    update, in the library; quiet=True silences the warnings the call gives on its way."""

    @contextlib.contextmanager
    def expect(code, text, quiet=False):
        before = list(model._genconstrs)
        with warnings.catch_warnings() if quiet else contextlib.nullcontext():
            if quiet:
                warnings.simplefilter("ignore")
            with pytest.raises(Exception) as info:
                yield
        check_failure(info.value, code, text)
        assert model._genconstrs == before
        model.update()
        assert model.NumGenConstrs == 0

    return expect
