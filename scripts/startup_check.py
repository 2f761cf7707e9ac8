"""Starts an interpreter many times on two busy cores and counts the starts that hang.

    python scripts/startup_check.py [--starts N] [--timeout S] [--jobs J] PYTHON CODE [CODE...]

Each CODE runs N times as `PYTHON -c CODE`, J starts at a time, pinned to two cores of this
process's affinity that two busy loops of our own keep loaded, so that the interpreter's threads
are preempted as on a loaded machine. A start that has not ended after S seconds counts as hung
and is killed; one that exits with an error counts as failed. Prints one line per CODE and exits
with 1 when any start hung or failed, so that set-up and CI can run it as a check.

It runs on any Python 3 and needs nothing but the standard library: scripts/test.sh runs it with
the interpreter under test as PYTHON.
"""

import argparse
import ctypes
import os
import signal
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

BUSY = "while True:\n    pass\n"
PR_SET_PDEATHSIG = 1


def die_with_parent():
    # The busy loops end with this process, however it ends.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def pick_cores():
    cores = sorted(os.sched_getaffinity(0))
    return set(cores[:2])


def start_busy(cores, count):
    procs = []
    for _ in range(count):
        p = subprocess.Popen(
            [sys.executable, "-c", BUSY],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            preexec_fn=die_with_parent,
        )
        os.sched_setaffinity(p.pid, cores)
        procs.append(p)
    return procs


def one_start(python, code, timeout, cores):
    began = time.monotonic()
    p = subprocess.Popen(
        [python, "-c", code],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        # Pinned before the interpreter starts, so that every thread it makes is pinned too.
        preexec_fn=lambda: os.sched_setaffinity(0, cores),
    )
    try:
        _, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "hung", timeout, ""
    took = time.monotonic() - began
    if p.returncode != 0:
        return "failed", took, err.decode(errors="replace").strip().splitlines()[-1:]
    return "ok", took, ""


def check(python, code, starts, timeout, jobs, cores):
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda _: one_start(python, code, timeout, cores), range(starts)))
    hung = sum(r[0] == "hung" for r in results)
    failed = [r for r in results if r[0] == "failed"]
    times = sorted(r[1] for r in results if r[0] == "ok")
    median = statistics.median(times) if times else float("nan")
    slowest = times[-1] if times else float("nan")
    slow = sum(t > 5 for t in times)
    print(
        f"startup: {python} -c {code!r}: {hung} of {starts} hung (>{timeout:g} s), "
        f"{len(failed)} failed; median {median:.2f} s, {slow} over 5 s, slowest {slowest:.2f} s",
        flush=True,
    )
    for r in failed[:3]:
        print(f"startup:   failed: {r[2]}", flush=True)
    return hung == 0 and not failed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--starts", type=int, default=200)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--busy", type=int, default=2, help="busy loops on the two cores")
    ap.add_argument("python")
    ap.add_argument("code", nargs="+")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    cores = pick_cores()
    busy = start_busy(cores, args.busy)
    try:
        ok = all(
            [
                check(args.python, code, args.starts, args.timeout, args.jobs, cores)
                for code in args.code
            ]
        )
    finally:
        for p in busy:
            p.kill()
            p.wait()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
