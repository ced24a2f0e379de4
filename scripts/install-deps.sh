#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# quiet: it asks apt only when something is missing and never reads stdin.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libboost1.81-dev libssl-dev nlohmann-json3-dev
      libsimdjson-dev libre2-dev libvterm-dev zlib1g-dev libqrencode-dev libminizip-dev
      libgtest-dev libbenchmark-dev libzstd-dev python3 python3-websockets curl git openssl ca-certificates
      procps tmux jq unzip nodejs openssh-client clang-format vim systemd)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq </dev/null
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
