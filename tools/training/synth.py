"""Training examples for the voice mask, made here from seeds.

Every example is a pair at 48 kHz: the clean target (the dry voice through the
direct path and the early reflections of its room) and the degraded input (the
voice through the whole room, plus noise, at a level between -45 and -6 dBFS).
Nothing is downloaded: the voices come from Debian's speech synthesisers
(espeak-ng, flite) and from a small source-filter singer written here; rooms
and noises are synthetic. An example depends only on its seed, so a seed
range is a data set: training takes seeds from TRAIN_SEEDS, validation from
VALIDATION_SEEDS, and the validation part also keeps its own espeak-ng
variants, flite voice and word list, which training never hears.
"""

import os
import subprocess
import tempfile

import numpy as np

RATE = 48000
TRAIN_SEEDS = range(0, 1_000_000)
VALIDATION_SEEDS = range(1_000_000, 1_001_000)
CONDITIONS = ("dry", "reverberant", "noisy", "both")
# The share of clean voices whose band is continued above the synthesiser's
# top; the others stay band-limited (--full-band-share).
FULL_BAND_SHARE = 1.0
# The share of sung pieces among the pieces of a clean voice (--singing-share);
# None keeps the first recipes' draw, one in five.
SINGING_SHARE = None
# The share of spoken pieces given to one of festival's voices in place of
# espeak-ng or flite (--festival-share): more speakers than those two have.
FESTIVAL_SHARE = 0.0
# The share of sung pieces that are one long held note (--long-note-share).
LONG_NOTE_SHARE = 0.0

_LANGUAGES = ("en-gb", "en-us", "de", "fr-fr", "es", "it", "nl", "pt", "pl", "sv", "cs", "fi", "ru", "hu")
_TRAIN_VARIANTS = ("m1", "m2", "m3", "m4", "m5", "m6", "f1", "f2", "f3", "f4", "croak", "klatt", "klatt3",
                   "Andy", "Annie", "Michael", "Linda", "Robert", "travis", "shelby", "whisper")
_VALIDATION_VARIANTS = ("m7", "f5", "klatt2", "grandma", "Storm", "Steph")
_TRAIN_FLITE = ("kal16", "awb", "rms")
_VALIDATION_FLITE = ("slt",)
# Festival's voices from Debian's festvox packages (16 to 32 kHz). Its slt
# voice is left out: that speaker is the validation's flite voice.
_TRAIN_FESTIVAL = ("kal_diphone", "ked_diphone", "upc_ca_ona_hts", "czech_dita", "hy_fi_mv_diphone",
                   "suo_fi_lj_diphone", "lp_diphone", "pc_diphone")

_TRAIN_WORDS = ("the microphone stage tonight loud sound engineer voice check one two singer hall room "
                "music drums guitar bass crowd cheers window river mountain silver morning evening "
                "yesterday tomorrow people listen carefully speaking slowly quickly street market coffee "
                "thunder whisper shout sister brother seven eleven forty seventy hundred thousand "
                "light shadow station platform ticket train bicycle garden flower history science "
                "fresh sharp shiny scissors chess splash sixteen success fish wish ship cheese").split()
_VALIDATION_WORDS = ("a quiet theatre hosts the choir every thursday while festival staff check cables "
                     "and the speaker system before six").split()


def _rng(seed, stream):
    return np.random.default_rng([int(seed), int(stream)])


def _resample(signal, rate):
    """Band-limited resampling of a whole signal to RATE through its spectrum."""
    if rate == RATE or len(signal) == 0:
        return signal.astype(np.float64)
    n_out = int(round(len(signal) * RATE / rate))
    spectrum = np.fft.rfft(signal)
    out = np.zeros(n_out // 2 + 1, dtype=complex)
    count = min(len(spectrum), len(out))
    out[:count] = spectrum[:count]
    return np.fft.irfft(out, n_out) * (n_out / len(signal))


def _read_wav_int16(data):
    """The samples of a 16-bit mono RIFF file (espeak-ng's streamed header has no valid sizes)."""
    rate = int.from_bytes(data[24:28], "little")
    offset = data.find(b"data") + 8
    return np.frombuffer(data[offset:offset + (len(data) - offset) // 2 * 2], dtype="<i2") / 32768.0, rate


def _sentence(rng, words, length):
    return " ".join(rng.choice(words, size=length))


def _espeak(rng, validation):
    variants = _VALIDATION_VARIANTS if validation else _TRAIN_VARIANTS
    voice = f"{rng.choice(_LANGUAGES)}+{rng.choice(variants)}"
    words = _VALIDATION_WORDS if validation else _TRAIN_WORDS
    text = _sentence(rng, words, int(rng.integers(5, 14)))
    command = ["espeak-ng", "-v", voice, "-p", str(int(rng.integers(10, 90))), "-s",
               str(int(rng.integers(90, 230))), "-g", str(int(rng.integers(0, 12))), "--stdout", text]
    data = subprocess.run(command, capture_output=True, check=True).stdout
    samples, rate = _read_wav_int16(data)
    return _resample(samples, rate)


def _flite(rng, validation):
    voice = rng.choice(_VALIDATION_FLITE if validation else _TRAIN_FLITE)
    words = _VALIDATION_WORDS if validation else _TRAIN_WORDS
    text = _sentence(rng, words, int(rng.integers(5, 12)))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "v.wav")
        subprocess.run(["flite", "-voice", str(voice), "-t", text, "-o", path], capture_output=True, check=True)
        with open(path, "rb") as f:
            samples, rate = _read_wav_int16(f.read())
    return _resample(samples, rate)


def _festival(rng):
    """A sentence from one of festival's voices at a drawn speed (training only)."""
    voice = rng.choice(_TRAIN_FESTIVAL)
    text = _sentence(rng, _TRAIN_WORDS, int(rng.integers(5, 12)))
    stretch = float(rng.uniform(0.8, 1.3))
    with tempfile.TemporaryDirectory() as folder:
        source, path = os.path.join(folder, "t.txt"), os.path.join(folder, "v.wav")
        with open(source, "w") as f:
            f.write(text + "\n")
        subprocess.run(["text2wave", "-eval", f"(voice_{voice})", "-eval", f"(Parameter.set 'Duration_Stretch {stretch:.3f})",
                        source, "-o", path], capture_output=True, check=True)
        with open(path, "rb") as f:
            samples, rate = _read_wav_int16(f.read())
    return _resample(samples, rate)


# Formants (Hz) of five sung vowels.
_VOWELS = ((800, 1150, 2900), (400, 1600, 2700), (350, 2000, 2800), (450, 800, 2830), (325, 700, 2530))


def _resonator(signal, frequency, bandwidth):
    """Two-pole resonance, unit gain at its peak (applied through its impulse response)."""
    r = np.exp(-np.pi * bandwidth / RATE)
    theta = 2 * np.pi * frequency / RATE
    k = np.arange(4096)
    response = (1 - r) * r ** k * np.sin((k + 1) * theta) / np.sin(theta)
    return _convolve(signal, response)


def _singer(rng):
    """Held notes and a short melody: a glottal pulse with vibrato through vowel formants."""
    # The long-note draw is made only when a share is given, so the recipes
    # made before it come out as they did.
    long_note = LONG_NOTE_SHARE > 0 and float(rng.uniform()) < LONG_NOTE_SHARE
    notes = 1 if long_note else int(rng.integers(1, 6))
    base = float(rng.uniform(90, 520))
    pieces = []
    for _ in range(notes):
        if long_note:
            seconds = float(rng.uniform(4.0, 9.0))
        else:
            seconds = float(rng.uniform(0.4, 3.0)) if notes > 1 else float(rng.uniform(2.0, 5.0))
        n = int(seconds * RATE)
        t = np.arange(n) / RATE
        f0 = base * 2 ** (int(rng.integers(-7, 8)) / 12)
        vibrato = 1 + float(rng.uniform(0, 0.03)) * np.sin(2 * np.pi * float(rng.uniform(4.5, 6.5)) * t)
        phase = np.cumsum(f0 * vibrato / RATE)
        # A sum of harmonics falling 12 dB per octave (a smooth glottal pulse).
        source = np.zeros(n)
        for h in range(1, int(min(60, 20000 / f0))):
            source += np.sin(2 * np.pi * h * phase) / h ** 2
        vowel = _VOWELS[int(rng.integers(len(_VOWELS)))]
        voiced = sum(_resonator(source, f, 60 + 0.06 * f) * g for f, g in zip(vowel, (1.0, 0.6, 0.25)))
        voiced += 0.02 * rng.standard_normal(n) * np.abs(voiced).mean()
        envelope = np.minimum(1, np.minimum(t / 0.05, (seconds - t) / 0.08))
        pieces.append(voiced * envelope)
        pieces.append(np.zeros(int(rng.uniform(0.02, 0.3) * RATE)))
    return np.concatenate(pieces)


def _band_noise(rng, n, low, high):
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum[(f < low) | (f > high)] = 0
    return np.fft.irfft(spectrum, n)


def _envelope(signal, seconds):
    kernel = np.ones(max(1, int(seconds * RATE))) / max(1, int(seconds * RATE))
    return np.sqrt(np.convolve(signal ** 2, kernel, mode="same"))


def _add_high_band(rng, voice, extend_top=True):
    """Synthesised voices stop near 11 kHz (espeak-ng) or 8 kHz (flite): continue the
    fricatives upward with noise that follows the envelope of the top of their band
    (unless extend_top is false: a band-limited source is a clean voice too),
    add a few fricative-like bursts and breaths in the pauses."""
    n = len(voice)
    level = np.sqrt(np.mean(voice ** 2)) + 1e-9
    top = _envelope(_band_filter(voice, 5000, 7800), 0.01)
    high = _band_noise(rng, n, 7800, 20000)
    extension = float(rng.uniform(0.1, 0.4)) * top * high / (np.std(high) + 1e-12)
    out = voice + extension if extend_top else voice.copy()
    for _ in range(int(rng.integers(0, 5))):
        length = int(rng.uniform(0.04, 0.18) * RATE)
        start = int(rng.integers(0, max(1, n - length)))
        low = float(rng.uniform(2500, 6000))
        burst = _band_noise(rng, length, low, 20000) * np.hanning(length)
        out[start:start + length] += burst * level * float(rng.uniform(0.3, 1.2)) / (np.std(burst) + 1e-12)
    # Breaths are short events in some of the longer pauses, not a bed under
    # every pause: a steady bed in the clean target would teach the mask to
    # keep steady noise in the pauses, which is what it is there to remove.
    quiet = _envelope(voice, 0.05) < 0.05 * level
    edges = np.flatnonzero(np.diff(quiet.astype(np.int8)))
    starts = edges[quiet[edges + 1]] + 1 if len(edges) else np.array([], dtype=int)
    for start in starts:
        stop = start + int(np.argmin(quiet[start:])) if not quiet[start:].all() else n
        if stop - start < int(0.4 * RATE) or rng.uniform() > 0.3:
            continue
        length = min(stop - start - int(0.1 * RATE), int(rng.uniform(0.25, 0.6) * RATE))
        at = start + int(rng.integers(0, max(1, stop - start - length)))
        breath = _band_noise(rng, length, 300, 12000) * np.hanning(length)
        out[at:at + length] += breath * level * float(rng.uniform(0.02, 0.1)) / (np.std(breath) + 1e-12)
    return out


def _band_filter(signal, low, high):
    spectrum = np.fft.rfft(signal)
    f = np.fft.rfftfreq(len(signal), 1 / RATE)
    spectrum[(f < low) | (f > high)] = 0
    return np.fft.irfft(spectrum, len(signal))


def clean_voice(seed, validation=False, seconds=None, speech_only=False):
    """A dry voice of `seconds` (default 4..9 s): speech of several synthesisers
    and singing, joined with short pauses."""
    rng = _rng(seed, 1)
    # Festival's draws have a stream of their own, so that a recipe without
    # them stays as it was.
    festival_rng = _rng(seed, 4)
    target = seconds if seconds is not None else float(rng.uniform(4, 9))
    pieces, total = [], 0
    while total < target * RATE:
        if speech_only:
            kind = "espeak"
        elif SINGING_SHARE is None:
            kind = rng.choice(("espeak", "espeak", "espeak", "flite", "sing"))
        else:
            kind = "sing" if rng.random() < SINGING_SHARE else rng.choice(("espeak", "espeak", "espeak", "flite"))
        if kind != "sing" and not validation and FESTIVAL_SHARE > 0 and festival_rng.random() < FESTIVAL_SHARE:
            piece = _festival(festival_rng)
        elif kind == "espeak":
            piece = _espeak(rng, validation)
        elif kind == "flite":
            piece = _flite(rng, validation)
        else:
            piece = _singer(rng)
        piece = piece / (np.sqrt(np.mean(piece ** 2)) + 1e-9) * 10 ** (float(rng.uniform(-6, 6)) / 20)
        pieces += [piece, np.zeros(int(rng.uniform(0.1, 0.8) * RATE))]
        total += len(piece) + len(pieces[-1])
    voice = np.concatenate(pieces)[: int(target * RATE)]
    if speech_only:
        return voice
    # A stream of its own, so that the other draws of a seed stay as they were.
    return _add_high_band(rng, voice, extend_top=_rng(seed, 3).random() < FULL_BAND_SHARE)


def room_response(rng, t60=None):
    """A synthetic room: direct path at sample 0, sparse early reflections, then a
    diffuse tail decaying with T60 0.2..3 s (shorter at high frequencies), at a
    direct-to-reverberant ratio of -10..+15 dB. Returns (whole, early part)."""
    t60 = float(rng.uniform(0.2, 3.0)) if t60 is None else t60
    n = int(min(3.5, 1.2 * t60 + 0.1) * RATE)
    t = np.arange(n) / RATE
    f = np.fft.rfftfreq(n, 1 / RATE)
    # Frequency-dependent decay: the tail's T60 falls toward high frequencies.
    tail_spectrum = np.fft.rfft(rng.standard_normal(n))
    tail = np.zeros(n)
    edges = (0, 250, 500, 1000, 2000, 4000, 8000, 24001)
    for low, high in zip(edges[:-1], edges[1:]):
        band_t60 = t60 * (1.0 if high <= 2000 else float(rng.uniform(0.5, 0.9)) ** np.log2(high / 2000))
        band = np.where((f >= low) & (f < high), tail_spectrum, 0)
        tail += np.fft.irfft(band, n) * np.exp(-6.9078 * t / max(0.05, band_t60))
    onset = int(rng.uniform(0.005, 0.02) * RATE)
    tail[:onset] = 0
    tail *= np.minimum(1, np.arange(n) / max(1, int(0.01 * RATE)))
    early = np.zeros(n)
    early[0] = 1.0
    for _ in range(int(rng.integers(3, 12))):
        early[int(rng.uniform(0.002, 0.05) * RATE)] += float(rng.uniform(-0.6, 0.6))
    drr_db = float(rng.uniform(-10, 15))
    direct_energy = np.sum(early ** 2)
    tail *= np.sqrt(direct_energy / (np.sum(tail ** 2) + 1e-12) * 10 ** (-drr_db / 10))
    cut = int(0.05 * RATE)
    whole = early + tail
    return whole, np.concatenate([whole[:cut], np.zeros(n - cut)])


def _convolve(signal, response):
    n = len(signal) + len(response) - 1
    size = 1 << (n - 1).bit_length()
    out = np.fft.irfft(np.fft.rfft(signal, size) * np.fft.rfft(response, size), size)
    return out[: len(signal)]


def _coloured(rng, n, exponent):
    """Noise whose power falls as 1 / f^exponent (1 pink, 2 brown)."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum *= 1 / np.maximum(f, 20) ** (exponent / 2)
    return np.fft.irfft(spectrum, n)


def noise(rng, n, validation=False, kind=None):
    kind = kind or rng.choice(("pink", "brown", "babble", "hum", "crowd", "fan", "white"))
    if kind == "pink":
        out = _coloured(rng, n, 1)
    elif kind == "brown":
        out = _coloured(rng, n, 2) + 0.05 * _coloured(rng, n, 1) * np.std(_coloured(rng, n, 2))
    elif kind == "white":
        out = rng.standard_normal(n)
    elif kind == "hum":
        t = np.arange(n) / RATE
        mains = rng.choice((50.0, 60.0))
        out = sum(np.sin(2 * np.pi * mains * h * t + rng.uniform(0, 6.3)) / h ** float(rng.uniform(0.5, 1.5))
                  for h in range(1, 20))
        out += 0.05 * _coloured(rng, n, 1) * np.std(out) / 1.0
    elif kind == "fan":
        t = np.arange(n) / RATE
        out = _band_filter(_coloured(rng, n, 0.5), 60, 12000)
        blade = float(rng.uniform(80, 400))
        out = out / np.std(out) + 0.3 * np.sin(2 * np.pi * blade * t) * (1 + 0.1 * np.sin(2 * np.pi * 0.3 * t))
    else:
        voices = int(rng.integers(6, 20))
        out = np.zeros(n)
        for v in range(voices):
            talker = clean_voice(int(rng.integers(0, 2 ** 31)), validation, n / RATE + 0.1, speech_only=True)[:n]
            talker = np.pad(talker, (0, n - len(talker)))
            out += np.roll(talker, int(rng.integers(0, n))) * 10 ** (float(rng.uniform(-10, 0)) / 20)
        if kind == "crowd":
            out = out / (np.std(out) + 1e-12) + 0.5 * _coloured(rng, n, 1.5) / (np.std(_coloured(rng, n, 1.5)) + 1e-12)
            for _ in range(int(rng.integers(0, 30))):
                start = int(rng.integers(0, n - 2000))
                out[start:start + 2000] += rng.standard_normal(2000) * np.exp(-np.arange(2000) / 200) * 3
    return out / (np.std(out) + 1e-12)


def example(seed, condition=None, validation=False):
    """(clean target, degraded input, description) for one seed."""
    rng = _rng(seed, 2)
    condition = condition or rng.choice(CONDITIONS)
    voice = clean_voice(seed, validation)
    n = len(voice)
    clean, degraded = voice.copy(), voice.copy()
    info = {"seed": int(seed), "condition": str(condition)}
    if condition in ("reverberant", "both"):
        whole, early = room_response(rng)
        degraded = _convolve(voice, whole)
        clean = _convolve(voice, early)
    if condition in ("noisy", "both"):
        kind = rng.choice(("pink", "brown", "babble", "hum", "crowd", "fan", "white"))
        snr = float(rng.uniform(-5, 30))
        interference = noise(rng, n, validation, kind)
        degraded = degraded + interference * np.sqrt(np.mean(degraded ** 2)) * 10 ** (-snr / 20)
        info.update(noise=str(kind), snr_db=round(snr, 2))
    level_db = float(rng.uniform(-45, -6))
    scale = 10 ** (level_db / 20) / (np.sqrt(np.mean(degraded ** 2)) + 1e-12)
    peak = np.max(np.abs(degraded * scale))
    if peak > 0.98:
        scale *= 0.98 / peak
    info["level_dbfs"] = round(20 * np.log10(np.sqrt(np.mean((degraded * scale) ** 2)) + 1e-12), 2)
    return (clean * scale).astype(np.float32), (degraded * scale).astype(np.float32), info


def write_wav(path, samples):
    """32-bit float mono WAV at RATE."""
    data = np.asarray(samples, dtype="<f4").tobytes()
    header = (b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
              + (3).to_bytes(2, "little") + (1).to_bytes(2, "little") + RATE.to_bytes(4, "little")
              + (RATE * 4).to_bytes(4, "little") + (4).to_bytes(2, "little") + (32).to_bytes(2, "little")
              + b"data" + len(data).to_bytes(4, "little"))
    with open(path, "wb") as f:
        f.write(header + data)


def write_pairs(folder, seeds, validation=False, condition=None):
    """Writes <seed>_clean.f32 / <seed>_degraded.f32 (raw little-endian floats at RATE)
    and a list of the pairs, pairs.txt; returns its path."""
    os.makedirs(folder, exist_ok=True)
    lines = []
    for seed in seeds:
        clean, degraded, info = example(seed, condition, validation)
        base = os.path.join(folder, f"{seed}")
        clean.astype("<f4").tofile(base + "_clean.f32")
        degraded.astype("<f4").tofile(base + "_degraded.f32")
        lines.append(f"{base}_clean.f32 {base}_degraded.f32 {info['condition']}")
    listing = os.path.join(folder, "pairs.txt")
    with open(listing, "w") as f:
        f.write("\n".join(lines) + "\n")
    return listing


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="Write clean/degraded training pairs for seeds.")
    parser.add_argument("folder")
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--count", type=int, default=8)
    parser.add_argument("--validation", action="store_true")
    parser.add_argument("--condition", choices=CONDITIONS)
    parser.add_argument("--wav", action="store_true", help="also write WAV files to listen to")
    parser.add_argument("--full-band-share", type=float, default=1.0,
                        help="share of voices continued above the synthesiser's top band")
    parser.add_argument("--singing-share", type=float,
                        help="share of sung pieces (held notes, melodies) in a clean voice; default one in five")
    parser.add_argument("--long-note-share", type=float, default=0.0,
                        help="share of sung pieces that are one note held 4 to 9 s (training only)")
    parser.add_argument("--festival-share", type=float, default=0.0,
                        help="share of spoken pieces from festival's voices (training only)")
    args = parser.parse_args()
    FESTIVAL_SHARE = args.festival_share
    LONG_NOTE_SHARE = args.long_note_share
    FULL_BAND_SHARE = args.full_band_share
    SINGING_SHARE = args.singing_share
    first = args.first + (VALIDATION_SEEDS.start if args.validation else 0)
    seeds = range(first, first + args.count)
    print(write_pairs(args.folder, seeds, args.validation, args.condition))
    if args.wav:
        for seed in seeds:
            clean, degraded, info = example(seed, args.condition, args.validation)
            write_wav(os.path.join(args.folder, f"{seed}_clean.wav"), clean)
            write_wav(os.path.join(args.folder, f"{seed}_degraded.wav"), degraded)
            print(info)
