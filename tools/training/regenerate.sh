#!/usr/bin/env bash
# One command from seeds to trained tables:
#
#   tools/training/regenerate.sh [work-dir] [schedule]
#
# synthesises the training and validation pairs (synth.py; seeds 0.. and the
# held-back validation seeds), dumps the engine's mask features and the ideal
# band gains (quillane_feature_dump), trains the live model with checkpoints
# (train.py, seed in train.py; an interrupted run resumes where it stopped),
# and writes the scrambled tables with the trained models into
# <work-dir>/tables (quillane_mask_generator --raw). MODELS (default live)
# names the models to train, each in <work-dir>/<model> with its own
# checkpoint; the others keep their hand-built weights. Shards already made are
# kept, so a resumed run does not synthesise them again; the validation pairs
# stay in <work-dir>/pairs-validation for the bench comparison.
#
# Environment: BUILD (default build), SHARDS (training shards, default 48),
# PAIRS (pairs per shard, default 32), VALIDATION (validation pairs, default
# 64), JOBS (synthesis processes, default 4),
# THREADS (torch threads, default 8).
#
# The schedule is a list of stages "last-step:learning-rate:cut-weight", run in
# turn, each resuming from the checkpoint the one before left (cut-weight is
# what taking voice away costs against leaving interference in). The default
# is the schedule of the shipped live model (mask/trained/README.md says how
# the shipped tensors were made from it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="${1:-$root/build/training}"
schedule="${2:-2600:1e-3:4 2800:3e-4:4 3800:3e-4:2 4500:5e-4:2}"
build="${BUILD:-$root/build}"
shards="${SHARDS:-48}"
pairs="${PAIRS:-32}"
validation="${VALIDATION:-64}"
jobs="${JOBS:-4}"
threads="${THREADS:-8}"
models="${MODELS:-live}"
python=/usr/bin/python3
dump="$build/tools/featuredump/quillane_feature_dump"
mkdir -p "$work"

make_shard() { # name first count [--validation]
    local name=$1 first=$2 count=$3
    shift 3
    [ -f "$work/$name.qmfd" ] && return 0
    "$python" "$root/tools/training/synth.py" "$work/pairs-$name" --first "$first" --count "$count" "$@" >/dev/null
    "$dump" "$work/pairs-$name/pairs.txt" "$work/$name.qmfd" >/dev/null
    # The validation pairs stay for bench/bundle/mask_weights_measure.
    [ "$name" = validation ] || rm -rf "$work/pairs-$name"
}
export -f make_shard
export root work python dump

make_shard validation 0 "$validation" --validation
seq 0 $((shards - 1)) | xargs -P "$jobs" -I{} bash -c "make_shard train{} \$(({} * $pairs)) $pairs"

raw=()
for model in $models; do
    case "$model" in
        live) hidden=384 ;;
        refine) hidden=256 ;;
        lookahead | ensemble) hidden=512 ;;
        *) echo "no model named $model" >&2; exit 2 ;;
    esac
    for stage in $schedule; do
        IFS=: read -r steps rate cut <<<"$stage"
        "$python" "$root/tools/training/train.py" "$work/$model" --name "$model" --hidden "$hidden" \
            --steps "$steps" --rate "$rate" --cut-weight "$cut" --threads "$threads" \
            --dumps "$work"/train*.qmfd --validation "$work/validation.qmfd"
    done
    raw+=(--raw "$model=$work/$model/${model}_tensors.f32")
done
"$build/mask/quillane_mask_generator" "$work/tables" "${raw[@]}"
echo "tables in $work/tables"
