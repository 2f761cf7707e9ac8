"""Sums never change an operand that something else still holds: running totals, chains and
NumPy object arrays whose items come back as inputs."""

import numpy as np


def test_totals_leave_every_held_operand_unchanged(core, canon, xyz):
    x, y, z = xyz
    e = x + y
    f = e + z  # e is held by a name: unchanged
    g = 0 + e
    assert canon(e) == ({x: 1.0, y: 1.0}, {}, 0.0) and canon(g) == canon(e) and g is not e
    assert canon(f) == ({x: 1.0, y: 1.0, z: 1.0}, {}, 0.0)
    assert canon(x + y + z + 1 - x) == ({y: 1.0, z: 1.0}, {}, 1.0)
    assert canon(sum([x, y, z, 2 * x])) == ({x: 3.0, y: 1.0, z: 1.0}, {}, 0.0)
    assert canon(sum(v + 1 for v in xyz)) == ({x: 1.0, y: 1.0, z: 1.0}, {}, 3.0)


def test_object_arrays_keep_their_items(core, canon, xyz):
    x, y, z = xyz
    items = np.empty(3, dtype=object)
    items[:] = [x + 0, y + 0, z + 0]
    running = np.cumsum(items)  # each output is the next step's input, handed over borrowed
    assert [canon(r)[0] for r in running] == [{x: 1.0}, {x: 1.0, y: 1.0}, {x: 1.0, y: 1.0, z: 1.0}]
    assert [canon(i)[0] for i in items] == [{x: 1.0}, {y: 1.0}, {z: 1.0}]
    one = np.empty(1, dtype=object)
    one[0] = x + y
    shifted = one + 1
    assert canon(one[0]) == ({x: 1.0, y: 1.0}, {}, 0.0)
    assert canon(shifted[0]) == ({x: 1.0, y: 1.0}, {}, 1.0)
