#!/usr/bin/env python3
"""Builds the benchmark corpus from large text trees on this machine.

bench/corpus/tree/ gets copies of the files every tool searches alike: regular
files only, valid UTF-8, no NUL bytes, no line of 64 KiB or more, nothing
under .git. bench/corpus/big.txt joins them all into one file.
"""
import os
import shutil
import sys

SOURCES = [
    "/usr/include", "/usr/share/doc", "/usr/lib/python3", "/usr/lib/python3.11",
    "/usr/share/perl", "/usr/share/perl5", "/usr/src", "/usr/share/cmake-3.25",
    "/usr/lib/node_modules", "/usr/share/vim", "/usr/share/fpcsrc", "/usr/share/i18n",
]
MAX_LINE = 65536


def searchable(path):
    with open(path, "rb") as f:
        data = f.read()
    if b"\0" in data:
        return None
    if any(len(line) >= MAX_LINE for line in data.split(b"\n")):
        return None
    try:
        data.decode("utf-8", errors="strict")
    except UnicodeDecodeError:
        return None
    return data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "corpus")
    tree = os.path.join(out, "tree")
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(tree)
    files = 0
    size = 0
    with open(os.path.join(out, "big.txt"), "wb") as big:
        for src in SOURCES:
            if not os.path.isdir(src) or os.path.islink(src):
                continue
            dest_root = os.path.join(tree, src.strip("/").replace("/", "_"))
            for root, dirs, names in os.walk(src):
                dirs[:] = sorted(d for d in dirs if d != ".git"
                                 and not os.path.islink(os.path.join(root, d)))
                for name in sorted(names):
                    path = os.path.join(root, name)
                    if name == ".git" or os.path.islink(path) or not os.path.isfile(path):
                        continue
                    try:
                        data = searchable(path)
                    except OSError:
                        continue
                    if data is None:
                        continue
                    dest = os.path.join(dest_root, os.path.relpath(path, src))
                    os.makedirs(os.path.dirname(dest), exist_ok=True)
                    with open(dest, "wb") as f:
                        f.write(data)
                    big.write(data)
                    if data and not data.endswith(b"\n"):
                        big.write(b"\n")
                    files += 1
                    size += len(data)
    print(f"corpus: {files} files, {size / 2**20:.0f} MiB in {tree}", file=sys.stderr)


if __name__ == "__main__":
    main()
