#!/usr/bin/env bash
# Installs the official MCP SDK, at the versions tests/fixtures/mcp/package-lock.json
# pins, into <dest> (the build folder's "mcp-sdk"), for the end-to-end tests
# that run it as a client of our MCP server. Only the npm registry is used,
# and only when the pinned set is not there yet: with it in place this is
# quick and needs no network. It never fails the run: when npm or the
# registry is missing, <dest>/install.log says why, and the tests that need
# the SDK print that in their skip line.
# Usage: install-mcp-sdk.sh <dest>
set -uo pipefail
pins="$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/mcp"
dest="$1"
mkdir -p "$dest"
exec 9>"$dest/.install.lock"
flock 9  # one install at a time into the same folder
installed() {
  cmp -s "$pins/package-lock.json" "$dest/package-lock.json" &&
    [ -f "$dest/node_modules/@modelcontextprotocol/sdk/package.json" ]
}
installed && exit 0
log="$dest/install.log"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is not installed (it comes with Debian's nodejs and npm packages)" >"$log"
  exit 0
fi
cp "$pins/package.json" "$pins/package-lock.json" "$dest/"
if ! timeout 600 npm ci --prefix "$dest" --no-audit --no-fund --ignore-scripts --omit-lockfile-registry-resolved \
  </dev/null >"$log.tmp" 2>&1; then
  { echo "npm ci of the pinned MCP SDK failed (is the npm registry reachable?):"; tail -n 5 "$log.tmp"; } >"$log"
  rm -f "$log.tmp" "$dest/package-lock.json"
  exit 0
fi
rm -f "$log.tmp" "$log"
installed || echo "npm ci ran but left no @modelcontextprotocol/sdk in $dest/node_modules" >"$log"
exit 0
