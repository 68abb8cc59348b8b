// Writes the stored form of the seven constant tables T1 .. T7, which the build
// embeds into the engine library. Usage: ConstantTableGenerator <output file>
//
// The values below are resting values, not trained parameters. Until each
// network gets its trained weights, every table holds a network that gives the
// same quiet answer for every input, so the stage that reads it stays at rest:
//
// - Every weight matrix is 0, so no network's output depends on its input. The
//   networks' answers are set by their output biases alone.
// - Every normalisation has mean 0 and scale 1 (also in the stored padding of
//   the scale rows), so standardising an input never divides by zero.
// - Every recurrent layer gets an update-gate bias of +8 (sigmoid 0.9997): its
//   hidden state holds its reset value of 0 instead of drifting.
//
// Per table:
// - T1, the feedback reducer's trigger network: output bias -12, so the feedback
//   probability is sigmoid(-12) = 6e-6 for every candidate peak, far below the
//   firing threshold (0.9). The network never fires; the rule trigger, which
//   needs no table, still works.
// - T2, first part, the embedding network: output biases -12, so all 16
//   embedding outputs are about 6e-6, i.e. no candidate looks like feedback.
// - T2, second part, the scene classifier: output bias -12, so the scene
//   probability is 6e-6, below both the trigger (0.95) and the hold (0.5, 0.7)
//   thresholds; the scene blend moves only on the reducer's own arming.
// - T3, the Riz Ivazov network: band outputs +20 (keep probability 1.0) and the
//   rustle output -20 (probability 2e-9, the threshold being 0.9): no rustle is
//   ever detected, the envelope stays 0, the tone filter stays bypassed and every
//   region reads clean. These are also the values the stage falls back to when
//   its outputs turn non-finite.
// - T4, T5, T6, the band-history network (single microphone, linked
//   microphones, ensemble): lag outputs -16 and the common level -6, the lowest
//   values the stage admits, so each of the 28 lag weights is exp(-22) = 2.8e-10
//   and a band's estimate is below 1e-8 of its returned power. The band-history
//   gain stays at 1 and the ratio blends stay at 0. (Zero weights would instead
//   give every lag weight 1 and an estimate of 28 times the output power.)
// - T7, the Automix network: header 64, 32, 24 (width, encoder widths); output
//   bias +4, above both the open (0) and the stay-open (-1.5) thresholds, so
//   every microphone's score keeps it open; level sharing between open
//   microphones and the Safeguard still act as designed.

#include "engine/ConstantTableLayout.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

namespace
{
using namespace quillane;

constexpr float triggerOutputBias = -12.0f;
constexpr float embeddingOutputBias = -12.0f;
constexpr float sceneOutputBias = -12.0f;
constexpr float holdingUpdateGateBias = 8.0f;
constexpr float rustleKeepLogit = 20.0f;
constexpr float rustleDetectLogit = -20.0f;
constexpr float bandHistoryLagOutput = -16.0f;
constexpr float bandHistoryCommonLevel = -6.0f;
constexpr float automixScoreBias = 4.0f;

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

// Fully connected layer stored as weights (rows x columns) then biases.
void zeroDense(TableWriter& writer, std::size_t rows, std::size_t columns)
{
    writer.zeros(rows * columns);
    writer.zeros(rows);
}

std::vector<float> triggerTable()
{
    TableWriter t1(0);
    t1.zeros(32);          // input means (28 used)
    t1.fill(32, 1.0f);     // input scales (28 used)
    zeroDense(t1, 48, 28); // first layer
    zeroDense(t1, 32, 48); // second layer
    t1.zeros(32);          // output weights
    t1.fill(16, 1, triggerOutputBias, 0.0f);
    return t1.finish();
}

std::vector<float> embeddingAndSceneTable()
{
    TableWriter t2(1);
    t2.zeros(48);          // embedding input means (36 used)
    t2.fill(48, 1.0f);     // embedding input scales (36 used)
    zeroDense(t2, 32, 36); // first layer
    t2.zeros(16 * 32);     // output layer weights
    t2.fill(16, embeddingOutputBias);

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

std::vector<float> rustleTable()
{
    constexpr std::size_t features = 140;
    constexpr std::size_t channels = 96;
    constexpr std::size_t expanded = 192;
    constexpr std::size_t layers = 8;
    constexpr std::size_t taps = 5;
    constexpr std::size_t bands = 32;

    TableWriter t3(2);
    t3.zeros(features);        // feature means
    t3.fill(features, 1.0f);   // feature standard deviations
    zeroDense(t3, channels, features);
    for (std::size_t layer = 0; layer < layers; ++layer)
    {
        t3.zeros(taps * channels); // depthwise weights
        t3.zeros(channels);        // depthwise biases
        zeroDense(t3, expanded, channels);
        zeroDense(t3, channels, expanded);
    }
    t3.zeros((bands + 1) * channels); // output weights
    t3.fill(bands, rustleKeepLogit);  // band keep logits
    t3.fill(1, rustleDetectLogit);    // rustle logit
    return t3.finish();
}

std::vector<float> bandHistoryTable(int tableIndex)
{
    constexpr std::size_t inputs = 35;
    constexpr std::size_t units = 40;
    constexpr std::size_t lags = 28;

    TableWriter table(tableIndex);
    zeroDense(table, units, inputs);
    table.zeros(3 * units * units); // recurrent layer, input side (gates r, z, n)
    table.zeros(3 * units * units); // recurrent layer, hidden side
    table.zeros(units);             // input biases: reset gate
    table.fill(units, holdingUpdateGateBias);
    table.zeros(units);     // candidate
    table.zeros(3 * units); // hidden-side biases
    table.zeros((lags + 1) * units);
    table.fill(lags, bandHistoryLagOutput);
    table.fill(1, bandHistoryCommonLevel);
    return table.finish();
}

std::vector<float> automixTable()
{
    constexpr std::size_t width = automixMaxWidth;
    constexpr std::size_t peerFeatures = 27;
    constexpr std::size_t globalInputs = 72;

    TableWriter t7(6);
    t7.fill(1, static_cast<float>(automixMaxWidth));
    t7.fill(1, static_cast<float>(automixEncoderWidth));
    t7.fill(1, static_cast<float>(automixEmbeddingWidth));
    zeroDense(t7, automixEncoderWidth, peerFeatures);
    zeroDense(t7, automixEmbeddingWidth, automixEncoderWidth);
    zeroDense(t7, width, globalInputs);
    t7.zeros(3 * width * width); // recurrent input weights (reset, update, candidate)
    t7.zeros(3 * width * width); // recurrent weights
    t7.zeros(width);             // input biases: reset gate
    t7.fill(width, holdingUpdateGateBias);
    t7.zeros(width);     // candidate
    t7.zeros(3 * width); // recurrent biases
    t7.zeros(width);     // output weights
    t7.fill(1, automixScoreBias);
    return t7.finish();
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
        bandHistoryTable(4), bandHistoryTable(5),      automixTable(),
    };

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
