#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine if needed, builds everything and runs every test.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"

"$root/tools/setup.sh" "$build"
# Tests that host a web view or open windows need a display: give them a virtual one.
xvfb-run -a ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
