#!/usr/bin/env bash
# Times wev against ripgrep and GNU grep on the benchmark corpus, checks that
# wev prints the same lines as ripgrep, and saves a table and a chart in
# bench/results/. Run by hand, never by the tests.
#   bench/run.sh                 all cores
#   CORES=0,1 bench/run.sh       pinned to two cores
#   RUNS=10 bench/run.sh         more runs per command (default 7)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

need=()
for p in ripgrep hyperfine gnuplot-nox python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  if [[ $(id -u) -ne 0 ]]; then echo "install: sudo apt-get install -y ${need[*]}" >&2; exit 1; fi
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

"$top/build.sh" >/dev/null
wev=$top/build/wev
corpus=$here/corpus
[[ -d $corpus/tree ]] || "$here/make_corpus.py"

pin=""
[[ -n ${CORES:-} ]] && pin="taskset -c $CORES "
runs=${RUNS:-7}
rg="rg -n --color=always --no-ignore --hidden -j10"
grep="grep -rn --color=always"

source "$here/cases.sh"

date=$(date +%F)
machine="$(nproc)cores${CORES:+-pinned$CORES}"
out=$here/results/$date-$(hostname -s)-$machine
mkdir -p "$here/results"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "# wev benchmark, $date" >"$out.md"
{
  echo
  echo "Machine: $(nproc) cores${CORES:+ (pinned to $CORES)}, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -r)."
  echo "Corpus: $(find "$corpus/tree" -type f | wc -l) files, $(du -sm "$corpus/tree" | cut -f1) MiB; stdin cases read big.txt ($(du -sm "$corpus/big.txt" | cut -f1) MiB)."
  echo "Medians of $runs runs (hyperfine, warm cache, output to a pipe). ripgrep: \`$rg\`; GNU grep: \`$grep\`."
  echo
  echo "| case | wev | ripgrep | GNU grep | wev/rg | wev/grep | lines (checked vs rg) | wev peak RSS |"
  echo "|---|---|---|---|---|---|---|---|"
} >>"$out.md"
: >"$tmp/chart.dat"

for c in "${cases[@]}"; do
  IFS=';' read -r name group mode wevargs rgargs <<<"$c"
  read -r -a wa <<<"$wevargs"
  read -r -a ra <<<"$rgargs"
  q() { printf '%q ' "$@"; }
  if [[ $mode == stdin ]]; then
    cw="$pin$wev $(q "${wa[@]}") < $corpus/big.txt"
    cr="${pin}rg -n --color=always $(q "${ra[@]}") < $corpus/big.txt"
    cg="${pin}grep -n --color=always $(q "${ra[@]}") < $corpus/big.txt"
    checkr="rg -n --color=never $(q "${ra[@]}") < $corpus/big.txt"
  elif [[ $mode == pipe ]]; then
    cw="cat $corpus/big.txt | $pin$wev $(q "${wa[@]}")"
    cr="cat $corpus/big.txt | ${pin}rg -n --color=always $(q "${ra[@]}")"
    cg="cat $corpus/big.txt | ${pin}grep -n --color=always $(q "${ra[@]}")"
    checkr="rg -n --color=never $(q "${ra[@]}") < $corpus/big.txt"
  else
    cw="cd $corpus && $pin$wev $(q "${wa[@]}") tree </dev/null"
    cr="cd $corpus && $pin$rg $(q "${ra[@]}") tree"
    cg="cd $corpus && $pin$grep $(q "${ra[@]}") tree"
    checkr="cd $corpus && rg -n -0 --no-heading --color=never --no-ignore --hidden $(q "${ra[@]}") tree"
  fi
  [[ $name == "Unicode class" ]] && cg="cd $corpus && $pin$grep -P $(q "${ra[@]}") tree"
  bash -c "$cw" >"$tmp/w.out" || true
  bash -c "$checkr" >"$tmp/r.out" || true
  check=$(python3 "$here/compare.py" "${mode/pipe/stdin}" "$tmp/w.out" "$tmp/r.out" || true)
  rss=$( { /usr/bin/time -f %M bash -c "$cw" >/dev/null; } 2>&1 | tail -1)
  hyperfine --warmup 1 --runs "$runs" --output=pipe -i --export-json "$tmp/h.json" \
    "$cw" "$cr" "$cg" >/dev/null 2>&1
  read -r mw mr mg < <(python3 -c '
import json,sys
r=json.load(open(sys.argv[1]))["results"]
print(*[x["median"] for x in r])' "$tmp/h.json")
  row=$(python3 -c '
import sys
name,mw,mr,mg,check,rss=sys.argv[1:]
mw,mr,mg=float(mw),float(mr),float(mg)
print(f"| {name} | {mw*1000:.0f} ms | {mr*1000:.0f} ms | {mg*1000:.0f} ms | {mw/mr:.2f} | {mw/mg:.2f} | {check} | {int(rss)//1024} MiB |")
' "$name" "$mw" "$mr" "$mg" "$check" "$rss")
  echo "$row" | tee -a "$out.md"
  printf '"%s" %s %s %s\n' "$name" "$mw" "$mr" "$mg" >>"$tmp/chart.dat"
done

python3 - "$tmp/chart.dat" >>"$out.md" <<'PY'
import math, sys, shlex
rows = [shlex.split(l) for l in open(sys.argv[1])]
ratios = [float(r[1]) / float(r[2]) for r in rows]
print()
print(f"Geometric mean of wev/ripgrep over {len(rows)} cases: {math.exp(sum(map(math.log, ratios)) / len(ratios)):.2f}")
PY

gnuplot <<GP
set terminal svg size 900,420 font "sans,11" background "#ffffff"
set output "$out.svg"
set title "wev, ripgrep, GNU grep: median seconds ($date, $machine)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set ylabel "seconds (log scale)"
set xtics rotate by -30 scale 0
set key top left
plot "$tmp/chart.dat" using 2:xtic(1) title "wev" lc rgb "#2a9d8f", \
     "" using 3 title "ripgrep" lc rgb "#e9c46a", \
     "" using 4 title "GNU grep" lc rgb "#e76f51"
GP
echo "wrote $out.md and $out.svg"
