"""addSOS and getSOS: default and given weights, the check order of the adder, pending handles
refused until update, and failed adds that leave the cache as it was."""

import numpy as np
import pytest

from voviride._tensorkit import MVar


def test_sos_read_back_with_the_cached_handles(model, xyz, core):
    x, y, z, _ = xyz
    s1 = model.addSOS(1, [x, y, z])
    s2 = model.addSOS(2, (MVar(np.array([y], dtype=object)), x), [3, 1])
    assert type(s1) is core.SOS and s1._sosno == -1 and model._sos[-1] is s2
    model.update()
    assert model.getSOS(s1) == (1, [x, y, z], [1.0, 2.0, 3.0])
    sostype, members, weights = model.getSOS(s2)
    assert (sostype, weights) == (2, [3.0, 1.0])  # nothing sorted
    assert members[0] is y and members[1] is x
    assert type(sostype) is int and type(members) is list


def test_pending_sos_is_refused_until_update(model, xyz, VLN, vln_error):
    x, y, _, _ = xyz
    s = model.addSOS(1, [x, y])
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "SOS not in model"):
        model.getSOS(s)
    model.update()
    assert model.getSOS(s)[0] == 1


@pytest.mark.parametrize(
    "call, error, text",
    [
        # the length check comes before the type is looked at
        (
            "model.addSOS('bad', [x, y], [1])",
            0,
            "Length of weight list differs from length of variable list",
        ),
        ("model.addSOS('bad', [x, y])", TypeError, None),
        ("model.addSOS(1, [x, 3])", TypeError, "3 is not a variable"),
        ("model.addSOS(1, [x, foreign])", "NOT_IN_MODEL", "Variable not in model"),
        ("model.addSOS(1, [x, y], [1, 'w'])", TypeError, None),
        ("model.addSOS(1, x)", TypeError, None),
        ("model.addSOS(1, [MVar(np.array([x, y], dtype=object))])", ValueError, None),
        ("model.addSOS(1, [x, x])", "library", None),  # duplicates: the library's refusal
        ("model.addSOS(7, [x, y])", "library", None),
    ],
)
def test_refusals_leave_the_cache(model, xyz, foreign, check_failure, call, error, text):
    x, y, _, _ = xyz
    before = list(model._sos)
    with pytest.raises(Exception) as info:
        eval(call)
    check_failure(info.value, error, text)
    assert model._sos == before
    model.update()
    assert model.NumSOS == 0


def test_variable_pending_in_update_mode_0(model0, VLN, vln_error):
    x, y = model0.addVar(), model0.addVar()
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "Variable not in model"):
        model0.addSOS(1, [x, y])
    model0.update()
    s = model0.addSOS(1, [x, y])
    model0.update()
    assert model0.getSOS(s) == (1, [x, y], [1.0, 2.0])


def test_getsos_of_other_objects(model, xyz, mm, VLN, vln_error):
    x, y, _, _ = xyz
    with pytest.raises(TypeError):
        model.getSOS(x)
    other = mm.Model()
    v = other.addVar()
    other.update()
    s = other.addSOS(1, [v])
    other.update()
    with vln_error(VLN.ERROR_NOT_IN_MODEL, "SOS not in model"):
        model.getSOS(s)
    other.dispose()
