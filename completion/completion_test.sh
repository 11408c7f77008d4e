#!/usr/bin/env bash
# Loads the completion files in a non-interactive bash, as bash-completion
# would, and calls their functions on a table of command lines typed in a
# directory with known files. Skips (77) without bash-completion.
#
#   completion/completion_test.sh PROGRAM_DIR
set -o pipefail  # not -u: bash-completion itself reads unset variables
here="$(cd "$(dirname "$0")" && pwd)"
program_dir="$(cd "$1" && pwd)"

main=/usr/share/bash-completion/bash_completion
[ -r "$main" ] || { echo "skipped: bash-completion is not installed ($main)"; exit 77; }
# shellcheck disable=SC1090
source "$main"
source "$here/holdfile"
source "$here/holdview"
# The options come from the built holdfile's --help.
PATH="$program_dir:$PATH"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch app.conf app.log
mkdir data

failures=0
# complete FUNCTION EXPECTED WORD...: the line is the words, the cursor at
# the end of the last one; EXPECTED is the sorted, distinct candidates.
complete_line() {
  local function="$1" expected="$2"
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}" 2>/dev/null
  local got
  got="$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | paste -sd ' ')"
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$*': got '$got', want '$expected'"
    failures=$((failures + 1))
  else
    echo "ok: '$*' -> '$got'"
  fi
}

options="$(holdfile --help | grep -oE -- '--[a-z-]+' | sort -u | paste -sd ' ')"
complete_line _holdfile "$options" holdfile -
complete_line _holdfile "--wait" holdfile --wa
complete_line _holdfile "--quiet" holdfile app.conf --q
complete_line _holdfile "--enforce" holdfile --enf
complete_line _holdfile "app.conf app.log" holdfile --enforce app
complete_line _holdfile "app.conf app.log" holdfile app
complete_line _holdfile "data" holdfile da
complete_line _holdfile "app.conf app.log" holdfile -q app.conf app
# Values: no file names for a number, the shell's descriptors for --ready-fd.
complete_line _holdfile "" holdfile --wait ""
complete_line _holdfile "" holdfile -E ""
complete_line _holdfile "" holdfile --wait=
exec 7</dev/null
complete_line _holdfile "7" holdfile --ready-fd 7
# After "--": the command, then the command's own completion.
complete_line _holdfile "holdview" holdfile app.conf -- holdv
complete_line _holdfile "holdview" holdfile -w 2 -E 3 app.conf -- holdv
complete_line _holdfile "app.conf app.log" holdfile app.conf -- cat app
complete_line _holdfile "--wait" holdfile app.conf -- holdfile --wa
# An option's value is not the end of the FILEs: here "--" is -w's value.
complete_line _holdfile "app.conf app.log" holdfile -w -- app
# holdview takes nothing.
complete_line _holdview "" holdview ""
complete_line _holdview "" holdview app

[ "$failures" = 0 ] || { echo "$failures completion cases failed"; exit 1; }
