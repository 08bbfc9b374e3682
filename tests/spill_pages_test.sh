#!/usr/bin/env bash
# Output that waits its turn in temporary files on a tmpfs with huge pages
# (huge=always: a folio is larger than a page, and one cut into is zeroed in
# place) reaches a late or slow reader byte for byte, as it reaches a
# regular file. Needs root for its own mount namespace; skipped elsewhere.
#   tests/spill_pages_test.sh WEV
set -euo pipefail
wev=$(realpath "$1")
if [[ ${SPILL_TEST_INSIDE:-} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]] || ! unshare -m true 2>/dev/null; then
    echo "skipped: needs root and a mount namespace of its own"
    exit 77
  fi
  exec env SPILL_TEST_INSIDE=1 unshare -m bash "$0" "$wev"
fi
work=$(mktemp -d)
trap 'umount "$work/spill" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/spill"
if ! mount -t tmpfs -o huge=always,size=1g tmpfs "$work/spill" 2>/dev/null; then
  echo "skipped: no tmpfs with huge=always here"
  exit 77
fi
# 80 files whose every line matches: some 296 MB of report, past what may
# wait in memory (8 MiB) and past the bound (256 MiB), so that temporary
# files are given back while the pipe holds their folios.
line=$'n\n'
one=$(printf "%0.s$line" $(seq 512))
for i in $(seq -w 0 79); do
  for _ in $(seq 240); do printf '%s\n' "$one"; done | grep -v '^$' >"$work/tree/f$i.txt" || true
done
(cd "$work" && "$wev" n tree </dev/null >"$work/want")
want=$(sha256sum <"$work/want")
used() { df --output=used -k "$work/spill" | tail -1; }
failed=0
check() {  # name: compare $work/got with what a regular file received
  local nul
  nul=$(tr -cd '\0' <"$work/got" | wc -c)
  if [[ $(sha256sum <"$work/got") != "$want" || $nul -ne 0 ]]; then
    echo "FAIL $1: $(stat -c %s "$work/got") bytes, $nul NUL, want $(stat -c %s "$work/want")"
    failed=1
  else
    echo "ok $1"
  fi
}
for run in 1 2; do
  # Late: nothing is read until the spills hold 150 MB, then all at once.
  (cd "$work" && TMPDIR=$work/spill "$wev" n tree </dev/null) | {
    while (($(used) < 150000)); do sleep 0.05; done
    cat >"$work/got"
  }
  check "late reader, run $run"
  # Slow: small reads, so the pipe stays full while space is given back.
  (cd "$work" && TMPDIR=$work/spill "$wev" n tree </dev/null) |
    dd bs=512 status=none >"$work/got"
  check "slow reader, run $run"
done
exit $failed
