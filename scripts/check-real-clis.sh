#!/bin/bash
# Runs every check against the installed hosted CLIs (scripts/real-cli/*.sh)
# one after another and says which failed. Not part of `make test`: it needs
# the real Claude Code, Codex and Gemini CLI (see each script for where it
# looks) and a built agent. Arguments go to every script.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
failed=()
shopt -s nullglob
scripts=("$here"/real-cli/*.sh)
if [[ ${#scripts[@]} -eq 0 ]]; then
  echo "no checks in $here/real-cli"
  exit 2
fi
for s in "${scripts[@]}"; do
  name="$(basename "$s" .sh)"
  echo "== $name"
  if ! bash "$s" "$@"; then
    failed+=("$name")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "real CLI checks failed: ${failed[*]}"
  exit 1
fi
echo "real CLI checks passed: ${#scripts[@]}"
