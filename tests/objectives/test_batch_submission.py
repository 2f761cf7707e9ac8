"""optimizeBatch hands the committed model to the batch store; the request, solved by
Batch.update, reports the objective value of optimize."""

import json

import pytest


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("VLN_BATCH_DIR", str(tmp_path / "store"))
    (tmp_path / "store").mkdir()
    return tmp_path / "store"


def test_batch_gives_the_objective_of_optimize(store, new_model, VLN, VelnorError):
    from voviride._batch import Batch

    m = new_model()
    x, y = m.addVar(ub=3, name="x"), m.addVar(ub=5, name="y")
    m.addConstr(x + 2 * y <= 8)  # pending: optimizeBatch commits it
    m.setObjective(3 * x + 2 * y, VLN.MAXIMIZE)
    try:
        batch_id = m.optimizeBatch()
    except VelnorError as e:
        if e.errno == VLN.Error.NOT_SUPPORTED:
            pytest.skip("the library was built without its batch store")
        raise
    assert isinstance(batch_id, str) and 0 < len(batch_id.encode()) < 512
    assert m.NumConstrs == 1
    b = Batch(batch_id)
    b.update()
    assert b.BatchStatus == VLN.BATCH_COMPLETED
    solved = json.loads(b.getJSONSolution())
    m.optimize()
    assert solved["SolutionInfo"]["ObjVal"] == pytest.approx(m.ObjVal)
