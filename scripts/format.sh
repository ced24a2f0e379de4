#!/usr/bin/env bash
# Formats our C++ sources with the tree's .clang-format, or with --check
# lists every file whose layout differs and fails, changing nothing.
# Usage: format.sh <source dir> [--check]
set -euo pipefail
root="$1"
mode="${2:-}"
cd "$root"
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (scripts/install-deps.sh installs it)"
  exit 1
fi
mapfile -d '' files < <(find src tests bench cmake -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
if [[ "$mode" != "--check" ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 clang-format -i
  exit 0
fi
# One clang-format per batch of files; its complaints name the files.
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 64 clang-format --dry-run 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [[ -n "$bad" ]]; then
  echo "not formatted (run: make format):"
  echo "$bad" | sed 's/^/  /'
  exit 1
fi
