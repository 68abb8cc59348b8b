#!/usr/bin/env bash
# Fails when an include runs against the direction of the layers: the ground
# (dsp/, platform/) and the stages (analysis/, feedback/, mask/, link/) never
# include the engine that composes them (engine/), and nothing below the
# processor includes processor/ (only processor/, editor/, tests/, bench/ and
# tools/ may).
#   tools/check-layers.sh [ROOT]
#   tools/check-layers.sh --self-test    (passes when a planted violation fails the check)
set -euo pipefail
if [ "${1:-}" = "--self-test" ]; then
    tree="$(mktemp -d)"
    trap 'rm -rf "$tree"' EXIT
    mkdir -p "$tree/analysis" "$tree/engine"
    printf '#include "engine/VoiceEngine.h"\n' > "$tree/analysis/Upwards.h"
    printf '#include "processor/QuillaneProcessor.h"\n' > "$tree/engine/AlsoUpwards.h"
    output="$("$0" "$tree" || true)"
    echo "$output"
    grep -q "analysis/Upwards.h.*includes the engine" <<< "$output" && grep -q "engine/AlsoUpwards.h.*includes the processor" <<< "$output" \
        && ! "$0" "$tree" > /dev/null
    exit
fi
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"
status=0
report() {
    echo "layer check: $1"
    status=1
}
below_engine=(dsp platform analysis feedback mask link)
below_processor=(dsp platform analysis feedback mask link engine)
for dir in "${below_engine[@]}"; do
    [ -d "$dir" ] || continue
    while IFS= read -r line; do
        report "$line includes the engine"
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]engine/' "$dir" --include='*.h' --include='*.cpp' --include='*.def' --include='*.S' || true)
done
for dir in "${below_processor[@]}"; do
    [ -d "$dir" ] || continue
    while IFS= read -r line; do
        report "$line includes the processor"
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](processor|editor)/' "$dir" --include='*.h' --include='*.cpp' --include='*.def' --include='*.S' || true)
done
[ "$status" -eq 0 ] && echo "layer check: every include runs downwards"
exit "$status"
