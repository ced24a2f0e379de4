#!/usr/bin/env bash
# Checks the layer rule over the sources: every folder under src/ is one of
# the areas named (bottom first), and no file includes a header of an area
# above its own. Prints each wrong arrow and fails when there is one.
# Usage: check-layers.sh <source dir> <area>...
set -euo pipefail
src="$1/src"
shift
declare -A rank
i=0
for a in "$@"; do rank[$a]=$i; i=$((i + 1)); done

bad=0
for dir in "$src"/*/; do
  area=$(basename "$dir")
  if [[ -z ${rank[$area]+x} ]]; then
    echo "src/$area/ is on no layer: add it to AGENT_AREAS"
    bad=1
  fi
done

while IFS=: read -r file line text; do
  rel=${file#"$src"/}
  from=${rel%%/*}
  to=${text#*\"}
  to=${to%%\"*}
  if [[ $to == ./* || $to == ../* || $to == */./* || $to == */../* ]]; then
    # Written relative to the including file: the folder it lands in decides.
    target=$(realpath -m "$(dirname "$file")/$to")
    case $target in
      "$src"/*/*) to=${target#"$src"/} ;;
      *) continue ;;  # outside the sources
    esac
  fi
  to=${to%%/*}
  [[ -z ${rank[$from]+x} || -z ${rank[$to]+x} ]] && continue
  if (( rank[$to] > rank[$from] )); then
    echo "src/$rel:$line: $from includes $to, a higher layer"
    bad=1
  fi
done < <(grep -rnE '^\s*#\s*include\s+"' --include='*.cpp' --include='*.hpp' --include='*.h' "$src")

if (( bad )); then exit 1; fi
echo "layers: ${*}: no arrow points up"
