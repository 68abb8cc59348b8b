#!/usr/bin/env bash
# Runs ardour-session.lua in Ardour 7's headless Lua session tool with the
# built bundle. Everything Ardour writes (configuration, plug-in cache, session,
# exports) goes into a temporary home that is removed afterwards; the user's own
# Ardour set-up is never read or touched.
# Usage: run-ardour-test.sh <Quillane.vst3>
set -euo pipefail

bundle="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
command -v ardour7-lua >/dev/null || { echo "ardour7-lua not found (Debian package ardour; tools/setup.sh installs it)"; exit 1; }

work="$(mktemp -d)"
[ -z "${QUILLANE_DAW_KEEP:-}" ] || echo "Work folder: $work"
cleanup() { [ -n "${QUILLANE_DAW_KEEP:-}" ] || rm -rf "$work"; }
trap cleanup EXIT

export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
config="$XDG_CONFIG_HOME/ardour7"
mkdir -p "$HOME/.vst3" "$config/scripts" "$config/export" "$work/export"

# Ardour's session reads only the scanner's cache: put the bundle in a VST3
# folder of the temporary home, name that folder as Ardour's VST3 path, and scan
# the bundle there first.
# Ardour takes the cache as valid only when it is newer than the bundle, and the
# scanner stamps it with the bundle's time when both fall in the same second:
# date the copy a minute back.
cp -r "$bundle" "$HOME/.vst3/Quillane.vst3"
find "$HOME/.vst3" -exec touch -d "@$(($(date +%s) - 60))" {} +
export VST3_PATH="$HOME/.vst3"
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -q -f "$HOME/.vst3/Quillane.vst3"

cp "$here/voice-source.lua" "$config/scripts/"
preset=5c7f1d2e-6a4b-4f0e-9d1c-3a2b7e8f9a10
cat > "$config/export/quillane-test.preset" <<PRESET
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="$preset" name="Quillane test: WAV 32-bit float">
  <ExportFormat id="20b4ab09-6452-4cb3-bd66-b921cdbd2942"/>
  <ExportFilename>
    <Folder relative="0" path="$work/export"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
PRESET

# Ardour 7.3's AVX-512 mix routines write past the end of a buffer for some
# buffer alignments (fixed in Ardour 8.5), which corrupts its heap during most
# exports on AVX-512 machines, with or without any plug-in. ARDOUR_FPU_FLAGS set
# to this CPU's own flags without AVX-512F (bit 128) keeps Ardour on its AVX
# routines. Bits: 1 flush-to-zero, 2 denormals-are-zero, 4 SSE, 8 SSE2, 16 AVX,
# 64 FMA.
cpu_flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
fpu=0
[[ "$cpu_flags" == *" sse "* ]] && fpu=$((fpu | 1 | 4))
[[ "$cpu_flags" == *" sse2 "* ]] && fpu=$((fpu | 2 | 8))
[[ "$cpu_flags" == *" avx "* ]] && fpu=$((fpu | 16))
[[ "$cpu_flags" == *" fma "* ]] && fpu=$((fpu | 64))
export ARDOUR_FPU_FLAGS=$fpu

export QUILLANE_DAW_DIR="$work" QUILLANE_DAW_PRESET="$preset"
log="$work/ardour.log"
status=0
timeout 240 ardour7-lua "$here/ardour-session.lua" >"$log" 2>&1 || status=$?
grep -E "^(ok|FAILED|PASSED|Error)" "$log" || true
if [ "$status" -ne 0 ] || ! grep -q "^PASSED" "$log"; then
    echo "Ardour exit status $status; its log:"
    tail -n 40 "$log"
    exit 1
fi
