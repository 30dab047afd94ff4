# bash completion for plughost: its commands, each command's options, and
# file names (plug-in libraries after --plugin, folders after --plugins).

_plughost() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  fi

  local commands="plugins about probe open save convert header info session"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      plugins|about|probe|open|save|convert|header|info|session) command=${words[i]}; break ;;
    esac
  done

  local plugin="--plugin --plugins" planes="--plane --all-planes"
  local options
  case $command in
    "") options="--version --help" ;;
    plugins|about|probe) options="$plugin" ;;
    open) options="-o --output --header $plugin $planes --overwrite" ;;
    save) options="-o --output $plugin --overwrite --only" ;;
    convert) options="-o --output $plugin $planes --overwrite --16-bit --only -j --jobs" ;;
    header) options="$plugin $planes" ;;
    info) options="--json" ;;
    session) options="$plugin --overwrite --16-bit --only" ;;
  esac
  [ -n "$command" ] && options="$options --help"

  case $prev in
    --plugin)
      _plughost_files '*.8bi'
      return ;;
    --plugins)
      _plughost_files dirs
      return ;;
    -o|--output)
      _plughost_files
      return ;;
    --plane|-j|--jobs)
      return ;;
  esac

  if [ -z "$command" ] && [[ $cur != -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [ "$command" = session ]; then
    # session's steps: open FILE, save DOC OUT.
    if [ "$prev" = session ] || [ "$prev" = "$command" ]; then
      mapfile -t COMPREPLY < <(compgen -W "open save" -- "$cur")
    else
      _plughost_files
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "open save" -- "$cur")
    fi
  else
    _plughost_files
  fi
}

# File names into COMPREPLY: all of them, only folders (dirs), or those
# matching a pattern, with folders kept to descend into.
_plughost_files() {
  if declare -F _filedir >/dev/null; then
    case ${1-} in
      dirs) _filedir -d ;;
      '*.8bi') _filedir 8bi ;;
      *) _filedir ;;
    esac
    return
  fi
  local IFS=$'\n'
  case ${1-} in
    dirs) COMPREPLY=($(compgen -d -- "$cur")) ;;
    '*.8bi') COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.8bi' -- "$cur")) ;;
    *) COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
  compopt -o filenames 2>/dev/null
}

complete -F _plughost plughost
