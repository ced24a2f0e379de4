#!/usr/bin/env bash
# A stand-in for an AI harness in a real pty, for the session input tests.
#   quiet   prints a banner, then nothing; logs when each typed line started
#           and when its Enter (CR) arrived
#   busy    the same, while printing a line every 30 ms without pause
#   noread  takes no input at all (its console's input buffer fills up)
# A window size change prints a repaint of the screen (like a harness does).
# Log lines (to $FAKE_LOG): "line <first byte time> <Enter time> <bytes> <text>".
mode="${1:-quiet}"
stty raw -echo 2>/dev/null
# The repaint trap is in place before the banner: tests resize as soon as
# they see it. The trap only marks the screen stale and the loop repaints.
# bash now and then loses the last signal of a quick storm of resizes on a
# loaded machine, so for a moment after each repaint the loop also checks
# the size itself and repaints when it moved.
repaint=""
shown=""
recheck=0
trap 'repaint=1' WINCH
printf 'fake harness ready\r\n'
if [[ $mode == noread ]]; then
  exec sleep 600
fi
if [[ $mode == busy ]]; then
  # Paced by a read that times out on a pipe nobody writes to: no process
  # start per line, so the pace holds on a loaded machine.
  ( exec 9<> <(:); while :; do printf 'working %s\r\n' "$EPOCHREALTIME"; read -r -t 0.03 -u 9; done ) &
fi
start=""
count=0
text=""
# A pipe nobody writes to: a timed read on it is a sleep without a process.
exec 8<> <(:)
while :; do
  if [[ -n $repaint ]] || ((recheck > 0)); then
    size=$(stty size)
    if [[ -n $repaint || $size != "$shown" ]]; then
      repaint=""
      shown=$size
      printf '\033[2J\033[Hrepaint %s\n\r' "$size"
      recheck=25  # about half a second of the loop's naps
    fi
    recheck=$((recheck - 1))
  fi
  # bash runs a trap (the repaint) only between reads, so the loop waits in
  # short naps. The console itself is read only once a byte is there: a
  # timed read of it can time out with a byte already taken and drop it.
  if ! read -t 0 ch; then
    read -r -t 0.02 -u 8
    continue
  fi
  IFS= read -r -N 1 ch || break
  # bash's read maps the CR of a terminal to a line feed.
  if [[ $ch == $'\r' || $ch == $'\n' ]]; then
    printf 'line %s %s %d %s\n' "${start:-$EPOCHREALTIME}" "$EPOCHREALTIME" "$count" "${text:0:200}" >> "${FAKE_LOG:-/dev/null}"
    start=""
    count=0
    text=""
  else
    [[ -z $start ]] && start=$EPOCHREALTIME
    count=$((count + 1))
    text+=$ch
  fi
done
