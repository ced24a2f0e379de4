#!/usr/bin/env bash
# Runs the whole suite of a sanitizer build and fails on any sanitizer report.
# Usage: sanitizer-run.sh BUILD_DIR JOBS
# The build compiles its options into every executable with
# log_path=BUILD_DIR/sanitizer-logs/report, so a report from any process the
# suite starts (children with a replaced environment too) lands in that
# folder as report.<pid>. A report whose process still exited as its test
# expected is a failure all the same.
set -uo pipefail
build=$1
jobs=$2
logs="$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900)
rc=$?
shopt -s nullglob
reports=("$logs"/report.*)
if [ ${#reports[@]} -gt 0 ]; then
  for r in "${reports[@]}"; do
    echo "==== $r"
    cat "$r"
  done
  echo "${#reports[@]} sanitizer report(s) in $logs"
  [ $rc -eq 0 ] && rc=1
fi
exit $rc
