#!/usr/bin/env bash
# Times shell commands in turn (A B A B ...), so that a machine that drifts
# moves them all alike, and prints each one's median wall time. Run by hand.
#   bench/pair.sh RUNS 'command A' 'command B' ...
set -euo pipefail
runs=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for ((i = 0; i < runs; i++)); do
  for ((k = 1; k <= $#; k++)); do
    start=$(date +%s%N)
    bash -c "${!k}" </dev/null >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo $(((end - start) / 1000000)) >>"$tmp/$k"
  done
done
for ((k = 1; k <= $#; k++)); do
  median=$(sort -n "$tmp/$k" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  echo "$median ms  ${!k}"
done
