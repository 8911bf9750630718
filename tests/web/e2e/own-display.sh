#!/usr/bin/env bash
# Runs a command under an X server of its own (Xvfb, 1280x900x24), on a display number the server
# picks itself (-displayfd), so that several end-to-end tests can start at once: a display chosen
# by looking for a free lock file beforehand can be taken by another test in between.
#
#   own-display.sh command [args...]
#
# The server is stopped when the command ends; the command's exit status is this script's.
set -uo pipefail
numfile=$(mktemp "${TMPDIR:-/tmp}/qm-display.XXXXXX")
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$numfile" 2>"$numfile.log" &
server=$!
stop() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -f "$numfile" "$numfile.log"
}
trap stop EXIT
# The server writes its display number once it accepts clients; at most 60 s.
for _ in $(seq 1 600); do
  [ -s "$numfile" ] && grep -q $'\n' "$numfile" && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "own-display: Xvfb did not start: $(cat "$numfile.log")" >&2
    exit 1
  fi
  sleep 0.1
done
display=$(tr -dc '0-9' <"$numfile")
if [ -z "$display" ]; then
  echo "own-display: Xvfb gave no display number within 60 s" >&2
  exit 1
fi
DISPLAY=":$display" "$@"
