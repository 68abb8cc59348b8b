// The Riz Ivazov network's table, built by hand rather than trained: a detector
// that fires on a network that cut on speech would take the consonants out of
// the voice, so every weight below has one stated job.
//
// What it detects: rub and tick noise of a headset on cloth is a train of short
// broadband bursts, several per second, each starting abruptly, whose energy
// above 4.5 kHz comes near the voice's energy below 1 kHz. A voice has that much
// energy up there only in its consonants, and those come one at a time, at most
// a few per second, and only the plosives start as abruptly. A steady noise
// floor never starts at all. So the network counts the abrupt starts of
// high-band bursts over the last 0.68 s and judges rustle only when they come
// faster than speech or singing ever brings them (about ten a second).
//
// Everything works on the log10 features as measured (means 0, deviations 1).
// HF is the mean log power of the short-frame bands from 4.8 to 8.9 kHz, LF
// that of the long-frame bands from 256 to 915 Hz. Channels of the residual
// stream (all others stay 0 throughout):
//   tilt   tanh(3 (HF - LF + 3.2)): HF at most 32 dB below LF. Voiced speech
//          and singing lie 40 dB and more below; rubbing 10 dB quieter than
//          the voice still lies within.
//   level  tanh(3 (HF + 5)): the high band above the level of white noise at
//          -50 dBFS, so that a quiet floor never counts.
//   high   tanh(0.05 (HF + 5)): HF on a nearly linear scale (0.05 per 10 dB).
//   burst  layer 0: ReLU(tilt + level - 1), about 1 only when both hold.
//   start  layer 0: clamp((rise - 12 dB) / 6 dB, 0, 1), rise = the growth of HF
//          over the last 4 hops (5.3 ms), counted only while tilt and level
//          both hold: 1 for as long as a burst's start is that steep.
//   edge   layer 1: ReLU(start(n) - start(n - 4)): every start becomes a pulse
//          of exactly four hops.
//   count  layer 2 sums edge at stride 4 over 16 hops (each start counts
//          once); layers 3 to 6 each add the count of the span before, so
//          after layer 6 it holds the starts of the last 256 hops.
//   Layer 7 reads count(n) + count(n - 256), the starts of the last 512 hops
//   (0.68 s at every rate: the hop is 1.33 ms), as s, and burst(n) as b:
//   scene  4 clamp((s - 5.5) / 2, 0, 1) - 2: the rustle output is 10 tanh(scene),
//          so the probability passes the detection threshold (0.9) from about
//          seven starts in 0.68 s and is below 1e-4 up to five.
//   train  clamp((s - 3.5) / 2, 0, 1): a looser count that keeps the cut going
//          through a rubbing episode whose rate wavers.
//   cut    clamp((s - 3.5) / 2 + 25 (b - 1), 0, 1): a burst now, within a train.
// Band outputs (keep logits): +8 (keep) below 1.7 kHz; 8 - 21 tanh(cut) from
// 1.7 kHz to 9.5 kHz, so a band is cut to the floor only during a burst of a
// train; above 9.5 kHz 8 - 21 tanh(cut) - 21 tanh(train), where a voice has
// little to lose, so that band stays down through the whole train and the fast
// detector's events are never all judged clean while rubbing goes on. Once the
// rubbing stops, the count falls within 0.68 s and every band keeps again,
// even while the detection envelope still holds.
//
// The detector needs the band above 4.5 kHz: at rates below about 22 kHz it
// never fires.

#include "tools/tables/RustleTable.h"

#include "dsp/ConstantTableLayout.h"
#include "engine/stages/RustleNetworkLayout.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quillane
{
namespace
{
namespace layout = rustle_layout;

enum Channel : std::size_t
{
    tiltChannel,
    levelChannel,
    highChannel,
    burstChannel,
    startChannel,
    edgeChannel,
    countChannel,
    sceneChannel,
    trainChannel,
    cutChannel,
};

// Band centres equally spaced on the ERB-number scale, as the stage places them.
double erbCentre(double first, double span, int count, int k)
{
    const double e = first + k * span / (count - 1);
    return (std::pow(10.0, e / 21.4) - 1.0) / 0.00437;
}

double fullCentre(int k)
{
    return erbCentre(5.837269152207651, 35.34562622761748, 32, k);
}

double quarterCentre(int k)
{
    return erbCentre(9.394957987492772, 31.78793739233236, 24, k);
}

class Table
{
public:
    Table() : values(layout::used, 0.0f)
    {
        for (std::size_t i = 0; i < layout::features; ++i)
            values[layout::deviations + i] = 1.0f;
    }

    void input(std::size_t channel, std::size_t feature, float weight)
    {
        values[layout::inputWeights + channel * layout::features + feature] += weight;
    }
    void inputBias(std::size_t channel, float bias) { values[layout::inputBiases + channel] = bias; }

    // Depthwise tap t of a layer applies to the frame (4 - t) dilation steps back.
    void tap(std::size_t layer, std::size_t channel, std::size_t t, float weight)
    {
        values[layout::layerOffset(layer) + layout::depthwiseWeights + t * layout::channels + channel] = weight;
    }
    void depthwiseBias(std::size_t layer, std::size_t channel, float bias)
    {
        values[layout::layerOffset(layer) + layout::depthwiseBiases + channel] = bias;
    }

    // One expansion unit ReLU(sum of weight x depthwise output + bias), added
    // to the residual channels with the given weights. Returns nothing: units
    // are numbered per layer in order of use.
    void unit(std::size_t layer, std::initializer_list<std::pair<std::size_t, float>> from, float bias,
              std::initializer_list<std::pair<std::size_t, float>> to)
    {
        std::size_t& next = nextUnit[layer];
        const std::size_t base = layout::layerOffset(layer);
        for (const auto& [channel, weight] : from)
            values[base + layout::expansionWeights + next * layout::channels + channel] = weight;
        values[base + layout::expansionBiases + next] = bias;
        for (const auto& [channel, weight] : to)
            values[base + layout::projectionWeights + channel * layout::expanded + next] = weight;
        ++next;
    }

    void output(std::size_t row, std::size_t channel, float weight)
    {
        values[layout::outputWeights + row * layout::channels + channel] = weight;
    }
    void outputBias(std::size_t row, float bias) { values[layout::outputBiases + row] = bias; }

    std::vector<float> values;

private:
    std::size_t nextUnit[layout::layers] {};
};
} // namespace

std::vector<float> rustleTable()
{
    Table t;

    // Input layer: tilt, level and high from the mean log powers of two band groups.
    int highCount = 0;
    for (int k = 0; k < 24; ++k)
        highCount += quarterCentre(k) >= 4500.0 && quarterCentre(k) < 10000.0 ? 1 : 0;
    int lowCount = 0;
    for (int k = 0; k < 32; ++k)
        lowCount += fullCentre(k) >= 250.0 && fullCentre(k) < 1000.0 ? 1 : 0;
    for (int k = 0; k < 24; ++k)
        if (quarterCentre(k) >= 4500.0 && quarterCentre(k) < 10000.0)
        {
            const std::size_t feature = 112 + static_cast<std::size_t>(k);
            t.input(tiltChannel, feature, 3.0f / static_cast<float>(highCount));
            t.input(levelChannel, feature, 3.0f / static_cast<float>(highCount));
            t.input(highChannel, feature, 0.05f / static_cast<float>(highCount));
        }
    for (int k = 0; k < 32; ++k)
        if (fullCentre(k) >= 250.0 && fullCentre(k) < 1000.0)
            t.input(tiltChannel, 64 + static_cast<std::size_t>(k), -3.0f / static_cast<float>(lowCount));
    t.inputBias(tiltChannel, 3.0f * 3.2f);
    t.inputBias(levelChannel, 3.0f * 5.0f);
    t.inputBias(highChannel, 0.05f * 5.0f);

    // Layer 0 (dilation 1): burst, and start from the rise of high over 4 hops
    // (12 dB = 0.06, 6 dB = 0.03 on its scale), gated by tilt and level.
    t.tap(0, tiltChannel, 4, 1.0f);
    t.tap(0, levelChannel, 4, 1.0f);
    t.tap(0, highChannel, 4, 1.0f);
    t.tap(0, highChannel, 0, -1.0f);
    t.unit(0, { { tiltChannel, 1.0f }, { levelChannel, 1.0f } }, -1.0f, { { burstChannel, 1.0f } });
    const float rampBias = -0.06f / 0.03f - 10.0f - 10.0f;
    t.unit(0, { { highChannel, 1.0f / 0.03f }, { tiltChannel, 10.0f }, { levelChannel, 10.0f } }, rampBias,
           { { startChannel, 1.0f } });
    t.unit(0, { { highChannel, 1.0f / 0.03f }, { tiltChannel, 10.0f }, { levelChannel, 10.0f } }, rampBias - 1.0f,
           { { startChannel, -1.0f } });

    // Layer 1 (dilation 2): edge = ReLU(start(n) - start(n - 4)).
    t.tap(1, startChannel, 4, 1.0f);
    t.tap(1, startChannel, 2, -1.0f);
    t.unit(1, { { startChannel, 1.0f } }, 0.0f, { { edgeChannel, 1.0f } });

    // Layer 2 (dilation 4): count = edge at n, n - 4, n - 8, n - 12.
    for (std::size_t tap = 1; tap <= 4; ++tap)
        t.tap(2, edgeChannel, tap, 1.0f);
    t.unit(2, { { edgeChannel, 1.0f } }, 0.0f, { { countChannel, 1.0f } });

    // Layers 3 to 6: count += count of the span before (2 dilation steps back).
    for (std::size_t layer = 3; layer <= 6; ++layer)
    {
        t.tap(layer, countChannel, 2, 1.0f);
        t.unit(layer, { { countChannel, 1.0f } }, 0.0f, { { countChannel, 1.0f } });
    }

    // Layer 7 (dilation 128): s = count(n) + count(n - 256), b = burst(n).
    t.tap(7, countChannel, 4, 1.0f);
    t.tap(7, countChannel, 2, 1.0f);
    t.tap(7, burstChannel, 4, 1.0f);
    t.unit(7, { { countChannel, 1.0f } }, -5.5f, { { sceneChannel, 2.0f } });
    t.unit(7, { { countChannel, 1.0f } }, -7.5f, { { sceneChannel, -2.0f } });
    t.unit(7, { { countChannel, 0.5f } }, -1.75f, { { trainChannel, 1.0f } });
    t.unit(7, { { countChannel, 0.5f } }, -2.75f, { { trainChannel, -1.0f } });
    t.unit(7, { { countChannel, 0.5f }, { burstChannel, 25.0f } }, -1.75f - 25.0f, { { cutChannel, 1.0f } });
    t.unit(7, { { countChannel, 0.5f }, { burstChannel, 25.0f } }, -2.75f - 25.0f, { { cutChannel, -1.0f } });
    t.values[layout::layerOffset(7) + layout::projectionBiases + sceneChannel] = -2.0f;

    // Outputs: 32 band keep logits, then the rustle logit.
    for (std::size_t b = 0; b < layout::bands; ++b)
    {
        const double centre = fullCentre(static_cast<int>(b));
        t.outputBias(b, 8.0f);
        if (centre >= 1700.0)
            t.output(b, cutChannel, -21.0f);
        if (centre >= 9500.0)
            t.output(b, trainChannel, -21.0f);
    }
    t.output(layout::bands, sceneChannel, 10.0f);

    if (t.values.size() != constantTableFloats[2])
    {
        std::fprintf(stderr, "the Riz Ivazov table holds %zu floats, not %zu\n", t.values.size(),
                     constantTableFloats[2]);
        std::exit(1);
    }
    return std::move(t.values);
}
} // namespace quillane
