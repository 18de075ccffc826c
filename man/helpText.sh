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
# The exit status has a section of its own on the page (the include files), so its
# paragraph of the help is left out; the block of options, headed "Options:", comes last,
# as the OPTIONS section that help2man makes of it ends at the next heading.
help=$("$program" --help | sed -e '1s/^usage:/Usage:/' -e '2s/^       \([a-z]\)/   or: \1/' -e '/^exit status:/,/^$/d')
printf '%s\n' "$help" | awk '/^options:$/ { skip = 1; next } skip && /^$/ { skip = 0; next } !skip'
case "$(basename "$program")" in
  fare-network)
    commands=$(printf '%s\n' "$help" | awk '/^commands:/ { listed = 1; next } /^$/ { listed = 0 } listed && /^  [a-z]/ && !seen[$1]++ { print $1 }')
    # Each command's usage line, less what every one begins with, heads its help.
    for command in $commands; do
      # help prints the help above again.
      [ "$command" = help ] && continue
      echo
      "$program" "$command" --help | sed -e 's/^usage: fare-network \[-C DIR\] \(\[--archive [A-Z]*\] \)\{0,1\}\(.*\)$/\2:/' \
        -e 's/^       fare-network \[-C DIR\] \(\[--archive [A-Z]*\] \)\{0,1\}/or: /' -e '/^$/d' -e '2,$s/^/ /'
    done
    ;;
esac
if printf '%s\n' "$help" | grep -q '^options:$'; then
  echo
  printf '%s\n' "$help" | awk '/^options:$/ { print "Options:"; listed = 1; next } listed && /^$/ { exit } listed'
fi
