# Shared by scripts/demo, scripts/test and scripts/bench: install what the
# build needs (Debian 12) and configure/build a tree.
set -euo pipefail
QOR_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# tzdata and iputils-ping: the time zones and ping of a simulated node;
# debsums: the real package checksum tool beside the node server's verifier.
QOR_PACKAGES=(cmake ninja-build g++ pkg-config python3 libgtest-dev libgmock-dev
              libbenchmark-dev zlib1g-dev libssl-dev uuid-dev libopts25-dev autogen
              libpci-dev procps libxml2-utils libarchive-dev patchelf
              tzdata iputils-ping
              debsums)
# pciutils: lspci reads a simulated node's PCI dump.
QOR_PACKAGES+=(pciutils)
# openssl: the key backup tests decipher with the command.
QOR_PACKAGES+=(openssl)
# Only for scripts/test --fuzz: clang and its libFuzzer runtime.
QOR_FUZZ_PACKAGES=(clang libclang-rt-dev)
# Only for scripts/test --lint and --format: clang and clang-format.
QOR_LINT_PACKAGES=(clang clang-format git)

# qor_install_deps [more packages...]
qor_install_deps() {
  local missing=()
  for p in "${QOR_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

# qor_build <dir> [cmake args...]
qor_build() {
  local dir=$1; shift
  cmake -S "$QOR_TOP" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "${QOR_JOBS:-$(nproc)}"
}
