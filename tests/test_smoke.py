import importlib
import subprocess
import sys
import sysconfig

import pytest

from _support import EXTENSION_MODULES

# The extension modules and the two modules of the stand-ins, each imported on its own.
MODULES = [*EXTENSION_MODULES[:2], "_core", "_vln", *EXTENSION_MODULES[2:]]


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="the interpreter has a GIL"
)
def test_gil_stays_disabled_after_every_module_is_imported():
    # A fresh interpreter: one module that needs the GIL would have turned it on for good.
    code = (
        "import importlib, sys\n"
        f"for name in {MODULES!r}: importlib.import_module('voviride.' + name)\n"
        "import numpy, scipy.sparse\n"
        "print(sys._is_gil_enabled())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False", out.stderr


def test_every_module_imports():
    for name in MODULES:
        module = importlib.import_module("voviride." + name)
        assert module.__name__ == "voviride." + name
        assert sys.modules[module.__name__] is module
