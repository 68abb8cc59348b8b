#!/usr/bin/env bash
# Makes a demo input for the plug-in: synthetic English speech in a reverberant room with a
# pink-noise floor, mono, 48 kHz, 24-bit WAV, always the same length and the same samples.
#
#   tools/make-demo-input.sh OUT.wav
#
# Needs only Debian's espeak-ng and sox. Layout of the result:
#   1 s of noise alone (something to learn the floor from), then the sentences with 0.7 s
#   gaps, then noise to the end. The dry voice plus its room peaks at -6 dBFS; the noise is
#   pink at -35 dBFS RMS.

set -euo pipefail

readonly RATE=48000
readonly TOTAL_SECONDS=20
readonly LEAD_IN_SECONDS=1
readonly GAP_SECONDS=0.7
readonly VOICE_PEAK_DBFS=-6
readonly NOISE_RMS_DBFS=-35
# reverberance %, HF damping %, room scale %, stereo depth %, pre-delay ms, wet gain dB
readonly ROOM=(70 40 90 100 15 0)

readonly SENTENCES=(
    "Good evening, and thank you all for coming out tonight."
    "Can everybody at the back of the hall hear me clearly?"
    "We will start with a short reading, and then take questions from the floor."
    "Please keep your phones switched off during the performance."
)

usage() {
    echo "usage: $0 OUT.wav" >&2
    exit 1
}

[[ $# -eq 1 ]] || usage
out="$1"

for tool in espeak-ng sox; do
    command -v "$tool" > /dev/null || { echo "$0: $tool is not installed (apt-get install $tool)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# -R: sox's random numbers (noise, dither) are the same on every run.
sx() { sox -R -V1 "$@"; }
float=(-e floating-point -b 32)

# Speech: one file per sentence at the working rate, joined with gaps of silence.
pieces=()
sx -n -r "$RATE" -c 1 "${float[@]}" "$work/lead.wav" trim 0 "$LEAD_IN_SECONDS"
sx -n -r "$RATE" -c 1 "${float[@]}" "$work/gap.wav" trim 0 "$GAP_SECONDS"
pieces+=("$work/lead.wav")

index=0
for sentence in "${SENTENCES[@]}"; do
    espeak-ng -v en-us -s 165 -w "$work/raw$index.wav" "$sentence"
    sx "$work/raw$index.wav" -r "$RATE" -c 1 "${float[@]}" "$work/say$index.wav"
    pieces+=("$work/say$index.wav" "$work/gap.wav")
    index=$((index + 1))
done

sx "${pieces[@]}" "${float[@]}" "$work/dry.wav"

speech_seconds="$(soxi -D "$work/dry.wav")"
if awk -v s="$speech_seconds" -v t="$TOTAL_SECONDS" 'BEGIN { exit !(s + 1.5 > t) }'; then
    echo "$0: the speech ($speech_seconds s) does not fit in $TOTAL_SECONDS s" >&2
    exit 1
fi

# The room, then the voice level; pad to the fixed length so the reverb tail is kept.
sx "$work/dry.wav" "${float[@]}" "$work/room.wav" pad 0 "$TOTAL_SECONDS" reverb "${ROOM[@]}" \
    trim 0 "$TOTAL_SECONDS" gain -n "$VOICE_PEAK_DBFS"

# Pink noise of the same length, scaled to its RMS target.
sx -n -r "$RATE" -c 1 "${float[@]}" "$work/pink.wav" synth "$TOTAL_SECONDS" pinknoise
noise_rms="$(sox "$work/pink.wav" -n stats 2>&1 | awk '/^RMS lev dB/ { print $4 }')"
noise_gain="$(awk -v r="$noise_rms" -v t="$NOISE_RMS_DBFS" 'BEGIN { printf "%.3f", t - r }')"
sx "$work/pink.wav" "${float[@]}" "$work/noise.wav" gain "$noise_gain"

mkdir -p "$(dirname "$out")"
sx -m -v 1 "$work/room.wav" -v 1 "$work/noise.wav" -b 24 "$out"

echo "$out: $(soxi -D "$out") s, $(soxi -r "$out") Hz, $(soxi -c "$out") channel"
