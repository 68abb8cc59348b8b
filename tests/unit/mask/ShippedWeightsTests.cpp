// The shipped weights, through the real network code: the voice is left alone
// at rest and where it stands clear, and a band dominated by reverberation or
// noise falls by the classic suppression's verdict.

#include "mask/MaskNetwork.h"
#include "tools/maskgen/VoiceMaskConstruction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace quillane
{
namespace
{
using namespace maskgen;

constexpr float untouched = 0.99885f; // -0.01 dB

double toDb(float gain)
{
    return 20.0 * std::log10(std::max(1e-4, double(gain)));
}

struct ShippedNetworks
{
    ShippedNetworks() { bound = bindMaskNetworks(live, refine, lookahead, ensemble); }

    MaskNetwork& byKind(MaskModelKind kind)
    {
        switch (kind)
        {
            case MaskModelKind::live: return live;
            case MaskModelKind::refine: return refine;
            case MaskModelKind::lookahead: return lookahead;
            case MaskModelKind::ensemble: return ensemble;
        }
        return live;
    }

    MaskNetwork live, refine, lookahead, ensemble;
    bool bound = false;
};

// The laws below are those of the hand-built construction; a trained model
// (mask/trained) learned its own from data and is judged through the plug-in
// on voices instead (the bundle's cleaning tests, bench/cleaning_measure).
constexpr bool handBuilt(MaskModelKind kind)
{
    switch (kind)
    {
#ifdef QUILLANE_TRAINED_LIVE_MASK
        case MaskModelKind::live: return false;
#endif
#ifdef QUILLANE_TRAINED_REFINE_MASK
        case MaskModelKind::refine: return false;
#endif
#ifdef QUILLANE_TRAINED_LOOKAHEAD_MASK
        case MaskModelKind::lookahead: return false;
#endif
#ifdef QUILLANE_TRAINED_ENSEMBLE_MASK
        case MaskModelKind::ensemble: return false;
#endif
        default: return true;
    }
}

constexpr MaskModelKind mainKinds[] = { MaskModelKind::live, MaskModelKind::lookahead, MaskModelKind::ensemble };
constexpr MaskModelKind allKinds[] = { MaskModelKind::live, MaskModelKind::refine, MaskModelKind::lookahead,
                                       MaskModelKind::ensemble };

// One band's view of its interference.
struct BandState
{
    float suppressionDb; // 20 log10 of the band's mean suppression gain
    float reverbADb;     // band level against each estimate
    float reverbBDb;
    float noiseEstimateDb;
    float noiseFloorDb;
};

// A vector as the per-hop analysis forms it for a voice in a quiet room;
// the level, change, decay, ring and flatness features vary, the mask must not
// care about them.
MaskFeatures cleanVoiceFeatures(std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    MaskFeatures f {};
    for (int k = 0; k < maskBandCount; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        f[i] = -3.0f - 40.0f * unit(random);
        f[33 + i] = 18.0f + 32.0f * unit(random);
        f[65 + i] = 18.0f + 32.0f * unit(random);
        f[97 + i] = 18.0f + 32.0f * unit(random);
        // Mostly 0 dB; some bands lose a little in the valleys between harmonics.
        f[129 + i] = k % 3 == 0 ? -8.0f * unit(random) : 0.0f;
        f[161 + i] = -10.0f + 20.0f * unit(random);
        f[200 + i] = 0.5f * unit(random);
        f[232 + i] = 18.0f + 32.0f * unit(random);
        f[264 + i] = -20.0f * unit(random);
    }
    f[32] = -6.0f * unit(random);
    for (std::size_t j = 0; j < 7; ++j)
        f[193 + j] = std::log(0.3f + unit(random));
    return f;
}

void setBand(MaskFeatures& f, int band, const BandState& s)
{
    const auto k = static_cast<std::size_t>(band);
    f[featureSuppressionLevel + k] = s.suppressionDb;
    f[featureLevelAgainstReverbA + k] = s.reverbADb;
    f[featureLevelAgainstReverbB + k] = s.reverbBDb;
    f[featureLevelAgainstNoiseEstimate + k] = s.noiseEstimateDb;
    f[featureLevelAgainstNoiseFloor + k] = s.noiseFloorDb;
}

MaskGains step(MaskNetwork& network, const MaskFeatures& features)
{
    MaskGains gains {};
    network.forward(features, gains);
    return gains;
}

// ---------------------------------------------------------------------------

TEST(ShippedMaskWeights, AreFiniteWithPositiveDivisors)
{
    for (auto kind : allKinds)
    {
        const MaskModel* model = maskModel(kind);
        ASSERT_NE(model, nullptr);
        SCOPED_TRACE(std::string(maskModelShape(kind).name));
        for (int t = 0; t < maskTensorCount; ++t)
        {
            const auto tensor = model->tensor(static_cast<MaskTensor>(t));
            EXPECT_TRUE(std::all_of(tensor.begin(), tensor.end(), [](float v) { return std::isfinite(v); })) << t;
        }
        const auto divisors = model->inputStd();
        EXPECT_TRUE(std::all_of(divisors.begin(), divisors.end(), [](float v) { return v > 0.0f; }));
    }
}

// The mask is bound by the bytes it reads: a shipped table whose weights
// stand off their rows' 8-bit grids would read two bytes a weight (its fine
// part) and double the cost of its model's step. Trained tables are put on
// the grid before they are committed (tools/training/put_on_grid.py), the
// input layer too, which then reads one byte a weight with its float input.
TEST(ShippedMaskWeights, EveryModelReadsOneByteAWeight)
{
    for (auto kind : allKinds)
    {
        const MaskModel* model = maskModel(kind);
        ASSERT_NE(model, nullptr);
        for (int t = 0; t < maskTensorCount; ++t)
        {
            const QuantisedMatrix& matrix = model->quantised(static_cast<MaskTensor>(t));
            EXPECT_FALSE(matrix.hasFinePart()) << maskModelShape(kind).name << " tensor " << t;
        }
        EXPECT_NE(model->inputColumnLevels(), nullptr) << maskModelShape(kind).name << ": the input layer";
    }
}

// The hand-built models are a few units per band and nearly all zeros: their
// compute form reads only the nonzero weights. A trained model is dense and
// keeps its 8-bit form.
TEST(ShippedMaskWeights, TheHandBuiltModelsReadOnlyTheirNonzeroWeights)
{
    const MaskTensor matrices[] = { MaskTensor::inputWeights, MaskTensor::gru1InputWeights,
                                    MaskTensor::gru1HiddenWeights, MaskTensor::gru2InputWeights,
                                    MaskTensor::gru2HiddenWeights, MaskTensor::outputWeights };
    for (auto kind : allKinds)
    {
        const MaskModel* model = maskModel(kind);
        ASSERT_NE(model, nullptr);
        for (MaskTensor which : matrices)
            EXPECT_EQ(model->sparse(which).empty(), !handBuilt(kind))
                << maskModelShape(kind).name << " tensor " << static_cast<int>(which);
    }
}

TEST(ShippedMaskWeights, AtRestAndOnCleanVoiceTheMainOutputsLeaveTheVoiceAloneAndRefinementNeverDeepens)
{
    ShippedNetworks nets;
    ASSERT_TRUE(nets.bound);
    std::vector<MaskFeatures> cases { MaskFeatures {} }; // at rest: the priming input
    for (std::uint32_t seed = 1; seed <= 6; ++seed)
        cases.push_back(cleanVoiceFeatures(seed));

    for (std::size_t c = 0; c < cases.size(); ++c)
    {
        SCOPED_TRACE(c == 0 ? std::string("at rest") : "clean voice " + std::to_string(c));
        // Several steps, so that whatever state the step carries is in play.
        MaskGains refined {};
        for (int s = 0; s < 3; ++s)
            refined = step(nets.refine, cases[c]);
        for (auto kind : mainKinds)
        {
            if (! handBuilt(kind))
                continue;
            MaskGains gains {};
            for (int s = 0; s < 3; ++s)
                gains = step(nets.byKind(kind), cases[c]);
            for (std::size_t k = 0; k < gains.size(); ++k)
            {
                EXPECT_GT(gains[k], untouched) << maskModelShape(kind).name << " output " << k;
                EXPECT_GE(refined[k], gains[k]) << maskModelShape(kind).name << " output " << k;
            }
        }
    }
}

// A band in trouble, set into the clean-voice vector; every other band must
// stay untouched. Expected: the construction's law per group,
// G = min(0, scale x s + relief), and the Live band mask of the combination
// (weights 1.2: g0 + 0.2 g1 + 0.2 g2, capped at 0 dB) worked out by hand.
struct BandCase
{
    const char* name;
    BandState state;
    double liveBandMaskDb;
};

const BandCase bandCases[] = {
    // Reverberant tail: the band sits on both reverberation estimates.
    { "reverberant tail", { -20.0f, 1.0f, 1.0f, 35.0f, 35.0f }, -24.0 },
    { "deep reverberant tail", { -30.0f, -3.0f, -2.0f, 40.0f, 40.0f }, -36.0 },
    // Steady noise: the band sits on the noise estimate and floor.
    { "steady noise", { -12.0f, 30.0f, 30.0f, 2.0f, 2.0f }, -14.4 },
    // Only the minimum-statistics floor says noise: that is enough.
    { "noise floor only", { -15.0f, 30.0f, 30.0f, 30.0f, 1.0f }, -17.6 },
    // Reverberation and noise together.
    { "reverberation and noise", { -25.0f, 0.0f, 0.0f, 0.0f, 0.0f }, -35.0 },
    // Valleys between harmonics: the band as a whole stands clear, no cut.
    { "voice with valleys", { -8.0f, 25.0f, 25.0f, 25.0f, 25.0f }, 0.0 },
    // Digital silence: the suppression floor, no estimate to stand against.
    { "silence", { -30.0f, 0.0f, 0.0f, 0.0f, 0.0f }, -42.0 },
};

TEST(ShippedMaskWeights, ABandDominatedByReverberationOrNoiseFallsAsTheLawSays)
{
    ShippedNetworks nets;
    ASSERT_TRUE(nets.bound);
    const int band = 11;
    for (const BandCase& c : bandCases)
    {
        SCOPED_TRACE(c.name);
        MaskFeatures features = cleanVoiceFeatures(42);
        setBand(features, band, c.state);
        const double ratios[4] = { c.state.reverbADb, c.state.reverbBDb, c.state.noiseEstimateDb, c.state.noiseFloorDb };
        const double relief[maskOutputGroupCount] = { reliefDb(ratios), reliefDb(std::span(ratios, 2)),
                                                      reliefDb(std::span(ratios + 2, 2)) };
        for (auto kind : allKinds)
        {
            if (! handBuilt(kind))
                continue;
            SCOPED_TRACE(std::string(maskModelShape(kind).name));
            const VoiceMaskLaw law = shippedLaw(kind);
            const MaskGains gains = step(nets.byKind(kind), features);
            double groupDb[maskOutputGroupCount] {};
            for (int g = 0; g < maskOutputGroupCount; ++g)
            {
                const double x = law.suppressionScale * c.state.suppressionDb + relief[g];
                const double expected = std::min(0.0, x);
                const double tolerance = law.kneeUnits[static_cast<std::size_t>(g)] >= 4 ? 0.6 : 1.5;
                groupDb[g] = toDb(gains[static_cast<std::size_t>(32 * g + band)]);
                if (x >= 0.0)
                {
                    EXPECT_GT(gains[static_cast<std::size_t>(32 * g + band)], untouched) << "group " << g;
                }
                else
                {
                    EXPECT_NEAR(groupDb[g], expected, tolerance) << "group " << g;
                }
            }
            if (kind == MaskModelKind::live)
            {
                EXPECT_NEAR(std::min(0.0, groupDb[0] + 0.2 * groupDb[1] + 0.2 * groupDb[2]), c.liveBandMaskDb, 1.0);
            }
            for (int k = 0; k < maskOutputCount; ++k)
            {
                if (k % maskBandCount != band)
                {
                    EXPECT_GT(gains[static_cast<std::size_t>(k)], untouched) << "output " << k;
                }
            }
        }
    }
}

TEST(ShippedMaskWeights, TheReliefGrowsAsTheBandRisesClearOfItsInterference)
{
    if (! handBuilt(MaskModelKind::live))
        GTEST_SKIP() << "the live model is trained";
    ShippedNetworks nets;
    ASSERT_TRUE(nets.bound);
    double previous = -100.0;
    for (float ratio = -5.0f; ratio <= 25.0f; ratio += 2.5f)
    {
        MaskFeatures features = cleanVoiceFeatures(43);
        setBand(features, 20, { -30.0f, ratio, ratio, ratio, ratio });
        const double db = toDb(step(nets.live, features)[20]);
        SCOPED_TRACE(ratio);
        EXPECT_GE(db, previous - 1e-3);
        previous = db;
        if (ratio <= 2.5f)
        {
            EXPECT_NEAR(db, -30.0, 0.6);
        }
    }
    EXPECT_GT(previous, -0.01);
}

TEST(ShippedMaskWeights, TheRecurrenceIsStableAndForgetsItsPast)
{
    ShippedNetworks nets;
    ASSERT_TRUE(nets.bound);
    std::mt19937 random(12);
    std::uniform_real_distribution<float> value(-60.0f, 50.0f);
    const MaskFeatures settled = cleanVoiceFeatures(44);
    for (auto kind : allKinds)
    {
        if (! handBuilt(kind))
            continue;
        SCOPED_TRACE(std::string(maskModelShape(kind).name));
        MaskNetwork& network = nets.byKind(kind);
        MaskGains gains {};
        for (int s = 0; s < 200; ++s)
        {
            MaskFeatures wild {};
            for (float& f : wild)
                f = value(random);
            network.forward(wild, gains);
            for (float v : network.hidden1())
                ASSERT_LE(std::abs(v), 1.0f);
            for (float v : network.hidden2())
                ASSERT_LE(std::abs(v), 1.0f);
        }
        for (int s = 0; s < 10; ++s)
            gains = step(network, settled);
        network.reset();
        const MaskGains fromRest = step(network, settled);
        for (std::size_t k = 0; k < gains.size(); ++k)
            EXPECT_NEAR(gains[k], fromRest[k], 1e-6f) << "output " << k;
    }
}

TEST(ShippedMaskWeights, RefinementDeepensWhereTheBandIsDominatedByInterference)
{
    ShippedNetworks nets;
    ASSERT_TRUE(nets.bound);
    MaskFeatures features = cleanVoiceFeatures(45);
    setBand(features, 5, { -16.0f, 0.0f, 0.0f, 0.0f, 0.0f });
    const MaskGains main = step(nets.live, features);
    const MaskGains refined = step(nets.refine, features);
    for (int g = 0; g < maskOutputGroupCount; ++g)
    {
        const auto k = static_cast<std::size_t>(32 * g + 5);
        EXPECT_LT(toDb(refined[k]), toDb(main[k]) - 2.0) << "group " << g;
    }
}
} // namespace
} // namespace quillane
