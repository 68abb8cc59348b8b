/*
 * Checks the process-wide weight tables from three sides. The first tests pin their sizes,
 * padding, alignment and sharing between threads. The next ones rebuild the networks in double
 * precision from dense, gruStep and sigmoid, read the weights through named views or fixed
 * offsets, and bound the outputs for chosen and random inputs; the automix weights run in the real
 * network class instead. The last ones load the tables through an allocator that logs to a global,
 * which has to be cleared before each load, and check the release order and that a failed load
 * leaves no tables.
 */
#include "dsp/ConstantTables.h"

#include "analysis/AutomixDecision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace quillane
{
namespace
{
bool isAligned(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer) % 64 == 0;
}

// ---------------------------------------------------------------------------
// Layout of the process-wide tables

TEST(ConstantTables, EveryTableIsReadyAlignedAndPaddedBeforeAnyEngine)
{
    ASSERT_TRUE(constantTablesReady());
    const auto& tables = constantTables();

    // These are the used lengths without padding. T3, for example, has 318841 floats and is padded
    // by 7 to 318848, the next multiple of 16.
    const std::size_t expectedFloats[] = { 3072, 6048, 318841, 12469, 12469, 12469, 31388 };
    for (int t = 0; t < constantTableCount; ++t)
    {
        SCOPED_TRACE("T" + std::to_string(t + 1));
        const auto table = tables.tables[t];
        const auto padded = tables.paddedTables[t];
        ASSERT_NE(table.data(), nullptr);
        EXPECT_TRUE(isAligned(table.data()));
        EXPECT_EQ(table.size(), expectedFloats[t]);
        // The padded span is the same buffer seen a little longer, not a copy. Code that reads 16
        // floats at a time may run past the used end, where it finds fewer than 16 zeros.
        EXPECT_EQ(padded.data(), table.data());
        EXPECT_EQ(padded.size() % 16, 0u);
        EXPECT_LT(padded.size() - table.size(), 16u);
        EXPECT_TRUE(std::all_of(padded.begin() + static_cast<std::ptrdiff_t>(table.size()), padded.end(),
                                [](float v) { return v == 0.0f; }));
        EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](float v) { return std::isfinite(v); }));
    }
    EXPECT_EQ(tables.paddedTables[2].size(), 318848u);
    EXPECT_EQ(tables.paddedTables[3].size() * sizeof(float), 49920u);

    EXPECT_EQ(tables.rustleWeights().data(), tables.tables[2].data());
    EXPECT_EQ(tables.singleMicWeights().data(), tables.tables[3].data());
    EXPECT_EQ(tables.ensembleWeights().data(), tables.tables[4].data());
    EXPECT_EQ(tables.linkedMicWeights().data(), tables.tables[5].data());
    EXPECT_EQ(tables.automixWeights().data(), tables.tables[6].data());
}

TEST(ConstantTables, ViewsTileTheirTablesInStorageOrder)
{
    ASSERT_TRUE(constantTablesReady());
    const auto& tables = constantTables();

    struct Expected
    {
        int table;
        std::vector<std::size_t> floats;
    };
    // Every length is a multiple of 16 floats, or 64 bytes, which keeps the view that follows it
    // aligned. A view can therefore be longer than its content: the scene output bias is read as a
    // single value below, yet its view holds 16. The lengths add up to 3072 and 6048, the full
    // sizes of the two tables.
    const Expected expected[] = {
        { 0, { 32, 32, 1344, 48, 1536, 32, 32, 16 } },
        { 1, { 48, 48, 1152, 32, 512, 16, 2304, 1728, 80, 80, 32, 16 } },
    };

    int view = 0;
    for (const auto& [table, floats] : expected)
    {
        // next runs along the table: each view has to start where the one before it ended, and the
        // last has to end with the table, so neither gaps nor overlaps get through.
        const float* next = tables.tables[table].data();
        for (auto length : floats)
        {
            SCOPED_TRACE("view " + std::to_string(view));
            const auto span = tables.views[view];
            EXPECT_EQ(span.data(), next);
            EXPECT_EQ(span.size(), length);
            EXPECT_TRUE(isAligned(span.data()));
            next = span.data() + span.size();
            ++view;
        }
        EXPECT_EQ(next, tables.tables[table].data() + tables.tables[table].size());
    }
    EXPECT_EQ(view, constantViewCount);
    // The named lookup and the storage order have to agree. This name is the last of the 20 views,
    // so an entry added or dropped before it would show up here.
    EXPECT_EQ(tables.view(ConstantView::sceneOutputBias).data(), tables.views[19].data());
}

TEST(ConstantTables, AutomixTableStartsWithItsSizeHeader)
{
    const auto automix = constantTables().automixWeights();
    ASSERT_GE(automix.size(), 3u);
    EXPECT_EQ(automix[0], 64.0f);
    EXPECT_EQ(automix[1], 32.0f);
    EXPECT_EQ(automix[2], 24.0f);
}

TEST(ConstantTables, EveryThreadSeesTheSameBuffers)
{
    constexpr int threadCount = 8;
    // Sized up front, with one row of slots per thread, so the threads write to separate elements
    // and need no lock.
    std::vector<const float*> seen(threadCount * constantTableCount, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([t, &seen] {
            for (int table = 0; table < constantTableCount; ++table)
                seen[t * constantTableCount + table] = constantTables().tables[table].data();
        });
    // The joins have to come before the comparison, since they make the threads' writes visible
    // here.
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        for (int table = 0; table < constantTableCount; ++table)
            EXPECT_EQ(seen[t * constantTableCount + table], constantTables().tables[table].data());
}

// ---------------------------------------------------------------------------
// The resting values: small double-precision references of each consumer's
// network, fed with arbitrary inputs, must give the quiet answers.

using Vector = std::vector<double>;

double sigmoid(double v)
{
    return 1.0 / (1.0 + std::exp(-v));
}

// y = W x + b, W row-major with one row per output.
Vector dense(const float* weights, const float* biases, const Vector& x, std::size_t rows)
{
    Vector y(rows);
    for (std::size_t r = 0; r < rows; ++r)
    {
        double sum = biases[r];
        for (std::size_t c = 0; c < x.size(); ++c)
            sum += weights[r * x.size() + c] * x[c];
        y[r] = sum;
    }
    return y;
}

Vector relu(Vector v)
{
    for (auto& x : v)
        x = std::max(0.0, x);
    return v;
}

// Gated recurrent step, gates reset, update, candidate.
void gruStep(const float* inputWeights, const float* recurrentWeights, const float* inputBiases,
             const float* recurrentBiases, const Vector& x, Vector& h)
{
    const std::size_t cells = h.size();
    // Both products are taken from the old state before the loop starts, because the loop
    // overwrites h in place. Each result holds the three gates one after another, hence the
    // offsets cells and 2 * cells.
    const auto a = dense(inputWeights, inputBiases, x, 3 * cells);
    const auto b = dense(recurrentWeights, recurrentBiases, h, 3 * cells);
    for (std::size_t q = 0; q < cells; ++q)
    {
        const double r = sigmoid(a[q] + b[q]);
        const double z = sigmoid(a[cells + q] + b[cells + q]);
        // The reset gate scales the finished recurrent product, bias included, rather than the
        // state before the multiplication. Weights laid out for the other order would give
        // different results here.
        const double n = std::tanh(a[2 * cells + q] + r * b[2 * cells + q]);
        // The update gate weighs the old state: z near 1 holds it, z near 0 replaces it with the
        // candidate.
        h[q] = z * h[q] + (1.0 - z) * n;
    }
}

// The generator is taken by reference, so successive calls continue one seeded sequence instead of
// repeating the same inputs.
Vector randomInputs(std::mt19937& generator, std::size_t count, double range)
{
    std::uniform_real_distribution<double> distribution(-range, range);
    Vector x(count);
    for (auto& v : x)
        v = distribution(generator);
    return x;
}

// ---------------------------------------------------------------------------
// The constructed trigger and embedding networks (T1, T2's first part), in a
// double-precision reference of their shapes.

double triggerProbability(const Vector& features)
{
    const auto& tables = constantTables();
    auto view = [&](ConstantView v) { return tables.view(v).data(); };
    Vector x(features);
    // Standardises each feature with its own mean and scale before the layers, which run 28 to 48
    // to 32 to 1. Only the first 28 entries of the mean and scale views are read.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = (x[i] - view(ConstantView::triggerMeans)[i]) / view(ConstantView::triggerScales)[i];
    const auto h1 = relu(dense(view(ConstantView::triggerWeights1), view(ConstantView::triggerBiases1), x, 48));
    const auto h2 = relu(dense(view(ConstantView::triggerWeights2), view(ConstantView::triggerBiases2), h1, 32));
    return sigmoid(dense(view(ConstantView::triggerOutputWeights), view(ConstantView::triggerOutputBias), h2, 1)[0]);
}

// The features of a line ringing up at 1312 Hz, 26 dB above its surroundings:
// steady frequency, no pitch, no octave partner, 0.086 dB louder every hop.
Vector ringingLine()
{
    // Entries that are not set below stay 0. One of them is x[15], which the cases with a pitch
    // fill with the logarithm of 200 Hz.
    Vector x(28, 0.0);
    x[0] = -30.0;               // level
    x[1] = 26.0;                // prominence
    x[2] = 0.1;                 // jitter, Hz
    // Agrees with the history further down: 0.086 dB per hop over 15 hops is 1.29 dB.
    x[3] = 1.3;                 // rise over 15 hops
    x[4] = 1.0;                 // total level change
    x[5] = -1.0;                // no usable pitch
    x[6] = 0.4;                 // clarity
    x[7] = 0.0;                 // the highest peak within half an octave
    x[9] = 1.0;                 // no mask
    x[10] = 0.5;                // below the total level
    x[13] = -40.0;              // octave partner
    x[14] = std::log2(1312.5);  // frequency
    const double lags[6] = { 4, 8, 15, 30, 45, 60 };
    for (int i = 0; i < 6; ++i)
    {
        // A growing line was quieter in the past, so its history is negative: 60 hops ago it stood
        // at -0.086 * 60 = -5.16 dB against now.
        x[16 + i] = -0.086 * lags[i]; // history minus the level now
        x[22 + i] = -0.08 * lags[i];  // total history
    }
    return x;
}

TEST(ConstantTablesTrigger, FiresOnlyOnAStableProminentGrowingLineOffTheHarmonics)
{
    struct Case
    {
        const char* name;
        std::function<void(Vector&)> change;
        bool fires; // above the firing threshold 0.9
    };
    // Each change starts from the ringing line and spoils or varies one trait. The pairs bracket a
    // limit: 21 dB fires and 20 dB does not, and with a clear pitch x[5] = 2.5 fires while 0.2
    // does not. In the history entries 16 to 21, zeros mean a held level, -10 down to -60 a sudden
    // onset, and +1 up to +6 a decay.
    const Case cases[] = {
        { "ringing line", [](Vector&) {}, true },
        { "21 dB prominent", [](Vector& x) { x[1] = 21.0; }, true },
        { "20 dB prominent", [](Vector& x) { x[1] = 20.0; }, false },
        { "clear pitch, line between harmonics", [](Vector& x) { x[5] = 2.5; x[6] = 0.9; x[15] = std::log2(200.0); }, true },
        { "on a harmonic", [](Vector& x) { x[5] = 0.2; x[6] = 0.9; x[15] = std::log2(200.0); }, false },
        { "jitter 1.5 Hz", [](Vector& x) { x[2] = 1.5; }, false },
        { "octave partner 6 dB down", [](Vector& x) { x[13] = -6.0; }, false },
        { "held, not growing", [](Vector& x) { for (int i = 16; i < 22; ++i) x[i] = 0.0; }, false },
        { "arriving after a glide", [](Vector& x) {
              // The level is flat over the last 8 hops, and it was higher 45 hops ago than 30 hops
              // ago. A rise of 2.8 dB over the whole span is therefore not enough; the growth has
              // to be steady.
              const double h[6] = { 0.1, 0.0, -0.4, -2.7, -1.8, -2.8 };
              for (int i = 0; i < 6; ++i) x[16 + i] = h[i];
          }, false },
        { "sudden onset", [](Vector& x) { for (int i = 16; i < 22; ++i) x[i] = -10.0 * (i - 15); }, false },
        { "decaying", [](Vector& x) { for (int i = 16; i < 22; ++i) x[i] = 1.0 * (i - 15); }, false },
        { "a stronger peak nearby", [](Vector& x) { x[7] = -30.0; }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh copy for every case, so that one change does not carry over into the next.
        Vector x = ringingLine();
        c.change(x);
        const double p = triggerProbability(x);
        if (c.fires)
            EXPECT_GT(p, 0.9);
        else
            EXPECT_LT(p, 0.9);
    }

    // Without growth the probability stays low however prominent the line.
    Vector held = ringingLine();
    for (int i = 16; i < 22; ++i)
        held[i] = 0.0;
    // 60 dB instead of 26 dB of prominence must not make up for the missing growth. The bound is
    // far stricter than the firing threshold of 0.9.
    held[1] = 60.0;
    EXPECT_LT(triggerProbability(held), 0.005);
}

TEST(ConstantTablesEmbedding, DescribesTheCandidateWithinZeroToOne)
{
    const auto& tables = constantTables();
    auto view = [&](ConstantView v) { return tables.view(v).data(); };
    auto embed = [&](Vector x) {
        // Unlike the trigger's inputs, these are clamped to 6 scales either side of the mean,
        // which limits how far a single extreme feature can push the descriptors.
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = std::clamp((x[i] - view(ConstantView::embeddingMeans)[i]) / view(ConstantView::embeddingScales)[i], -6.0, 6.0);
        const auto h = relu(dense(view(ConstantView::embeddingWeights1), view(ConstantView::embeddingBiases1), x, 32));
        auto out = dense(view(ConstantView::embeddingWeights2), view(ConstantView::embeddingBiases2), h, 16);
        for (auto& o : out)
            o = sigmoid(o);
        return out;
    };

    Vector line = ringingLine();
    // The embedding reads 36 features: the 28 of the trigger followed by 8 more, which start at 0
    // here.
    line.resize(36, 0.0);
    line[30] = 30.0; // far above the bin's slow level
    const auto described = embed(line);
    EXPECT_GT(described[0], 0.9); // prominent
    EXPECT_GT(described[1], 0.9); // frequency-stable
    EXPECT_LT(described[2], 0.1); // not on a harmonic (no pitch)
    EXPECT_LT(described[3], 0.1); // no octave partner
    EXPECT_GT(described[4], 0.9); // grown over 60 hops
    EXPECT_GT(described[6], 0.9); // above the slow level

    // Turns the line into a voice partial: less prominent, unsteady, close to a harmonic and with
    // a strong octave partner. The first four descriptors must all flip.
    Vector voice = line;
    voice[1] = 12.0;
    voice[2] = 3.0;
    voice[5] = 0.1;
    voice[13] = -3.0;
    const auto harmonic = embed(voice);
    EXPECT_LT(harmonic[0], 0.1);
    EXPECT_LT(harmonic[1], 0.1);
    EXPECT_GT(harmonic[2], 0.9);
    EXPECT_GT(harmonic[3], 0.9);

    std::mt19937 generator(12);
    // Inputs of up to 200 either way lie far outside the chosen examples. A NaN would fail both
    // comparisons, so this also covers values that are not numbers.
    for (int trial = 0; trial < 20; ++trial)
        for (double o : embed(randomInputs(generator, 36, 200.0)))
        {
            EXPECT_GE(o, 0.0);
            EXPECT_LE(o, 1.0);
        }
}

TEST(ConstantTablesAtRest, SceneClassifierReportsNoFeedbackScene)
{
    // The classifier reads the means of the embedding descriptors (0..1).
    const auto& tables = constantTables();
    auto view = [&](ConstantView v) { return tables.view(v).data(); };
    std::mt19937 generator(12);
    // The state is kept across all 50 steps, so a slow drift towards a feedback scene would be
    // caught as well as a wrong first answer.
    Vector hidden(24, 0.0);
    for (int step = 0; step < 50; ++step)
    {
        // Drawn from -1 to 1, which covers the descriptors' range of 0 to 1 and negative values
        // besides.
        const auto x = randomInputs(generator, 32, 1.0);
        gruStep(view(ConstantView::sceneInputWeights), view(ConstantView::sceneRecurrentWeights),
                view(ConstantView::sceneInputBiases), view(ConstantView::sceneRecurrentBiases), x, hidden);
        const double p = sigmoid(dense(view(ConstantView::sceneOutputWeights), view(ConstantView::sceneOutputBias), hidden, 1)[0]);
        EXPECT_LT(p, 0.01) << "step " << step; // the scene thresholds are 0.5 and above
    }
}

TEST(ConstantTablesAtRest, RustleNetworkKeepsEveryBandAndDetectsNothingOnAFirstHop)
{
    const float* w = constantTables().rustleWeights().data();
    std::mt19937 generator(13);
    auto features = randomInputs(generator, 140, 12.0); // log10 powers

    // T3 opens with 140 means followed by 140 scales. The first layer's 140 * 96 weights start at
    // 280 and its biases at 13720.
    for (std::size_t i = 0; i < 140; ++i)
        features[i] = (features[i] - w[i]) / w[140 + i];
    auto h = dense(w + 280, w + 13720, features, 96);
    for (auto& v : h)
        v = std::tanh(v);
    for (std::size_t layer = 0; layer < 8; ++layer)
    {
        // A first hop: the earlier frames of every ring are still 0, so only the
        // depthwise tap of the current frame (row 4) contributes.
        const float* block = w + 13816 + 37728 * layer;
        Vector y(96);
        // The depthwise part has 5 rows of 96 taps, one row per frame, so its 96 biases start at 5
        // * 96 = 480.
        for (std::size_t c = 0; c < 96; ++c)
            y[c] = block[480 + c] + block[4 * 96 + c] * h[c];
        const auto z = relu(dense(block + 576, block + 19008, y, 192));
        // Each block widens 96 channels to 192 and projects them back to 96, so the result can be
        // added to the block's own input.
        const auto projected = dense(block + 19200, block + 37632, z, 96);
        for (std::size_t c = 0; c < 96; ++c)
            h[c] += projected[c];
    }
    for (auto& v : h)
        v = std::tanh(v);
    // The output layer has 33 rows: 32 bands, then the burst detection. Its 33 biases end at
    // 318841, the full length of T3.
    const auto out = dense(w + 315640, w + 318808, h, 33);

    for (int band = 0; band < 32; ++band)
        EXPECT_GT(sigmoid(out[band]), 0.999) << "band " << band;
    // One hop can hold at most one burst start; detection needs 0.9 and about
    // seven starts.
    EXPECT_LT(sigmoid(out[32]), 1e-4);
}

TEST(ConstantTablesAtRest, BandHistoryNetworksEstimateAboutZero)
{
    const auto& tables = constantTables();
    std::mt19937 generator(14);
    // The three tables share one layout, so the same offsets serve them all.
    for (auto weights : { tables.singleMicWeights(), tables.linkedMicWeights(), tables.ensembleWeights() })
    {
        const float* w = weights.data();
        // Every network starts from a zero state, which then runs on through its 30 updates.
        Vector hidden(40, 0.0);
        for (int update = 0; update < 30; ++update)
        {
            const auto input = randomInputs(generator, 35, 3.67);
            auto h1 = dense(w, w + 1400, input, 40);
            for (auto& v : h1)
                v = std::tanh(v);
            // The offsets follow from 35 inputs and 40 cells: 35 * 40 weights and 40 biases end at
            // 1440, two gate matrices of 120 * 40 at 6240 and 11040, and two bias rows of 120 at
            // 11160 and 11280. The output layer of 29 * 40 weights and 29 biases then ends at
            // 12469, the table's length.
            gruStep(w + 1440, w + 6240, w + 11040, w + 11160, h1, hidden);
            const auto out = dense(w + 11280, w + 12440, hidden, 29);

            double lagWeightSum = 0.0;
            // Each of the 28 lags has its own exponent, and out[28] is added to all of them. With
            // both at their lower clamps a lag weighs exp(-22), about 2.8e-10, and all 28 sum to
            // about 7.8e-9. The bound of 1e-8 is therefore met only when the outputs sit at or
            // very near those clamps.
            for (int j = 0; j < 28; ++j)
                lagWeightSum += std::exp(std::clamp(out[j], -16.0, 3.0) + std::clamp(out[28], -6.0, 3.0));
            // The estimate is this sum times the returned power: far below the
            // 0.02 margin under which the band-history gain does not move.
            EXPECT_LT(lagWeightSum, 1e-8) << "update " << update;
        }
    }
}

namespace
{
// A microphone's record: its broadband level, its floor, and no decay.
quillane::LinkRecord automixRecord(float levelDb, float floorDb)
{
    // Fields that are not set below stay zero.
    quillane::LinkRecord r {};
    for (int j = 0; j < quillane::linkLevel::bandLevelCount; ++j)
        r.levels.values[j] = levelDb;
    r.levels.values[quillane::linkLevel::slowLevelDb] = levelDb;
    r.levels.values[quillane::linkLevel::floorDb] = floorDb;
    r.levels.values[quillane::linkLevel::trackedLevelDb] = levelDb;
    return r;
}

// The shipped network's score after 40 passes over one situation. The own
// level's 20 ms follower stands decayDb below its 60 ms level.
float automixScore(quillane::AutomixNetwork& network, const quillane::LinkRecord& own,
                   const std::vector<quillane::LinkRecord>& peers, float decayDb = 0.0f)
{
    // Held levels at each peer's level, empty histograms.
    std::vector<quillane::PeerStats> stats(peers.size());
    for (std::size_t p = 0; p < peers.size(); ++p)
        for (int j = 0; j < quillane::linkLevel::bandLevelCount; ++j)
            stats[p].heldDb[static_cast<std::size_t>(j)] = peers[p].levels.values[j];
    quillane::AutomixMeter meter;
    // Converts decibels to power: an own level of -20 dB with a decay of 10 dB gives 10^-3 =
    // 0.001.
    meter.fast20Level = std::pow(10.0f, (own.levels.values[8] - decayDb) / 10.0f);
    meter.trackedLevelDb = own.levels.values[quillane::linkLevel::trackedLevelDb];
    // The network is not reset here, so the passes start from whatever state the caller left. Each
    // pass has to open with beginPass, add every peer, and close with finishPass, whose last
    // argument counts the own microphone too.
    for (int pass = 0; pass < 40; ++pass)
    {
        network.beginPass();
        for (std::size_t p = 0; p < peers.size(); ++p)
            network.addPeer(quillane::automixPeerFeatures(own, peers[p], stats[p]));
        network.finishPass(quillane::automixOwnFeatures(own, meter, 0.0f, static_cast<int>(peers.size()) + 1));
    }
    return network.score;
}
} // namespace

TEST(ConstantTablesShipped, AutomixNetworkOpensTheDominantMicrophoneAndHoldsThroughPauses)
{
    auto network = std::make_unique<quillane::AutomixNetwork>();
    ASSERT_TRUE(network->loadWeights(constantTables().automixWeights()));
    ASSERT_EQ(network->width, 64);
    using quillane::LinkRecord;
    const LinkRecord talking = automixRecord(-20.0f, -60.0f);
    const LinkRecord crosstalk = automixRecord(-30.0f, -60.0f);
    const LinkRecord pause = automixRecord(-55.0f, -60.0f);

    // Thresholds: open above 0 (while closed), stay open above -1.5, close
    // fast below -2.5.
    network->reset();
    EXPECT_GT(automixScore(*network, talking, {}), 0.0f) << "alone";
    network->reset();
    EXPECT_GT(automixScore(*network, talking, { crosstalk, crosstalk, crosstalk }), 0.0f) << "the talker's mic";
    // There is deliberately no reset before this line: the microphone opened by the call above has
    // to stay open when everyone falls silent.
    EXPECT_GT(automixScore(*network, pause, { pause, pause }), 0.0f) << "the last open mic in a pause";
    network->reset();
    EXPECT_LT(automixScore(*network, crosstalk, { talking, crosstalk }), -2.5f) << "another talker's mic";
    // The same pause as above, but the state left by the crosstalk keeps this microphone closed.
    // Only the history differs between the two outcomes.
    EXPECT_LT(automixScore(*network, pause, { pause, pause }), -1.5f) << "a closed mic in a pause";
    network->reset();
    EXPECT_GT(automixScore(*network, talking, { talking }), 0.0f) << "two talkers at once";

    // A talker that has just stopped: the mic closes once a peer is level
    // with it, but not at the end of a syllable while it still dominates.
    network->reset();
    // Compare with the two talkers above: the levels are equal again, and only the 10 dB drop of
    // the fast follower turns an open microphone into a closing one.
    EXPECT_LT(automixScore(*network, talking, { talking }, 10.0f), -2.5f);
    network->reset();
    EXPECT_GT(automixScore(*network, talking, { crosstalk }, 10.0f), 0.0f);
}

// ---------------------------------------------------------------------------
// Loading and unloading, and refusing to run without tables

struct AllocationLog
{
    // Counts from 0, so 2 makes the allocation for T3 fail.
    int failAt = -1; // index of the allocation that fails, -1 for none
    bool misalign = false;
    std::vector<void*> allocated;
    std::vector<void*> released;
};

// The allocator is a pair of plain functions with no context argument, so they have to share their
// record through a global.
AllocationLog allocationLog;

// Logs only the blocks it hands out. A refused request leaves no entry, so after a failure the
// log's length equals failAt.
void* loggedAllocate(std::size_t bytes) noexcept
{
    const int index = static_cast<int>(allocationLog.allocated.size());
    if (index == allocationLog.failAt)
        return nullptr;
    // The 64 extra bytes leave room for the shift below, so a misaligned block still holds the
    // requested size.
    auto* block = static_cast<std::byte*>(::operator new(bytes + 64, std::align_val_t { 64 }, std::nothrow));
    // A shift of 16 bytes from a 64-byte boundary is certain to break the alignment the tables
    // need.
    void* handed = allocationLog.misalign ? block + 16 : block;
    allocationLog.allocated.push_back(handed);
    return handed;
}

// Takes back the shift before freeing, because operator delete needs the original address and the
// same alignment as the allocation. The misalign flag must therefore not change while a block is
// in use.
void loggedRelease(void* block) noexcept
{
    allocationLog.released.push_back(block);
    auto* start = static_cast<std::byte*>(block);
    if (allocationLog.misalign)
        start -= 16;
    ::operator delete(start, std::align_val_t { 64 });
}

constexpr ConstantTableAllocator loggedAllocator { loggedAllocate, loggedRelease };

class ConstantTableLoading : public ::testing::Test
{
protected:
    // Clears the failure settings and the log, so that counts and indices start at 0 in each test.
    void SetUp() override { allocationLog = {}; }

    static void expectEmpty(const ConstantTables& tables)
    {
        for (const auto& table : tables.tables)
            EXPECT_TRUE(table.empty());
        for (const auto& view : tables.views)
            EXPECT_TRUE(view.empty());
    }
};

TEST_F(ConstantTableLoading, UnloadReleasesInReverseOrderOfLoading)
{
    {
        // The store lives in an inner scope, so its destructor has already run when the release
        // order is compared below.
        ConstantTableStore store(loggedAllocator);
        ASSERT_TRUE(store.isReady());
        ASSERT_EQ(allocationLog.allocated.size(), 7u);
        EXPECT_TRUE(allocationLog.released.empty());
        EXPECT_EQ(store.getTables().tables[0].data(), allocationLog.allocated[0]);
        EXPECT_EQ(store.getTables().tables[6].data(), allocationLog.allocated[6]);
    }
    std::vector<void*> expected(allocationLog.allocated.rbegin(), allocationLog.allocated.rend());
    EXPECT_EQ(allocationLog.released, expected);
}

TEST_F(ConstantTableLoading, FailedAllocationLeavesNothingBehindAndNoTables)
{
    // Covers a failure with nothing loaded yet, one midway, and one at the last table.
    for (int failAt : { 0, 2, 6 })
    {
        SCOPED_TRACE("allocation of T" + std::to_string(failAt + 1) + " fails");
        allocationLog = {};
        allocationLog.failAt = failAt;
        {
            ConstantTableStore store(loggedAllocator);
            EXPECT_FALSE(store.isReady());
            expectEmpty(store.getTables());
            // Everything taken before the failure is already given back, latest first.
            std::vector<void*> expected(allocationLog.allocated.rbegin(), allocationLog.allocated.rend());
            EXPECT_EQ(allocationLog.released, expected);
            EXPECT_EQ(allocationLog.allocated.size(), static_cast<std::size_t>(failAt));
        }
        // After the store is gone, the count must not have grown: its destructor may not release
        // again what the failed load already gave back.
        EXPECT_EQ(allocationLog.released.size(), allocationLog.allocated.size());
    }
}

TEST_F(ConstantTableLoading, MisalignedBufferIsRefused)
{
    allocationLog.misalign = true;
    ConstantTableStore store(loggedAllocator);
    EXPECT_FALSE(store.isReady());
    expectEmpty(store.getTables());
    // Both lists are in the same order although blocks are released latest first. This can only
    // match when loading stops at the first misaligned buffer, leaving a single entry.
    EXPECT_EQ(allocationLog.released, allocationLog.allocated);
}

TEST_F(ConstantTableLoading, StoredDataOfTheWrongSizeIsRefused)
{
    const auto data = embeddedConstantTableData();
    ASSERT_EQ(data.size(), constantTableBlobBytes());
    // One float short. The size is checked before anything is allocated, so the log stays empty.
    ConstantTableStore store(loggedAllocator, data.first(data.size() - 4));
    EXPECT_FALSE(store.isReady());
    expectEmpty(store.getTables());
    EXPECT_TRUE(allocationLog.allocated.empty());
}

// In a fresh process (the death-test child runs only this test), the
// process-wide load fails at T3: the module must report it, not abort, so that
// the factory can refuse to create the instance.
TEST(ConstantTableLoadingDeathTest, ProcessTablesThatCannotBeAllocatedAreReportedNotFatal)
{
    // This style runs the child as a new process instead of continuing from a fork, so tables
    // already loaded by earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The failing allocator has to be in place before the first call that loads the tables. T1 was
    // loaded before T3 failed, so finding it empty shows that the load was rolled back. The child
    // exits with 0 only if the failure is reported, the tables are empty and every block was
    // returned.
    EXPECT_EXIT(
        {
            allocationLog = {};
            allocationLog.failAt = 2;
            setConstantTableAllocatorForTesting(loggedAllocator);
            const bool ready = constantTablesReady();
            const bool empty = constantTables().tables[0].empty() && constantTables().tables[6].empty();
            const bool nothingKept = allocationLog.released.size() == allocationLog.allocated.size();
            std::exit(!ready && empty && nothingKept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace
} // namespace quillane
