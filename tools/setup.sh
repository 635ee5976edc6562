#!/usr/bin/env bash
# Installs everything Relvane needs to build, test and benchmark on Debian 12.
# Idempotent and quick when everything is already present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev libfmt-dev libcli11-dev libblkid-dev
  libfuse3-dev fuse3
  g++-mingw-w64-x86-64 dpkg-dev
  gddrescue openssl
  libimgui-dev libglfw3-dev libstb-dev libfontconfig-dev libx11-dev fonts-dejavu-core zenity xvfb xdotool wine64
  dosfstools exfatprogs exfat-fuse mtools fdisk gdisk sleuthkit imagemagick ffmpeg zip python3 xxd xz-utils
  libimage-exiftool-perl libjpeg-turbo-progs testdisk foremost
  help2man lintian appstream nsis fonts-wine
  ghostscript p7zip-full libheif-examples webp fastjar sqlite3
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The window's toolkit as Debian sources, for the Windows build (the Linux
# builds do not need them).
bash "$(dirname "$0")/fetch_windows_sources.sh" ||
  echo "setup: could not fetch the toolkit sources; the Windows build (preset mingw) needs them" >&2
