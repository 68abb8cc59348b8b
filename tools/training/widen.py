#!/usr/bin/python3
"""Widens an exported mask model to a larger hidden size, computing exactly the
same gains: the new units get no weights in or out, so their state stays 0
(z = 0.5, n = 0) and nothing reads it. A larger model (the Ensemble or the
look-ahead model) can so start from a trained live model.

    widen.py in.f32 <hidden in> out.f32 <hidden out>
"""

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


def main():
    source, hidden_in, target, hidden_out = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    if hidden_out < hidden_in:
        sys.exit("the widened model must not be smaller")
    small = MaskNet(hidden_in)
    import_tensors(small, np.fromfile(source, dtype="<f4"))
    big = widen(small, hidden_out)
    features = torch.randn(1, 50, small.mean.numel()) * small.std + small.mean
    with torch.no_grad():
        difference = float(torch.max(torch.abs(small(features)[0] - big(features)[0])))
    export_tensors(big).tofile(target)
    print(f"{target}: hidden {hidden_out}, largest difference from the source {difference:.2e}")


if __name__ == "__main__":
    main()
