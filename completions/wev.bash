# bash completion for wev.
# Flags (bash shows no help texts; these are the usage text's):
#   -A  Return this many lines after the matching line
#   -B  Return this many lines before the matching line
#   -i  Case insensitive search
#   -l  Print filenames with matches
#   -v  Return lines that do not match the search term
_wev() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case $prev in
    -A | -B | --A | --B) return ;;  # a count follows
  esac
  # Flags are read only before the search term.
  local i word positional=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -A | -B | --A | --B) ((positional == 0)) && ((i++)) ;;
      -*) ;;
      *) ((positional++)) ;;
    esac
  done
  if ((positional == 0)) && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-A -B -i -l -v' -- "$cur")
  elif ((positional == 1)); then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  fi
}
complete -o filenames -F _wev wev
