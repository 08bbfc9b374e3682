#!/usr/bin/env python3
"""Checks that wev and ripgrep print the same lines for one case.

Usage: compare.py MODE WEV_OUTPUT RG_OUTPUT
MODE is "dir" (wev's coloured per-file blocks against rg -n -0 --no-heading),
"files" (-l: one name per line on both sides) or "stdin" (line numbers only).
Prints the number of printed lines and exits 1 when the sets differ. ripgrep
merges context windows and wev never does, so sets are compared, not counts.
"""
import re
import sys

ANSI = re.compile(rb"\x1b\[[0-9;]*m")


def wev_lines(data, mode):
    seen = set()
    current = b""
    for raw in data.split(b"\n"):
        if raw.startswith(b"\x1b[96m"):
            current = ANSI.sub(b"", raw)
            if mode == "files":
                seen.add(current)
        elif raw.startswith(b"\x1b[93m"):
            number = re.match(rb"\x1b\[93m(\d+)", raw).group(1)
            seen.add(current + b"\0" + number if mode == "dir" else number)
    return seen


def rg_lines(data, mode):
    seen = set()
    records = re.split(rb"[\n\0]", data) if mode == "files" else data.split(b"\n")
    for raw in records:
        if not raw or raw == b"--":
            continue
        if mode == "files":
            seen.add(raw)
        elif mode == "dir":
            path, rest = raw.split(b"\0", 1)
            seen.add(path + b"\0" + re.match(rb"(\d+)", rest).group(1))
        else:
            seen.add(re.match(rb"(\d+)", raw).group(1))
    return seen


def main():
    mode, wev_path, rg_path = sys.argv[1:4]
    with open(wev_path, "rb") as f:
        ours = wev_lines(f.read(), mode)
    with open(rg_path, "rb") as f:
        theirs = rg_lines(f.read(), mode)
    if ours != theirs:
        print(f"DIFFERENT: wev {len(ours)} lines, rg {len(theirs)}; "
              f"only wev {sorted(ours - theirs)[:3]}, only rg {sorted(theirs - ours)[:3]}")
        sys.exit(1)
    print(len(ours))


if __name__ == "__main__":
    main()
