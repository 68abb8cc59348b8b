#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing, then configures and builds the project (Release).
# Usage: tools/setup.sh [build-dir]    (default: build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"

packages=(
    juce-modules-source cmake ninja-build g++ pkg-config
    libfftw3-dev libgtest-dev libbenchmark-dev
    espeak-ng sox xvfb xauth
    libwebkit2gtk-4.0-dev nodejs chromium
)
# Some Node.js builds bring their own npm; Debian's comes as a package of its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's framework scripts and fonts (embedded by the build) and the page
# test driver, at the versions package-lock.json pins.
(cd "$root" && npm ci --no-audit --no-fund)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel "$(nproc)"
