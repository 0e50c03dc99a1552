#!/usr/bin/env bash
# Runs a command under its own private X server (Xvfb picks a free display
# itself, so many of these can run side by side).
set -u
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp -noreset 4>"$fifo" >/dev/null 2>&1 &
xpid=$!
read -r -t 20 display < "$fifo"
rm -f "$fifo"
if [ -z "${display:-}" ]; then
  echo "xvfb-wrap: Xvfb did not start" >&2
  kill "$xpid" 2>/dev/null
  exit 1
fi
DISPLAY=":$display" "$@"
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
exit $rc
