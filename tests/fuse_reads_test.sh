#!/usr/bin/env bash
# A FUSE file system whose daemon answers every read short (1000 bytes at
# most, tests/short_read_fs.cc), where a short read is not a file's end: wev
# reads its files to the end in every mode, a file held whole and one read
# in pieces, in a tree and on standard input. Needs root and /dev/fuse;
# skipped elsewhere.
#   tests/fuse_reads_test.sh WEV SHORT_READ_FS
set -euo pipefail
wev=$(realpath "$1")
fs=$(realpath "$2")
if [[ $(id -u) -ne 0 || ! -c /dev/fuse ]]; then
  echo "skipped: needs root and /dev/fuse"
  exit 77
fi
work=$(mktemp -d)
mnt=$work/mnt
mkdir "$mnt"
cleanup() {
  fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$fs" 1000 400000 "$mnt" 2>"$work/fs.err" &
daemon=$!
# The mount is there once its file is, or the daemon has given up.
while [[ ! -e $mnt/big ]]; do
  if ! kill -0 "$daemon" 2>/dev/null; then
    echo "skipped: no FUSE mount here: $(cat "$work/fs.err")"
    exit 77
  fi
  sleep 0.05
done
[[ $(stat -f -c %t "$mnt") == 65735546 ]] || { echo "FAIL: not a FUSE mount"; exit 1; }

e=$'\e'
line() { printf '%s[93m%s:%s[0m %s[30;42mneedle%s[0m at the end\n' "$e" "$1" "$e" "$e" "$e"; }
name() { printf '%s[96m%s%s[0m\n' "$e" "$1" "$e"; }
failed=0
check() {  # what, got file, status, want followed by x (kept LFs)
  local got status
  got=$(cat "$2"; echo x)
  status=$3
  if [[ $got != "$4" || $status -ne 0 ]]; then
    echo "FAIL $1: status $status, got:"
    cat -v "$2" | head -5
    failed=1
  else
    echo "ok $1"
  fi
}
status=0
(cd "$mnt" && "$wev" needle . </dev/null >"$work/out" 2>&1) || status=$?
check "tree" "$work/out" $status "$(name big; line 400001; echo; name small; line 4001; echo; echo x)"
for f in big small; do
  n=$([[ $f == big ]] && echo 400001 || echo 4001)
  status=0
  "$wev" needle <"$mnt/$f" >"$work/out" 2>&1 || status=$?
  check "standard input, $f" "$work/out" $status "$(line "$n"; echo; echo x)"
done
status=0
(cd "$mnt" && "$wev" -l needle . </dev/null >"$work/out" 2>&1) || status=$?
check "-l" "$work/out" $status "$(name big; name small; echo x)"
exit $failed
