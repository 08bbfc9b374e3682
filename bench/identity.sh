#!/usr/bin/env bash
# Checks that two builds of wev print the same bytes (stdout, stderr and exit
# status) for every benchmark case, so a speed change can be shown to change
# no output. Run by hand, never by the tests.
#   bench/identity.sh OLD_WEV NEW_WEV
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=$(realpath "$1")
new=$(realpath "$2")
corpus=$here/corpus
[[ -d $corpus/tree ]] || "$here/make_corpus.py"
source "$here/cases.sh"
# A directory holding only the big file, which directory mode reads in chunks.
[[ -e $corpus/bigdir/big.txt ]] || { mkdir -p "$corpus/bigdir" && ln "$corpus/big.txt" "$corpus/bigdir/big.txt"; }
# Cases beyond the table: the whole corpus with context on both sides, -l -v,
# and a real tree with binary files, links and unreadable entries
# (${REAL_TREE:-/usr/lib}), where classification decides.
cases+=("wide context;x;dir;-A=3 -B=3 int;" "-l -v;x;dir;-l -v return;"
        "real tree;x;real;ERANGE;" "real tree -l -v;x;real;-l -v the;"
        "pipe context;x;pipe;-A=3 -B=3 int;" "pipe -v;x;pipe;-v the;"
        "pipe regex;x;pipe;\\w+_t\\b;" "pipe wide -B;x;pipe;-B=2000 ERANGE;"
        "pipe wide -A;x;pipe;-A=2000 ERANGE;"
        "stdin Copyright;x;stdin;Copyright;" "stdin context;x;stdin;-A=3 -B=3 int;"
        "stdin -v;x;stdin;-v the;")
# Windows wide enough to be read back, over a pipe, a mapped file and a big
# file in directory mode.
for mode in pipe stdin bigdir; do
  cases+=("$mode -B=5000;x;$mode;-B=5000 ERANGE;" "$mode -A=5000;x;$mode;-A=5000 ERANGE;"
          "$mode -A=10000 -B=10000;x;$mode;-A=10000 -B=10000 ERANGE;")
done

# Word lists of the corpus's own words, so that lines match: thousands of
# words of any first letter, the same of one first letter in either case (a
# set that skips to its start bytes), and ten thousand.
words() {  # every Nth distinct word of the big file, M of them, of pattern P
  head -c 100000000 "$corpus/big.txt" | grep -ohE "\\b$3\\b" | sort -u |
    awk -v n="$1" -v m="$2" 'NR % n == 0 && c++ < m' | paste -sd'|'
}
cases+=("word list;x;dir;$(words 20 3000 '[A-Za-z_]{5,12}');"
        "word list of s;x;dir;$(words 3 3000 '[sS][A-Za-z_]{4,11}');"
        "-i word list of s;x;dir;-i $(words 3 3000 '[sS][A-Za-z_]{4,11}');"
        "10 000 words;x;dir;$(words 5 10000 '[A-Za-z_]{5,12}');")

digest() {  # wev, mode, args...: a digest of everything the run shows
  local wev=$1 mode=$2
  shift 2
  local status=0
  {
    case $mode in
      stdin) "$wev" "$@" <"$corpus/big.txt" 2>"$tmp/err" || status=$? ;;
      pipe) cat "$corpus/big.txt" | "$wev" "$@" 2>"$tmp/err" || status=$? ;;
      real) "$wev" "$@" "${REAL_TREE:-/usr/lib}" </dev/null 2>"$tmp/err" || status=$? ;;
      bigdir) (cd "$corpus" && "$wev" "$@" bigdir </dev/null 2>"$tmp/err") || status=$? ;;
      *) (cd "$corpus" && "$wev" "$@" tree </dev/null 2>"$tmp/err") || status=$? ;;
    esac
  } | sha256sum | cut -c1-16
  echo "err $(sha256sum <"$tmp/err" | cut -c1-16) status $status"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
for c in "${cases[@]}"; do
  IFS=';' read -r name _ mode wevargs _ <<<"$c"
  read -r -a wa <<<"$wevargs"
  a=$(digest "$old" "$mode" "${wa[@]}" | tr '\n' ' ')
  b=$(digest "$new" "$mode" "${wa[@]}" | tr '\n' ' ')
  if [[ $a == "$b" ]]; then
    echo "same      $name: $a"
  else
    echo "DIFFERENT $name: $a / $b"
    failed=1
  fi
done
exit $failed
