#!/usr/bin/env bash
# `make run`: starts the front end. When no owner token is configured
# (QUORVEL_BETA_TOKEN or QUORVEL_BETA_TOKEN_FILE), a random one is made once
# in the state folder (mode 0600) and the agent is pointed at it, so the API
# and the web page can be used at all. It says that the LAN TLS listener is
# on, whose address and certificate pin the agent prints once it listens.
set -euo pipefail
agent="${1:?usage: run.sh path/to/agent}"
if [[ -z "${QUORVEL_BETA_TOKEN:-}" && -z "${QUORVEL_BETA_TOKEN_FILE:-}" ]]; then
  name=tarvik
  [[ "${TARVIK_CHANNEL:-}" == dev ]] && name=tarvik-dev
  state="${XDG_STATE_HOME:-${HOME:?}/.local/state}/$name"
  token_file="$state/owner_token"
  if [[ ! -s "$token_file" ]]; then
    mkdir -p "$state"
    chmod 700 "$state"
    (umask 077 && openssl rand -hex 32 > "$token_file.tmp" && mv "$token_file.tmp" "$token_file")
  fi
  chmod 600 "$token_file"
  export QUORVEL_BETA_TOKEN_FILE="$token_file"
  echo "owner token: $token_file  (export TOKEN=\$(cat $token_file); see the README)"
fi
if [[ "${QUORVEL_BETA_LAN_OFF:-}" != 1 ]]; then
  echo "LAN: serve also listens with TLS on every interface, port ${QUORVEL_BETA_LAN_PORT:-7780}; the LAN-OFFLINE-TLS line below"
  echo "     gives its address and certificate pin (QUORVEL_BETA_LAN_OFF=1 make run keeps everything on loopback)"
fi
exec "$agent" serve
