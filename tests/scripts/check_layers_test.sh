#!/usr/bin/env bash
# The layer check over small trees of its own: an include that points up is
# caught however it is written (by area, or relative to the including file),
# and an include that points down or stays in its area passes.
# Usage: check_layers_test.sh <check-layers.sh>
set -uo pipefail
check="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

# expect <want exit status> <include line written in src/term/a.cpp>
expect() {
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src/term" "$tmp/src/session"
  printf '#include "session/session.hpp"\n' >"$tmp/src/session/ok.cpp"
  printf '%s\n' "$2" >"$tmp/src/term/a.cpp"
  bash "$check" "$tmp" term session >"$tmp/out" 2>&1
  local rc=$?
  if [[ $rc != "$1" ]]; then
    echo "FAIL: '$2' exited $rc, want $1:"
    cat "$tmp/out"
    fail=1
  fi
}

expect 1 '#include "session/session.hpp"'
expect 1 '#include "../session/session.hpp"'
expect 1 '#  include "./../session/session.hpp"'
expect 1 '#include "../term/../session/session.hpp"'
expect 0 '#include "../term/screen.hpp"'
expect 0 '#include "screen.hpp"'
expect 0 '#include "../../outside.hpp"'
exit $fail
