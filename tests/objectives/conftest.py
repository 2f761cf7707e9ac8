"""Fixtures of the objective, analysis and report tests: an environment whose log reaches a list
(the shared log fixture) but not the console, and models built with the Model's own methods."""

import pytest

from _support import quiet_env_fixture

env = quiet_env_fixture("LogToConsole")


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
