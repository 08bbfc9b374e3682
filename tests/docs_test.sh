#!/usr/bin/env bash
# The man page and the shell completions name exactly the flags and help texts
# of the usage text the binary prints, and each completion file loads in its
# shell where that shell is installed.
# Usage: docs_test.sh WEV MANPAGE SOURCE_DIR
set -uo pipefail
wev=$1 man=$2 src=$(cd "$3" && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# "-A<TAB>help" pairs from the usage text.
mapfile -t pairs < <("$wev" -h 2>&1 </dev/null | awk '
  /^  -/ { name = $1; if ($0 ~ /\t/) { split($0, a, "\t"); print name "\t" a[2] } ; next }
  /^    \t/ { sub(/^    \t/, ""); print name "\t" $0 }')
[[ ${#pairs[@]} -eq 5 ]] || fail "expected 5 flags in the usage text, got ${#pairs[@]}"

manText=$(MANWIDTH=2000 man -l "$man" 2>/dev/null | col -b)
for pair in "${pairs[@]}"; do
  flag=${pair%%$'\t'*} help=${pair#*$'\t'}
  letter=${flag#-}
  grep -qF -- "$help" <<<"$manText" || fail "man page lacks help text of $flag: $help"
  # The entry: the flag (and "int") as a tag, then its help text.
  grep -qE -- "^ +$flag( int)?( +.*)?\$" <<<"$manText" || fail "man page lacks entry for $flag"
  grep -qF -- "#   $flag  $help" "$src/completions/wev.bash" || fail "bash completion lacks $flag"
  grep -qF -- "'*$flag[$help]" "$src/completions/_wev" || fail "zsh completion lacks $flag"
  grep -qF -- "-o $letter " "$src/completions/wev.fish" && grep -qF -- "'$help'" "$src/completions/wev.fish" ||
    fail "fish completion lacks $flag"
done
# No flag beyond the five.
extra=$(grep -oE "'\*-[A-Za-z]+\[" "$src/completions/_wev" | wc -l)
[[ $extra -eq 5 ]] || fail "zsh completion offers $extra flags"
extra=$(grep -cE '^complete -c wev -o ' "$src/completions/wev.fish")
[[ $extra -eq 5 ]] || fail "fish completion offers $extra flags"

# One version everywhere: CMake's project(), the man page and the README (the
# package takes CMake's).
version=$(sed -n 's/^project(wev VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[[ -n $version ]] || fail "no version in CMakeLists.txt"
grep -qF "\"wev $version\"" "$man" || fail "man page does not say wev $version"
grep -qF "Version $version." "$src/README.md" || fail "README does not say Version $version."

# Loading: bash offers the flags, then directories for the second argument.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/subdir"
got=$(cd "$tmp/tree" && bash -c 'source "$1" || exit 1
  COMP_WORDS=(wev -); COMP_CWORD=1; _wev; printf "%s " "${COMPREPLY[@]}"
  COMP_WORDS=(wev -i term s); COMP_CWORD=3; _wev; printf "%s " "${COMPREPLY[@]}"' _ "$src/completions/wev.bash" 2>&1)
[[ $got == "-A -B -i -l -v subdir " ]] || fail "bash completion offered: $got"

if command -v zsh >/dev/null; then
  zsh -n "$src/completions/_wev" || fail "zsh: syntax error"
  out=$(zsh -c "fpath=($src/completions \$fpath); autoload -U compinit; compinit -u -D; autoload -U +X _wev && echo loaded" 2>&1)
  [[ $out == *loaded* ]] || fail "zsh completion does not load: $out"
else
  echo "zsh not installed: zsh load check skipped"
fi
if command -v fish >/dev/null; then
  out=$(cd "$tmp/tree" && fish -c "source $src/completions/wev.fish; complete -C'wev -'; complete -C'wev term s'" 2>&1)
  for pair in "${pairs[@]}"; do
    [[ $out == *"${pair%%$'\t'*}"$'\t'"${pair#*$'\t'}"* ]] || fail "fish does not offer ${pair%%$'\t'*}: $out"
  done
  [[ $out == *subdir/* ]] || fail "fish does not offer directories: $out"
else
  echo "fish not installed: fish load check skipped"
fi

if ((failures)); then exit 1; fi
echo "docs and completions agree with the usage text"
