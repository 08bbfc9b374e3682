#!/usr/bin/env bash
# Times wev against ripgrep and GNU grep on the benchmark corpus, checks that
# wev prints the same lines as ripgrep, and saves a table and a chart in
# bench/results/. Run by hand, never by the tests.
#   bench/run.sh                 all cores
#   CORES=0,1 bench/run.sh       pinned to two cores
#   RUNS=10 bench/run.sh         more runs per command (default 7)
#   BEFORE=/tmp/wev-old bench/run.sh
#                                also time an earlier build, side by side
#   WEV=/tmp/wev-new bench/run.sh
#                                time that build instead of build/wev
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

[[ -n ${WEV:-} && -x $top/build/wev_floor ]] || "$top/build.sh" >/dev/null
wev=${WEV:-$top/build/wev}
# The floor: reading the input alone (every file of the tree read as wev
# reads it, by wev's own walk and reader, with no search; standard input
# mapped or read, and its lines counted).
floor=$top/build/wev_floor
before=${BEFORE:-}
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
  echo "Corpus: $(find "$corpus/tree" -type f | wc -l) files, $(du -sm "$corpus/tree" | cut -f1) MiB; stdin cases read big.txt ($(du -sm "$corpus/big.txt" | cut -f1) MiB), the pipe case through cat."
  echo "Medians of $runs runs (hyperfine, warm cache, output to a pipe); sys is the mean kernel time. ripgrep: \`$rg\`; GNU grep: \`$grep\`."
  if [[ -n $before ]]; then
    echo "before: an earlier build, timed in the same run."
    echo
    echo "| case | wev | before | ripgrep | GNU grep | floor | wev/rg | before/rg | wev/grep | wev/floor | wev sys | before sys | rg sys | lines (checked vs rg) | wev peak RSS |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  else
    echo
    echo "| case | wev | ripgrep | GNU grep | floor | wev/rg | wev/grep | wev/floor | wev sys | rg sys | lines (checked vs rg) | wev peak RSS |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  fi
} >>"$out.md"
: >"$tmp/chart.dat"

for c in "${cases[@]}"; do
  IFS=';' read -r name group mode wevargs rgargs <<<"$c"
  read -r -a wa <<<"$wevargs"
  read -r -a ra <<<"$rgargs"
  q() { printf '%q ' "$@"; }
  # The wev command line with the binary as $1.
  if [[ $mode == stdin ]]; then
    cw="$pin\$W $(q "${wa[@]}") < $corpus/big.txt"
    cr="${pin}rg -n --color=always $(q "${ra[@]}") < $corpus/big.txt"
    cg="${pin}grep -n --color=always $(q "${ra[@]}") < $corpus/big.txt"
    checkr="rg -n --color=never $(q "${ra[@]}") < $corpus/big.txt"
    cf="$pin$floor < $corpus/big.txt"
  elif [[ $mode == pipe ]]; then
    cw="cat $corpus/big.txt | $pin\$W $(q "${wa[@]}")"
    cr="cat $corpus/big.txt | ${pin}rg -n --color=always $(q "${ra[@]}")"
    cg="cat $corpus/big.txt | ${pin}grep -n --color=always $(q "${ra[@]}")"
    checkr="rg -n --color=never $(q "${ra[@]}") < $corpus/big.txt"
    cf="cat $corpus/big.txt | $pin$floor"
  else
    cw="cd $corpus && $pin\$W $(q "${wa[@]}") tree </dev/null"
    cr="cd $corpus && $pin$rg $(q "${ra[@]}") tree"
    cg="cd $corpus && $pin$grep $(q "${ra[@]}") tree"
    checkr="cd $corpus && rg -n -0 --no-heading --color=never --no-ignore --hidden $(q "${ra[@]}") tree"
    cf="cd $corpus && $pin$floor tree 10"
  fi
  [[ $name == "Unicode class" ]] && cg="cd $corpus && $pin$grep -P $(q "${ra[@]}") tree"
  with() { echo "W=$1; $cw"; }  # the wev command for one build
  bash -c "$(with "$wev")" >"$tmp/w.out" || true
  bash -c "$checkr" >"$tmp/r.out" || true
  check=$(python3 "$here/compare.py" "${mode/pipe/stdin}" "$tmp/w.out" "$tmp/r.out" || true)
  rss=$( { /usr/bin/time -f %M bash -c "$(with "$wev")" >/dev/null; } 2>&1 | tail -1)
  commands=("$(with "$wev")" "$cr" "$cg" "$cf")
  [[ -n $before ]] && commands+=("$(with "$before")")
  hyperfine --warmup 1 --runs "$runs" --output=pipe -i --export-json "$tmp/h.json" \
    "${commands[@]}" >/dev/null 2>&1
  row=$(python3 - "$tmp/h.json" "$name" "$check" "$rss" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
name, check, rss = sys.argv[2:]
ms = lambda x: f"{x * 1000:.0f} ms"
w, rg, gr, fl = r[0], r[1], r[2], r[3]
if len(r) > 4:
    b = r[4]
    print(f"| {name} | {ms(w['median'])} | {ms(b['median'])} | {ms(rg['median'])} | {ms(gr['median'])} | {ms(fl['median'])} | "
          f"{w['median'] / rg['median']:.2f} | {b['median'] / rg['median']:.2f} | {w['median'] / gr['median']:.2f} | "
          f"{w['median'] / fl['median']:.2f} | "
          f"{ms(w['system'])} | {ms(b['system'])} | {ms(rg['system'])} | {check} | {int(rss) // 1024} MiB |")
else:
    print(f"| {name} | {ms(w['median'])} | {ms(rg['median'])} | {ms(gr['median'])} | {ms(fl['median'])} | "
          f"{w['median'] / rg['median']:.2f} | {w['median'] / gr['median']:.2f} | {w['median'] / fl['median']:.2f} | "
          f"{ms(w['system'])} | {ms(rg['system'])} | {check} | {int(rss) // 1024} MiB |")
extra = f' {r[4]["median"]}' if len(r) > 4 else ""
print(f'"{name}" {w["median"]} {rg["median"]} {gr["median"]}{extra}', file=open(sys.argv[1] + ".dat", "w"))
PY
)
  echo "$row" | tee -a "$out.md"
  cat "$tmp/h.json.dat" >>"$tmp/chart.dat"
done

python3 - "$tmp/chart.dat" >>"$out.md" <<'PY'
import math, sys, shlex
rows = [shlex.split(l) for l in open(sys.argv[1])]
def gmean(col):
    ratios = [float(r[col]) / float(r[2]) for r in rows]
    return math.exp(sum(map(math.log, ratios)) / len(ratios))
print()
print(f"Geometric mean of wev/ripgrep over {len(rows)} cases: {gmean(1):.2f}")
if len(rows[0]) > 4:
    print(f"Geometric mean of before/ripgrep over {len(rows)} cases: {gmean(4):.2f}")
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
