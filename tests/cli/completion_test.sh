#!/usr/bin/env bash
# completion_test.sh COMPLETION PLUGHOST
# The bash completion sourced as bash-completion loads it, and alone: the
# words it offers after `plughost c`, `plughost convert --` and the like,
# file names after --plugin and --plugins, and every option each command's
# --help lists among those it offers.
set -uo pipefail
completion=$1 plughost=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Failures are lines of a file: the checks run in subshells.
fail() { echo "FAIL ($mode): $*" | tee -a "$work/failures"; }
mkdir -p "$work/files/plugs" && touch "$work/files/a.8bi" "$work/files/b.fits" "$work/files/plugs/c.8bi"

# complete LINE: the words offered for the last word of LINE (a trailing
# space starts a new, empty word), one a line, sorted.
complete_line() {
  local line=$1
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  _plughost plughost "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

expect() {  # expect LINE WORD...: exactly these words offered
  local got want
  got=$(complete_line "$1")
  shift
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  [ "$got" = "$want" ] || fail "'$line_shown': offered [$(echo $got)], expected [$(echo $want)]"
}

# The long options and -o that `plughost COMMAND --help` lists.
help_options() {
  "$plughost" "$@" --help | grep -oE '^ +(-[a-z],)?--[a-z0-9-]+' | tr ',' '\n' | sed 's/^ *//' | sort -u
}

check_all() {
  line_shown='plughost c'; expect 'plughost c' convert
  line_shown='plughost '; expect 'plughost ' plugins about probe open save convert header info session
  line_shown='plughost --v'; expect 'plughost --v' --version
  line_shown='plughost convert --'
  expect 'plughost convert --' --output --plugin --plugins --plane --all-planes --overwrite --16-bit --only --jobs --help
  line_shown='plughost convert in.fits --o'; expect 'plughost convert in.fits --o' --output --overwrite --only
  line_shown='plughost open --'
  expect 'plughost open --' --output --header --plugin --plugins --plane --all-planes --overwrite --help
  line_shown='plughost info --'; expect 'plughost info --' --json --help
  line_shown='plughost session '; expect 'plughost session ' open save
  line_shown='plughost convert --plane '; expect 'plughost convert --plane '
  (
    cd "$work/files" || exit 1
    line_shown='--plugin'; expect 'plughost open --plugin ' a.8bi plugs
    line_shown='--plugins'; expect 'plughost plugins --plugins ' plugs
    line_shown='info FILE'; expect 'plughost info b' b.fits
  )
  # Every option a command's --help lists is offered for it.
  local command offered missing
  for command in "" plugins about probe open save convert header info session; do
    offered=$(complete_line "plughost $command${command:+ }-")
    # shellcheck disable=SC2086
    missing=$(comm -23 <(help_options $command | grep -v '^-h$') <(echo "$offered"))
    [ -z "$missing" ] || fail "plughost $command: --help lists $(echo $missing), not offered"
  done
}

mode=alone
(
  # shellcheck disable=SC1090
  source "$completion"
  complete -p plughost >/dev/null || fail "no completion registered for plughost"
  check_all
)

mode=bash-completion
if [ -f /usr/share/bash-completion/bash_completion ]; then
  (
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    # shellcheck disable=SC1090
    source "$completion"
    check_all
  )
else
  echo "bash-completion not installed: checked alone only"
fi

[ ! -s "$work/failures" ] || { echo "$(wc -l <"$work/failures") failures"; exit 1; }
echo "completion ok"
