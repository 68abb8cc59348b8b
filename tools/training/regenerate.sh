#!/usr/bin/env bash
# One command from seeds to trained tables:
#
#   tools/training/regenerate.sh [work-dir] [live schedule] [ensemble schedule]
#
# synthesises the training and validation pairs of the three data recipes
# (synth.py; seeds below), dumps the engine's mask features and the ideal band
# gains (quillane_feature_dump), trains the live model with checkpoints
# (train.py, seed in train.py; an interrupted run resumes where it stopped),
# widens it to the Ensemble model's size and trains that on the Ensemble
# algorithm's band combination, puts both on the grid the plug-in reads them
# in (put_on_grid.py), and writes the scrambled tables with both
# trained models into <work-dir>/tables (quillane_mask_generator --raw). The
# refinement and look-ahead models keep their hand-built weights. Shards
# already made are kept, so a resumed run does not synthesise them again; the
# validation pairs stay in <work-dir>/pairs-validation* for the bench
# comparison (bench/bundle/mask_weights_measure).
#
# The data recipes (each shard 32 pairs):
#   full-band   SHARDS shards (default 30), seeds 0.., every voice's band
#               continued above the synthesiser's top;
#   band-limited 16 shards, seeds 2000.., half the voices left band-limited;
#   sung        10 shards, seeds 3000.., as band-limited with half the pieces sung.
# Validation: 64 full-band pairs (seeds 1,000,000..), 24 band-limited
# (1,000,100..) and 16 sung (1,000,200..).
#
# A schedule is a list of stages "last-step:learning-rate:cut-weight:floor-dB",
# run in turn, each resuming from the checkpoint the one before left (cut
# weight: what taking voice away costs against leaving interference in; floor:
# the depth below which the loss counts silence). The default schedules are
# those of the shipped models; mask/trained/README.md says how the shipped
# tensors were made and how this run differs (the shipped live model went
# through a mean of two checkpoints on the way).
#
# Environment: BUILD (default build), SHARDS, JOBS (synthesis processes,
# default 4), THREADS (torch threads, default 8).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="${1:-$root/build/training}"
live_schedule="${2:-2600:1e-3:4:-40 2800:3e-4:4:-40 3800:3e-4:2:-40 4500:5e-4:2:-40 5100:3e-4:2:-60 5500:2e-4:2:-60 6300:1e-4:2:-60}"
ensemble_schedule="${3:-200:1e-4:2:-60}"
build="${BUILD:-$root/build}"
shards="${SHARDS:-30}"
jobs="${JOBS:-4}"
threads="${THREADS:-8}"
python=/usr/bin/python3
dump="$build/tools/featuredump/quillane_feature_dump"
mkdir -p "$work"

make_shard() { # name first count [synth options]
    local name=$1 first=$2 count=$3
    shift 3
    [ -f "$work/$name.qmfd" ] && return 0
    "$python" "$root/tools/training/synth.py" "$work/pairs-$name" --first "$first" --count "$count" "$@" >/dev/null
    "$dump" "$work/pairs-$name/pairs.txt" "$work/$name.qmfd" >/dev/null
    # The validation pairs stay for bench/bundle/mask_weights_measure.
    case "$name" in validation*) ;; *) rm -rf "$work/pairs-$name" ;; esac
}
export -f make_shard
export root work python dump

limited=(--full-band-share 0.5)
sung=(--full-band-share 0.5 --singing-share 0.5)
make_shard validation 0 64 --validation
make_shard validation-limited 100 24 --validation "${limited[@]}"
make_shard validation-sung 200 16 --validation "${sung[@]}"
seq 0 $((shards - 1)) | xargs -P "$jobs" -I{} bash -c "make_shard train{} \$(({} * 32)) 32"
seq 0 15 | xargs -P "$jobs" -I{} bash -c "make_shard limited{} \$((2000 + {} * 32)) 32 ${limited[*]}"
seq 0 9 | xargs -P "$jobs" -I{} bash -c "make_shard sung{} \$((3000 + {} * 32)) 32 ${sung[*]}"

# train <model> <hidden> <combination> <schedule> <dumps...>: the stages in turn.
train() {
    local model=$1 hidden=$2 combination=$3 schedule=$4
    shift 4
    for stage in $schedule; do
        IFS=: read -r steps rate cut floor <<<"$stage"
        "$python" "$root/tools/training/train.py" "$work/$model" --name "$model" --hidden "$hidden" \
            --steps "$steps" --rate "$rate" --cut-weight "$cut" --floor "$floor" --combination "$combination" \
            --threads "$threads" --dumps "$@" --validation "$work"/validation*.qmfd \
            ${init:+--init "$init"}
    done
}

# The first stages see the full-band voices alone, the later ones all three recipes.
first_stages="" later_stages=""
for stage in $live_schedule; do
    [ "${stage##*:}" = -40 ] && first_stages+="$stage " || later_stages+="$stage "
done
init="" train live 384 live "$first_stages" "$work"/train*.qmfd
init="" train live 384 live "$later_stages" "$work"/train*.qmfd "$work"/limited*.qmfd "$work"/sung*.qmfd

# The Ensemble model starts as the live model widened (the same gains), then
# learns the Ensemble algorithm's combination, which reads the first output
# group alone.
[ -f "$work/ensemble/checkpoint.pt" ] || "$python" "$root/tools/training/widen.py" \
    "$work/live/live_tensors.f32" 384 "$work/ensemble-start.f32" 512
init="$work/ensemble-start.f32" train ensemble 512 ensemble "$ensemble_schedule" \
    "$work"/train*.qmfd "$work"/limited*.qmfd "$work"/sung*.qmfd

# On their 8-bit grids the models are read one byte a weight.
"$python" "$root/tools/training/put_on_grid.py" "$work/live/live_tensors.f32" 384 "$work/live-on-grid.f32"
"$python" "$root/tools/training/put_on_grid.py" "$work/ensemble/ensemble_tensors.f32" 512 "$work/ensemble-on-grid.f32"
"$build/mask/quillane_mask_generator" "$work/tables" \
    --raw "live=$work/live-on-grid.f32" --raw "ensemble=$work/ensemble-on-grid.f32"
echo "tables in $work/tables"
