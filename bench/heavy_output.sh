#!/usr/bin/env bash
# Searches that print nearly everything they read: trees whose every line
# holds the term (10 files of 15 MiB, 20 of 8 MiB, 10 of 17 MiB), timed
# against ripgrep run by run (A B A B ...), with peak memory. Run by hand.
#   bench/heavy_output.sh [RUNS]       all cores
#   CORES=0,1 bench/heavy_output.sh    pinned to two cores
#   WEV=/tmp/wev-old bench/heavy_output.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
wev=${WEV:-$top/build/wev}
runs=${1:-7}
pin=""
[[ -n ${CORES:-} ]] && pin="taskset -c $CORES "
heavy=$here/corpus/heavy
make_tree() {  # name, files, MiB each
  local dir=$heavy/$1
  [[ -d $dir ]] && return
  mkdir -p "$dir.tmp"
  python3 - "$dir.tmp" "$2" "$3" <<'PY'
import os, random, sys
dir, files, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
words = "alpha beta gamma delta request served cache miss hit user id token".split()
for f in range(files):
    rnd = random.Random(f)
    lines, size = [], 0
    while size < mib << 20:
        line = f"2026-12-21 12:{rnd.randrange(60):02d}:{rnd.randrange(60):02d} " \
               f"{' '.join(rnd.choice(words) for _ in range(rnd.randrange(3, 9)))} needle " \
               f"id={rnd.randrange(10**6)}\n"
        lines.append(line)
        size += len(line)
    data = "".join(lines).encode()[: mib << 20]
    data = data[: data.rfind(b"\n") + 1]
    open(os.path.join(dir, f"log{f:02d}.txt"), "wb").write(data)
PY
  mv "$dir.tmp" "$dir"
}
make_tree 10x15 10 15
make_tree 20x8 20 8
make_tree 10x17 10 17

rg="rg -n --color=always --no-ignore --hidden -j10"
peak() { { /usr/bin/time -f %M bash -c "$1" >/dev/null; } 2>&1 | tail -1; }
printf '| tree | wev | ripgrep | wev/rg | wev user | wev peak | rg peak |\n|---|---:|---:|---:|---:|---:|---:|\n'
for t in 10x15 20x8 10x17; do
  cw="cd $heavy && ${pin}$wev needle $t </dev/null | cat"
  cr="cd $heavy && ${pin}$rg needle $t | cat"
  out=$("$here/pair.sh" "$runs" "$cw" "$cr")
  w=$(sed -n 1p <<<"$out" | cut -d' ' -f1)
  r=$(sed -n 2p <<<"$out" | cut -d' ' -f1)
  user=$( { /usr/bin/time -f %U bash -c "$cw" >/dev/null; } 2>&1 | tail -1)
  printf '| %s | %s ms | %s ms | %.2f | %s s | %d MiB | %d MiB |\n' "$t" "$w" "$r" \
    "$(bc -l <<<"$w / $r")" "$user" $(($(peak "$cw") / 1024)) $(($(peak "$cr") / 1024))
done
