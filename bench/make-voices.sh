#!/usr/bin/env bash
# Makes the synthesised voices the bundle cleaning measurement runs on: the
# same four phrases in three espeak-ng voices (a low male, a female and a
# higher male voice), each phrase followed by 1.2 s of silence, mono 48 kHz
# float WAV, dry (no room, no noise: the measurement adds those itself).
#
#   bench/make-voices.sh OUTDIR
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 OUTDIR" >&2; exit 1; }
out="$1"
for tool in espeak-ng sox; do
    command -v "$tool" > /dev/null || { echo "$0: $tool is not installed (apt-get install $tool)" >&2; exit 1; }
done
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

readonly PHRASES=(
    "Good evening, and thank you all for coming out tonight."
    "Can everybody at the back of the hall hear me clearly?"
    "We will start with a short reading, then take questions."
    "Please keep your phones switched off during the show."
)
readonly VOICES=("en-us+m1:130" "en-us+f3:150" "en-gb+m4:160")

for entry in "${VOICES[@]}"; do
    voice="${entry%%:*}"
    speed="${entry##*:}"
    parts=()
    sox -n -r 48000 -c 1 -b 32 -e float "$work/lead.wav" trim 0 0.8
    parts+=("$work/lead.wav")
    for i in "${!PHRASES[@]}"; do
        espeak-ng -v "$voice" -s "$speed" -w "$work/raw$i.wav" "${PHRASES[$i]}"
        sox "$work/raw$i.wav" -r 48000 -c 1 -b 32 -e float "$work/p$i.wav" pad 0 1.2
        parts+=("$work/p$i.wav")
    done
    name="voice-${voice//+/-}.wav"
    sox "${parts[@]}" -b 32 -e float "$out/$name" norm -6
done
echo "voices in $out"
