"""Fixtures of the callback tests; the builders they share live in cbkit, next to this file."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture
def new_model():
    """Models without output, disposed of after the test."""
    from voviride._model import Model

    made = []

    def make(**params):
        m = Model()
        m.Params.OutputFlag = 0
        for name, value in params.items():
            m.setParam(name, value)
        made.append(m)
        return m

    yield make
    for m in made:
        m.dispose()
