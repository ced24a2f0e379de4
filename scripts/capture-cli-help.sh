#!/bin/bash
# Captures the real "--help" texts of the hosted AI tools into
# tests/fixtures/cli-help/, for the catalog parsers' tests. Run by hand when a
# tool's help changes; the tests never run this (they need no network).
# Installs each tool from npm into a temporary prefix that is removed again.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$here/tests/fixtures/cli-help"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
mkdir -p "$out"

# tool name, npm package
tools=(
  "claude @anthropic-ai/claude-code"
  "codex @openai/codex"
  "gemini @google/gemini-cli"
)

status=0
for entry in "${tools[@]}"; do
  read -r name pkg <<<"$entry"
  echo "== $pkg"
  if ! npm install --no-audit --no-fund --loglevel=error --prefix "$prefix" "$pkg" >/dev/null; then
    echo "$pkg: install failed" >&2
    status=1
    continue
  fi
  bin="$prefix/node_modules/.bin/$name"
  # An empty HOME keeps the tools away from the user's own configuration.
  home="$(mktemp -d)"
  if HOME="$home" NO_COLOR=1 TERM=dumb timeout 60 "$bin" --help </dev/null >"$out/$name.txt.tmp" 2>/dev/null; then
    mv "$out/$name.txt.tmp" "$out/$name.txt"
    version="$(HOME="$home" timeout 60 "$bin" --version </dev/null 2>/dev/null | head -n1 || true)"
    echo "$name: $(wc -l <"$out/$name.txt") lines${version:+ ($version)}"
  else
    rm -f "$out/$name.txt.tmp"
    echo "$name --help failed" >&2
    status=1
  fi
  rm -rf "$home"
done
exit "$status"
