"""Fixtures of the objective tests: a quiet environment and models built with the Model's own
methods."""

import pytest


@pytest.fixture
def env():
    from voviride._core import Env

    e = Env()
    e.setParam("OutputFlag", 0)
    yield e
    e.close()


@pytest.fixture
def new_model(env, mm):
    made = []

    def make(name=""):
        m = mm.Model(name, env=env)
        made.append(m)
        return m

    yield make
    for m in made:
        m.dispose()
