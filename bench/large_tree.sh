#!/usr/bin/env bash
# The large tree: 15 hard-linked copies of the benchmark tree (some 470 000
# files). Prints, for wev (and an earlier build, if given) and ripgrep, the
# median wall time of a rare literal and of no match, the peak memory, and
# the time to the first byte of `return`, timed in turn (A B A B ...). Run by
# hand, never by the tests.
#   bench/large_tree.sh [RUNS]          (default 5)
#   BEFORE=/tmp/wev-old bench/large_tree.sh
#   CORES=0,1 bench/large_tree.sh       pinned to two cores
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
runs=${1:-5}
corpus=$here/corpus
[[ -d $corpus/tree ]] || "$here/make_corpus.py"
large=$corpus/large
if [[ ! -d $large ]]; then
  mkdir -p "$large.tmp"
  for i in $(seq 1 15); do cp -al "$corpus/tree" "$large.tmp/copy$i"; done
  mv "$large.tmp" "$large"
fi
pin=""
[[ -n ${CORES:-} ]] && pin="taskset -c $CORES "
tools=("${WEV:-$top/build/wev}")
[[ -n ${BEFORE:-} ]] && tools+=("$BEFORE")
tools+=("rg -n --color=always --no-ignore --hidden -j10")

echo "files: $(find "$large" -type f | wc -l)"
first_byte() {  # seconds until the command's first byte of output
  python3 - "$@" <<'EOF'
import subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
p.stdout.read(1)
print(f"{(time.monotonic() - start) * 1000:.0f}")
p.kill()
p.wait()
EOF
}
cd "$large"
for term in ERANGE zqxjkvbw; do
  cmds=()
  for t in "${tools[@]}"; do cmds+=("$pin$t $term . | cat"); done
  echo "== $term: median wall"
  "$here/pair.sh" "$runs" "${cmds[@]}"
done
echo "== peak memory (KiB), rare literal"
for t in "${tools[@]}"; do
  # shellcheck disable=SC2086
  /usr/bin/time -f "%M  $t" $pin$t ERANGE . >/dev/null 2>/tmp/large-tree-rss || true
  tail -1 /tmp/large-tree-rss
done
echo "== first byte of 'return' (ms, median)"
for t in "${tools[@]}"; do
  times=()
  # shellcheck disable=SC2086
  for ((i = 0; i < runs; i++)); do times+=("$(first_byte $pin$t return .)"); done
  printf '%s\n' "${times[@]}" | sort -n | awk -v t="$t" '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] "  " t }'
done
