#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and demos with, and with the argument
# `package` those for the Debian package too.
# Idempotent and quick when everything is present: apt-get runs only for what is missing.
set -euo pipefail

# A library the programs link needs its -dev package in debian/control's Build-Depends too.
packages=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev libgles-dev
  clang-14 libclang-rt-14-dev clang-format clang-tidy
  xvfb xauth x11-utils imagemagick webkit2gtk-driver python3 python3-selenium python3-pytest
  dbus-x11 fonts-dejavu-core
)
# `install-deps.sh package`: also what building, checking and trying the Debian package takes.
if [[ "${1:-}" == package ]]; then
  packages+=(dpkg-dev debhelper lintian desktop-file-utils appstream scdoc python3-gi)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
