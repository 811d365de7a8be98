#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark.
# Idempotent; run as root. This is the one place that lists the packages.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config clang ccache clang-format
  # libraries (Boost 1.81 by name: bookworm's default Boost is 1.74)
  libboost1.81-dev libboost-stacktrace1.81-dev
  libssl-dev openssl libsqlite3-dev sqlite3 zlib1g-dev libzstd-dev libarchive-dev
  nlohmann-json3-dev libpugixml-dev libcli11-dev libfmt-dev libhowardhinnant-date-dev libicu-dev
  libsystemd-dev libacl1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev tinyproxy-bin p7zip-full zip unzip zstd curl procps
  # bsdtar: the ZIP benchmark's reference on libarchive, the engine the agent extracts with
  libarchive-tools
  # the Debian package: cpack -G DEB reads the binary's library dependencies with dpkg-shlibdeps
  # and needs `file` for it; the package test checks the unit with systemd-analyze (systemd)
  dpkg-dev file systemd
  # volumes without POSIX access lists for the download tests: mkfs.btrfs (mounted noacl) and a
  # FUSE mirror without extended attributes (bindfs -o xattr-none)
  btrfs-progs bindfs
  # setfacl and getfacl: the tests run the commands a refused grant prints, as an operator would
  acl
  # the system's TLS roots (/etc/ssl/certs), which the agent and its trust-store tests use
  ca-certificates
  # the local test backend (HTTP, HTTPS and the Phoenix websocket), written in Python so it checks
  # the agent with an implementation independent of the agent's own code
  python3 python3-aiohttp python3-cryptography
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
echo "install-deps: all packages present"
