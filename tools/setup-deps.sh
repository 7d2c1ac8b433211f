#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Run as root or with sudo.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake ninja-build clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libpng-dev libglfw3-dev libgl-dev libstb-dev libimgui-dev libsdl2-dev
  locales xvfb xauth xdotool libxtst6 libgl1-mesa-dri glslang-tools
  binutils gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user
  genisoimage xorriso
  libvulkan-dev libvulkan-volk-dev mesa-vulkan-drivers vulkan-validationlayers spirv-tools
  libmpfr-dev
  liblz4-dev libxxhash-dev python3 strace
  libavcodec-dev libavutil-dev libswscale-dev ffmpeg sox
  llvm-14
  imagemagick pngcheck python3-pil
  fonts-fork-awesome
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
