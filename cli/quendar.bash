# bash completion for quendar: its commands and options, the maps of the session (from
# `quendar list`) where a map goes, and a map's variables (from `quendar dump`) where a name goes.
# It asks the quendar that is being completed, for these and for its commands and options (from
# its --help), so that it never lags behind the program, and ./build/native/bin/quendar completes
# too.

# The first words of the lines of a --help section ("commands:", "options:").
_quendar_section() {
  sed -n "/^$1:\$/,/^\$/{/^  [^ ]/p}" | awk '{ print $1 }'
}

# A word as typed (two\ words, 'two words') as the program gets it, without an eval.
_quendar_dequote() {
  local in=$1 out= c
  while [ -n "$in" ]; do
    c=${in:0:1}
    in=${in:1}
    case $c in
    \\) out+=${in:0:1} in=${in:1} ;;
    \' | \") ;;
    *) out+=$c ;;
    esac
  done
  printf '%s' "$out"
}

# Offers the lines of standard input that begin with the current word. Not compgen -W, which
# would expand a $(...) in a map's name; a name with blanks or quotes is offered quoted.
_quendar_offer() {
  local line prefix
  prefix=$(_quendar_dequote "$1")
  while IFS= read -r line; do
    [[ -n $line && $line == "$prefix"* ]] || continue
    if [[ $1 == [\"\']* ]]; then
      COMPREPLY+=("$line")
    else
      COMPREPLY+=("$(printf %q "$line")")
    fi
  done
}

_quendar() {
  local program=${COMP_WORDS[0]} current=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    _quendar_offer "$current" < <(
      help=$("$program" --help 2>/dev/null)
      _quendar_section commands <<<"$help"
      _quendar_section options <<<"$help" | grep -vx -- --)
    return
  fi

  local command=${COMP_WORDS[1]} help
  help=$("$program" "$command" --help 2>/dev/null) || return
  # An option written --create[=SIZE] is offered as --create and --create=; one written
  # "--redis ADDRESS" takes the next word.
  local options withArgument
  options=$(_quendar_section options <<<"$help" | while read -r word; do
    case $word in
    *'[='*) printf '%s\n' "${word%%\[*}" "${word%%\[*}=" ;;
    *) printf '%s\n' "$word" ;;
    esac
  done)
  withArgument=$(sed -n '/^options:$/,/^$/{s/^  \(--[^ ]*\) [A-Z][A-Z]*  .*/\1/p}' <<<"$help")

  # The arguments before the current word, without the options and their values.
  local -a arguments=()
  local i word endOfOptions=
  for ((i = 2; i < COMP_CWORD; ++i)); do
    word=${COMP_WORDS[i]}
    if [ -n "$endOfOptions" ]; then
      arguments+=("$(_quendar_dequote "$word")")
    elif [ "$word" = -- ]; then
      endOfOptions=1
    elif [ "$word" = = ]; then
      ((++i)) # bash splits --create=SIZE at the =; SIZE is the option's
    elif grep -qxF -- "$word" <<<"$withArgument"; then
      ((++i))
    elif [[ $word != -* ]]; then
      arguments+=("$(_quendar_dequote "$word")")
    fi
  done

  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  if [ -z "$endOfOptions" ]; then
    if [ "$current" = = ] || [ "$previous" = = ] ||
      grep -qxF -- "$previous" <<<"$withArgument"; then
      return # a size or an address: nothing to offer
    fi
    if [[ $current == -* ]]; then
      _quendar_offer "$current" <<<"$options"
      [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
      return
    fi
  fi

  # What each place takes, from the command's usage line: MAP, NAME, FILE. The options go, the
  # bracketed ones and those a command needs (--redis ADDRESS).
  local usage place
  usage=$(sed -n 's/^usage: [^ ]* [^ ]* //p' <<<"$help" |
    sed 's/\[--[^]]*\]\]* *//g; s/--[a-z-]*\( [A-Z][A-Z]*\)\{0,1\} *//g; s/[][]//g')
  read -r -a usage <<<"$usage"
  place=${usage[${#arguments[@]}]-}
  case $place in
  MAP) _quendar_offer "$current" < <("$program" list 2>/dev/null | tail -n +2 | cut -f 1) ;;
  NAME)
    _quendar_offer "$current" < <("$program" dump -- "${arguments[0]}" 2>/dev/null | cut -d = -f 1)
    ;;
  FILE)
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$current"))
    ;;
  esac
}

complete -F _quendar quendar
