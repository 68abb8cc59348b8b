#!/usr/bin/python3
"""Checks that an exported torch mask runs the same in the C++ network: a tiny
random model (H 16) over a few random steps, compared output by output.
Usage: check_export.py <quillane_mask_probe>. Exits 77 without torch."""

import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import torch
except ImportError:
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from masknet import FEATURES, MaskNet, export_tensors  # noqa: E402

torch.manual_seed(15)
torch.set_num_threads(1)
net = MaskNet(16)
with torch.no_grad():
    net.mean.uniform_(-1, 1)
    net.std.uniform_(0.5, 2)
    for p in net.parameters():
        p.uniform_(-0.4, 0.4)
features = torch.randn(1, 6, FEATURES) * 2
with torch.no_grad():
    expected, _ = net(features)

with tempfile.TemporaryDirectory() as folder:
    tensors, inputs, outputs = (os.path.join(folder, n) for n in ("t.f32", "x.f32", "y.f32"))
    export_tensors(net).tofile(tensors)
    features.numpy().astype("<f4").tofile(inputs)
    subprocess.run([sys.argv[1], "16", tensors, inputs, outputs], check=True)
    got = np.fromfile(outputs, dtype="<f4").reshape(6, 96)

difference = float(np.max(np.abs(got - expected[0].numpy())))
print(f"largest difference {difference:.2e}")
sys.exit(0 if difference < 1e-4 else 1)
