/*
 * Checks what preparing a VoiceEngine derives from the sample rate and what it leaves in the
 * buffers. Most tests prepare a new engine through one helper and compare its members with worked
 * figures: the rate sets the hop and the FFT size, and bin counts, windows, band edges, delays and
 * smoothing factors follow from those. The tests near the end prepare one engine twice. They show
 * that a new rate clears and resizes the state, that the lookahead child object is kept and
 * follows its parent, and that an unchanged rate keeps plans and buffers where they are.
 */
#include "engine/VoiceEngine.h"

#include "analysis/InterferenceTiming.h"
#include "dsp/ConstantTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <vector>

namespace quillane
{
namespace
{
// No settings are pushed before preparing, so the figures checked below are those of an engine
// with its default settings.
std::unique_ptr<VoiceEngine> preparedEngine(double rate)
{
    auto engine = std::make_unique<VoiceEngine>();
    engine->prepare(rate);
    return engine;
}

struct FrameRow
{
    double rate;
    int fftSize;
    int hopSize;
};

// The hop is the rate divided by 750 and rounded: 44100 / 750 = 58.8 gives 59, 100000 / 750 =
// 133.3 gives 133. The FFT size is 1024 up to and including 50 kHz, 2048 up to and including 100
// kHz and 4096 above, which is why rows sit on both sides of these limits.
const FrameRow frameRows[] = {
    { 44100.0, 1024, 59 },   { 48000.0, 1024, 64 },   { 50000.0, 1024, 67 },   { 50001.0, 2048, 67 },
    { 88200.0, 2048, 118 },  { 96000.0, 2048, 128 },  { 100000.0, 2048, 133 }, { 100001.0, 4096, 133 },
    { 176400.0, 4096, 235 }, { 192000.0, 4096, 256 },
};
} // namespace

TEST(EnginePreparation, FrameFiguresFollowTheRate)
{
    for (const auto& row : frameRows)
    {
        SCOPED_TRACE(row.rate);
        auto engine = preparedEngine(row.rate);
        EXPECT_EQ(engine->sampleRate, row.rate);
        EXPECT_EQ(engine->fftSize, row.fftSize);
        EXPECT_EQ(engine->hopSize, row.hopSize);
        EXPECT_EQ(engine->numBins, row.fftSize / 2 + 1);
        // Taken from the rounded hop and not from a nominal 1/750 s: at 44.1 kHz it is 59 / 44100
        // = 1.3379 ms, at 48 kHz 1.3333 ms.
        EXPECT_EQ(engine->hopSeconds, static_cast<float>(row.hopSize / row.rate));
        ASSERT_TRUE(engine->analysisPlan);
        EXPECT_EQ(engine->analysisPlan->getSize(), row.fftSize);
        EXPECT_EQ(engine->gainDesigner.fftSize(), row.fftSize);
        EXPECT_EQ(engine->firLength, row.fftSize);
        EXPECT_EQ(engine->firTaps.size(), static_cast<std::size_t>(row.fftSize));
        // At 48 kHz this is 2 x 1024 + 64 = 2112 samples. It depends on the hop as well as the FFT
        // size, so 48 and 50 kHz need different lengths although both use 1024 points.
        EXPECT_EQ(engine->firHistory[1].size(), static_cast<std::size_t>(2 * row.fftSize + row.hopSize));
        EXPECT_EQ(engine->hopBuffer.size(), static_cast<std::size_t>(row.hopSize));
        EXPECT_EQ(engine->spectrumAnalysis.spectrum().size(), static_cast<std::size_t>(2 * row.fftSize));
        EXPECT_EQ(engine->finalGain.size(), static_cast<std::size_t>(engine->numBins));
        EXPECT_EQ(engine->interference.roomDecayEstimator.stepHops, 8);
        // The length grows with the FFT size: 256, 512 and 1024 taps for 1024, 2048 and 4096
        // points.
        EXPECT_EQ(engine->rustleRemover.rustleFirLength, 256 * (row.fftSize / 1024));
    }
}

TEST(EnginePreparation, RatesOutsideTheSupportedRangeArePreparedAtItsEdges)
{
    // Each row holds the rate asked for and the rate expected in use. Finite rates go to the
    // nearer edge of the range; NaN and infinity have no nearer edge to go to and become 48 kHz.
    const double rows[][2] = {
        { 0.0, VoiceEngine::lowestSampleRate },
        { -48000.0, VoiceEngine::lowestSampleRate },
        { 300.0, VoiceEngine::lowestSampleRate }, // the hop would round to 0
        { std::numeric_limits<double>::quiet_NaN(), 48000.0 },
        { std::numeric_limits<double>::infinity(), 48000.0 },
        { 5.0e6, VoiceEngine::highestSampleRate },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row[0]);
        auto engine = preparedEngine(row[0]);
        EXPECT_EQ(engine->sampleRate, row[1]);
        EXPECT_GE(engine->hopSize, 1);
        // Two hops have to fit into one frame, because the synthesis window spans the last two
        // hops of it.
        EXPECT_LE(2 * engine->hopSize, engine->fftSize);
        // A block completes hops and returns.
        std::vector<float> block(static_cast<std::size_t>(3 * engine->hopSize), 0.25f);
        // A new engine has no samples waiting, so a block of three hops completes exactly three.
        engine->process(block.data(), static_cast<int>(block.size()), nullptr, false);
        EXPECT_EQ(engine->hopsAnalysed, 3u);
    }
}

TEST(EnginePreparation, WindowsAndTaperAt48k)
{
    auto engine = preparedEngine(48000.0);
    const auto analysis = engine->spectrumAnalysis.analysisWindow();
    const auto& synthesis = engine->synthesisWindow;
    const auto taper = engine->gainDesigner.firTaper();
    ASSERT_EQ(analysis.size(), 1024u);
    ASSERT_EQ(synthesis.size(), 1024u);
    ASSERT_EQ(taper.size(), 1024u);

    // Rises over the first 960 samples, falls over the last 64.
    EXPECT_EQ(analysis[0], 0.0f);
    for (int i = 1; i < 960; ++i)
        ASSERT_GT(analysis[i], analysis[i - 1]) << i;
    EXPECT_NEAR(analysis[960], 1.0f, 1e-6f);
    for (int i = 961; i < 1024; ++i)
        ASSERT_LT(analysis[i], analysis[i - 1]) << i;
    // Halfway up the rise the window is at sqrt(0.5), as a quarter sine would be: sin(pi / 2 x 480
    // / 960) = 0.7071.
    EXPECT_NEAR(analysis[480], std::sqrt(0.5), 1e-6);

    // Zero for the first 896 samples; over the last 128 the product of the two
    // windows is a Hann window whose hop-shifted copies sum to one.
    for (int i = 0; i < 896; ++i)
        ASSERT_EQ(synthesis[i], 0.0f) << i;
    // Each output sample is covered by two overlapping hops, and their weights have to add up to 1
    // or the level would ripple at the hop rate. At i = 992 the Hann product is 0.5 there and 0.5
    // at 928; at i = 960 it is 1 and 0.
    for (int i = 960; i < 1024; ++i)
        EXPECT_NEAR(analysis[i] * synthesis[i] + analysis[i - 64] * synthesis[i - 64], 1.0f, 1e-5f) << i;

    // The filter taper: 1 up to the last 128 taps, then a falling half cosine.
    for (int i = 0; i <= 896; ++i)
        ASSERT_EQ(taper[i], 1.0f) << i;
    for (int i = 897; i < 1024; ++i)
        ASSERT_LT(taper[i], taper[i - 1]) << i;
    EXPECT_NEAR(taper[960], 0.5f, 1e-6f);
    // The half cosine would reach 0 one tap after the end, at 1024, so the last tap keeps a small
    // weight of about 0.00015.
    EXPECT_GT(taper[1023], 0.0f);
}

TEST(EnginePreparation, BandGridEdgesByRate)
{
    // The 33 edges bound 32 bands, and band k covers the bins from edge k up to but not including
    // edge k + 1. At 48 kHz the first eight bands are 2 bins wide, and the last edge, 513, equals
    // the number of bins.
    const std::array<int, 33> at48k = { 0,  2,  4,  6,  8,  10,  12,  14,  16,  19,  22,  26,  30,  35,  40,  46, 53,
                                        61, 70, 80, 92, 106, 122, 140, 160, 184, 212, 244, 280, 320, 368, 427, 513 };
    // Bins are narrower here, 44100 / 1024 = 43.07 Hz, so the same frequency has a higher index:
    // the edge at bin 320 above, 15000 Hz, becomes bin 348.
    const std::array<int, 33> at44k = { 0,  2,  4,  7,   9,   11,  13,  15,  17,  21,  24,  28,  33,  38,  44,  50, 58,
                                        66, 76, 87, 100, 115, 133, 152, 174, 200, 231, 266, 305, 348, 401, 464, 513 };
    EXPECT_EQ(preparedEngine(44100.0)->bandGrid.edges(), at44k);
    EXPECT_EQ(preparedEngine(48000.0)->bandGrid.edges(), at48k);
    // Above 50 kHz the top band stops at 24 kHz: the same bins of their own grids.
    EXPECT_EQ(preparedEngine(96000.0)->bandGrid.edges(), at48k);
    // 96000 / 2048 and 192000 / 4096 both give the 46.875 Hz spacing of 48 kHz, so the edges can
    // be compared with the same table.
    EXPECT_EQ(preparedEngine(192000.0)->bandGrid.edges(), at48k);
    // 24000 Hz lies at 24000 / 43.066 = 557.3 bins, so the exclusive upper edge is 558, well below
    // the 1025 bins of the spectrum.
    EXPECT_EQ(preparedEngine(88200.0)->bandGrid.edges()[32], 558);

    // Every band keeps at least one bin, also where the upper edges lie above
    // the Nyquist bin.
    for (double rate : { 8000.0, 22050.0, 44100.0, 768000.0 })
    {
        SCOPED_TRACE(rate);
        auto engine = preparedEngine(rate);
        const auto& edges = engine->bandGrid.edges();
        EXPECT_EQ(edges[0], 0);
        // Not an equality: at 768 kHz the bands end at 24 kHz, far below the end of the spectrum.
        EXPECT_LE(edges[32], engine->numBins);
        for (int k = 0; k < 32; ++k)
            ASSERT_LT(edges[k], edges[k + 1]) << k;
    }
}

TEST(EnginePreparation, BandGridMapInterpolatesBetweenCentres)
{
    auto engine = preparedEngine(48000.0);
    const auto& grid = engine->bandGrid;
    // Band k holds the value k, so each expanded bin shows directly between which bands it was
    // interpolated.
    std::array<float, 32> ramp {};
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    // Prefilled with -1, which the ramp cannot produce, so a bin that expand leaves out fails the
    // rising check at the end.
    std::vector<float> bins(static_cast<std::size_t>(engine->numBins), -1.0f);
    grid.expand(ramp, bins);
    const auto& centres = grid.centres();
    // Flat outside the outer centres; at each centre the band's own value.
    EXPECT_EQ(bins[0], 0.0f);
    EXPECT_EQ(bins[512], 31.0f);
    for (int k = 0; k < 32; ++k)
    {
        // A centre can fall between two bins; only a whole one has a bin at which the band's own
        // value can be read.
        if (centres[k] != std::floor(centres[k]))
            continue;
        EXPECT_NEAR(bins[static_cast<std::size_t>(centres[k])], static_cast<float>(k), 1e-5f) << k;
    }
    for (std::size_t i = 1; i < bins.size(); ++i)
        ASSERT_GE(bins[i], bins[i - 1]) << i;
}

TEST(EnginePreparation, HopConstantsAt48kAndBinRangesAtTheLowestRate)
{
    auto engine = preparedEngine(48000.0);
    const auto& interference = engine->interference;
    // A hop lasts 1.3333 ms, so 30 hops are 40 ms and 9 hops are 12 ms.
    EXPECT_EQ(interference.reverbEstimator.getLateDelayHops(), 30);
    EXPECT_EQ(interference.reverbEstimator.getEarlyDelayHops(), 9);
    EXPECT_EQ(interference.noiseFloorTracker.getSubWindowHops(), 140);
    // The decay curve holds the same two delays a second time, so a change to them has to reach
    // both places.
    EXPECT_EQ(interference.decayCurve.lateDelayHops, 30);
    EXPECT_EQ(interference.decayCurve.earlyDelayHops, 9);
    // Matches exp(-hop / 8 ms) = exp(-0.16667), about 0.8465.
    EXPECT_NEAR(engine->spectrumAnalysis.smoothingCoefficient(), 0.8465f, 1e-4f);
    // The one-pole factors the stages derive from the engine's hop.
    const float hs = engine->hopSeconds;
    // onePole gives exp(-hop / time constant), with both in seconds: exp(-1.3333 / 6) = 0.8007.
    // The longer the time, the closer the factor is to 1.
    EXPECT_NEAR(onePole(hs, 0.006f), 0.8007f, 1e-4f);
    EXPECT_NEAR(onePole(hs, 0.020f), 0.9355f, 1e-4f);
    EXPECT_NEAR(onePole(hs, 0.6f), 0.99778f, 1e-5f);
    EXPECT_NEAR(onePole(hs, 0.12f), 0.98895f, 1e-5f);
    EXPECT_EQ(engine->broadbandFirstBin, 6);
    // The end is exclusive: bin 106 at 4968.75 Hz is the last one in the range and bin 107 lies
    // above 5 kHz.
    EXPECT_EQ(engine->broadbandEndBin, 107);
    // Each edge lies about an octave above the one before it: bins 16, 30, 60 and 120 are 750,
    // 1406.25, 2812.5 and 5625 Hz.
    const std::array<int, 8> roomEdges = { 2, 4, 8, 16, 30, 60, 120, 239 };
    const auto& room = interference.roomDecayEstimator;
    EXPECT_EQ(std::vector<int>(room.bandEdges.begin(), room.bandEdges.end()), std::vector<int>(roomEdges.begin(), roomEdges.end()));
    EXPECT_NEAR(room.centreSeconds.front(), 0.15f, 1e-5f);
    EXPECT_NEAR(room.centreSeconds.back(), 8.0f, 1e-4f);

    // At 8 kHz 5 kHz lies above the Nyquist bin: the range ends at the spectrum.
    auto low = preparedEngine(8000.0);
    EXPECT_EQ(low->broadbandFirstBin, 33);
    EXPECT_EQ(low->broadbandEndBin, low->numBins);
    EXPECT_LE(low->interference.roomDecayEstimator.bandEdges.back(), low->numBins);
}

TEST(EnginePreparation, LinkBandMapCoversTheVoiceRange)
{
    auto engine = preparedEngine(48000.0);
    const auto& map = engine->linkBandMap;
    ASSERT_EQ(map.size(), 513u);
    // 0xFF marks a bin that belongs to no link band; the sixteen bands have the numbers 0 to 15.
    EXPECT_EQ(map[0], 0xFF);
    EXPECT_EQ(map[3], 0xFF);   // 140.6 Hz
    EXPECT_EQ(map[4], 0);      // 187.5 Hz
    EXPECT_EQ(map[255], 15);   // 11953 Hz
    EXPECT_EQ(map[256], 0xFF); // 12000 Hz
    // Starts at 5 so that the first comparison is with bin 4, the first one mapped. The 0xFF of
    // bin 3 would break the rising order.
    for (std::size_t i = 5; i < 256; ++i)
        ASSERT_GE(map[i], map[i - 1]) << i;
}

TEST(EnginePreparation, TheAutomixNetworkTakesItsOwnCopyOfTheTable)
{
    auto engine = preparedEngine(96000.0);
    const auto& network = engine->automixNetwork;
    const auto table = constantTables().automixWeights();
    EXPECT_EQ(network.width, 64);
    EXPECT_EQ(network.outputBias, table.back());
    // The copy is transposed. In the table the inputs of output 0 lie side by side from entry 3
    // on; the network keeps 32 outputs together for each input, so the weight of input 1 for
    // output 0 moves from entry 4 to entry 32.
    EXPECT_EQ(network.encoderWeights[1 * 32], table[3 + 1]); // output 0, input 1
    EXPECT_EQ(network.hopSeconds, engine->hopSeconds);
    EXPECT_EQ(network.score, -9.0f);
    EXPECT_EQ(network.micOpen, 1);
}

TEST(EnginePreparation, PreparingAgainLeavesNoTraceOfTheFirstRate)
{
    VoiceEngine engine;
    engine.prepare(96000.0);
    std::vector<float> noise(5000);
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = 0.5f * std::sin(0.37f * static_cast<float>(i));
    // At 96 kHz the hop is 128, so 5000 samples complete 39 hops and leave 8 waiting. The second
    // preparation therefore finds both used buffers and a partly filled hop.
    engine.process(noise.data(), static_cast<int>(noise.size()), nullptr, false);
    // Set by hand, so that the check for gains of 1 below does not depend on the signal having
    // moved them.
    engine.howlGain.assign(engine.howlGain.size(), 0.25f);

    engine.prepare(44100.0);
    EXPECT_EQ(engine.fftSize, 1024);
    EXPECT_EQ(engine.analysisPlan->getSize(), 1024);
    EXPECT_EQ(engine.gainDesigner.fftSize(), 1024);
    // Checks the size together with the values, because a buffer still sized for 2048 points could
    // hold the right value throughout.
    const auto all = [](const std::vector<float>& v, std::size_t size, float value) {
        return v.size() == size && std::all_of(v.begin(), v.end(), [value](float x) { return x == value; });
    };
    EXPECT_TRUE(all(engine.howlGain, 513, 1.0f));
    EXPECT_TRUE(all(engine.finalGain, 513, 1.0f));
    EXPECT_TRUE(all(engine.binMask, 513, 1.0f));
    EXPECT_TRUE(all(engine.hopBuffer, 59, 0.0f));
    EXPECT_TRUE(all(engine.firHistory[0], 2 * 1024 + 59, 0.0f));
    EXPECT_TRUE(all(engine.reverbEstimateA, 513, 0.0f));
    // The noise floor rests at a small positive value, not at 0 like the reverb estimate.
    EXPECT_TRUE(all(engine.noiseFloor, 513, 1e-10f));
    EXPECT_EQ(engine.hopFill, 0);
    // The crossfade rests at its end, one full hop, and not at 0.
    EXPECT_EQ(engine.firCrossfadePos, engine.hopSize);
    ASSERT_NE(engine.lookaheadEngine, nullptr);
    EXPECT_EQ(engine.lookaheadEngine->fftSize, 1024);
    EXPECT_EQ(engine.lookaheadEngine->hopSize, 59);
}

TEST(EnginePreparation, OneLookaheadChildReusedAcrossPreparations)
{
    VoiceEngine engine;
    // The child is made by prepare and not by the constructor, so code that uses an engine earlier
    // has to expect a null pointer.
    EXPECT_EQ(engine.lookaheadEngine, nullptr);
    engine.prepare(48000.0);
    ASSERT_NE(engine.lookaheadEngine, nullptr);
    const VoiceEngine* child = engine.lookaheadEngine.get();
    EXPECT_TRUE(child->isLookaheadChild);
    // The child must not make a child of its own, or preparing would nest without end.
    EXPECT_EQ(child->lookaheadEngine, nullptr);
    EXPECT_TRUE(child->bandHistoryRows.empty());
    // 50 rows of 32 bands, held by the outer engine only.
    EXPECT_EQ(engine.bandHistoryRows.size(), 50u * 32u);
    // Room for 48 hops of 64 samples, 3072 samples or 64 ms at 48 kHz.
    EXPECT_EQ(engine.lookaheadDelay.capacity(), 48 * 64);

    engine.prepare(96000.0);
    EXPECT_EQ(engine.lookaheadEngine.get(), child);
    EXPECT_EQ(child->sampleRate, 96000.0);
    EXPECT_EQ(child->lookaheadEngine, nullptr);
}

TEST(EnginePreparation, SameRateKeepsEveryPlanAndBuffer)
{
    VoiceEngine engine;
    engine.prepare(48000.0);
    const FftPlan* analysisPlan = engine.analysisPlan.get();
    // Each design swaps the current and the previous taps.
    const std::set<const float*> taps = { engine.firTaps.data(), engine.previousFirTaps.data() };
    const float* history = engine.firHistory[1].data();
    const VoiceEngine* child = engine.lookaheadEngine.get();
    // The child is prepared along with its parent, so its plan has to survive the second call as
    // well.
    const FftPlan* childPlan = child->analysisPlan.get();

    engine.prepare(48000.0);
    EXPECT_EQ(engine.analysisPlan.get(), analysisPlan);
    EXPECT_EQ((std::set<const float*> { engine.firTaps.data(), engine.previousFirTaps.data() }), taps);
    EXPECT_EQ(engine.firHistory[1].data(), history);
    EXPECT_EQ(engine.lookaheadEngine.get(), child);
    EXPECT_EQ(child->analysisPlan.get(), childPlan);
}
} // namespace quillane
