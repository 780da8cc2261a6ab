#!/usr/bin/env python3
"""Compiles every source file that uses the lock annotations of utils/mutex.h (in itself, or in a
header it includes directly outside src/utils) with clang's thread-safety analysis as an error, using the build's
own compile commands. The GCC build reads the annotations as nothing; this is what checks them
there.

Usage: thread_safety_check.py <build dir> <source dir> [clang++]

First it makes sure the check can fail: a file that touches guarded data without its lock must be
refused. Then each annotated translation unit is compiled with -fsyntax-only.
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ANNOTATION = re.compile(r"\b(VELTO_GUARDED_BY|VELTO_PT_GUARDED_BY|VELTO_REQUIRES|VELTO_EXCLUDES|MutexLock)\b")
FLAGS = ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", "-Wno-unknown-warning-option"]


def read(path, cache):
    if path not in cache:
        try:
            cache[path] = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            cache[path] = ""
    return cache[path]


def uses_annotations(path, roots, cache):
    """True when the file, or a project header it includes directly, uses the annotations."""
    text = read(path, cache)
    if ANNOTATION.search(text):
        return True
    for name in INCLUDE.findall(text):
        for root in [os.path.dirname(path)] + roots:
            candidate = os.path.normpath(os.path.join(root, name))
            if os.path.isfile(candidate):
                # The shared utilities (src/utils) are checked through their own sources and tests.
                in_utils = os.sep + os.path.join("src", "utils") + os.sep in candidate
                if not in_utils and ANNOTATION.search(read(candidate, cache)):
                    return True
                break
    return False


def expand_batches(entries):
    """A unity build compiles generated batch files that include the real sources; each source is
    checked on its own, with its batch's command, so a fault is reported against its own file."""
    out = []
    for e in entries:
        f = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if os.path.basename(os.path.dirname(f)).endswith(".unity") and f.endswith(".cpp"):
            batch_dir = os.path.dirname(f)
            for name in INCLUDE.findall(open(f, encoding="utf-8").read()):
                source = os.path.normpath(os.path.join(batch_dir, name))
                out.append(dict(e, file=source, batch=e["file"]))
        else:
            out.append(e)
    return out


def clang_command(entry, clang):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # Drop the launcher (cmake -E env ... ccache) and the compiler: keep from the first flag.
    start = next(i for i, a in enumerate(args) if a.startswith("-"))
    out, skip = [clang], False
    args = args[start:]
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        # A precompiled header is GCC's; clang would try to load it. The sources include what they
        # use, so the header's text is not needed.
        if a == "-Winvalid-pch":
            continue
        if a == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            skip = True
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-fsanitize") or a in (entry["file"], entry.get("batch")):
            continue
        out.append(a)
    return out + FLAGS + [entry["file"]]


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    clang = sys.argv[3] if len(sys.argv) > 3 else "clang++"
    roots = [os.path.join(source, "src"), source]
    entries = expand_batches(json.load(open(os.path.join(build, "compile_commands.json"))))
    cache = {}
    chosen = []
    for e in entries:
        f = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if not f.startswith(source + os.sep) or f.startswith(os.path.join(source, "third_party")):
            continue
        if not f.endswith(".cpp"):
            continue
        if uses_annotations(f, roots, cache):
            chosen.append(e)
    if not chosen:
        print("thread-safety: no source uses the lock annotations")
        return 1

    # The check must be able to fail.
    with tempfile.TemporaryDirectory() as tmp:
        bad = os.path.join(tmp, "unguarded.cpp")
        with open(bad, "w") as out:
            out.write('#include "utils/mutex.h"\n'
                      "struct S { velto::Mutex mu; int n VELTO_GUARDED_BY(mu) = 0; void f() { ++n; } };\n")
        code, text = run([clang, "-std=c++20", "-I" + roots[0]] + FLAGS + [bad], tmp)
        if code == 0 or "thread-safety" not in text:
            print("thread-safety: clang accepted an unguarded write; the analysis is not running\n" + text)
            return 1

    failures = []
    # One clang per core this process may use: the check is a stage of its own in the CI run.
    workers = max(1, len(os.sched_getaffinity(0)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        jobs = {pool.submit(run, clang_command(e, clang), e["directory"]): e["file"] for e in chosen}
        for job in concurrent.futures.as_completed(jobs):
            code, text = job.result()
            if code != 0:
                failures.append((jobs[job], text))
    for name, text in failures:
        print("thread-safety: " + name + "\n" + text)
    if not failures:
        print("thread-safety: every annotated source passes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
