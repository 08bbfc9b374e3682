#!/usr/bin/env bash
# Counts the system calls of one directory case (strace -c -f) for wev, an
# optional earlier build and ripgrep. Run by hand, never by the tests.
#   bench/syscalls.sh [TERM] [OLD_WEV]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
term=${1:-ERANGE}
corpus=$here/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
count() {  # label, command...
  local label=$1
  shift
  (cd "$corpus" && strace -f -c -o "$tmp/s" "$@" >/dev/null </dev/null) || true
  awk -v l="$label" 'NR > 2 && $NF != "total" && $1 !~ /^-/ {
      calls = ($4 ~ /^[0-9]+$/) ? $4 : $3; n[$NF] = calls; all += calls }
    END { printf "| %s | %d |", l, all
          split("openat read pread64 preadv2 io_uring_enter newfstatat close getdents64 futex mmap", k, " ")
          for (i = 1; i <= 10; i++) printf " %d |", n[k[i]]; print "" }' "$tmp/s"
}
echo "| $term | all | openat | read | pread64 | preadv2 | io_uring_enter | newfstatat | close | getdents64 | futex | mmap |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
count wev "$here/../build/wev" "$term" tree
[[ -n ${2:-} ]] && count before "$2" "$term" tree
count ripgrep rg -n --color=always --no-ignore --hidden -j10 "$term" tree
