"""Benchmark runner: every native method against its plain-Python equivalent, in one run.

    python bench/run.py                 all cases, full sizes
    python bench/run.py --quick         small sizes (a smoke run)
    python bench/run.py --only recsift  cases of some modules
    python bench/run.py --markdown      also print the table as Markdown
    python bench/run.py --json FILE     also write the figures as JSON
    python bench/run.py --readme        put the Markdown table into README.md (and
                                        bench/results/latest.json), replacing the
                                        figures of the modules that ran
    python bench/run.py --chart FILE    draw the figures as a PNG chart (needs matplotlib)
    python bench/run.py --pypy PYPY     also time the plain classes under PyPy (the
                                        interpreter of an environment with networkx)
    python bench/run.py --pypy-absent WHY   say in the PyPy column why there is none

Figures are medians of several samples, taken in turn (native, plain, floor,
native, ...) so that all see the same machine; ratio = plain / native (how many
times faster the native module is), floor ratio = native / floor.  The PyPy
column is the plain call's median under PyPy (bench/pypy_plain.py), timed after
the CPython cases, on the same inputs, once the JIT has warmed up.
(`./dev bench ARGS` builds the modules first and runs this, with Debian's PyPy.)
"""
from __future__ import annotations

import argparse
import importlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from benchlib import Case, alternating_medians  # noqa: E402

MODULES = ["refbook", "recsift", "edgewriter", "genomatch", "dirscan"]


def fmt(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.1f} us"


def measure(case: Case) -> dict:
    native, plain, floor = alternating_medians([case.native, case.plain, case.floor], case.number, case.repeat)
    return {
        "module": case.module,
        "case": case.name,
        "native_s": native,
        "plain_s": plain,
        "floor_s": floor,
        "speedup": plain / native if plain else None,
        "vs_floor": native / floor if floor else None,
        "target": case.target,
        "note": case.plain_note,
        **case.extra,
    }


def pypy_versus(r: dict) -> str:
    """How the PyPy time stands against the native module's."""
    ratio = r["pypy_s"] / r["native_s"]
    if f"{ratio:.2f}" == "1.00":
        return "even"
    return f"native {ratio:.2f}x faster" if ratio > 1 else f"PyPy {1 / ratio:.2f}x faster"


def pypy_cell(r: dict) -> str:
    if r.get("pypy_s") is None:
        return r.get("pypy_note") or "-"
    return f"{fmt(r['pypy_s'])} ({pypy_versus(r)})"


def table(rows: list[dict], markdown: bool) -> str:
    head = ["module", "case", "native", "plain Python", "plain/native", "PyPy, plain classes", "floor",
            "native/floor", "target"]
    body = []
    for r in rows:
        body.append([
            r["module"], r["case"], fmt(r["native_s"]),
            fmt(r["plain_s"]) if r["plain_s"] is not None else (r["note"] or "-"),
            f"{r['speedup']:.2f}x" if r["speedup"] else "-", pypy_cell(r),
            fmt(r["floor_s"]), f"{r['vs_floor']:.2f}x" if r["vs_floor"] else "-", r["target"],
        ])
    if markdown:
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(row) + " |" for row in body]
        return "\n".join(lines)
    widths = [max(len(x) for x in col) for col in zip(head, *body)]
    out = ["  ".join(h.ljust(w) for h, w in zip(head, widths))]
    out += ["  ".join(c.ljust(w) for c, w in zip(row, widths)) for row in body]
    return "\n".join(out)


README_START = "<!-- bench:start -->"
README_END = "<!-- bench:end -->"


def add_pypy(rows: list[dict], pypy: str | None, absent: str | None, quick: bool, only: list[str] | None) -> None:
    """Times the plain classes under PyPy (a child process of its own, after the
    CPython cases) and puts its medians into `rows`; without PyPy, each row says why."""
    why = None
    found: dict[tuple[str, str], dict] = {}
    failed: dict[str, str] = {}
    if pypy is None:
        why = absent or "not asked for (--pypy PYPY)"
    else:
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / "pypy.json"
            cmd = [pypy, str(HERE / "pypy_plain.py"), "--json", str(out), *(["--quick"] if quick else []),
                   *(["--only", *only] if only else [])]
            # Nothing of the CPython build on PyPy's path: it finds the plain
            # classes and the outside modules by itself.
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            print(flush=True)
            done = subprocess.run(cmd, env=env)
            if done.returncode:
                why = f"the PyPy run failed (exit {done.returncode})"
            else:
                got = json.loads(out.read_text())
                found = {(p["module"], p["case"]): p for p in got["rows"]}
                failed = got["failed"]
    for r in rows:
        p = found.get((r["module"], r["case"]))
        if p:
            r.update(pypy_s=p["pypy_s"], pypy_warmup=p.get("pypy_warmup", ""), pypy_note=p.get("pypy_note", ""))
        elif why:
            r.update(pypy_s=None, pypy_note=f"no PyPy: {why}")
        elif r["module"] in failed:
            r.update(pypy_s=None, pypy_note=f"the cases could not be made on PyPy ({failed[r['module']]})")
        else:
            r.update(pypy_s=None, pypy_note="not run")


def update_readme(rows: list[dict], path: pathlib.Path) -> None:
    """Replaces the table between the README's bench markers with these figures."""
    text = path.read_text()
    start, end = text.index(README_START) + len(README_START), text.index(README_END)
    path.write_text(text[:start] + "\n" + table(rows, True) + "\n" + text[end:])


def chart(rows: list[dict], path: str) -> None:
    """Horizontal bars per case: native, plain Python and the floor, in seconds (log scale)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{r['module']}: {r['case']}" for r in rows]
    series = [("native", "native_s", "#1f77b4"), ("plain Python", "plain_s", "#d62728"),
              ("PyPy, plain classes", "pypy_s", "#2ca02c"), ("floor", "floor_s", "#7f7f7f")]
    fig, ax = plt.subplots(figsize=(13, 0.4 * len(rows) * len(series) + 1.5))
    height = 0.8 / len(series)
    absent = sorted({r["pypy_note"] for r in rows if r.get("pypy_note", "").startswith("no PyPy")})
    for k, (name, key, color) in enumerate(series):
        if key == "pypy_s" and absent:
            name += f" ({'; '.join(absent)})"
        ys = [i + k * height for i in range(len(rows))]
        xs = [r.get(key) or 0 for r in rows]
        ax.barh(ys, xs, height=height, label=name, color=color)
        for y, r in zip(ys, rows):
            if key == "plain_s" and r.get("speedup"):
                ax.text(r[key], y, f"  plain/native {r['speedup']:.2f}x", va="center", fontsize=7)
            elif key == "plain_s" and r.get("note"):
                ax.text(r["native_s"], y, f"  plain: {r['note']}", va="center",
                        fontsize=7)
            elif key == "pypy_s" and r.get("pypy_s"):
                ax.text(r[key], y, f"  {pypy_versus(r)}", va="center", fontsize=7)
    ax.set_yticks([i + height for i in range(len(rows))], labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    # Room on the right for the labels beside the longest bars.
    ax.set_xlim(right=30 * max(r.get(key) or 0 for r in rows for _, key, _ in series))
    ax.set_xlabel("seconds (median, log scale)")
    ax.set_title("pellar: native modules against plain Python, on CPython and on PyPy")
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small sizes")
    ap.add_argument("--only", nargs="*", default=None, help="modules to run")
    ap.add_argument("--markdown", action="store_true", help="also print a Markdown table")
    ap.add_argument("--json", metavar="FILE", help="write the figures to FILE")
    ap.add_argument("--readme", action="store_true", help="put the Markdown table into README.md")
    ap.add_argument("--chart", metavar="FILE", help="draw the figures as a PNG chart (needs matplotlib)")
    ap.add_argument("--pypy", metavar="PYPY", help="also time the plain classes under this PyPy")
    ap.add_argument("--pypy-absent", metavar="WHY", help="why there is no PyPy (shown in its column)")
    args = ap.parse_args(argv)
    rows = []
    for name in args.only or MODULES:
        try:
            mod = importlib.import_module(f"bench_{name}")
        except ModuleNotFoundError as exc:
            if exc.name == f"bench_{name}":
                continue
            raise
        for case in mod.cases(args.quick):
            row = measure(case)
            rows.append(row)
            print(table([row], False).splitlines()[1], flush=True)
            for k, v in case.extra.items():
                print(f"    {k}: {v}", flush=True)
    add_pypy(rows, args.pypy, args.pypy_absent, args.quick, args.only)
    print()
    print(table(rows, False))
    if args.markdown:
        print()
        print(table(rows, True))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=2))
    if args.readme:
        # The README keeps the latest figures of every module: a run of some
        # modules replaces only theirs.
        latest = HERE / "results" / "latest.json"
        ran = {r["module"] for r in rows}
        kept = [r for r in json.loads(latest.read_text()) if r["module"] not in ran] if latest.exists() else []
        merged = sorted(kept + rows, key=lambda r: MODULES.index(r["module"]))
        latest.write_text(json.dumps(merged, indent=2))
        update_readme(merged, HERE.parent / "README.md")
    if args.chart:
        chart(rows, args.chart)
    return 0


if __name__ == "__main__":
    sys.exit(main())
