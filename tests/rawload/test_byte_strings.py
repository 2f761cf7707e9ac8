"""The byte strings of the whole-model load that the library reads as text or as codes: a NUL
byte is refused before the load, never a name cut short or a row or column of no known kind."""

import pytest


@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize("name", [b"a\0b", b"\0", bytearray(b"ab\0")])
def test_a_model_name_with_a_nul_byte_is_refused(rl, env, helpers_rl, check, name):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        rl._load_model_memoryview(env=env, check=check, modelname=name, **helpers_rl.arrays())


def test_the_name_is_tested_as_the_library_would_read_it(rl, env, helpers_rl):
    # A number conversion runs Python code after the types were tested: a NUL it puts into the
    # name is refused all the same.
    name = bytearray(b"lp")

    class Cuts:
        def __int__(self):
            name[1:1] = b"\0"
            return 2

    kw = helpers_rl.arrays()
    kw.update(numvars=Cuts())
    with pytest.raises(ValueError, match="^embedded null byte$"):
        rl._load_model_memoryview(env=env, check=False, modelname=name, **kw)


@pytest.mark.parametrize("name", [b"a b", bytearray(b"lp"), b""])
def test_whole_names_are_kept(rl, env, helpers_rl, name):
    m = rl._load_model_memoryview(env=env, modelname=name, **helpers_rl.arrays())
    try:
        assert m.ModelName == name.decode()
    finally:
        m.dispose()


@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize(
    "over, text",
    [
        (dict(sense=b"\0"), "Invalid constraint sense '?' (code 0); expected '<', '>' or '='"),
        (dict(vtype=b"C\0"), "Invalid variable type '?' (code 0); expected B, C, I, S or N"),
    ],
)
def test_nul_codes_are_refused_by_the_library(rl, env, helpers_rl, VelnorError, check, over, text):
    with pytest.raises(VelnorError) as err:
        rl._load_model_memoryview(env=env, check=check, **helpers_rl.arrays(**over))
    assert str(err.value) == text
