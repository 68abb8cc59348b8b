#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine if needed, builds the plug-in and the headless
# host (nothing else: the test command builds the rest) and renders a
# demo voice recording (speech in a synthetic room with noise) through the built
# VST3, the way a host would, printing the meters.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
out="$build/demo"

"$root/tools/setup.sh" "$build" Quillane_VST3 quillane-host
mkdir -p "$out"
"$root/tools/make-demo-input.sh" "$out/demo-input.wav"
"$build/tools/quillane-host_artefacts/Release/quillane-host" \
    --plugin "$build/processor/Quillane_artefacts/Release/VST3/Quillane.vst3" \
    --in "$out/demo-input.wav" --out "$out/demo-output.wav" \
    --rate 48000 --block 256 --meters
echo "Wrote $out/demo-output.wav"
