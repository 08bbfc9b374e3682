#!/usr/bin/env bash
# The include graph of the command and file/, by unit (x.h and x.cc are one):
# no circle of units, file/ takes from the root only the leaf units it is
# allowed (sizes, log, UTF-8, threads, errors' texts, the line reader), and
# the line reader takes nothing of file/.
#   tests/layers_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
allowed=" tuning log utf8 parallel errors lines "
edges=$(for f in *.h *.cc file/*.h file/*.cc; do
  from=${f%.*}
  sed -n 's/^#include "\(.*\)\.h"$/\1/p' "$f" | while read -r to; do
    [[ $to == "$from" ]] || echo "$from $to"
  done
done | sort -u)
failed=0
if ! loops=$(tsort <<<"$edges" 2>&1 >/dev/null) || [[ -n $loops ]]; then
  echo "a circle of includes:"
  echo "$loops"
  failed=1
fi
while read -r from to; do
  if [[ $from == file/* && $to != file/* && $allowed != *" $to "* ]]; then
    echo "file/ includes the root's $to ($from)"
    failed=1
  fi
  # The line reader is told what a read gave; what a read means is file/'s.
  if [[ $from == lines && $to == file/* ]]; then
    echo "the line reader includes $to"
    failed=1
  fi
done <<<"$edges"
exit $failed
