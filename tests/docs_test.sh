#!/usr/bin/env bash
# The man page, the shell completions (both written by the build from the flag
# table) and the README name exactly the flags and help texts of the usage
# text the binary prints, and each completion file loads in its shell where
# that shell is installed.
# Usage: docs_test.sh WEV BUILD_DIR SOURCE_DIR
set -uo pipefail
wev=$1 built=$(cd "$2" && pwd) src=$(cd "$3" && pwd)
man=$built/wev.1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# "-A<TAB>help" pairs from the usage text.
mapfile -t pairs < <("$wev" -h 2>&1 </dev/null | awk '
  /^  -/ { name = $1; if ($0 ~ /\t/) { split($0, a, "\t"); print name "\t" a[2] } ; next }
  /^    \t/ { sub(/^    \t/, ""); print name "\t" $0 }')
count=${#pairs[@]}
((count > 0)) || fail "no flags in the usage text"
# The README's usage block: the lines between the fences after "## Usage".
readme=$(awk '/^## Usage/ { on = 1 } on && /^```$/ { if (++fences == 2) exit; next }
  fences == 1' "$src/README.md")

manText=$(MANWIDTH=2000 man -l "$man" 2>/dev/null | col -b)
for pair in "${pairs[@]}"; do
  flag=${pair%%$'\t'*} help=${pair#*$'\t'}
  letter=${flag#-}
  grep -qF -- "$help" <<<"$manText" || fail "man page lacks help text of $flag: $help"
  # The entry: the flag (and "int") as a tag, then its help text.
  grep -qE -- "^ +$flag( int)?( +.*)?\$" <<<"$manText" || fail "man page lacks entry for $flag"
  grep -qF -- "#   $flag  $help" "$built/wev.bash" || fail "bash completion lacks $flag"
  grep -qF -- "'*$flag[$help]" "$built/_wev" || fail "zsh completion lacks $flag"
  grep -qF -- "-o $letter " "$built/wev.fish" && grep -qF -- "'$help'" "$built/wev.fish" ||
    fail "fish completion lacks $flag"
  grep -qE -- "^  $flag( int)? +$help\$" <<<"$readme" || fail "README's usage lacks $flag"
done
# No flag beyond the usage text's.
extra=$(grep -oE "'\*-[A-Za-z]+\[" "$built/_wev" | wc -l)
[[ $extra -eq $count ]] || fail "zsh completion offers $extra flags, the usage text $count"
extra=$(grep -cE '^complete -c wev -o ' "$built/wev.fish")
[[ $extra -eq $count ]] || fail "fish completion offers $extra flags, the usage text $count"
extra=$(grep -cE '^  -' <<<"$readme")
[[ $extra -eq $count ]] || fail "README's usage shows $extra flags, the usage text $count"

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
  COMP_WORDS=(wev -i term s); COMP_CWORD=3; _wev; printf "%s " "${COMPREPLY[@]}"' _ "$built/wev.bash" 2>&1)
want=$(printf '%s ' "${pairs[@]%%$'\t'*}")
[[ $got == "${want}subdir " ]] || fail "bash completion offered: $got, not ${want}subdir"

if command -v zsh >/dev/null; then
  zsh -n "$built/_wev" || fail "zsh: syntax error"
  out=$(zsh -c "fpath=($built \$fpath); autoload -U compinit; compinit -u -D; autoload -U +X _wev && echo loaded" 2>&1)
  [[ $out == *loaded* ]] || fail "zsh completion does not load: $out"
else
  echo "zsh not installed: zsh load check skipped"
fi
if command -v fish >/dev/null; then
  out=$(cd "$tmp/tree" && fish -c "source $built/wev.fish; complete -C'wev -'; complete -C'wev term s'" 2>&1)
  for pair in "${pairs[@]}"; do
    [[ $out == *"${pair%%$'\t'*}"$'\t'"${pair#*$'\t'}"* ]] || fail "fish does not offer ${pair%%$'\t'*}: $out"
  done
  [[ $out == *subdir/* ]] || fail "fish does not offer directories: $out"
else
  echo "fish not installed: fish load check skipped"
fi

if ((failures)); then exit 1; fi
echo "docs and completions agree with the usage text"
