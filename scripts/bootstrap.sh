#!/usr/bin/env bash
# Installs the Debian packages that building and testing pellarin need.
# Safe to run again: apt-get is only called when a package is missing, and
# the package lists are refreshed at most once per run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libcpp-httplib-dev libc-ares-dev libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  # libFuzzer, for scripts/fuzz.sh: clang 16 is the first to compile std::expected
  clang-16 libclang-rt-16-dev
  openssh-server openssh-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
