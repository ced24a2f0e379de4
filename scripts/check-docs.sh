#!/bin/bash
# The documents name the areas as the build orders them (AGENT_AREAS, given
# as the arguments after the source folder), and nothing compiled is kept
# in the repository.
# usage: check-docs.sh <source folder> <area>...
set -u
src=$1
shift
want="$*"
status=0

# README: the Layout list after "one static library per area".
readme=$(sed -n '/src\/<area>\/ .*one static library per area/,/src\/api\/<area>\//p' "$src/README.md" |
  sed '1d;$d' | tr ',' ' ' | xargs)
if [ "$readme" != "$want" ]; then
  echo "README.md Layout lists: $readme"
  echo "AGENT_AREAS is:         $want"
  status=1
fi

# docs/architecture.md: the first column of the Layers table, in order.
arch=$(awk '/^## Layers/{on=1} on && /^\| `/{split($0, c, "|"); print c[2]} /^## Threads/{on=0}' \
  "$src/docs/architecture.md" | grep -o '`[a-z]*`' | tr -d '`' | xargs)
if [ "$arch" != "$want" ]; then
  echo "docs/architecture.md Layers table: $arch"
  echo "AGENT_AREAS is:                    $want"
  status=1
fi

if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  compiled=$(git -C "$src" ls-files -- '*.pyc' '*.pyo' '*.o' '*.a' '*/__pycache__/*')
  if [ -n "$compiled" ]; then
    echo "compiled files are tracked:"
    echo "$compiled"
    status=1
  fi
fi
exit $status
