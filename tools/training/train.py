#!/usr/bin/python3
"""Trains a voice-mask model on feature dumps and exports it.

    train.py <work-dir> --dumps a.qmfd [b.qmfd ...] --validation v.qmfd
             [--hidden 384] [--steps N] [--threads 8]

Checkpoints go to <work-dir>/checkpoint.pt every --checkpoint-every steps and at
the end; a run that finds one there resumes from it (model, optimiser, step
and random state). The best model on the validation dumps so far is exported
to <work-dir>/<name>_tensors.f32 in the table generator's --raw form.
"""

import argparse
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from masknet import FEATURES, MaskNet, export_tensors, import_tensors, mask_loss, read_dump  # noqa: E402

SEED = 20261227


def load(paths):
    sequences = []
    for path in paths:
        sequences += [s for s in read_dump(path) if len(s[0]) > 0]
    return sequences


def normalisation(sequences):
    """Per-feature mean and deviation of the training data; a feature that never
    moves keeps a deviation of 1 (the stored divisor must be positive)."""
    features = np.concatenate([f for f, _ in sequences])
    mean = features.mean(axis=0)
    std = features.std(axis=0)
    std = np.where(std > 1e-3, std, 1.0)
    return torch.tensor(mean, dtype=torch.float32), torch.tensor(std, dtype=torch.float32)


def batch(sequences, rng, size, length):
    features = np.zeros((size, length, FEATURES), dtype=np.float32)
    targets = np.ones((size, length, 32), dtype=np.float32)
    valid = np.zeros((size, length), dtype=np.float32)
    for b in range(size):
        f, t = sequences[int(rng.integers(len(sequences)))]
        start = int(rng.integers(0, max(1, len(f) - length + 1)))
        piece = slice(start, start + length)
        n = len(f[piece])
        features[b, :n], targets[b, :n], valid[b, :n] = f[piece], t[piece], 1
    return torch.from_numpy(features), torch.from_numpy(targets), torch.from_numpy(valid)


def evaluate(net, sequences, cut_weight, floor_db, combination, energy_weight):
    with torch.no_grad():
        losses = []
        for f, t in sequences:
            features = torch.from_numpy(f)[None]
            losses.append(float(mask_loss(net(features)[0], torch.from_numpy(t)[None], cut_weight=cut_weight,
                                          floor_db=floor_db, combination=combination,
                                          features=features, energy_weight=energy_weight)))
    return float(np.mean(losses)) if losses else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("--dumps", nargs="+", required=True)
    parser.add_argument("--validation", nargs="+", required=True)
    parser.add_argument("--name", default="live")
    parser.add_argument("--hidden", type=int, default=384)
    parser.add_argument("--steps", type=int, default=12000)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--length", type=int, default=250, help="model steps per training window")
    parser.add_argument("--rate", type=float, default=1e-3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--cut-weight", type=float, default=4.0,
                        help="cost of taking voice away against leaving interference in")
    parser.add_argument("--floor", type=float, default=-40.0,
                        help="dB below which mask and target count as silence in the loss")
    parser.add_argument("--combination", choices=("live", "ensemble"), default="live",
                        help="the algorithm whose band combination the loss reads")
    parser.add_argument("--energy-weight", type=float, default=0.0,
                        help="weight of the loss term that counts each band's error by its power (the waveform's error)")
    parser.add_argument("--keep-every", type=int, default=0,
                        help="also export the model at every such step (<name>_step<N>.f32), to be measured later")
    parser.add_argument("--init", help="exported tensors (--raw form) a new run starts from, in place of random weights")
    parser.add_argument("--checkpoint-every", type=int, default=200)
    parser.add_argument("--log-every", type=int, default=20)
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    # Saturated gates drive values into the subnormal range, where the CPU is
    # many times slower.
    torch.set_flush_denormal(True)
    torch.manual_seed(SEED)
    rng = np.random.default_rng(SEED)
    os.makedirs(args.work, exist_ok=True)
    checkpoint = os.path.join(args.work, "checkpoint.pt")
    exported = os.path.join(args.work, f"{args.name}_tensors.f32")

    train, validation = load(args.dumps), load(args.validation)
    net = MaskNet(args.hidden)
    optimiser = torch.optim.Adam(net.parameters(), lr=args.rate)
    step, best = 0, float("inf")
    if os.path.exists(checkpoint):
        state = torch.load(checkpoint)
        net.load_state_dict(state["model"])
        optimiser.load_state_dict(state["optimiser"])
        step, best = state["step"], state["best"]
        # A loss with another cut weight is on another scale: the best so far
        # is judged afresh.
        if (state.get("cut_weight", 4.0), state.get("floor", -40.0), state.get("energy_weight", 0.0)) \
                != (args.cut_weight, args.floor, args.energy_weight):
            best = float("inf")
        rng.bit_generator.state = state["numpy"]
        torch.set_rng_state(state["torch"])
        # A resumed run takes the rate it is given, so a run can go on with a
        # smaller step once the loss flattens.
        for group in optimiser.param_groups:
            group["lr"] = args.rate
        print(f"resuming at step {step} with rate {args.rate:g}, best validation loss {best:.4f}", flush=True)
    elif args.init:
        # Fine-tuning starts from a model, its normalisation included.
        import_tensors(net, np.fromfile(args.init, dtype="<f4"))
        print(f"starting from {args.init}", flush=True)
    else:
        net.mean, net.std = normalisation(train)

    def save():
        state = {"model": net.state_dict(), "optimiser": optimiser.state_dict(), "step": step, "best": best, "cut_weight": args.cut_weight, "floor": args.floor,
                 "energy_weight": args.energy_weight,
                 "numpy": rng.bit_generator.state, "torch": torch.get_rng_state()}
        torch.save(state, checkpoint + ".part")
        os.replace(checkpoint + ".part", checkpoint)

    print(f"validation loss at start {evaluate(net, validation, args.cut_weight, args.floor, args.combination, args.energy_weight):.4f}", flush=True)
    started, running = time.time(), []
    while step < args.steps:
        features, targets, valid = batch(train, rng, args.batch, args.length)
        gains, _ = net(features)
        loss = mask_loss(gains, targets, valid, cut_weight=args.cut_weight, floor_db=args.floor, combination=args.combination,
                         features=features, energy_weight=args.energy_weight)
        optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        optimiser.step()
        step += 1
        running.append(float(loss))
        if step % args.log_every == 0:
            print(f"step {step}: training loss {np.mean(running):.4f} ({time.time() - started:.0f} s)", flush=True)
            running = []
        if step % args.checkpoint_every == 0 or step == args.steps:
            score = evaluate(net, validation, args.cut_weight, args.floor, args.combination, args.energy_weight)
            print(f"step {step}: validation loss {score:.4f}", flush=True)
            if score < best:
                best = score
                export_tensors(net).tofile(exported + ".part")
                os.replace(exported + ".part", exported)
            if args.keep_every and step % args.keep_every == 0:
                export_tensors(net).tofile(os.path.join(args.work, f"{args.name}_step{step}.f32"))
            save()


if __name__ == "__main__":
    main()
