#!/usr/bin/env bash
# Holds a file while a check runs against it, as a test suite would: once
# around a command, once in the background until the script lets go.
#
#   examples/hold-while-testing.sh [path/to/holdfile]
set -euo pipefail
holdfile="${1:-holdfile}"
# A path given relative to here must still work from the scratch folder.
case "$holdfile" in */*) holdfile="$(cd "$(dirname "$holdfile")" && pwd)/$(basename "$holdfile")" ;; esac
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "settings" >app.conf

# The application under test. Here it only checks that it cannot lock the
# file; yours would open it and show how it copes.
check_in_use() {
  if flock -n app.conf true 2>/dev/null; then
    echo "app.conf was not held" >&2
    return 1
  fi
  echo "app.conf is in use, as expected"
}
export -f check_in_use

# 1. Around a command: held while the command runs, then let go; holdfile
#    exits with the command's status.
"$holdfile" app.conf -- bash -c check_in_use

# 2. In the background: holdfile writes the line "ready" to the descriptor
#    given with --ready-fd once the file is held, and lets go when its
#    standard input ends.
coproc holder { exec "$holdfile" --ready-fd 1 app.conf; }
read -r line <&"${holder[0]}"
[ "$line" = ready ]
check_in_use
to_holder=${holder[1]}
exec {to_holder}>&-
wait "$holder_PID"

flock -n app.conf true && echo "app.conf is free again"
