"""Keys of generator expressions read back from the suspended frame, on the running interpreter."""

import types

import pytest


def keys_of(fa, gen):
    key = fa._genexpr_key(gen)
    return [key() for _ in gen]


def make_cases(offset):
    """Generator expressions of the forms Model.addConstrs receives; `offset` is a free
    variable of the enclosing function, never a key."""
    return [
        ((i + offset for i in range(3)), [0, 1, 2]),
        ((i for i in range(2) for j in "ab"), [(0, "a"), (0, "b"), (1, "a"), (1, "b")]),
        ((i + j for i, j in [(1, 2), (3, 4)]), [(1, 2), (3, 4)]),
        ((i for i in range(3) if i > 0), [1, 2]),
        ((sum(i * j for j in range(2)) for i in range(3)), [0, 1, 2]),
        ((lambda: i for i in range(2)), [0, 1]),
        (([j * i for j in range(2)] for i in range(3)), [0, 1, 2]),
        (
            (i * k for i in range(2) for _x in [0] for k in (5, 6)),
            [(0, 0, 5), (0, 0, 6), (1, 0, 5), (1, 0, 6)],
        ),
        ((j for i in range(2) for j in range(i)), [(1, 0)]),
    ]


@pytest.mark.parametrize("case", range(len(make_cases(0))))
def test_keys_follow_loop_variables(fa, case):
    gen, expected = make_cases(100)[case]
    assert keys_of(fa, gen) == expected


def test_key_before_first_element_and_failures(fa):
    gen = (i for i in range(2))
    key = fa._genexpr_key(gen)
    with pytest.raises(KeyError):
        key()
    assert keys_of(fa, (i for i in range(2) for j in range(2)))[0] == (0, 0)
    multi = fa._genexpr_key(i for i in range(2) for j in range(2))
    assert multi() == ()
    with pytest.raises(AttributeError):
        fa._genexpr_key([1, 2])
    done = (i for i in range(1))
    list(done)
    with pytest.raises(AttributeError):
        fa._genexpr_key(done)


def test_no_candidate_raises_index_error_per_call(fa):
    holder = types.SimpleNamespace(a=0)
    gen = (1 for holder.a in range(2))
    key = fa._genexpr_key(gen)
    next(gen)
    with pytest.raises(IndexError):
        key()


def test_instruction_argvals_and_simplify_tuple(fa):
    code = (i for i in range(2) for j in "ab").gi_frame.f_code
    names = fa._instruction_argvals(code)
    assert iter(names) is names  # lazy
    names = list(names)
    assert names.index("i") < names.index("j")
    assert fa.simplify_tuple((5,)) == 5
    pair, empty = (1, 2), ()
    assert fa.simplify_tuple(pair) is pair and fa.simplify_tuple(empty) is empty
