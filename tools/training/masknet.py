"""The voice-mask network in torch, shaped exactly as the C++ MaskNetwork runs it,
the combined band mask the engine forms from its 96 outputs, the training loss,
and the export to the table generator's raw tensor form."""

import numpy as np
import torch

FEATURES = 296
OUTPUTS = 96
BANDS = 32


class MaskNet(torch.nn.Module):
    """Normalisation, dense + tanh, two single-layer GRUs (gates r, z, n, as the
    C++ step), dense + sigmoid over both GRU states."""

    def __init__(self, hidden):
        super().__init__()
        self.hidden = hidden
        self.register_buffer("mean", torch.zeros(FEATURES))
        self.register_buffer("std", torch.ones(FEATURES))
        self.dense = torch.nn.Linear(FEATURES, hidden)
        self.gru1 = torch.nn.GRU(hidden, hidden, batch_first=True)
        self.gru2 = torch.nn.GRU(hidden, hidden, batch_first=True)
        self.output = torch.nn.Linear(2 * hidden, OUTPUTS)

    def forward(self, features, state=None):
        """features: batch x steps x 296; returns gains (batch x steps x 96) and the states."""
        h1, h2 = state if state is not None else (None, None)
        x = torch.tanh(self.dense((features - self.mean) / self.std))
        y1, h1 = self.gru1(x, h1)
        y2, h2 = self.gru2(y1, h2)
        return torch.sigmoid(self.output(torch.cat([y1, y2], dim=-1))), (h1, h2)


def band_mask(gains, reverb_weight=1.2, noise_weight=1.2):
    """The engine's combination of the three output groups per band (Live weights):
    10^(min(0, g0 + (w1 - 1) g1 + (w2 - 1) g2) / 20) with g in dB, floored at -80 dB."""
    db = 20 * torch.log10(torch.clamp(gains, min=1e-4))
    combined = db[..., 0:BANDS] + (reverb_weight - 1) * db[..., BANDS:2 * BANDS] \
        + (noise_weight - 1) * db[..., 2 * BANDS:3 * BANDS]
    return torch.clamp(combined, max=0.0), 10 ** (torch.clamp(combined, max=0.0) / 20)


# The weights of the second and third output groups in the engine's band
# combination, per algorithm (the Ensemble algorithm reads the first group alone).
COMBINATION_WEIGHTS = {"live": (1.2, 1.2), "ensemble": (1.0, 1.0)}


def mask_loss(gains, targets, valid=None, cut_weight=4.0, floor_db=-40.0, combination="live"):
    """Squared error in dB between the combined band mask and the ideal band gain,
    both floored at floor_db; cutting below the target (taking voice away) costs
    cut_weight times as much as leaving interference in. valid (batch x steps,
    1 or 0) leaves out the padding after a short sequence."""
    mask_db, _ = band_mask(gains, *COMBINATION_WEIGHTS[combination])
    target_db = 20 * torch.log10(torch.clamp(targets, min=10 ** (floor_db / 20)))
    error = torch.clamp(mask_db, min=floor_db) - target_db
    weight = torch.where(error < 0, torch.full_like(error, cut_weight), torch.ones_like(error))
    if valid is not None:
        weight = weight * valid[..., None]
        return torch.sum(weight * error ** 2) / (torch.sum(valid) * error.shape[-1] + 1e-9) / 100.0
    return torch.mean(weight * error ** 2) / 100.0


def stored_tensors(net):
    """The 14 tensors of net in the stored order."""
    return [net.mean, net.std, net.dense.weight, net.dense.bias,
            net.gru1.weight_ih_l0, net.gru1.weight_hh_l0, net.gru1.bias_ih_l0, net.gru1.bias_hh_l0,
            net.gru2.weight_ih_l0, net.gru2.weight_hh_l0, net.gru2.bias_ih_l0, net.gru2.bias_hh_l0,
            net.output.weight, net.output.bias]


def export_tensors(net):
    """The 14 tensors in the stored order, as one float32 array (the generator's --raw form)."""
    parts = stored_tensors(net)
    words = np.concatenate([p.detach().cpu().numpy().astype("<f4").ravel() for p in parts])
    h = net.hidden
    assert words.size == 12 * h * h + 501 * h + 688
    return words


def import_tensors(net, words):
    """The reverse of export_tensors: loads a --raw tensor array into net (same hidden size)."""
    words = np.asarray(words, dtype="<f4")
    h = net.hidden
    if words.size != 12 * h * h + 501 * h + 688:
        raise ValueError(f"{words.size} words is not a model of hidden size {h}")
    parts = stored_tensors(net)
    at = 0
    with torch.no_grad():
        for p in parts:
            n = p.numel()
            p.copy_(torch.from_numpy(words[at:at + n].copy()).view_as(p))
            at += n


def read_dump(path):
    """The sequences of a feature dump: a list of (features steps x 296, targets steps x 32)."""
    data = np.fromfile(path, dtype="<u4")
    if data[:1].tobytes() != b"QMFD" or data[1] != 1 or data[2] != FEATURES or data[3] != BANDS:
        raise ValueError(f"{path} is not a mask feature dump")
    floats = data.view("<f4")
    sequences, at = [], 4
    width = FEATURES + BANDS
    while at < len(data):
        steps = int(data[at])
        block = floats[at + 1: at + 1 + steps * width].reshape(steps, width)
        sequences.append((block[:, :FEATURES].copy(), block[:, FEATURES:].copy()))
        at += 1 + steps * width
    return sequences
