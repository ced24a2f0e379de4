#!/bin/bash
# Re-checks how the agent reads the installed Claude Code, Codex and Gemini
# CLI: captures their screens afresh (capture.py: a prompt and then a trust
# question, permission prompts with their commands, a one-time question,
# an answer above a status bar, a restart after a trust answer) and runs the
# tests that read the kept captures (tests/fixtures/realcli/) against the
# fresh ones. Offline (loopback stand-ins of the model APIs), under
# temporary HOME folders; not part of `make test`. Needs the built tests
# (next to build/agent, or to --agent PATH), the CLIs (REAL_CLI_BIN, default
# /opt/realclis/node_modules/.bin) and Python 3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
agent="${AGENT_BIN:-$here/../../build/agent}"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --agent) agent="$2"; shift 2 ;;
    *) shift ;;
  esac
done
build="$(cd "$(dirname "$agent")" && pwd)"
for t in test_notify test_runs test_api; do
  if [[ ! -x "$build/$t" ]]; then
    echo "no $t in $build (build it)"
    exit 2
  fi
done
tmp="$(mktemp -d "${TMPDIR:-/var/tmp}/screens-check-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
failed=0
python3 "$here/capture.py" --out "$tmp" || failed=1
export REALCLI_FIXTURES="$tmp"
"$build/test_notify" --gtest_brief=1 --gtest_filter='RealCLI*:AttentionStates.*' || failed=1
"$build/test_runs" --gtest_brief=1 --gtest_filter='Seeding.*' || failed=1
"$build/test_api" --gtest_brief=1 \
  --gtest_filter='AgentsApiTest.AQuestionAfterThePromptStopsTheRunUntilTheUserIsPastIt:AgentsApiTest.AHarnessThatExitsAtItsQuestionEndsTheRun:AgentsApiTest.TodaysTrustQuestionStopsTheRunWithTheTaskKept' ||
  failed=1
if [[ $failed -ne 0 ]]; then
  echo "screens: the fresh captures of the installed CLIs fail the checks (see above)"
  exit 1
fi
echo "screens: the installed CLIs read as the kept captures do"
