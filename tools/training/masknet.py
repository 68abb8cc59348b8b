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


# Where the band levels sit in the features: L_k - T per band, then T against
# its falling peak (both dB), so a band's power against the loudest recent
# level is 10^((f_k + f_32) / 10).
BAND_LEVEL, TOTAL_AGAINST_PEAK = 0, 32


def band_power(features):
    """Each band's input power against the falling peak of the total, linear."""
    db = features[..., BAND_LEVEL:BAND_LEVEL + BANDS] + features[..., TOTAL_AGAINST_PEAK:TOTAL_AGAINST_PEAK + 1]
    return 10 ** (db / 10)


def mask_loss(gains, targets, valid=None, cut_weight=4.0, floor_db=-40.0, combination="live",
              features=None, energy_weight=0.0):
    """Squared error in dB between the combined band mask and the ideal band gain,
    both floored at floor_db; cutting below the target (taking voice away) costs
    cut_weight times as much as leaving interference in. valid (batch x steps,
    1 or 0) leaves out the padding after a short sequence.

    With energy_weight > 0 (features given) a second term adds the squared
    error of the linear gains weighted by each band's input power: the error
    of the output waveform, which the dB term, blind to how loud a band is,
    lets the quiet bands and pauses dominate. Loud voice bands then weigh what
    they weigh in the output."""
    mask_db, mask = band_mask(gains, *COMBINATION_WEIGHTS[combination])
    target_db = 20 * torch.log10(torch.clamp(targets, min=10 ** (floor_db / 20)))
    error = torch.clamp(mask_db, min=floor_db) - target_db
    weight = torch.where(error < 0, torch.full_like(error, cut_weight), torch.ones_like(error))
    if valid is None:
        valid = torch.ones(error.shape[:-1], dtype=error.dtype)
    weight = weight * valid[..., None]
    loss = torch.sum(weight * error ** 2) / (torch.sum(valid) * error.shape[-1] + 1e-9) / 100.0
    if energy_weight > 0 and features is not None:
        power = band_power(features) * valid[..., None]
        linear = mask - torch.clamp(targets, 0.0, 1.0)
        linear_weight = torch.where(linear < 0, torch.full_like(linear, cut_weight), torch.ones_like(linear))
        loss = loss + energy_weight * torch.sum(linear_weight * linear ** 2 * power) / (torch.sum(power) + 1e-9)
    return loss


def stored_tensors(net):
    """The 14 tensors of net in the stored order."""
    return [net.mean, net.std, net.dense.weight, net.dense.bias,
            net.gru1.weight_ih_l0, net.gru1.weight_hh_l0, net.gru1.bias_ih_l0, net.gru1.bias_hh_l0,
            net.gru2.weight_ih_l0, net.gru2.weight_hh_l0, net.gru2.bias_ih_l0, net.gru2.bias_hh_l0,
            net.output.weight, net.output.bias]


def grid_matrices(net):
    """The weight matrices the plug-in steps in 8 bits (each row scaled to +-127
    by its own largest magnitude), in the stored order."""
    return [net.dense.weight, net.gru1.weight_ih_l0, net.gru1.weight_hh_l0,
            net.gru2.weight_ih_l0, net.gru2.weight_hh_l0, net.output.weight]


def on_grid(weights):
    """weights (rows x columns) moved to the nearest value their row's 8-bit
    grid holds: scale x level, scale = the row's largest magnitude / 127, level
    a whole number within +-127. A model whose matrices lie on their grids is
    read one byte a weight by the plug-in, with no fine part, and its 8-bit
    products equal the float ones within rounding."""
    scale = weights.abs().amax(dim=1, keepdim=True) / 127.0
    safe = torch.where(scale > 0, scale, torch.ones_like(scale))
    return torch.clamp(torch.round(weights / safe), -127.0, 127.0) * scale


def put_on_grid(net):
    """Moves every 8-bit matrix of net onto its grid, in place."""
    with torch.no_grad():
        for weights in grid_matrices(net):
            weights.copy_(on_grid(weights))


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
