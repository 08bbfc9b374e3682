#!/usr/bin/env bash
# Every size and count the README (up to its benchmark), the design
# document and the man page state is the value the code runs with: each statement names the value it
# shows, read from tuning.h, lines.h and dir_search.h, and a size stated
# that no statement here accounts for fails too.
# Usage: sizes_test.sh SOURCE_DIR
set -uo pipefail
src=$(cd "$1" && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# name=value for each size and count: "size_t readWindow = 512 << 10;" and
# "inline constexpr size_t kThreadDescriptors = 3;".
declare -A value
while read -r name expr; do
  value[$name]=$((expr))
done < <(sed -nE 's/^ *(inline )?(constexpr )?(size_t|int64_t|int|rlim_t) ([A-Za-z0-9]+) = ([0-9 <]+);.*/\4 \5/p' \
  "$src/tuning.h" "$src/lines.h" "$src/dir_search.h")
((${#value[@]} > 20)) || fail "read only ${#value[@]} values"

words=(zero one two three four five six seven eight nine ten)
# {name} a size in bytes as the docs write it (512 KiB), {name#} the number,
# {name,} the number in groups of three (16 384), {name@} the number as a word.
expand() {
  local s=$1 out="" key name v
  while [[ $s =~ \{([A-Za-z0-9]+)([#,@]?)\} ]]; do
    key=${BASH_REMATCH[0]} name=${BASH_REMATCH[1]}
    [[ -n ${value[$name]+set} ]] || { fail "no value $name"; return 1; }
    v=${value[$name]}
    case ${BASH_REMATCH[2]} in
      "#") ;;
      ",") v=$(sed -E ':a; s/([0-9])([0-9]{3})($| )/\1 \2\3/; ta' <<<"$v") ;;
      "@") v=${words[$v]:-$v} ;;
      *) if ((v % (1 << 30) == 0)); then v="$((v >> 30)) GiB"
         elif ((v % (1 << 20) == 0)); then v="$((v >> 20)) MiB"
         elif ((v % (1 << 10) == 0)); then v="$((v >> 10)) KiB"; fi ;;
    esac
    out+=${s%%"$key"*}$v
    s=${s#*"$key"}
  done
  printf '%s' "$out$s"
}

# The texts, each on one line with runs of blanks as one space: the README up
# to its benchmark, the design document up to its measurements, and the man
# page's text lines with its escapes undone.
readme=$(sed '/^## Benchmark/,$d' "$src/README.md" | tr -s ' \n\t' ' ')
design=$(sed '/^## Other measurements/,$d' "$src/doc/design.md" | tr -s ' \n\t' ' ')
man=$(grep -v '^\.' "$src/doc/wev.1.in" | sed 's/\\~/ /g; s/\\-/-/g; s/\\f[BIRP]//g' | tr -s ' \n\t' ' ')

check() {  # where, statement: the statement, expanded, is in the text
  local -n text=$1
  local want
  want=$(expand "$2") || return
  if [[ $text != *"$want"* ]]; then
    fail "$1 does not say: $want"
    return
  fi
  text=${text//"$want"/}
}

check design 'through a {readWindow} window, as long as none'
check design 'into bytes, {reportLinesBytes} of output at a time'
check design 'the bytes go on in chunks of {reportChunk}.'
check readme 'before any line of {kMaxLineBytes} or more'
check readme 'A line of {kMaxLineBytes} or more stops the search'
check readme 'line of {kMaxLineBytes} anywhere means only the error'
check readme 'past {streamHeld} in an unlinked temporary file'
check readme 'a file of more than {bigFileBytes} is read and searched in reused {bigFileChunk} pieces; its report waits (past {fileHeld} in an unlinked temporary'
check readme 'held in memory up to {parkedBytes} and then in temporary files, {waitingBytes} in all'
check readme 'Context windows of more than {wideWindowLines#} lines'
check design 'past {wideCopyHeld} in a temporary file'
check design 'an alternation of more than {finderWords@} words'
check readme 'up to {kMaxWorkers@} files in flight at once'
check readme 'Up to {kMaxWorkers@} workers list the tree'
check design 'Directory mode: up to {kMaxWorkers@}, which list the tree'
check design 'up to {readAheadThreads@} more threads open the files listed next and ask for their first {readAheadBytes}'
check readme '(at most {mappedThreads#}) for a file, at most {streamThreads#} for a pipe'
check design 'has a {threadStack} stack whatever the stack limit'
check design 'towards the hard one (up to {descriptorsWanted#}), sets {kThreadDescriptors@} aside for each thread'
check design 'is waited for up to {refusalPatienceSeconds#} s'
check design 'stay within a bound ({walkMaxAheadEntries,} entries)'
check design 'On {ringReadsFromCores@} cores or more, each worker opens and reads a file through an io_uring ring'
check design 'on {ringReadsFromCores@} cores or more read their files through io_uring rings'
check design 'On {ringReadsFromCores@} cores or more, each of the {kMaxWorkers@} workers'"'"' io_uring rings takes one more, set aside before the walk'"'"'s share, where the limit leaves {ringRoom#} beside them'
check design 'A file is read through a {readWindow} window until something of it must be printed; then, up to {bigFileBytes}, it is held whole'
check design 'Bigger files go in {bigFileChunk} pieces'
check design 'held in memory up to {parkedBytes} and in temporary files beyond, {waitingBytes} in all'
check design 'once all of it is written out and it holds {spillRetireBytes} or more'
check design 'held up to {fileHeld} per worker and a pipe'"'"'s up to {streamHeld}'
check design 'gives blocks over {kMmapThreshold} back as they are freed and pads each thread'"'"'s pool by {kTopPad} at a time'
check design 'on standard input it pads the pools alike and gives back blocks over {kStdinMmapThreshold} as they are freed'
check design 'one pool for each {kArenaSpan} of the limit'
check design 'gives RE2 up to {re2MaxMem} per thread'
check readme 'Directory mode: up to {kMaxWorkers@}, and on a cold tree up to {readAheadThreads@} more'
check readme 'raised towards the hard one (up to {descriptorsWanted#})'
check readme 'a file is read through a {readWindow} window, and output waiting its turn is held up to {parkedBytes} in memory and {waitingBytes} in all'
check design 'by Hyperscan'"'"'s literal matcher for up to {skipWords#} words, and for more whose first bytes are many, up to {hyperscanWords,}'
check design 'Past {wordSetBytes} of automaton'
check design 'by one thread per core (at most {mappedThreads#}) in pieces of at least {mappedPiece}'
check design 'looks for a line of {kMaxLineBytes} or more, a window'"'"'s last LF at a time'
check design 'block by {hitBlock} block while each block is in the cache, and keeps the first {mappedHits,} of them'
check design 'It is read in chunks of {streamChunk}, searched by up to {streamThreads#} threads'
check design 'keeps up to {mappedHits,} of each piece'"'"'s matching lines'
# What the allocator and a measurement say, not a value of wev's.
check design '(each reserves 64 MiB)'
check readme 'ten files of 15 MiB whose every line matches search alike from 60 MiB of address space up'

check design 'line of {kMaxLineBytes} anywhere means only the error'
check design 'past {streamHeld} in an unlinked temporary file'
check design 'a file of more than {bigFileBytes} is read and searched in reused {bigFileChunk} pieces; its report waits (past {fileHeld} in an unlinked temporary'
check design 'held in memory up to {parkedBytes} and then in temporary files, {waitingBytes} in all'
check design 'ten files of 15 MiB whose every line matches search alike from 60 MiB of address space up'

check man 'first line of {kMaxLineBytes} or more'
check man 'A line of {kMaxLineBytes} or more, or a failed read'
check man 'a line of {kMaxLineBytes} anywhere'
check man 'past {streamHeld} in a temporary file'
check man 'A file of more than {bigFileBytes} in a directory search is read in pieces, and its report waits, past {fileHeld} in such'
check man 'Context windows of more than {wideWindowLines#} lines'
check man 'waits past {wideCopyHeld} in such a temporary file'
check man 'held in memory up to {parkedBytes} and then in temporary files, up to {waitingBytes} in all'
check man 'written out and it holds {spillRetireBytes} or more'

# Whatever size is left is stated nowhere above.
for where in readme design man; do
  left=$(grep -oE '[0-9]+ (KiB|MiB|GiB)' <<<"${!where}")
  [[ -z $left ]] || fail "$where states sizes no check here accounts for: $(tr '\n' ' ' <<<"$left")"
done

if ((failures)); then exit 1; fi
echo "the sizes the docs state are the code's"
