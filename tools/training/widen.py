#!/usr/bin/python3
"""Widens an exported mask model to a larger hidden size, computing exactly the
same gains: the new units get no weights in or out, so their state stays 0
(z = 0.5, n = 0) and nothing reads it. A larger model (the Ensemble or the
look-ahead model) can so start from a trained live model.

Such units also get no gradient (nothing reads their state, and a state of 0
feeds nothing forward), so training leaves them unused. --seed-scale S gives
every weight into and out of the units from --seed-from on (default: the
added ones) a small random value of deviation S: the gains then move by about
S, and training can put the units to work. --seed-from also seeds a model
that was widened before without seeds (hidden in = hidden out).

    widen.py in.f32 <hidden in> out.f32 <hidden out> [--seed-scale S] [--seed-from K]
"""

import argparse

import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from masknet import MaskNet, export_tensors, import_tensors  # noqa: E402


def widen(small, hidden):
    """A MaskNet of `hidden` units that computes what `small` computes."""
    big = MaskNet(hidden)
    h = small.hidden
    with torch.no_grad():
        for p in big.parameters():
            p.zero_()
        big.mean.copy_(small.mean)
        big.std.copy_(small.std)
        big.dense.weight[:h] = small.dense.weight
        big.dense.bias[:h] = small.dense.bias
        for gru, src in ((big.gru1, small.gru1), (big.gru2, small.gru2)):
            for gate in range(3):  # r, z, n blocks of the stacked weights
                rows, src_rows = slice(gate * hidden, gate * hidden + h), slice(gate * h, (gate + 1) * h)
                gru.weight_ih_l0[rows, :h] = src.weight_ih_l0[src_rows]
                gru.weight_hh_l0[rows, :h] = src.weight_hh_l0[src_rows]
                gru.bias_ih_l0[rows] = src.bias_ih_l0[src_rows]
                gru.bias_hh_l0[rows] = src.bias_hh_l0[src_rows]
        big.output.weight[:, :h] = small.output.weight[:, :h]
        big.output.weight[:, hidden:hidden + h] = small.output.weight[:, h:]
        big.output.bias.copy_(small.output.bias)
    return big


SEED = 20261227


def seed_units(net, first, scale, generator):
    """Small random weights into and out of units first.. of every layer."""
    hidden = net.hidden
    if first >= hidden or scale <= 0:
        return

    def noise(shape):
        return torch.randn(shape, generator=generator) * scale

    with torch.no_grad():
        net.dense.weight[first:] = noise(net.dense.weight[first:].shape)
        for gru in (net.gru1, net.gru2):
            for gate in range(3):
                rows = slice(gate * hidden + first, (gate + 1) * hidden)
                for weights in (gru.weight_ih_l0, gru.weight_hh_l0):
                    weights[rows] = noise(weights[rows].shape)
            for weights in (gru.weight_ih_l0, gru.weight_hh_l0):
                weights[:, first:] = noise(weights[:, first:].shape)
        net.output.weight[:, first:hidden] = noise(net.output.weight[:, first:hidden].shape)
        net.output.weight[:, hidden + first:] = noise(net.output.weight[:, hidden + first:].shape)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("hidden_in", type=int)
    parser.add_argument("target")
    parser.add_argument("hidden_out", type=int)
    parser.add_argument("--seed-scale", type=float, default=0.0)
    parser.add_argument("--seed-from", type=int)
    args = parser.parse_args()
    source, hidden_in, target, hidden_out = args.source, args.hidden_in, args.target, args.hidden_out
    if hidden_out < hidden_in:
        sys.exit("the widened model must not be smaller")
    small = MaskNet(hidden_in)
    import_tensors(small, np.fromfile(source, dtype="<f4"))
    big = widen(small, hidden_out)
    seed_from = hidden_in if args.seed_from is None else args.seed_from
    if args.seed_scale > 0 and not 0 <= seed_from <= hidden_out:
        sys.exit("--seed-from must lie within the widened model")
    seed_units(big, seed_from, args.seed_scale, torch.Generator().manual_seed(SEED))
    features = torch.randn(1, 50, small.mean.numel()) * small.std + small.mean
    with torch.no_grad():
        difference = float(torch.max(torch.abs(small(features)[0] - big(features)[0])))
    export_tensors(big).tofile(target)
    print(f"{target}: hidden {hidden_out}, largest difference from the source {difference:.2e}")


if __name__ == "__main__":
    main()
