#!/usr/bin/env bash
# Installs what building and testing KIV needs on Debian, without asking anything.
# Only packages that are missing are installed, so a second run costs one dpkg query.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libre2-dev libtomlplusplus-dev
  zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libzstd-dev
  libssl-dev libcurl4-openssl-dev libcpp-httplib-dev libbrotli-dev ca-certificates openssl
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth p7zip-full zstd clang libclang-rt-14-dev clang-format
  nodejs
  # The file systems the writers are tested on, mounted on loop images (as root): exFAT and FAT
  # through FUSE, a folder that keeps no modes (bindfs), ext4.
  exfat-fuse exfatprogs fusefat dosfstools bindfs fuse3 e2fsprogs
)

# One query for the whole list: a query per package costs a process each, which adds up to
# seconds on a busy machine. Packages dpkg has never heard of are simply not in its answer.
declare -A installed=()
while read -r package status; do
  if [ "$status" = "install ok installed" ]; then installed[$package]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  [ -n "${installed[$package]:-}" ] || missing+=("$package")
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
