#!/usr/bin/env bash
# Installs the Debian packages that pellarin needs.
#
#   scripts/bootstrap.sh           what building and running pellarin need
#   scripts/bootstrap.sh --fuzz    and clang 16 with libFuzzer (scripts/fuzz.sh)
#   scripts/bootstrap.sh --test    and all that scripts/test.sh needs: the test
#                                  libraries, clang 16, and sshd with the ssh client
#
# Safe to run again: apt-get is only called when a package is missing, and
# the package lists are refreshed at most once per run. Root needs no sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libc-ares-dev
  # The trusted roots in /etc/ssl/certs that servers are verified against.
  ca-certificates
)
fuzz_packages=(
  # clang 16 is the first to compile std::expected; libFuzzer is in its runtime.
  clang-16 libclang-rt-16-dev
)
test_packages=(
  libgtest-dev libgmock-dev
  # The fake servers.
  libcpp-httplib-dev zlib1g-dev
  # The real-sshd test; ssh-keygen for the key files of the put tests.
  openssh-server openssh-client
)

case ${1-} in
  "") ;;
  --fuzz) packages+=("${fuzz_packages[@]}") ;;
  --test) packages+=("${fuzz_packages[@]}" "${test_packages[@]}") ;;
  *) echo "bootstrap.sh: unknown option $1 (--fuzz, --test)" >&2; exit 2 ;;
esac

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

# Installing openssh-server would start sshd on port 22 and enable it at boot.
# While it installs, a policy-rc.d that refuses every start keeps services
# stopped (one already there, as in containers, is left as it is), and then
# the service is disabled: the tests start an sshd of their own.
policy=/usr/sbin/policy-rc.d
policy_made=0
remove_policy() {
  if ((policy_made)); then
    "${sudo[@]}" rm -f "$policy"
  fi
}
new_sshd=0
if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
  new_sshd=1
  if [[ ! -e $policy ]]; then
    policy_made=1
    trap remove_policy EXIT
    printf '#!/bin/sh\n# pellarin scripts/bootstrap.sh: no service starts while it installs packages.\nexit 101\n' |
      "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 0755 "$policy"
  fi
fi

echo "bootstrap: installing ${missing[*]}" >&2
# Through env: sudo would drop an exported variable.
apt_get=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
"${apt_get[@]}" update -qq
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}" >&2
if ((new_sshd)) && command -v systemctl >/dev/null; then
  "${sudo[@]}" systemctl disable --quiet ssh.service || true
fi
