"""The Batch handle as a Python object: opening, names, equality, listing, error texts."""

import pytest


@pytest.mark.parametrize(
    "batch_id",
    ["../x", "a/b", "a\\b", "..", ".", "", "x" * 201, "id with space", "/abs"],
)
def test_identifiers_never_leave_the_store(store, Batch, VLN, VelnorError, batch_id):
    with pytest.raises(VelnorError) as info:
        Batch(batch_id)
    assert info.value.errno == VLN.Error.INVALID_ARGUMENT
    assert info.value.message.startswith("Invalid batch identifier")


def test_opening_failures(store, Batch, VLN, VelnorError, monkeypatch):
    from voviride._core import Env

    with pytest.raises(VelnorError) as info:
        Batch("unknown")
    assert info.value.errno == VLN.Error.DATA_NOT_AVAILABLE
    assert info.value.message == "Unknown batch request 'unknown'"
    with pytest.raises(ValueError, match="embedded null"):
        Batch("ab\0cd")
    with pytest.raises(AttributeError):
        Batch("x", env=object())  # no _cenv
    closed = Env()
    closed.close()
    with pytest.raises(VelnorError) as info:
        Batch("x", env=closed)  # a null environment handle
    assert info.value.errno == VLN.Error.NULL_ARGUMENT
    assert info.value.message == "Failed to create environment"
    monkeypatch.delenv("VLN_BATCH_DIR")
    with pytest.raises(VelnorError) as info:
        Batch("x")
    assert info.value.errno == VLN.Error.BATCH and "BatchDir" in info.value.message


def test_identifier_is_the_str_of_any_object(store, Batch, VLN):
    store.put("12345", VLN.BATCH_CREATED)
    b = Batch(12345)
    assert b.BatchID == "12345" and b.BatchStatus == VLN.BATCH_CREATED


def test_unknown_names_and_read_only_attributes(store, Batch, VLN):
    b = Batch(store.submit())
    for name in ("Nope", "_private", "__dunder__"):
        with pytest.raises(AttributeError) as info:
            getattr(b, name)
        assert str(info.value) == f"Unknown batch attribute '{name.lower()}'"
    for name in ("BatchStatus", "batchid", "BATCHERRORCODE"):
        with pytest.raises(AttributeError, match=f"^Attribute '{name}' cannot be set$"):
            setattr(b, name, 1)
    with pytest.raises(AttributeError, match="Unknown batch attribute 'nope'"):
        b.Nope = 1
    assert "BatchStatus" not in b.__dict__ and "Nope" not in b.__dict__
    b._mine = 5
    assert b._mine == 5 and b.__dict__["_mine"] == 5
    with pytest.raises(IndexError):
        setattr(b, "", 1)
    assert b.BatchStatus == VLN.BATCH_SUBMITTED


def test_equality_repr_and_hash(store, Batch, VelnorError):
    a_id, b_id = store.submit(), store.submit()
    a1, a2, other = Batch(a_id), Batch(a_id), Batch(b_id)
    assert a1 == a2 and a1 != other
    assert (a1 == a_id) is False and (a1 == None) is False  # noqa: E711
    assert repr(a1) == f"<voviride.Batch, ID {a_id}>"
    with pytest.raises(TypeError):
        hash(a1)
    other.dispose()
    with pytest.raises(VelnorError) as info:
        a1 == other
    assert info.value.errno == 0


def test_dir_lists_class_fields_and_library_names(store, Batch):
    b = Batch(store.submit())
    names = dir(b)
    assert names == sorted(set(names))
    assert {"abort", "getJSONSolution", "_cbatch", "_cenv", "_uenv", "__eq__"} <= set(names)
    assert {"BatchErrorCode", "BatchErrorMessage", "BatchID", "BatchStatus"} <= set(names)
    b.dispose()
    assert "BatchStatus" not in dir(b)  # no environment left to ask


def test_error_messages_built_from_a_batch(store, Batch, VelnorError):
    b = Batch(store.submit())
    b.abort()
    with pytest.raises(VelnorError) as info:
        b.abort()
    assert str(VelnorError(1, b)) == info.value.message  # the batch environment's last text
    b.dispose()
    assert str(VelnorError(1, b)) == "Failed to create batch request"


def test_class_layout(Batch):
    assert Batch.__module__ == "voviride._batch" and Batch.__bases__ == (object,)
    assert Batch.__hash__ is None
    for name in ("BatchErrorCode", "BatchErrorMessage", "BatchID", "BatchStatus"):
        assert name in Batch.__doc__
    for name in (
        "dispose",
        "abort",
        "retry",
        "discard",
        "update",
        "getJSONSolution",
        "writeJSONSolution",
    ):
        doc = getattr(Batch, name).__doc__
        assert all(
            s in doc for s in ("ROUTINE:", "PURPOSE:", "ARGUMENTS:", "RETURN VALUE:", "EXAMPLE:")
        )
    assert "NOTES:" in Batch.dispose.__doc__
    assert "synonym" in Batch.close.__doc__ and "PURPOSE" not in Batch.close.__doc__
    unopened = Batch.__new__(Batch)
    assert unopened._cbatch is None
    assert repr(unopened) == "<voviride.Batch, invalid or closed state>"
