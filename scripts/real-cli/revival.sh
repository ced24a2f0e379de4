#!/bin/bash
# Re-checks host restarts against the installed Claude Code, Codex and Gemini
# CLI: a sign-in run is decided by its login's outcome and never repeated by
# a restart, a harness the user ended comes back as its shell, a session
# resumes only its own conversation, an unfinished sign-in check refuses no
# run. Offline (loopback stand-ins of the model APIs), under a temporary HOME;
# not part of `make test`. Needs a built agent (build/agent, or AGENT_BIN),
# the CLIs (REAL_CLI_BIN, default /opt/realclis/node_modules/.bin) and
# Python 3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec python3 "$here/revival_check.py" "$@"
