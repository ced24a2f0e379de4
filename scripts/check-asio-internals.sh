#!/usr/bin/env bash
# Asio's private internals are reached only behind the Boost version guard:
# every file of src/ that uses boost::asio::detail includes
# net/asio_internals.hpp, and that guard stops a build against any Boost
# but the one it names.
# Usage: check-asio-internals.sh SOURCE_DIR CXX
set -euo pipefail
src=$1
cxx=$2
fail=0
while IFS= read -r f; do
  [[ $f == */net/asio_internals.hpp ]] && continue
  if ! grep -q '^#include "net/asio_internals.hpp"' "$f"; then
    echo "$f: uses Asio's internals without including net/asio_internals.hpp"
    fail=1
  fi
done < <(grep -rlE 'asio::detail::|boost/asio/detail/|BOOST_ASIO_DEFINE_HANDLER_PTR' "$src/src" || true)

# The guard itself: quiet on the Boost installed here, an error on another.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
guard() { echo '#include "net/asio_internals.hpp"' | "$cxx" -std=c++2b -fsyntax-only -x c++ "$@" -I "$src/src" - 2>&1; }
if ! out=$(guard); then
  echo "the guard fails on the Boost installed here:"
  echo "$out"
  fail=1
fi
mkdir -p "$tmp/boost"
echo '#define BOOST_VERSION 108300' >"$tmp/boost/version.hpp"
if guard -I "$tmp" >/dev/null; then
  echo "the guard lets a build against another Boost (1.83.0) through"
  fail=1
fi
exit $fail
