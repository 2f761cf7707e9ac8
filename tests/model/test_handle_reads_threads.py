"""Handle reads and indexed wildcard sums from several threads at once give every thread the
values a lone reader gets."""

import threading

from voviride._model import Model


def test_concurrent_reads_and_sums():
    m = Model()
    m.Params.OutputFlag = 0
    x = m.addVars(30, 20, ub=1.0, obj=-1.0)
    m.optimize()
    xs = list(x.values())
    expected_sum = [x.sum(i, "*").size() for i in range(30)]
    failures = []

    def reader():
        try:
            for _ in range(20):
                assert m.getAttr("X", xs) == [1.0] * len(xs)
                assert [v.X for v in xs[:50]] == [1.0] * 50
                assert [x.sum("*", j).size() for j in range(20)] == [30] * 20
                assert [x.sum(i, "*").size() for i in range(30)] == expected_sum
        except Exception as e:  # reported below, from the main thread
            failures.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    m.dispose()


def test_single_reads_while_the_attribute_layer_is_swapped():
    import voviride._propio as propio

    m = Model()
    m.Params.OutputFlag = 0
    xs = list(m.addVars(50, ub=1.0, obj=-1.0).values())
    m.optimize()
    real = propio._getattr
    failures = []
    done = threading.Event()

    def reader():
        try:
            while not done.is_set():
                assert [v.X for v in xs] == [1.0] * 50
        except Exception as e:  # reported below, from the main thread
            failures.append(e)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for _ in range(200):  # the C road and the Python one in turn, under the readers
            propio._getattr = lambda obj, attrname, is_model=False: real(obj, attrname, is_model)
            propio._getattr = real
    finally:
        propio._getattr = real
        done.set()
        for t in threads:
            t.join()
    assert failures == []
    m.dispose()
