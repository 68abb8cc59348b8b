// Writes the stored form of the seven constant tables T1 .. T7, which the build
// embeds into the engine library. Usage: ConstantTableGenerator <output file>
//
// None of the values below are trained parameters. The feedback reducer's two
// networks (T1 and the first part of T2), the Riz Ivazov network (T3, in
// RustleTable.cpp) and the Automix network (T7, in AutomixTable.cpp) are built
// by hand, as described per table. Every other table holds resting values until its network gets trained
// weights: a network that gives the same quiet answer for every input, so the
// stage that reads it stays at rest:
//
// - Every weight matrix is 0, so no network's output depends on its input. The
//   networks' answers are set by their output biases alone.
// - Every normalisation has mean 0 and scale 1 (also in the stored padding of
//   the scale rows), so standardising an input never divides by zero; the
//   embedding network's own means and scales are all finite with scales > 0.
// - Every recurrent layer gets an update-gate bias of +8 (sigmoid 0.9997): its
//   hidden state holds its reset value of 0 instead of drifting.
//
// Per table:
// - T1, the feedback reducer's trigger network, is built by hand, not trained:
//   in Live every firing cuts at once, so a network that fires on a voice
//   notches the voice. It fires only on a prominent, frequency-stable line that
//   has no octave partner, sits away from the pitch harmonics and grows
//   steadily, which is how a line looks while a loop rings up. A sung note or a
//   voice harmonic is just as prominent and, held straight, just as stable, but
//   it does not grow hop after hop at one frequency. The inputs keep their own
//   units (means 0, scales 1: dB, Hz, bins). The first layer forms ReLU hinges,
//   the second combines them into eleven bounded terms, and the output is one
//   logistic over those terms (bias -22):
//     +0.7 per dB of prominence above 12 dB, at most 15 dB (feature 1);
//     -10 per Hz of frequency jitter above 0.3 Hz (feature 2);
//     -6 when the line lies within a tolerance of a pitch harmonic (feature 5;
//        the tolerance, 0.65 bins at 512 Hz and 0.37 bins more per octave from
//        feature 14, covers the pitch estimate's grid), easing to 0 over the
//        last 0.3 bins; no term without a usable pitch (feature 5 = -1);
//     -0.5 per dB by which the strongest level an octave above or below comes
//        within 20 dB of the line (feature 13);
//     -1 per dB of sudden onset: the line more than 3, 4, 6, 10, 14 or 18 dB
//        weaker 4, 8, 15, 30, 45 or 60 hops ago (features 16 to 21);
//     -0.5 per dB by which the line was more than 0.5 dB stronger before;
//     -0.3 per dB by which a peak within half an octave is 6 dB stronger (feature 7);
//     +6 each for growth of at least 1.2 dB over 60 hops, 0.3 dB over 15 hops
//        and 0.15 dB over 8 hops (ramps from 0.6, 0.15 and 0.05 dB): about
//        15 dB/s, so all three growth terms are needed to fire.
//   With all three growth terms, no jitter and no partner, the probability
//   passes the firing threshold (0.9) from about 21 dB of prominence; with two
//   of them it stays at or below 0.62, with fewer below 0.005, whatever the
//   prominence. The remaining inputs have zero weights.
// - T2, first part, the embedding network: sixteen plain descriptors of the
//   candidate, each the logistic of one standardised input (the network's
//   clip to -6..6 covers the useful range of each): 0 prominence (centre
//   18 dB), 1 frequency stability (jitter below 1 Hz), 2 on a pitch harmonic
//   (within a bin), 3 octave partner within 15 dB, 4 growth over 60 hops,
//   5 dominance of the total level, 6 height above the bin's slow scene level,
//   7 the bin's scene peak share, 8 its band-history gain, 9 pitch clarity,
//   10 frequency above 2 kHz, 11 present at this level a second ago, 12 voice
//   mask, 13 already cut, 14 armed, 15 total level rising. They only describe;
//   the scene classifier below gives them no weight.
// - T2, second part, the scene classifier: output bias -12, so the scene
//   probability is 6e-6, below both the trigger (0.95) and the hold (0.5, 0.7)
//   thresholds; the scene blend moves only on the reducer's own arming.
// - T3, the Riz Ivazov network, is built by hand as well: see RustleTable.cpp.
// - T4, T5, T6, the band-history network (single microphone, ensemble, linked
//   microphones): built in BandHistoryTables.cpp, where the construction is
//   described (an estimate below 1e-8 of the returned power, so the gain
//   holds 1.0).
// - T7, the Automix network, is built by hand as well: see AutomixTable.cpp.

#include "dsp/ConstantTableLayout.h"
#include "tools/tables/AutomixTable.h"
#include "tools/tables/BandHistoryTables.h"
#include "tools/tables/RustleTable.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <utility>
#include <vector>

namespace
{
using namespace quillane;

constexpr float sceneOutputBias = -12.0f;
constexpr float holdingUpdateGateBias = 8.0f;

// One table, written block by block in storage order; finish() checks that the
// blocks add up to the table's size.
class TableWriter
{
public:
    explicit TableWriter(int tableIndex) : table(tableIndex) {}

    void fill(std::size_t count, float value) { values.insert(values.end(), count, value); }

    // A block of which the first `used` floats hold `value` and the rest `rest`.
    void fill(std::size_t count, std::size_t used, float value, float rest)
    {
        fill(used, value);
        fill(count - used, rest);
    }

    void zeros(std::size_t count) { fill(count, 0.0f); }

    void append(const std::vector<float>& block) { values.insert(values.end(), block.begin(), block.end()); }

    std::vector<float> finish()
    {
        if (values.size() != constantTableFloats[table])
        {
            std::fprintf(stderr, "table T%d: blocks give %zu floats, the table holds %zu\n", table + 1,
                         values.size(), constantTableFloats[table]);
            std::exit(1);
        }
        return std::move(values);
    }

private:
    int table;
    std::vector<float> values;
};

// A dense layer under construction: weights (rows x inputs) then biases.
struct Layer
{
    Layer(std::size_t rowCount, std::size_t inputCount)
        : rows(rowCount), inputs(inputCount), weights(rowCount * inputCount, 0.0f), biases(rowCount, 0.0f)
    {
    }

    void set(std::size_t row, std::size_t input, float weight) { weights[row * inputs + input] = weight; }

    void writeTo(TableWriter& writer) const
    {
        writer.append(weights);
        writer.append(biases);
    }

    std::size_t rows;
    std::size_t inputs;
    std::vector<float> weights;
    std::vector<float> biases;
};

// The trigger network's inputs, in the reducer's order.
enum TriggerFeature : std::size_t
{
    featureProminence = 1,
    featureJitter = 2,
    featureHarmonicDistance = 5,
    featureBelowOctaveMax = 7,
    featureOctavePartner = 13,
    featureLogFrequency = 14,
    featureHistory4 = 16, // then 8, 15, 30, 45, 60 hops back
    featureHistory8 = 17,
    featureHistory15 = 18,
    featureHistory60 = 21,
};

std::vector<float> triggerTable()
{
    constexpr std::size_t inputs = 28;
    Layer first(48, inputs);
    Layer second(32, 48);
    std::vector<float> output(32, 0.0f);
    float outputBias = -22.0f;

    std::size_t unit = 0;
    std::size_t term = 0;
    // One first-layer unit ReLU(sum of weight x feature + bias).
    auto hinge = [&](std::initializer_list<std::pair<std::size_t, float>> terms, float bias) {
        for (const auto& [feature, weight] : terms)
            first.set(unit, feature, weight);
        first.biases[unit] = bias;
        return unit++;
    };
    // One second-layer unit ReLU(sum of weight x hinge) with its output weight.
    auto combine = [&](std::initializer_list<std::pair<std::size_t, float>> hinges, float outputWeight) {
        for (const auto& [p, weight] : hinges)
            second.set(term, p, weight);
        output[term++] = outputWeight;
    };
    // A ramp 0..1 of a feature between two points, as a difference of two hinges.
    auto ramp = [&](std::size_t feature, float sign, float from, float width, float outputWeight) {
        const auto a = hinge({ { feature, sign } }, -from);
        const auto b = hinge({ { feature, sign } }, -(from + width));
        combine({ { a, 1.0f }, { b, -1.0f } }, outputWeight / width);
    };

    // Prominence above 12 dB, at most 15 dB of it.
    ramp(featureProminence, 1.0f, 12.0f, 15.0f, 0.7f * 15.0f);
    // Jitter above 0.3 Hz.
    combine({ { hinge({ { featureJitter, 1.0f } }, -0.3f), 1.0f } }, -10.0f);
    // Near a pitch harmonic: tolerance(f) - h, zero when there is no pitch (h = -1).
    {
        const float perOctave = 0.37f;
        const float at512Hz = 0.65f;
        const float easing = 0.3f;
        const auto near = hinge({ { featureLogFrequency, perOctave }, { featureHarmonicDistance, -1.0f } },
                                at512Hz - 9.0f * perOctave);
        const auto inner = hinge({ { featureLogFrequency, perOctave }, { featureHarmonicDistance, -1.0f } },
                                 at512Hz - easing - 9.0f * perOctave);
        const auto noPitch = hinge({ { featureHarmonicDistance, -1.0f } }, 0.0f);
        combine({ { near, 1.0f }, { noPitch, -10.0f } }, -6.0f / easing);
        combine({ { inner, 1.0f }, { noPitch, -10.0f } }, 6.0f / easing);
    }
    // An octave partner within 20 dB.
    combine({ { hinge({ { featureOctavePartner, 1.0f } }, 20.0f), 1.0f } }, -0.5f);
    // Sudden onsets and decays over the six history lags.
    {
        const float onset[6] = { 3.0f, 4.0f, 6.0f, 10.0f, 14.0f, 18.0f };
        std::vector<std::pair<std::size_t, float>> onsets;
        std::vector<std::pair<std::size_t, float>> decays;
        for (std::size_t lag = 0; lag < 6; ++lag)
        {
            onsets.emplace_back(hinge({ { featureHistory4 + lag, -1.0f } }, -onset[lag]), 1.0f);
            decays.emplace_back(hinge({ { featureHistory4 + lag, 1.0f } }, -0.5f), 1.0f);
        }
        for (const auto& [p, weight] : onsets)
            second.set(term, p, weight);
        output[term++] = -1.0f;
        for (const auto& [p, weight] : decays)
            second.set(term, p, weight);
        output[term++] = -0.5f;
    }
    // A stronger peak within half an octave.
    combine({ { hinge({ { featureBelowOctaveMax, -1.0f } }, -6.0f), 1.0f } }, -0.3f);
    // Steady growth: 1.2 dB over 60 hops, 0.3 dB over 15, 0.15 dB over 8.
    ramp(featureHistory60, -1.0f, 0.6f, 0.6f, 6.0f);
    ramp(featureHistory15, -1.0f, 0.15f, 0.15f, 6.0f);
    ramp(featureHistory8, -1.0f, 0.05f, 0.1f, 6.0f);

    TableWriter t1(0);
    t1.zeros(32);      // input means (28 used): features keep their units
    t1.fill(32, 1.0f); // input scales
    first.writeTo(t1);
    second.writeTo(t1);
    t1.append(output);
    t1.fill(16, 1, outputBias, 0.0f);
    return t1.finish();
}

// The embedding network's sixteen descriptors: output i is the logistic of
// sign x (input - centre) / width for one standardised input.
struct Descriptor
{
    std::size_t input;
    float centre;
    float width;
    float sign;
};

std::vector<float> embeddingAndSceneTable()
{
    constexpr std::size_t inputs = 36;
    constexpr float clip = 6.0f;
    // Natural units of the inputs: mean and scale put the useful range inside -6..6.
    std::vector<float> means(48, 0.0f);
    std::vector<float> scales(48, 1.0f);
    auto standardise = [&](std::size_t input, float mean, float scale) {
        means[input] = mean;
        scales[input] = scale;
    };
    standardise(0, -40.0f, 15.0f); // level
    standardise(1, 12.0f, 3.0f);   // prominence
    standardise(2, 0.0f, 0.5f);    // jitter
    standardise(3, 0.0f, 3.0f);    // rise over 15 hops
    standardise(4, 0.0f, 3.0f);    // total level change
    standardise(6, 0.5f, 0.1f);    // clarity
    standardise(7, 0.0f, 3.0f);    // below the octave maximum
    standardise(8, 0.0f, 2.0f);    // armed memory
    standardise(9, 0.5f, 0.1f);    // voice mask
    standardise(10, 10.0f, 3.0f);  // below the total level
    standardise(11, 3.0f, 1.5f);   // rule cut depth
    standardise(12, 0.5f, 0.1f);   // arm level
    standardise(13, -15.0f, 3.0f); // octave partner
    standardise(14, 11.0f, 0.5f);  // log2 frequency
    standardise(15, 8.0f, 0.5f);   // log2 pitch
    for (std::size_t i = 16; i < 28; ++i)
        standardise(i, 0.0f, 2.0f); // level and total histories
    standardise(28, 0.5f, 0.1f);    // scene band-history gain
    standardise(29, 0.0f, 3.0f);    // slow level against its neighbours
    standardise(30, 10.0f, 3.0f);   // above the slow level
    standardise(31, 0.5f, 0.1f);    // scene peak share
    for (std::size_t i = 32; i < 36; ++i)
        standardise(i, 0.0f, 2.0f); // scene maxima, 2 .. 22 rows back

    const Descriptor descriptors[] = {
        { 1, 18.0f, 2.0f, 1.0f },    // 0 prominent
        { 2, 1.0f, 0.3f, -1.0f },    // 1 frequency-stable
        { 5, 0.0f, 0.0f, 0.0f },     // 2 on a pitch harmonic (built below)
        { 13, -15.0f, 3.0f, 1.0f },  // 3 octave partner
        { 21, -1.0f, 0.5f, -1.0f },  // 4 grown over 60 hops
        { 10, 6.0f, 2.0f, -1.0f },   // 5 dominates the total
        { 30, 10.0f, 3.0f, 1.0f },   // 6 above the slow level
        { 31, 0.5f, 0.1f, 1.0f },    // 7 often a peak
        { 28, 0.5f, 0.1f, 1.0f },    // 8 band-history gain
        { 6, 0.5f, 0.1f, 1.0f },     // 9 clear pitch
        { 14, 11.0f, 0.5f, 1.0f },   // 10 above 2 kHz
        { 35, -6.0f, 2.0f, 1.0f },   // 11 there a second ago
        { 9, 0.5f, 0.1f, 1.0f },     // 12 voice mask
        { 11, 3.0f, 1.0f, 1.0f },    // 13 already cut
        { 12, 0.5f, 0.1f, 1.0f },    // 14 armed
        { 4, 0.0f, 3.0f, 1.0f },     // 15 total rising
    };

    Layer hidden(32, inputs);
    Layer outputs(16, 32);
    std::size_t unit = 0;
    for (std::size_t o = 0; o < 16; ++o)
    {
        const auto& d = descriptors[o];
        if (o == 2)
        {
            // Within a bin of a harmonic: ReLU(1 - h) - 2 ReLU(-h), 0 without pitch (h = -1).
            hidden.set(unit, d.input, -1.0f);
            hidden.biases[unit] = 1.0f;
            hidden.set(unit + 1, d.input, -1.0f);
            outputs.set(o, unit, 8.0f);
            outputs.set(o, unit + 1, -16.0f);
            outputs.biases[o] = -4.0f;
            unit += 2;
            continue;
        }
        // The hidden unit passes the clipped input on as x + 6 (never negative).
        hidden.set(unit, d.input, 1.0f);
        hidden.biases[unit] = clip;
        const float scale = scales[d.input];
        const float mean = means[d.input];
        outputs.set(o, unit, d.sign * scale / d.width);
        outputs.biases[o] = d.sign * (mean - d.centre - clip * scale) / d.width;
        ++unit;
    }

    TableWriter t2(1);
    t2.append(means);
    t2.append(scales);
    hidden.writeTo(t2);
    outputs.writeTo(t2);

    // Scene classifier: recurrent layer of 24 cells over 32 inputs, gate rows in
    // the order reset 0-23, update 24-47, candidate 48-71.
    t2.zeros(72 * 32); // input weights
    t2.zeros(72 * 24); // recurrent weights
    t2.zeros(24);      // input biases: reset gate
    t2.fill(24, holdingUpdateGateBias);
    t2.zeros(24 + 8); // candidate, then 8 unused
    t2.zeros(80);     // recurrent biases (72 used)
    t2.zeros(32);     // output weights (24 used)
    t2.fill(16, 1, sceneOutputBias, 0.0f);
    return t2.finish();
}

std::vector<float> bandHistoryTable(int tableIndex)
{
    TableWriter table(tableIndex);
    table.append(tables::neutralBandHistoryTable());
    return table.finish();
}

void appendStored(std::vector<std::uint32_t>& out, int table, const std::vector<float>& plain)
{
    ConstantTableKeystream keystream(constantTableSeed(table));
    const std::size_t padded = paddedTableFloats(plain.size());
    for (std::size_t i = 0; i < padded; ++i)
    {
        const float value = i < plain.size() ? plain[i] : 0.0f;
        out.push_back(std::bit_cast<std::uint32_t>(value) ^ keystream.next());
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }

    const std::vector<float> plain[constantTableCount] = {
        triggerTable(),       embeddingAndSceneTable(), rustleTable(),  bandHistoryTable(3),
        bandHistoryTable(4), bandHistoryTable(5),      tables::automixTable(),
    };

    if (plain[6].size() != constantTableFloats[6])
    {
        std::fprintf(stderr, "table T7: %zu floats, the table holds %zu\n", plain[6].size(), constantTableFloats[6]);
        return 1;
    }

    std::vector<std::uint32_t> stored;
    stored.reserve(constantTableBlobBytes() / sizeof(std::uint32_t));
    for (int t = 0; t < constantTableCount; ++t)
        appendStored(stored, t, plain[t]);

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(stored.data()),
               static_cast<std::streamsize>(stored.size() * sizeof(std::uint32_t)));
    file.close();
    if (!file)
    {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
