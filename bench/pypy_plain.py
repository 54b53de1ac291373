"""The plain classes under PyPy: every benchmark case's plain call, timed once the JIT is warm.

    pypy3 bench/pypy_plain.py [--quick] [--only MODULE ...] [--json FILE]

bench/run.py --pypy PYPY runs this (`./dev bench` gives it Debian's PyPy, with
networkx in .venv-pypy) after the CPython cases, and puts the medians beside
theirs.  The cases are made by the same bench_*.py functions, so the inputs are
the CPython run's: the same generated files, trees and values.  PyPy cannot
load the native modules; here `pellar.<module>` stands for the plain class's
module, and only the plain calls are timed.

Each case's plain call is first run until the JIT has compiled its loops: at
least WARM_CALLS calls and WARM_SECONDS of them (fewer with --quick); then the
median of `repeat` samples (at least MIN_REPEAT), each sample `number` calls,
with a garbage collection before each, as on CPython.
"""
from __future__ import annotations

import argparse
import importlib
import json
import pathlib
import platform
import statistics
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "outside")]

import benchlib  # noqa: E402
import plain  # noqa: E402

MODULES = ["refbook", "recsift", "edgewriter", "genomatch", "dirscan"]
WARM_CALLS, WARM_SECONDS, MIN_REPEAT = 3, 2.0, 5
QUICK_WARM_CALLS, QUICK_WARM_SECONDS, QUICK_MIN_REPEAT = 2, 0.3, 3
WARM_MAX_CALLS = 50


def plain_as_pellar() -> None:
    """`import pellar.recsift` (and the others) gives the plain module."""
    sys.modules["pellar"] = plain
    for name in MODULES:
        sys.modules[f"pellar.{name}"] = importlib.import_module(f"plain.{name}")


def warm_median(fn, number: int, repeat: int, warm_calls: int, warm_seconds: float):
    """The warm-up samples, then the median of `repeat` samples."""
    warm = []
    start = time.perf_counter()
    while len(warm) < warm_calls or (time.perf_counter() - start < warm_seconds and len(warm) < WARM_MAX_CALLS):
        warm.append(benchlib.sample_seconds(fn, number))
    return statistics.median(benchlib.sample_seconds(fn, number) for _ in range(repeat)), warm


def fmt(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.1f} us"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small sizes, a short warm-up")
    ap.add_argument("--only", nargs="*", default=None, help="modules to run")
    ap.add_argument("--json", metavar="FILE", help="write the figures to FILE")
    args = ap.parse_args(argv)
    if platform.python_implementation() != "PyPy":
        ap.error(f"this runs on PyPy, not {platform.python_implementation()}")
    warm_calls, warm_seconds, min_repeat = ((QUICK_WARM_CALLS, QUICK_WARM_SECONDS, QUICK_MIN_REPEAT) if args.quick
                                            else (WARM_CALLS, WARM_SECONDS, MIN_REPEAT))
    plain_as_pellar()
    benchlib.FIGURES_BESIDE = False
    version = "PyPy %d.%d.%d (Python %d.%d)" % (*sys.pypy_version_info[:3], *sys.version_info[:2])
    print(f"== the plain classes on {version}", flush=True)
    # A module whose cases cannot be made here, or a case that fails, is
    # reported as such; the others still run.
    rows, failed = [], {}
    for name in args.only or MODULES:
        try:
            made = importlib.import_module(f"bench_{name}").cases(args.quick)
        except Exception as exc:  # noqa: BLE001 - reported in the table
            if isinstance(exc, ModuleNotFoundError) and exc.name == f"bench_{name}":
                continue
            traceback.print_exc()
            failed[name] = f"{type(exc).__name__}: {exc}"[:100]
            continue
        for case in made:
            if case.plain is None:
                continue
            try:
                median, warm = warm_median(case.plain, case.number, max(case.repeat, min_repeat), warm_calls,
                                           warm_seconds)
            except Exception as exc:  # noqa: BLE001 - reported in the table
                traceback.print_exc()
                rows.append({"module": case.module, "case": case.name, "pypy_s": None,
                             "pypy_note": f"failed on PyPy: {type(exc).__name__}"})
                continue
            warmup = f"{len(warm)} warm-up runs, the first {fmt(warm[0])}, the last {fmt(warm[-1])}"
            rows.append({"module": case.module, "case": case.name, "pypy_s": median, "pypy_warmup": warmup})
            print(f"{case.module}  {case.name}  {fmt(median)}  ({warmup})", flush=True)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"version": version, "rows": rows, "failed": failed}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
