"""A batch request through its life on the local store: open, read, abort, retry, discard, solve."""

import json
import pathlib

import pytest


def test_submission_writes_model_and_parameters(store):
    first, second = store.submit(3), store.submit()
    assert first != second
    request = json.loads((store.path / first / "request.json").read_text())
    columns = request["model"]["columns"]
    assert [c["name"] for c in columns] == ["v0", "v1", "v2"]
    assert columns[0]["ub"] == 1e100
    assert request["parameters"]["UpdateMode"] == 1


def test_open_and_read_attributes(store, Batch, VLN):
    from voviride._core import velnor

    batch_id = store.submit()
    b = Batch(batch_id)
    assert b._uenv is velnor._getdefaultenv()
    assert (b.BatchID, b.BatchStatus, b.BatchErrorCode, b.BatchErrorMessage) == (
        batch_id,
        VLN.BATCH_SUBMITTED,
        0,
        "",
    )
    assert b.batchstatus == b.BATCHSTATUS == b.bAtChStAtUs == VLN.BATCH_SUBMITTED
    assert type(b.BatchStatus) is int and type(b.BatchID) is str
    env = velnor._getdefaultenv()
    assert Batch(batchID=batch_id, env=env)._uenv is env


def test_update_runs_the_worker(store, Batch, VLN):
    b = Batch(store.submit())
    b.update()
    assert (b.BatchStatus, b.BatchErrorCode, b.BatchErrorMessage) == (VLN.BATCH_COMPLETED, 0, "")
    solution = json.loads(b.getJSONSolution())
    assert solution["SolutionInfo"]["Status"] == VLN.OPTIMAL
    b.update()  # a finished request stays as it is
    assert b.BatchStatus == VLN.BATCH_COMPLETED


def test_abort_and_retry_follow_the_status(store, Batch, VLN, VelnorError):
    b = Batch(store.submit())
    b.abort()
    assert b.BatchStatus == VLN.BATCH_ABORTED
    with pytest.raises(VelnorError) as info:
        b.abort()
    assert info.value.errno == VLN.Error.BATCH and "cannot be aborted" in info.value.message
    b.retry()
    assert b.BatchStatus == VLN.BATCH_SUBMITTED
    with pytest.raises(VelnorError) as info:
        b.retry()
    assert info.value.errno == VLN.Error.BATCH and "cannot be retried" in info.value.message
    b.update()  # solved: a completed request cannot be retried
    with pytest.raises(VelnorError, match="cannot be retried"):
        b.retry()
    failed = Batch(store.put("failed", VLN.BATCH_FAILED, errorcode=1, errormessage="no memory"))
    failed.retry()
    assert (failed.BatchStatus, failed.BatchErrorCode, failed.BatchErrorMessage) == (
        VLN.BATCH_SUBMITTED,
        0,
        "",
    )


def test_attributes_are_cached_until_update(store, Batch, VLN):
    batch_id = store.submit()
    watcher, actor = Batch(batch_id), Batch(batch_id)
    actor.abort()
    assert watcher.BatchStatus == VLN.BATCH_SUBMITTED
    watcher.update()
    assert watcher.BatchStatus == VLN.BATCH_ABORTED
    assert Batch(batch_id).BatchStatus == VLN.BATCH_ABORTED


def test_discard_removes_the_data(store, Batch, VLN, VelnorError):
    batch_id = store.put("done", VLN.BATCH_COMPLETED, solution='{"x": 1}')
    b = Batch(batch_id)
    b.discard()
    assert not (store.path / batch_id / "solution.json").exists()
    for call in (b.update, b.getJSONSolution, b.abort, lambda: Batch(batch_id)):
        with pytest.raises(VelnorError) as info:
            call()
        assert info.value.errno == VLN.Error.DATA_NOT_AVAILABLE
        assert "discarded" in info.value.message


@pytest.mark.parametrize(
    "text", ['{"SolutionInfo": {"Status": 2}, "Vars": []}', "", "\u00e9t\u00e9"]
)
def test_json_solution_of_a_completed_request(store, Batch, VLN, tmp_path, text):
    b = Batch(store.put("solved", VLN.BATCH_COMPLETED, solution=text))
    assert b.getJSONSolution() == text
    for name in (tmp_path / "a.json", str(tmp_path / "b.json"), bytes(tmp_path / "c.json")):
        assert b.writeJSONSolution(name) is None
        assert pathlib.Path(name.decode() if isinstance(name, bytes) else name).read_text() == text


def test_json_solution_failures(store, Batch, VLN, VelnorError, tmp_path):
    pending = Batch(store.submit())
    for call in (pending.getJSONSolution, lambda: pending.writeJSONSolution(tmp_path / "x.json")):
        with pytest.raises(VelnorError) as info:
            call()
        assert info.value.errno == VLN.Error.DATA_NOT_AVAILABLE
        assert "no solution" in info.value.message
    assert not (tmp_path / "x.json").exists()
    bad = Batch(store.put("bad", VLN.BATCH_COMPLETED, solution=b'{"x": "\xff"}'))
    with pytest.raises(UnicodeDecodeError):
        bad.getJSONSolution()
    assert bad.getJSONSolution.__doc__.lstrip().startswith("ROUTINE:")
    solved = Batch(store.put("ok", VLN.BATCH_COMPLETED, solution="{}"))
    with pytest.raises(TypeError):
        solved.writeJSONSolution(3.5)
    with pytest.raises(ValueError, match="embedded null byte"):
        solved.writeJSONSolution(str(tmp_path / "a\0b.json"))
    with pytest.raises(VelnorError) as info:
        solved.writeJSONSolution(tmp_path / "missing-folder" / "x.json")
    assert info.value.errno == VLN.Error.FILE_WRITE


def test_dispose_and_use_after_dispose(store, Batch, VLN, VelnorError):
    batch_id = store.submit()
    b = Batch(batch_id)
    assert b.dispose() is None
    assert (b._cbatch, b._cenv, b._uenv) == (None, None, None)
    assert b.dispose() is None and b.close() is None
    assert repr(b) == "<voviride.Batch, invalid or closed state>"
    for read in (lambda: b.BatchID, lambda: hasattr(b, "BatchStatus"), lambda: b.Nope):
        with pytest.raises(VelnorError) as info:
            read()
        assert (info.value.errno, info.value.message) == (0, "Batch has already been freed")
    for method in (b.update, b.abort, b.retry, b.discard, b.getJSONSolution):
        with pytest.raises(VelnorError) as info:
            method()
        assert info.value.errno == VLN.Error.NULL_ARGUMENT
        assert info.value.message == "Failed to create batch request"
    b._note = 1  # underscore fields stay writable
    assert b.__dict__["_note"] == 1
    # The request itself outlives the local handle.
    assert Batch(batch_id).BatchStatus == VLN.BATCH_SUBMITTED


def test_close_exit_and_del_reach_dispose_by_name(store, Batch):
    calls = []

    class Recording(Batch):
        def dispose(self):
            calls.append("dispose")
            return super().dispose()

    batch_id = store.submit()
    with pytest.raises(KeyError):
        with Recording(batch_id) as b:
            raise KeyError("inside")
    assert calls == ["dispose"] and b._cbatch is None
    r = Recording(batch_id)
    r.close()
    del r
    assert calls == ["dispose", "dispose", "dispose"]  # close, then the finaliser


def test_nonlinear_constraints_travel_with_their_trees(store, Batch, VLN):
    import voviride._model as vm
    from voviride._helpers import exp, sin

    m = vm.Model("nl")
    m.Params.OutputFlag = 0
    x = m.addVars(3, lb=-1, ub=1)
    y = m.addVars(3, ub=10)
    for i in range(3):
        m.addConstr(y[i] == exp(x[i]))
    m.addConstr(y[0] + sin(x[2]) <= 4, name="s")
    m.update()
    m.remove(m.getNLConstrs()[1])  # the other trees keep their nodes
    m.update()
    want = [m.getNLConstrLHSAdv(c) for c in m.getNLConstrs()]
    batch_id = m.optimizeBatch()
    m.dispose()
    request = json.loads((store.path / batch_id / "request.json").read_text())
    trees = [c["tree"] for c in request["model"]["nlconstrs"]]
    assert [c["name"] for c in request["model"]["nlconstrs"]][-1] == "s"
    assert [t["opcode"] for t in trees] == [list(w[0]) for w in want]
    assert [t["parent"] for t in trees] == [list(w[2]) for w in want]
    b = Batch(batch_id)
    b.update()  # the worker reads the trees back
    assert b.BatchStatus == VLN.BATCH_COMPLETED
