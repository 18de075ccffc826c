#!/bin/sh
# Prints what help2man reads from a program: its --version line, or its --help text with
# "Usage:" as help2man looks for it. For fare-network the help of each command that its
# help lists follows, so that the manual page holds all of it.
# Usage: helpText.sh PROGRAM --help|--version
set -eu
program=$1
if [ "$2" = --version ]; then
  exec "$program" --version
fi
"$program" --help | sed -e '1s/^usage:/Usage:/' -e '2s/^       \([a-z]\)/   or: \1/'
case "$(basename "$program")" in
  fare-network)
    commands=$("$program" --help | awk '/^commands:/ { listed = 1; next } /^$/ { listed = 0 } listed && /^  [a-z]/ { print $1 }')
    # Each command's usage line, less what every one begins with, heads its help.
    for command in $commands; do
      # help prints the help above again.
      [ "$command" = help ] && continue
      echo
      "$program" "$command" --help | sed -e 's/^usage: fare-network \[-C DIR\] \(.*\)$/\1:/' -e '/^$/d' -e '2,$s/^/ /'
    done
    ;;
esac
