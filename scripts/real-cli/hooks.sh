#!/bin/bash
# Re-checks, against the installed Claude Code, Codex and Gemini CLI, what the
# hook tests check with captured payloads and screens: the settings
# `agent hooks` prints work, a permission prompt is one approval that clears
# when answered or cancelled at the PC, and a finished turn carries the CLI's
# own words. Offline (loopback stand-ins of the model APIs), under a temporary
# HOME; not part of `make test`. Needs a built agent (build/agent, or
# AGENT_BIN) and Python 3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec python3 "$here/hooks_check.py" "$@"
