#!/bin/bash
# Re-checks agent runs against the installed Claude Code, Codex and Gemini
# CLI, as the run tests do with their captured screens: start-up questions
# stop a run with their name and its task kept, a task counts as submitted
# only once the CLI took it, a CLI that gives up at start leaves its task
# untyped, a missing workspace is refused, a failed sign-in is not "ready".
# Offline (loopback stand-ins of the model APIs), under temporary HOME
# folders; not part of `make test`. Needs a built agent (build/agent, or
# AGENT_BIN), the CLIs (REAL_CLI_BIN, default /opt/realclis/node_modules/.bin)
# and Python 3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec python3 "$here/runs_check.py" "$@"
