#!/usr/bin/env bash
# Times patterns that defeat backtracking engines, and one that outgrows RE2's
# DFA memory, on standard input: wev, ripgrep and GNU grep side by side.
# Run by hand; prints hyperfine's summary and each tool's count of lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wev=$here/../build/wev
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 200 lines of 60 000 a's, every tenth ending in b.
python3 - "$tmp/as.txt" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(200):
        f.write("a" * 60000 + ("b" if i % 10 == 0 else "") + "\n")
PY
# 40 MiB of random lowercase lines.
python3 - "$tmp/random.txt" <<'PY'
import random, sys
random.seed(7)
with open(sys.argv[1], "w") as f:
    for _ in range(640000):
        f.write("".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(64)) + "\n")
PY

# A regular expression with no literal to filter on, over one big file: the
# search of each piece must cost the piece, not everything read before it.
for case in "as.txt;(a|aa)*b" "as.txt;(a*)*b" "random.txt;[a-q][^u-z]{13}x" "random.txt;q[0-9]z"; do
  IFS=';' read -r file term <<<"$case"
  echo "== $term on $file"
  for tool in "$wev" "rg -n --color=always" "grep -nE --color=always"; do
    printf '%-28s %s lines\n' "${tool%% *}" "$($tool "$term" <"$tmp/$file" | grep -c . || true)"
  done
  mkdir -p "$tmp/tree" && ln -f "$tmp/$file" "$tmp/tree/$file"
  hyperfine --warmup 1 --runs 5 --output=pipe -i \
    "$wev '$term' < $tmp/$file" \
    "$wev '$term' $tmp/tree </dev/null" \
    "rg -n --color=always '$term' < $tmp/$file" \
    "LC_ALL=C grep -nE --color=always '$term' < $tmp/$file" 2>&1 | grep -E "Time|±|Benchmark"
done
