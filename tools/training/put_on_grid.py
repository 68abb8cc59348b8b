#!/usr/bin/python3
"""Moves an exported mask model's weight matrices onto the grid the plug-in
reads them in: each row's weights become whole steps of its largest magnitude
/ 127 (masknet.on_grid). The plug-in then steps the model one byte a weight;
weights off the grid keep a second byte (a fine part), which doubles the bytes
a step reads, and the mask is bound by those bytes.

On the shipped models this moved no figure of bench/cleaning_measure by more
than 0.1 dB (mask/trained/README.md).

    put_on_grid.py in.f32 <hidden> out.f32
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from masknet import MaskNet, export_tensors, grid_matrices, import_tensors, on_grid, put_on_grid  # noqa: E402


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, hidden, destination = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    net = MaskNet(hidden)
    import_tensors(net, np.fromfile(source, dtype="<f4"))
    moved = max(float(((on_grid(w) - w) ** 2).sum(dim=1).sqrt().max()) for w in grid_matrices(net))
    put_on_grid(net)
    export_tensors(net).tofile(destination + ".part")
    os.replace(destination + ".part", destination)
    print(f"{destination}: the largest row moved by {moved:.4f} (root of its squared changes)")


if __name__ == "__main__":
    main()
