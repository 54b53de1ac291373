"""dirscan: counting a generated tree, building the graph of 300 extensions, its CLI score.

The tree (100,000 files in 1,000 folders; 10,000 in 100 with --quick) is made
once under the temp dir and reused.  The floor of process_directory is the walk
alone: `for root, dirs, files in os.walk(path): pass` over the same tree.
Beside it the system calls alone: a small C program (compiled here with `cc`)
that opens every folder and reads its entries (openat and getdents64 on Linux,
readdir elsewhere) and counts nothing.
"""
from __future__ import annotations

import contextlib
import gc
import io
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import tempfile
import time
from collections import Counter

import benchlib
from benchlib import Case

from pellar.dirscan import dirscan
from plain.dirscan import dirscan as PlainDirscan

WORK = pathlib.Path(tempfile.gettempdir()) / f"pellar-bench-dirscan-{os.getuid()}"

# Extensions of the generated files, as they would be spelled on disk: mixed
# case, none at all, dot-files, double extensions, a trailing dot.
SPELLINGS = [".txt", ".TXT", ".Txt", ".py", ".PY", ".c", ".h", ".json", ".tar.gz", ".md", "", ".csv", ".JPG",
             ".jpeg", ".png", ".log", ".", ".cpp", ".HPP", ".yaml", ".xml", ".html", ".css", ".js"]


def make_tree(root: pathlib.Path, folders: int, per_folder: int, seed: int = 6) -> None:
    """`folders` folders of `per_folder` files each, nested two deep (group/folder)."""
    rng = random.Random(seed)
    groups = max(1, folders // 100)
    for f in range(folders):
        folder = root / f"group{f % groups:02d}" / f"folder{f:04d}"
        folder.mkdir(parents=True)
        for i in range(per_folder):
            r = rng.random()
            if r < 0.03:
                name = f".hidden{i}"
            else:
                name = f"file{i:03d}{rng.choice(SPELLINGS)}"
            (folder / name).touch()


def tree(folders: int, per_folder: int) -> pathlib.Path:
    WORK.mkdir(exist_ok=True)
    root = WORK / f"tree-{folders}x{per_folder}"
    done = WORK / f"tree-{folders}x{per_folder}.done"
    if not done.exists():
        shutil.rmtree(root, ignore_errors=True)
        make_tree(root, folders, per_folder)
        done.touch()
    return root


SYSCALL_FLOOR_C = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
struct entry { unsigned long long ino; long long off; unsigned short reclen; unsigned char type; char name[]; };
#endif

/* Opens the folder `name` below `parent`, reads all its entries, then does the
   same for its subfolders (by the entry's type); counts nothing. */
static void walk(int parent, const char *name) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    char *subs = NULL;
    size_t used = 0, size = 0;
#ifdef __linux__
    static char buf[32768];
    long got;
    while ((got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < got;) {
            struct entry *e = (struct entry *)(buf + at);
            at += e->reclen;
            const char *n = e->name;
            int dir = e->type == DT_DIR;
#else
    DIR *d = fdopendir(dup(fd));
    struct dirent *e;
    while (d && (e = readdir(d))) {
        {
            const char *n = e->d_name;
            int dir = e->d_type == DT_DIR;
#endif
            if (!dir || (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])))) continue;
            size_t len = strlen(n) + 1;
            if (used + len > size) subs = realloc(subs, size = 2 * (used + len));
            memcpy(subs + used, n, len);
            used += len;
        }
    }
#ifndef __linux__
    if (d) closedir(d);
#endif
    for (size_t at = 0; at < used; at += strlen(subs + at) + 1) walk(fd, subs + at);
    free(subs);
    close(fd);
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    int rounds = argc > 2 ? atoi(argv[2]) : 9;
    double t[101];
    if (rounds < 1 || rounds > 101) return 2;
    walk(AT_FDCWD, argv[1]);  /* warm up */
    for (int r = 0; r < rounds; ++r) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        walk(AT_FDCWD, argv[1]);
        clock_gettime(CLOCK_MONOTONIC, &b);
        t[r] = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    }
    qsort(t, rounds, sizeof t[0], by_value);
    printf("%.9f\n", t[rounds / 2]);
    return 0;
}
"""


def syscall_floor_seconds(root: str, rounds: int) -> float | None:
    """Median time of the C walk over `root`; None without a C compiler."""
    source = WORK / "syscall_floor.c"
    program = WORK / "syscall_floor"
    if not source.exists() or source.read_text() != SYSCALL_FLOOR_C:
        source.write_text(SYSCALL_FLOOR_C)
        program.unlink(missing_ok=True)
    if not program.exists():
        try:
            subprocess.run(["cc", "-O2", "-o", str(program), str(source)], check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            return None
    done = subprocess.run([str(program), root, str(rounds)], check=True, capture_output=True, text=True)
    return float(done.stdout)


def extension_counts(n: int, seed: int = 7) -> Counter:
    rng = random.Random(seed)
    counts = Counter()
    for i in range(n):
        counts[f".e{i:03d}"] = rng.randint(1, 5000)
    return counts


def interleaved_times(first, second, rounds: int) -> tuple[list[float], list[float]]:
    """first and second timed alternately, so that a change in the machine's
    load reaches both alike."""
    a, b = [], []
    first()
    second()
    for _ in range(rounds):
        for fn, out in ((first, a), (second, b)):
            gc.collect()
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return a, b


def interleaved(first, second, rounds: int) -> str:
    """second / first, timed alternately: the ratio of the medians and of the minima."""
    if not benchlib.FIGURES_BESIDE:
        return ""
    a, b = interleaved_times(first, second, rounds)
    return (f"{statistics.median(b) / statistics.median(a):.2f}x (medians), "
            f"{min(b) / min(a):.2f}x (minima) over {rounds} alternate rounds")


def cases(quick: bool):
    folders, per_folder = (100, 100) if quick else (1000, 100)
    root = str(tree(folders, per_folder))
    files = folders * per_folder

    def walk_only():
        for root_, dirs, names in os.walk(root):
            pass

    def count(cls):
        def run():
            cls(root).process_directory()
        return run

    def beside_the_floors(rounds: int) -> str:
        """process_directory and the system calls alone, each against os.walk,
        timed in the same run."""
        if not benchlib.FIGURES_BESIDE:
            return ""
        walk_times, native_times = interleaved_times(walk_only, count(dirscan), rounds)
        walk_s, native_s = statistics.median(walk_times), statistics.median(native_times)
        calls_s = syscall_floor_seconds(root, rounds)
        calls = "no C compiler" if calls_s is None else \
            f"system calls alone {calls_s * 1e3:.1f} ms = {calls_s / walk_s:.2f}x"
        return (f"os.walk {walk_s * 1e3:.1f} ms; process_directory {native_s * 1e3:.1f} ms = "
                f"{native_s / walk_s:.2f}x; {calls} (medians of {rounds})")

    keys = 100 if quick else 300
    counts = extension_counts(keys)

    def build(cls):
        def run():
            d = cls(root)
            d.file_counts = counts
            d.build_graph()
        return run

    def built(cls):
        d = cls(root)
        d.file_counts = counts
        d.build_graph()
        return d

    def score(d):
        def run():
            with contextlib.redirect_stdout(io.StringIO()):
                d.calculate_cli()
        return run

    return [
        Case("dirscan", f"process_directory, {files:,} files in {folders:,} folders", count(dirscan),
             count(PlainDirscan), floor=walk_only, repeat=9,
             target="native <= 0.7x floor (os.walk alone), native < plain",
             extra={"against os.walk, timed alternately": beside_the_floors(3 if quick else 9)}),
        Case("dirscan", f"build_graph, {keys} extensions ({keys * (keys - 1):,} add_edge)", build(dirscan),
             build(PlainDirscan), repeat=7, target="native <= plain (networkx does the work)",
             extra={"plain/native, timed alternately": interleaved(build(dirscan), build(PlainDirscan),
                                                                   3 if quick else 9)}),
        Case("dirscan", f"calculate_cli, {keys} extensions", score(built(dirscan)), score(built(PlainDirscan)),
             target="native <= plain (networkx and scorekit do the work)"),
    ]
