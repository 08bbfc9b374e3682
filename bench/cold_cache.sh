#!/usr/bin/env bash
# A cold tree: the page cache is dropped before each run, so every file comes
# from the disk, and wev and ripgrep are timed in turn (A B A B ...) over the
# benchmark tree. Root only (it writes /proc/sys/vm/drop_caches); elsewhere it
# says so and does nothing. Run by hand, on an otherwise idle machine.
#   bench/cold_cache.sh [RUNS]          (default 3)
#   SEARCH=Sherlock bench/cold_cache.sh  another term (default strtok_r)
#   BEFORE=/tmp/wev-old bench/cold_cache.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
runs=${1:-3}
term=${SEARCH:-strtok_r}
corpus=$here/corpus
if [[ $(id -u) -ne 0 || ! -w /proc/sys/vm/drop_caches ]]; then
  echo "cold_cache.sh: needs root and a writable /proc/sys/vm/drop_caches; skipped"
  exit 0
fi
[[ -d $corpus/tree ]] || "$here/make_corpus.py"
tools=("${WEV:-$top/build/wev}")
[[ -n ${BEFORE:-} ]] && tools+=("$BEFORE")
tools+=("rg -n --color=always --no-ignore --hidden -j10")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for ((i = 0; i < runs; i++)); do
  for k in "${!tools[@]}"; do
    sync
    echo 3 >/proc/sys/vm/drop_caches
    start=$(date +%s%N)
    (cd "$corpus" && ${tools[$k]} "$term" tree </dev/null >/dev/null 2>&1) || true
    end=$(date +%s%N)
    echo $(((end - start) / 1000000)) >>"$tmp/$k"
  done
done
# The disk behind a virtual machine drifts by half between rounds: each
# tool's ratio to ripgrep is taken within a round, and its median shown.
echo "== $term, cold cache: median wall of $runs, and of the ratios to ripgrep within each round"
last=$((${#tools[@]} - 1))
for k in "${!tools[@]}"; do
  median=$(sort -n "$tmp/$k" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  ratio=$(paste "$tmp/$k" "$tmp/$last" | awk '{ print $1 / $2 }' | sort -n |
    awk '{ a[NR] = $1 } END { printf "%.2f", a[int((NR + 1) / 2)] }')
  echo "$median ms  ${ratio}x  ${tools[$k]}"
done
