"""The store never follows a symbolic link inside it, and refuses damaged status files."""

import os

import pytest


@pytest.fixture
def outside(tmp_path, store):
    """A request-like folder outside the store, with files that must stay as they are."""
    folder = tmp_path / "outside"
    folder.mkdir()
    (folder / "status").write_text("status 5\nerrorcode 0\nerrormessage \n")
    (folder / "solution.json").write_text("{}")
    (folder / "request.json").write_text("{}")
    return folder


def _snapshot(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


@pytest.mark.parametrize("where", ["folder", "status", "solution.json"])
def test_links_inside_the_store_are_refused(store, outside, Batch, VLN, VelnorError, where):
    """A request folder that is a link, or a link among its files, is refused by every call
    and what it points to stays untouched."""
    if where == "folder":
        batch_id = "linked"
        os.symlink(outside, store.path / batch_id)
    else:
        batch_id = store.put("real", VLN.BATCH_COMPLETED, solution="{}")
        target = store.path / batch_id / where
        target.unlink()
        os.symlink(outside / where, target)
    before = _snapshot(outside)
    if where == "solution.json":
        b = Batch(batch_id)  # the status is a plain file: the request opens
        calls = [b.getJSONSolution, b.discard]
    else:
        calls = [lambda: Batch(batch_id)]
    for call in calls:
        with pytest.raises(VelnorError) as info:
            call()
        assert info.value.errno == VLN.Error.BATCH
        assert "symbolic link" in info.value.message and batch_id in info.value.message
    assert _snapshot(outside) == before
    assert os.path.islink(
        store.path / batch_id if where == "folder" else store.path / batch_id / where
    )


@pytest.mark.parametrize(
    "status_text",
    [
        "status banana\n",
        "status 99999999999999999999\n",
        "status 42\n",
        "status 2\nerrorcode x\n",
        "status 2\ndiscarded yes\n",
        "errorcode 0\n",
        "status 2\nsomething else\n",
        "status\n",
    ],
    ids=[
        "word",
        "overflow",
        "unknown-status",
        "bad-errorcode",
        "bad-discarded",
        "no-status",
        "unknown-line",
        "empty-value",
    ],
)
def test_damaged_status_files_are_refused(store, Batch, VLN, VelnorError, status_text):
    folder = store.path / "damaged"
    folder.mkdir()
    (folder / "status").write_text(status_text)
    with pytest.raises(VelnorError) as info:
        Batch("damaged")
    assert info.value.errno == VLN.Error.BATCH
    assert "status file of batch request 'damaged' is damaged" in info.value.message


def test_a_request_opened_before_damage_refuses_later_calls(store, Batch, VLN, VelnorError):
    b = Batch(store.submit())
    (store.path / b.BatchID / "status").write_text("status banana\n")
    for call in (b.update, b.abort, b.discard):
        with pytest.raises(VelnorError, match="is damaged"):
            call()
    assert b.BatchStatus == VLN.BATCH_SUBMITTED  # the last good reading stands
