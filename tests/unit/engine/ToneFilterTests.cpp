/*
 * Exercises a filter stage that looks for sudden rises in four frequency bands and, when told that
 * rustle is detected, pulls those bands down through a cascade of five high shelves. A rise starts
 * an event of fixed length, and a pause follows before the next one may start. The tests prepare a
 * filter for a sample rate, feed it synthetic noise, tones or bursts, and read back its gains,
 * depths, timers and event count. Several push one sample per call, so that this state can be
 * checked at the exact sample where it changes.
 */
#include "engine/stages/ToneFilter.h"

#include "engine/StageSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace quillane
{
namespace
{
using test::sameBits;
using test::whiteNoise;

ToneFilter preparedFilter(double rate)
{
    ToneFilter filter;
    filter.prepare(rate);
    filter.reset();
    return filter;
}

// The stage as the hop scheduler drives it: the dry input steers the
// detector, the output buffer (here a copy of the input) is filtered.
std::vector<float> runPieces(ToneFilter& filter, const std::vector<float>& dry, bool detected, float strength,
                             int piece = 64)
{
    std::vector<float> out = dry;
    const std::array<float, 4> noKeep {};
    for (int start = 0; start < static_cast<int>(dry.size()); start += piece)
    {
        const int k = std::min(piece, static_cast<int>(dry.size()) - start);
        // With the first argument false, keepCheck spares no band, as the last row of
        // KeepCheckSparesBandsAndEndsTheEvent shows; it is called here only to keep the order of
        // calls, check first and then the piece.
        filter.keepCheck(false, noKeep);
        filter.processPiece(out.data() + start, nullptr, dry.data() + start, k, detected, strength);
    }
    return out;
}

// Four tones, one in each detector band, all multiples of 500 Hz so that the
// sum repeats every 2 ms; from `stepAt` on the whole sum is `stepDb` louder.
std::vector<float> steppedTones(double rate, int count, int stepAt, double stepDb)
{
    const double tones[] = { 1500.0, 3500.0, 7000.0, 13000.0 };
    // The step the tests use, sample 14400 at 48 kHz, is 300 ms or 150 whole periods, so the sum
    // is at its zero phase there and gets louder without a jump.
    const double gain = std::pow(10.0, stepDb / 20.0);
    std::vector<float> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
    {
        double v = 0.0;
        for (double hz : tones)
            v += 0.01 * std::sin(2.0 * std::numbers::pi * hz * i / rate);
        out[i] = static_cast<float>(i >= stepAt ? v * gain : v);
    }
    return out;
}

TEST(ToneFilter, DerivedValuesAt48kHz)
{
    const ToneFilter filter = preparedFilter(48000.0);
    const ToneFilterDerived& v = filter.derived();
    const double fs = 48000.0;
    struct Row
    {
        const char* name;
        double actual;
        double expected;
        double tolerance;
    };
    // depthSlope is -19 * ln(10) / 20, so exp(depthSlope) is a cut of 19 dB. Coefficients of the
    // form 1 - exp(-1 / (T * fs)) move a value towards its target with time constant T; those of
    // the form exp(-1 / (T * fs)) are decay factors per sample. For powerCoef, T = 0.02 s is 960
    // samples, giving about 0.00104.
    const Row rows[] = {
        { "onsetFactor", v.onsetFactor, 1.4125, 1e-4 },
        { "floorFactor", v.floorFactor, 0.0079433, 1e-7 },
        { "strongFactor", v.strongFactor, 1.5849, 1e-4 },
        { "depthSlope", v.depthSlope, -2.18745, 1e-5 },
        { "historyStep", double(v.historyStep), 12, 0 },
        { "historyLength", double(v.historyLength), 44, 0 },
        { "historyGap", double(v.historyGap), 5, 0 },
        { "keepLateSamples", double(v.keepLateSamples), 96, 0 },
        { "eventLength", double(v.eventLength), 480, 0 },
        { "keepCheckSamples", double(v.keepCheckSamples), 28, 0 },
        { "refractoryLength", double(v.refractoryLength), 576, 0 },
        { "triggerBandCount", double(v.triggerBandCount), 3, 0 },
        { "powerCoef", v.powerCoef, 1.0 - std::exp(-1.0 / (0.02 * fs)), 2e-7 },
        { "peakPowerDecay", v.peakPowerDecay, std::exp(-1.0 / (3.0 * fs)), 1e-7 },
        { "envelopeDecay", v.envelopeDecay, std::exp(-1.0 / (0.0004 * fs)), 1e-7 },
        { "peakDecay", v.peakDecay, std::exp(-1.0 / (0.0012 * fs)), 1e-7 },
        { "recoveryCoef", v.recoveryCoef, 1.0 - std::exp(-1.0 / (0.0007 * fs)), 1e-6 },
        { "attackCoef0", v.attackCoef[0], 1.0 - std::exp(-1.0 / (0.0006 * fs)), 1e-6 },
        { "attackCoef3", v.attackCoef[3], 1.0 - std::exp(-1.0 / (0.0003 * fs)), 1e-6 },
        { "followCoef0", v.followCoef[0], 1.0 - std::exp(-1.0 / (0.0002 * fs)), 1e-6 },
        { "followCoef3", v.followCoef[3], 1.0 - std::exp(-1.0 / (0.0002 * fs * 0.125)), 1e-6 },
        { "shelfSmoothing", v.shelfSmoothing, 1.0 - std::exp(-1.0 / (0.0012 * fs)), 1e-6 },
        { "shelfK0", v.shelfK[0], std::tan(250.0 * std::numbers::pi / fs), 1e-6 },
        { "shelfK4", v.shelfK[4], std::tan(9200.0 * std::numbers::pi / fs), 1e-6 },
    };
    for (const Row& row : rows)
        EXPECT_NEAR(row.actual, row.expected, row.tolerance) << row.name;
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(v.bandOn[j], 1) << j;
}

// A corner is capped at 0.4 of the rate: at 16 kHz the cap is 6400 Hz, so 9200 moves and 4800
// stays; at 44.1 kHz it is 17640 Hz and all five stay nominal. Without a cap, tan(pi * f / fs)
// would grow without bound near half the rate.
TEST(ToneFilter, ShelfCornersStayBelowFourTenthsOfTheRate)
{
    const ToneFilter at16k = preparedFilter(16000.0);
    EXPECT_NEAR(at16k.derived().shelfK[4], std::tan(0.4 * std::numbers::pi), 1e-5); // 9200 Hz -> 6400 Hz
    EXPECT_NEAR(at16k.derived().shelfK[3], std::tan(4800.0 * std::numbers::pi / 16000.0), 1e-6);
    const ToneFilter at44k = preparedFilter(44100.0);
    const double nominal[] = { 250, 800, 2100, 4800, 9200 };
    for (int s = 0; s < 5; ++s)
        EXPECT_NEAR(at44k.derived().shelfK[s], std::tan(nominal[s] * std::numbers::pi / 44100.0), 1e-6) << s;
}

// Steady-state gain in dB of a cascade of high shelves at one frequency.
double cascadeGainDb(const std::vector<ShelfSection>& cascade, double hz, double rate)
{
    const int total = 9600;
    std::vector<float> x = test::sine(total, hz, rate, 0.5f);
    std::vector<float> ic1(cascade.size(), 0.0f);
    std::vector<float> ic2(cascade.size(), 0.0f);
    std::vector<float> y(x.size());
    for (int i = 0; i < total; ++i)
    {
        float t = x[i];
        for (std::size_t s = 0; s < cascade.size(); ++s)
            t = processHighShelf(cascade[s], ic1[s], ic2[s], t);
        y[i] = t;
    }
    // Only the second half is measured, after the start-up transient has died away. Subtracting
    // the input's level over the same window cancels the tone's own level.
    return test::toneLevelDb(y, total / 2, total / 2, hz, rate) - test::toneLevelDb(x, total / 2, total / 2, hz, rate);
}

TEST(ToneFilter, ShelvesLineUpWithTheDetectorBands)
{
    const double rate = 48000.0;
    const ToneFilter filter = preparedFilter(rate);
    const auto& k = filter.derived().shelfK;

    // One section: 1 below the corner, the gain above it, its square root at it.
    const std::vector<ShelfSection> single { designHighShelf(0.25f, k[2]) };
    EXPECT_NEAR(cascadeGainDb(single, 100.0, rate), 0.0, 0.05);
    EXPECT_NEAR(cascadeGainDb(single, 2100.0, rate), 20.0 * std::log10(0.5), 0.3);
    EXPECT_NEAR(cascadeGainDb(single, 16000.0, rate), 20.0 * std::log10(0.25), 0.3);

    // The cascade as updateCoefficients sets it for band gains B and the
    // first shelf at sqrt(B0): plateaus of 1, sqrt(B0), B0, B1, B2, B3.
    const float b[4] = { 0.5f, 0.25f, 0.125f, 0.0625f };
    const float low = std::sqrt(b[0]);
    // A high shelf passes its gain on to everything above it, so each section supplies only the
    // ratio to the plateau before it: 0.707, 0.707, 0.5, 0.5, 0.5 multiply up to 0.707, 0.5, 0.25,
    // 0.125, 0.0625.
    const float gains[5] = { low, b[0] / low, b[1] / b[0], b[2] / b[1], b[3] / b[2] };
    std::vector<ShelfSection> cascade;
    for (int s = 0; s < 5; ++s)
        cascade.push_back(designHighShelf(gains[s], k[s]));
    struct Point
    {
        double hz;
        double gain;
        double tolerance;
    };
    // The inner frequencies lie near the geometric middle between two corners (450 between 250 and
    // 800), where neighbouring shelves disturb the plateau least; what remains of their overlap
    // has to fit in 0.6 dB.
    const Point points[] = { { 40.0, 1.0, 0.1 },    { 450.0, low, 0.6 },   { 1300.0, b[0], 0.6 },
                             { 3200.0, b[1], 0.6 }, { 6600.0, b[2], 0.6 }, { 20000.0, b[3], 0.6 } };
    for (const Point& p : points)
        EXPECT_NEAR(cascadeGainDb(cascade, p.hz, rate), 20.0 * std::log10(p.gain), p.tolerance) << p.hz;
}

TEST(ToneFilter, WithoutRustleDetectedTheSignalIsBitIdentical)
{
    // Noise with sharp clicks: events are detected and counted, but no band is
    // ever cut, so every sample passes untouched.
    std::vector<float> input = whiteNoise(48000, 0.02f, 7);
    // Twelve clicks, 4000 samples apart, leave more than the 1056 samples of one event plus its
    // pause, so each can start an event of its own.
    for (int i = 3000; i < 48000; i += 4000)
        for (int k = 0; k < 30; ++k)
            input[i + k] += (k % 2 == 0 ? 0.8f : -0.8f);
    ToneFilter filter = preparedFilter(48000.0);
    const std::vector<float> out = runPieces(filter, input, false, 1.0f);
    EXPECT_TRUE(sameBits(out, input));
    EXPECT_GE(filter.getEventCount(), 5u);
    for (float g : filter.bandGains())
        EXPECT_EQ(g, 1.0f);
    EXPECT_EQ(filter.getLowShelfGain(), 1.0f);

    // Silence is the other route to an untouched signal: here detection is on, but a level of zero
    // must not count as a rise.
    ToneFilter quiet = preparedFilter(48000.0);
    const std::vector<float> silence(4800, 0.0f);
    EXPECT_TRUE(sameBits(runPieces(quiet, silence, true, 1.0f), silence));
    EXPECT_EQ(quiet.getEventCount(), 0u);
}

TEST(ToneFilter, EventAndRefractoryLengths)
{
    // Noise bursts that begin a little before every moment an event may start
    // again: each event runs its full length, then the pause holds off the
    // next burst until it has run out.
    struct Row
    {
        double rate;
        int eventLength;
        int refractoryLength;
    };
    const Row rows[] = { { 48000.0, 480, 576 }, { 16000.0, 160, 192 }, { 96000.0, 960, 1152 } };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.rate);
        ToneFilter filter = preparedFilter(row.rate);
        ASSERT_EQ(filter.derived().eventLength, row.eventLength);
        ASSERT_EQ(filter.derived().refractoryLength, row.refractoryLength);
        const int cycle = row.eventLength + row.refractoryLength;
        // Bursts come lead samples sooner than the cycle, so burst n begins n * lead samples
        // before event n may start: at 48 kHz the period is 1040 against a cycle of 1056, and
        // burst 3 starts 48 samples early. At 211 samples long it is still sounding when the pause
        // ends.
        const int lead = static_cast<int>(16 * row.rate / 48000.0);
        const int period = cycle - lead;
        std::vector<float> input(static_cast<std::size_t>(4 * cycle), 0.0f);
        const std::vector<float> noise = whiteNoise(static_cast<int>(input.size()), 0.5f, 11);
        for (int burst = 0; burst < 4; ++burst)
            for (int i = burst * period; i < burst * period + cycle / 5; ++i)
                input[i] = noise[i];

        std::vector<int> starts;
        std::vector<int> ends;
        uint32_t events = 0;
        int previousTimer = 0;
        for (int i = 0; i < static_cast<int>(input.size()); ++i)
        {
            float x = input[i];
            // One sample per call lets the timers be read after each sample; x is a copy because
            // the call filters it in place while the detector reads input.
            filter.processPiece(&x, nullptr, &input[i], 1, true, 1.0f);
            if (filter.getEventCount() != events)
            {
                events = filter.getEventCount();
                starts.push_back(i);
                // The sample that starts an event already counts, so the timer reads one less than
                // the full length, and the end comes eventLength - 1 samples after the start.
                EXPECT_EQ(filter.getEventTimer(), row.eventLength - 1);
            }
            if (previousTimer > 0 && filter.getEventTimer() == 0)
            {
                ends.push_back(i);
                EXPECT_EQ(filter.getRefractoryTimer(), row.refractoryLength);
            }
            previousTimer = filter.getEventTimer();
        }
        ASSERT_GE(starts.size(), 3u);
        EXPECT_LE(starts[0], 2);
        // The last event is left out, since it has no following start to measure and may not have
        // ended.
        for (std::size_t e = 0; e + 1 < starts.size(); ++e)
        {
            EXPECT_EQ(ends[e] - starts[e], row.eventLength - 1) << e;
            EXPECT_EQ(starts[e + 1] - starts[e], cycle) << e;
        }
    }
}

TEST(ToneFilter, DepthFollowsTheRiseAndTheCutStopsAtItsFloor)
{
    // A four-tone background steps up by stepDb: the rise over the event
    // threshold (3 dB above the recent level) is stepDb - 3, and depth =
    // rise / 8 dB, capped at 1. At full depth the bands are pulled 19 dB below
    // the threshold, never below 0.003.
    struct Row
    {
        double stepDb;
        bool detected;
        double depth;
        double lowestGain; // 0: not checked
    };
    // A 13 dB step rises 10 dB above the threshold, so the deepest gain is -(10 + 19) = -29 dB,
    // about 0.035. For 40 dB the sum would be -56 dB, about 0.0016, so the floor of 0.003 takes
    // over. In the last row the event still counts but nothing is cut.
    const Row rows[] = {
        { 5.0, true, 0.25, 0.0 },
        { 7.0, true, 0.5, 0.0 },
        { 9.0, true, 0.75, 0.0 },
        { 13.0, true, 1.0, std::pow(10.0, -(10.0 + 19.0) / 20.0) },
        { 20.0, true, 1.0, std::pow(10.0, -(17.0 + 19.0) / 20.0) },
        { 40.0, true, 1.0, 0.003 },
        { 20.0, false, 0.0, 1.0 },
    };
    const double rate = 48000.0;
    const int stepAt = 14400;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.stepDb);
        ToneFilter filter = preparedFilter(rate);
        // The 400 samples after the step are fewer than the 480 of an event, so the step's event
        // is still running at the end and no second one can begin.
        const std::vector<float> input = steppedTones(rate, stepAt + 400, stepAt, row.stepDb);
        std::array<float, 4> lowest { 1.0f, 1.0f, 1.0f, 1.0f };
        uint32_t eventsBefore = 0;
        for (int i = 0; i < static_cast<int>(input.size()); ++i)
        {
            float x = input[i];
            filter.processPiece(&x, nullptr, &input[i], 1, row.detected, 1.0f);
            if (i == stepAt - 1)
                eventsBefore = filter.getEventCount();
            // (The onset of the background from silence was an event too.)
            for (int j = 0; j < 4 && i >= stepAt; ++j)
                lowest[j] = std::min(lowest[j], filter.bandGains()[j]);
        }
        EXPECT_EQ(filter.getEventCount(), eventsBefore + 1);
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_NEAR(filter.depths()[j], row.depth, 0.05) << "band " << j;
            EXPECT_GE(lowest[j], 0.003f) << "band " << j;
            if (row.lowestGain > 0.0)
            {
                // The gain follows a target that moves with the band's peak, so
                // it gets within about 2 dB of the deepest target, never past it.
                EXPECT_GE(lowest[j] / row.lowestGain, 0.97) << "band " << j;
                EXPECT_LE(lowest[j] / row.lowestGain, 1.3) << "band " << j;
            }
        }
    }
}

TEST(ToneFilter, KeepCheckSparesBandsAndEndsTheEvent)
{
    struct Row
    {
        int elapsed;
        std::array<float, 4> keepValue;
        bool hopReady;
        bool ends;
        std::array<uint8_t, 4> kept;
    };
    // A band is spared when its value passes the threshold for that moment: 0.6 fails against 0.7
    // after 50 samples but passes against 0.5 after 96, which is keepLateSamples. The event ends
    // only when all four are spared, so 1, 0, 1, 0 lets it run on.
    const Row rows[] = {
        { 20, { 0.8f, 0.8f, 0.8f, 0.8f }, true, false, { 0, 0, 0, 0 } }, // before keepCheckSamples (28)
        { 28, { 0.8f, 0.8f, 0.8f, 0.8f }, true, true, { 1, 1, 1, 1 } },
        { 50, { 0.6f, 0.6f, 0.6f, 0.6f }, true, false, { 0, 0, 0, 0 } }, // early threshold 0.7
        { 96, { 0.6f, 0.6f, 0.6f, 0.6f }, true, true, { 1, 1, 1, 1 } },  // late threshold 0.5
        { 50, { 0.8f, 0.1f, 0.9f, 0.1f }, true, false, { 1, 0, 1, 0 } },
        { 50, { 0.9f, 0.9f, 0.9f, 0.9f }, false, false, { 0, 0, 0, 0 } }, // no fresh hop report
    };
    const double rate = 48000.0;
    const int stepAt = 14400;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.elapsed);
        ToneFilter filter = preparedFilter(rate);
        // A step of 15 dB is 12 dB over the threshold, enough for full depth, so a band that is
        // not spared is cut far below the 0.5 tested at the end.
        const std::vector<float> input = steppedTones(rate, stepAt + 700, stepAt, 15.0);
        int eventStart = -1;
        std::array<float, 4> gainsAtEnd {};
        for (int i = 0; i < static_cast<int>(input.size()); ++i)
        {
            if (eventStart >= 0 && i - eventStart == row.elapsed)
            {
                filter.keepCheck(row.hopReady, row.keepValue);
                EXPECT_EQ(filter.getEventTimer() == 0, row.ends);
                if (row.ends)
                {
                    // An event ended early gets the same full pause as one that runs out: 576
                    // samples at 48 kHz.
                    EXPECT_EQ(filter.getRefractoryTimer(), 576);
                }
                for (int j = 0; j < 4; ++j)
                    EXPECT_EQ(filter.keepFlags()[j], row.kept[j]) << j;
            }
            float x = input[i];
            const uint32_t before = filter.getEventCount();
            filter.processPiece(&x, nullptr, &input[i], 1, true, 1.0f);
            // Events before the step belong to the background's onset from silence and must not
            // start the count.
            if (i >= stepAt && filter.getEventCount() != before)
                eventStart = i;
            // Sample 400 is inside the 480-sample event, so bands still cut are read before their
            // normal release, while bands spared at 96 have had 304 samples to recover.
            if (eventStart >= 0 && i - eventStart == 400)
                gainsAtEnd = filter.bandGains();
        }
        ASSERT_GE(eventStart, stepAt);
        // A spared band recovers while the others stay cut.
        for (int j = 0; j < 4; ++j)
        {
            if (row.kept[j])
            {
                EXPECT_GT(gainsAtEnd[j], 0.9f) << j;
            }
            else if (!row.ends)
            {
                EXPECT_LT(gainsAtEnd[j], 0.5f) << j;
            }
        }
    }
}

TEST(ToneFilter, StrengthBlendsTheFilteredSampleIn)
{
    std::vector<float> input = whiteNoise(9600, 0.01f, 3);
    for (int i = 4800; i < 5300; ++i)
        input[i] *= 60.0f;
    ToneFilter full = preparedFilter(48000.0);
    ToneFilter half = preparedFilter(48000.0);
    const std::vector<float> y = runPieces(full, input, true, 1.0f);
    const std::vector<float> blended = runPieces(half, input, true, 0.5f);
    int changed = 0;
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        // Exact equality holds only if strength acts on the final blend alone; had it fed back
        // into detection or filter state, the two runs would drift apart.
        ASSERT_EQ(blended[i], input[i] + (y[i] - input[i]) * 0.5f) << i;
        changed += y[i] != input[i] ? 1 : 0;
    }
    // Guards against an empty pass: if nothing were filtered, the blend formula would hold
    // trivially.
    EXPECT_GT(changed, 100);
    EXPECT_LT(test::powerDb(y, 4800, 500), test::powerDb(input, 4800, 500) - 6.0);
}

TEST(ToneFilter, NonFiniteSamplesCountAsSilence)
{
    ToneFilter filter = preparedFilter(48000.0);
    std::vector<float> input = whiteNoise(4800, 0.01f, 5);
    for (int i = 2400; i < 2600; ++i)
        input[i] *= 80.0f;
    input[2410] = std::numeric_limits<float>::quiet_NaN();
    input[2420] = std::numeric_limits<float>::infinity();
    const std::vector<float> out = runPieces(filter, input, true, 1.0f);
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        // A NaN kept in a recursive filter's state would spoil every later sample, so each finite
        // input after the bad ones must still give a finite output.
        if (std::isfinite(input[i]))
        {
            ASSERT_TRUE(std::isfinite(out[i])) << i;
        }
    }
    // While engaged, a non-finite output sample is replaced by the filtered 0.
    EXPECT_TRUE(std::isfinite(out[2410]));
    EXPECT_TRUE(std::isfinite(out[2420]));
    for (float g : filter.bandGains())
        EXPECT_TRUE(std::isfinite(g));
}

TEST(ToneFilter, BandsAboveTheRateSwitchOffAtLowRates)
{
    // At 8 kHz the 5 kHz and 9.5 kHz band high-passes would sit above 0.45 fs:
    // those bands are off, every band section is stable, and the cut of the
    // highest band that exists carries on to the top of the spectrum.
    ToneFilter filter = preparedFilter(8000.0);
    const ToneFilterDerived& v = filter.derived();
    EXPECT_EQ(v.bandOn[0], 1);
    EXPECT_EQ(v.bandOn[1], 1);
    EXPECT_EQ(v.bandOn[2], 0);
    EXPECT_EQ(v.bandOn[3], 0);
    for (int j = 0; j < 2; ++j)
        for (const BiquadCoefficients& c : { v.bandHighPass[j], v.bandLowPass[j] })
        {
            // Poles of 1 + a1 z^-1 + a2 z^-2 inside the unit circle.
            EXPECT_LT(std::fabs(c.a2), 1.0f) << j;
            EXPECT_LT(std::fabs(c.a1), 1.0f + c.a2) << j;
        }
    // Past half the rate the tangent turns negative: 4800 Hz at 8 kHz gives tan(0.6 pi) < 0. The
    // cap of 0.4 of the rate, here 3200 Hz, keeps k at about 3.08 at most.
    for (float k : v.shelfK)
        EXPECT_TRUE(std::isfinite(k) && k > 0.0f);

    std::vector<float> input = whiteNoise(16000, 0.01f, 9);
    for (int i = 8000; i < 8200; ++i)
        input[i] *= 100.0f;
    std::vector<float> out = input;
    float peakIn = 0.0f;
    float peakOut = 0.0f;
    bool cutSeen = false;
    for (int i = 0; i < static_cast<int>(input.size()); ++i)
    {
        filter.processPiece(&out[i], nullptr, &input[i], 1, true, 1.0f);
        const auto& g = filter.bandGains();
        // With equal gains the ratios g[2] / g[1] and g[3] / g[2] are 1, so the upper shelves are
        // flat and the cut of band 1 holds up to the top.
        ASSERT_EQ(g[2], g[1]) << i;
        ASSERT_EQ(g[3], g[1]) << i;
        cutSeen = cutSeen || g[1] < 0.5f;
        peakIn = std::max(peakIn, std::fabs(input[i]));
        peakOut = std::max(peakOut, std::fabs(out[i]));
    }
    EXPECT_GE(filter.getEventCount(), 1u);
    EXPECT_TRUE(cutSeen);
    EXPECT_TRUE(std::isfinite(peakOut));
    // Leaves room for filter overshoot but fails if a section becomes unstable and its output
    // grows.
    EXPECT_LE(peakOut, 1.5f * peakIn);
}
} // namespace
} // namespace quillane
