#!/usr/bin/env bash
# A search on a machine that is busy with other work: LOOPS shell loops that
# never sleep (default 8) run beside it while `strtok_r` and
# `Sherlock Holmes` are searched over the corpus, timed against ripgrep run
# by run (A B A B ...). Run by hand, on an otherwise idle machine.
#   bench/busy_machine.sh [RUNS]          (default 21)
#   LOOPS=15 bench/busy_machine.sh
#   BEFORE=/tmp/wev-old bench/busy_machine.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
runs=${1:-21}
corpus=$here/corpus
[[ -d $corpus/tree ]] || "$here/make_corpus.py"
tools=("${WEV:-$top/build/wev}")
[[ -n ${BEFORE:-} ]] && tools+=("$BEFORE")
tools+=("rg -n --color=always --no-ignore --hidden -j10")

loops=()
trap 'kill "${loops[@]}" 2>/dev/null || true' EXIT
for ((i = 0; i < ${LOOPS:-8}; i++)); do
  bash -c 'while :; do :; done' &
  loops+=($!)
done
sleep 0.5

echo "busy loops: ${#loops[@]}, cores: $(nproc)"
for term in strtok_r 'Sherlock Holmes'; do
  cmds=()
  for t in "${tools[@]}"; do
    cmds+=("cd $corpus && $t $(printf %q "$term") tree </dev/null | cat")
  done
  echo "== $term: median wall"
  "$here/pair.sh" "$runs" "${cmds[@]}" | sed "s|cd $corpus \&\& ||"
done
