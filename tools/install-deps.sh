#!/usr/bin/env bash
# Installs what building and testing KIV needs on Debian, without asking anything.
# Only packages that are missing are installed, so a second run costs a few milliseconds.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libre2-dev libtomlplusplus-dev
  zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libzstd-dev
  libssl-dev libcurl4-openssl-dev libcpp-httplib-dev libbrotli-dev ca-certificates openssl
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth p7zip-full zstd clang libclang-rt-14-dev
  nodejs
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# The machine may carry a newer npm than Debian's; only fall back to the package when there is none.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
