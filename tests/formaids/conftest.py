"""Shared fixtures of the model-building helper tests: handles of two models and a fake owner."""

import numpy as np
import pytest

from _support import make_capsule


class Owner:
    """The part of Model the helpers use: its capsule and the ownership test by equality."""

    def __init__(self):
        self._cmodel = make_capsule()

    def _owns(self, handle):
        return handle._cmodel == self._cmodel


@pytest.fixture(scope="session")
def fa():
    import voviride._formaids as module

    return module


@pytest.fixture(scope="session")
def tk():
    import voviride._tensorkit as module

    return module


@pytest.fixture
def model():
    return Owner()


@pytest.fixture
def other():
    return Owner()


@pytest.fixture
def xs(core, model):
    """Five committed variables of `model`, indices 0 to 4."""
    return [core.Var(model._cmodel, i) for i in range(5)]


def objarray(items, shape=None):
    """An object array of the given items (no attempt by NumPy to look inside them)."""
    arr = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        arr[i] = item
    return arr.reshape(shape if shape is not None else (len(items),))


@pytest.fixture(scope="session")
def mk():
    import types

    return types.SimpleNamespace(objarray=objarray, make_capsule=make_capsule, Owner=Owner)
