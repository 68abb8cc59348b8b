#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing, then configures and builds the project (Release): the
# targets named, or everything when none is.
# Usage: tools/setup.sh [build-dir [target...]]    (default: build, everything)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift $(($# > 0 ? 1 : 0))
targets=("$@")

packages=(
    juce-modules-source cmake ninja-build g++ pkg-config
    libfftw3-dev libgtest-dev libbenchmark-dev libhwy-dev
    espeak-ng sox xvfb xauth
    libwebkit2gtk-4.0-dev nodejs chromium
    ardour
)

missing=()
# Debian's nodejs comes without npm; other builds of nodejs carry their own.
command -v npm >/dev/null 2>&1 || packages+=(npm)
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

# The page's framework scripts and fonts, and the page-test driver, come from npm.
if [ ! -d "$root/node_modules/playwright-core" ]; then
    (cd "$root" && npm ci --no-audit --no-fund)
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" ${targets[@]:+--target "${targets[@]}"}
