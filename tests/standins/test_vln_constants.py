"""The constants class VLN agrees with the library's header, in every family and spelling."""

import pathlib
import re

import pytest

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "voviride" / "vln_constants.h"


def _read_header():
    text = HEADER.read_text()
    scalars = dict(re.findall(r"^#define (VLN_\w+) (\S.*?)\s*$", text, re.M))
    families = {}
    for name, body in re.findall(r"^#define (VLN_\w+)\(X\)((?:.*\\\n)*.*)$", text, re.M):
        entries = re.findall(r"X\(\s*(\"?\w+\"?)\s*,\s*([^)]*?)\s*\)", body)
        families[name] = [(n.strip('"'), _value(v, scalars)) for n, v in entries]
    return families


def _value(text, scalars):
    while text in scalars:
        text = scalars[text]
    return eval(text, {})  # literals only: ints, floats, "strings", (-1)


FAMILIES = _read_header()

# family -> the spellings of each entry NAME in class VLN
SPELLINGS = {
    "VLN_CONST_INTS": ["{}"],
    "VLN_CONST_DBLS": ["{}"],
    "VLN_CONST_STRS": ["{}"],
    "VLN_ERRORS": ["ERROR_{}", "Error.{}"],
    "VLN_STATUSES": ["{}", "Status.{}"],
    "VLN_CB_WHERES": ["Callback.{}"],
    "VLN_CB_WHATS": ["Callback.{}"],
    "VLN_OPCODES": ["OPCODE_{}"],
    "VLN_BATCH_STATUSES": ["BATCH_{}"],
}


def _lookup(cls, dotted):
    for part in dotted.split("."):
        cls = getattr(cls, part)
    return cls


def test_header_has_every_family():
    assert set(FAMILIES) == set(SPELLINGS)
    assert all(FAMILIES.values())


@pytest.mark.parametrize("family", sorted(SPELLINGS))
def test_family_matches_header(family):
    from voviride._vln import VLN

    for name, value in FAMILIES[family]:
        for spelling in SPELLINGS[family]:
            got = _lookup(VLN, spelling.format(name))
            assert got == value and type(got) is type(value), (spelling.format(name), got, value)


def test_values_the_modules_rely_on():
    from voviride._vln import VLN

    assert (VLN.LESS_EQUAL, VLN.GREATER_EQUAL, VLN.EQUAL) == ("<", ">", "=")
    assert VLN.INFINITY < VLN.UNDEFINED
    assert VLN.Error.OPTIMIZATION_IN_PROGRESS == VLN.ERROR_OPTIMIZATION_IN_PROGRESS
    assert isinstance(VLN.INTERNAL, int)
    assert VLN.__module__ == VLN.Error.__module__ == "voviride._vln"
    assert VLN.Error.__qualname__ == "VLN.Error"
