# bash completion for vdshost: its options, an extension file after --extension, else a script.

_vdshost() {
  local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
  local IFS=$'\n'
  COMPREPLY=()
  if [ "$previous" = --extension ] || [ "$current" = = ] || [ "$previous" = = ]; then
    [ "$current" = = ] && current=
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$current"))
  elif [[ $current == -* ]]; then
    COMPREPLY=($(compgen -W $'--extension\n--help\n-h\n--version\n-' -- "$current"))
  else
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$current"))
  fi
}

complete -F _vdshost vdshost
