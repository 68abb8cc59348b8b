// The per-hop stage loops rewritten for speed (straight vector loops, the
// plan's own buffers, vector logarithms) held to the plain loops they
// replaced, on inputs with the awkward values the stages can meet: zeros,
// subnormals, NaN and infinities. Where only the order of exact operations
// changed, bit for bit; where the vector log replaced the scalar one, within
// a few units in the last place of the level.
#include "analysis/BandGrid.h"
#include "analysis/DecayCurve.h"
#include "analysis/DesignMath.h"
#include "analysis/InterferenceTiming.h"
#include "analysis/MaskFeatureStage.h"
#include "analysis/MaskGuards.h"
#include "analysis/MinimumPhaseDesigner.h"
#include "analysis/NoiseFloorTracker.h"
#include "analysis/ReverbEstimator.h"
#include "analysis/SpectrumAnalysis.h"
#include "analysis/VoiceMaskStage.h"
#include "dsp/FftPlan.h"
#include "InterferenceVectors.h"
#include "mask/MaskTestSupport.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
using testing::InterferenceVectors;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The same bits, or both NaN.
bool same(float a, float b)
{
    // NaNs count as equal whatever their sign and payload, since arithmetic in another order may
    // yield different ones.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    // Comparing bits tells -0 from +0, which == would not, and leaves no tolerance for rounding.
    std::uint32_t x, y;
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x == y;
}

// Reports up to five differences and returns normally, and a failed size check leaves only this
// helper. Callers therefore test HasFailure themselves to stop at the first hop that differs.
void expectSame(std::span<const float> actual, std::span<const float> expected, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    int misses = 0;
    for (std::size_t i = 0; i < actual.size() && misses < 5; ++i)
        if (!same(actual[i], expected[i]))
        {
            ADD_FAILURE() << what << "[" << i << "]: " << actual[i] << " against " << expected[i];
            ++misses;
        }
}

// Powers over twelve decades, with the awkward values at a few bins.
void fillPowers(std::mt19937& generator, std::vector<float>& v, bool awkward)
{
    std::uniform_real_distribution<float> exponent(-12.0f, 2.0f);
    for (float& x : v)
        x = std::pow(10.0f, exponent(generator));
    if (!awkward || v.size() < 40)
        return;
    const float special[] = { 0.0f, 1e-40f, nan, inf, 0.0f, 1e-45f };
    std::uniform_int_distribution<std::size_t> at(0, v.size() - 1);
    for (const float s : special)
        v[at(generator)] = s;
}

// ---- reverberation, noise and fast power estimates ----

// The loop the estimator ran before, on the history it keeps.
struct PlainReverbEstimate
{
    // The history has one row more than the late delay, so the row that lies that many hops behind
    // the newest is still there when it is read. n is declared first because the initialiser of
    // history uses it. g is a rise of 0.5 dB per second, applied to the noise estimate in each
    // hop.
    PlainReverbEstimate(int bins, int lateDelayHops, int earlyDelayHops, float hopSeconds)
        : n(static_cast<std::size_t>(bins)), late(lateDelayHops), early(earlyDelayHops),
          history(n * static_cast<std::size_t>(lateDelayHops + 1), 0.0f), phi(onePole(hopSeconds, 0.006f)),
          beta(onePole(hopSeconds, 0.6f)), g(std::pow(10.0f, 0.5f * hopSeconds / 10.0f))
    {
    }

    const float* row(int r) const { return history.data() + static_cast<std::size_t>(r) * n; }

    void estimate(const InterferenceView& view, const DecayCurve& curve, std::span<const float> decayRatio)
    {
        const int rows = late + 1;
        // pos is the newest row. The one after it in the ring is the oldest, late rows back, and
        // the one that store overwrites next.
        const float* lateRow = row((pos + 1) % rows);
        // The added rows are needed because % keeps the sign of a negative number: with 5 rows,
        // pos 1 and a delay of 3, -2 % 5 is -2 and the row becomes 3.
        const float* earlyRow = row(((pos - early) % rows + rows) % rows);
        for (std::size_t k = 0; k < n; ++k)
        {
            const float a = curve.reverbDecayPerHop[k];
            const float c = (1.0f - a) * decayRatio[k];
            const float lateValue = a * view.reverbEstimateA[k] + c * curve.reverbDecayA[k] * lateRow[k];
            view.reverbEstimateA[k] = lateValue;
            view.reverbEstimateB[k] = a * view.reverbEstimateB[k] + c * curve.reverbDecayB[k] * earlyRow[k];
            const float floor = view.noiseFloor[k];
            const float smoothed = view.smoothedPower[k];
            float noise = view.noiseEstimate[k];
            // 1.9952624 is 3 dB. The noise estimate learns only while the smoothed power stays
            // within 3 dB of what reverb and noise explain: with both at 1, below about 3.99. A
            // NaN power fails the comparison and skips the learning.
            if (smoothed < 1.9952624f * (lateValue + std::max(noise, floor)))
                noise = beta * noise + (1.0f - beta) * std::max(floor, smoothed - lateValue);
            // std::max returns its first argument when the comparison fails, so a NaN noise
            // estimate is replaced by the floor while a NaN floor passes through. Swapping the
            // arguments would change the result on awkward input.
            view.noiseEstimate[k] = g * std::max(floor, noise);
            view.fastPower[k] = phi * view.fastPower[k] + (1.0f - phi) * view.powerSpectrum[k];
        }
        const float* f = view.fastPower.data();
        const auto last = static_cast<std::ptrdiff_t>(n) - 1;
        // Indices past either end read the edge bin, so the five weights, which sum to 1, keep
        // their total even with a single bin.
        auto at = [f, last](std::ptrdiff_t i) { return f[std::clamp<std::ptrdiff_t>(i, 0, last)]; };
        for (std::ptrdiff_t k = 0; k <= last; ++k)
            view.fastPowerSpread[k] = (1.0f / 12.0f) * at(k - 2) + 0.25f * at(k - 1) + (1.0f / 3.0f) * at(k) +
                                      0.25f * at(k + 1) + (1.0f / 12.0f) * at(k + 2);
    }

    // What learnDecayRatio stores: this hop's clean power in the next row.
    void store(const InterferenceView& view, std::span<const float> gain)
    {
        // Writes into the row that estimate read as the late one, so it must run after estimate in
        // each hop.
        const int written = (pos + 1) % (late + 1);
        float* clean = history.data() + static_cast<std::size_t>(written) * n;
        for (std::size_t k = 0; k < n; ++k)
            clean[k] = gain[k] * gain[k] * view.powerSpectrum[k];
        pos = written;
    }

    std::size_t n;
    int late;
    int early;
    std::vector<float> history;
    int pos = 0;
    float phi;
    float beta;
    float g;
};

TEST(StageLoops, ReverbEstimateEqualsThePlainLoop)
{
    // Sizes of 5 bins or fewer are no wider than the spreading kernel, where both clamped edges
    // can come into play at once.
    for (const int bins : { 1, 2, 3, 5, 513, 1025 })
    {
        SCOPED_TRACE(bins);
        const float hopSeconds = 64.0f / 48000.0f;
        ReverbEstimator estimator;
        estimator.prepare(bins, hopSeconds);
        DecayCurve curve;
        curve.prepare(bins, 24000.0f / static_cast<float>(std::max(1, bins - 1)), hopSeconds,
                      estimator.getLateDelayHops(), estimator.getEarlyDelayHops());
        const std::array<float, 7> seconds { 0.3f, 0.5f, 0.8f, 1.2f, 1.0f, 0.7f, 0.4f };
        updateDecayCurve(curve, seconds, DecayCurveConfig {});
        PlainReverbEstimate plain(bins, estimator.getLateDelayHops(), estimator.getEarlyDelayHops(), hopSeconds);

        // Each side keeps its own estimates across the hops. Only the inputs are copied over
        // below, so an error in the carried state would show in later hops.
        InterferenceVectors stage(bins);
        InterferenceVectors reference(bins);
        std::mt19937 generator(11);
        std::vector<float> gain(static_cast<std::size_t>(bins));
        std::uniform_real_distribution<float> gains(0.0f, 1.0f);
        for (int hop = 0; hop < 40; ++hop)
        {
            const bool awkward = hop % 7 == 3;
            fillPowers(generator, stage.powerSpectrum, awkward);
            fillPowers(generator, stage.smoothedPower, awkward);
            fillPowers(generator, stage.noiseFloor, awkward);
            for (float& x : stage.noiseFloor)
                x *= 0.1f;
            reference.powerSpectrum = stage.powerSpectrum;
            reference.smoothedPower = stage.smoothedPower;
            reference.noiseFloor = stage.noiseFloor;

            plain.estimate(reference.view(), curve, estimator.getDecayRatio());
            estimator.estimate(stage.view(), curve);
            expectSame(stage.reverbEstimateA, reference.reverbEstimateA, "reverbEstimateA");
            expectSame(stage.reverbEstimateB, reference.reverbEstimateB, "reverbEstimateB");
            expectSame(stage.noiseEstimate, reference.noiseEstimate, "noiseEstimate");
            expectSame(stage.fastPower, reference.fastPower, "fastPower");
            expectSame(stage.fastPowerSpread, reference.fastPowerSpread, "fastPowerSpread");
            if (::testing::Test::HasFailure())
                return;

            // Deep cuts at some bins, so the learner moves the decay ratio.
            for (float& x : gain)
                x = gains(generator) < 0.3f ? 0.05f : 1.0f;
            estimator.learnDecayRatio(stage.view(), gain);
            plain.store(reference.view(), gain);
        }
    }
}

// ---- noise floor ----

// The tracker as it ran before.
struct PlainNoiseFloor
{
    // Infinity marks a sub-window not yet measured: any finite power is smaller, and an unfilled
    // row never lowers the minimum.
    PlainNoiseFloor(int bins, float hopSeconds)
        : n(static_cast<std::size_t>(bins)), hops(subWindowHopsFor(hopSeconds)), current(n, inf),
          minima(n * NoiseFloorTracker::ringRows, inf), ring(n, inf)
    {
    }

    void update(std::span<const float> smoothed, std::span<float> floor)
    {
        // std::min keeps its first argument against NaN, so a NaN power is passed over rather than
        // stored.
        for (std::size_t k = 0; k < n; ++k)
            current[k] = std::min(current[k], smoothed[k]);
        if (++count >= hops)
        {
            std::copy(current.begin(), current.end(), minima.begin() + static_cast<std::ptrdiff_t>(n * slot));
            slot = (slot + 1) % NoiseFloorTracker::ringRows;
            std::fill(current.begin(), current.end(), inf);
            count = 0;
            // Rebuilt from all rows because the overwritten one may have held the minimum. This
            // runs once per sub-window, not once per hop.
            std::copy(minima.begin(), minima.begin() + static_cast<std::ptrdiff_t>(n), ring.begin());
            for (std::size_t r = 1; r < NoiseFloorTracker::ringRows; ++r)
                for (std::size_t k = 0; k < n; ++k)
                    ring[k] = std::min(ring[k], minima[r * n + k]);
        }
        for (std::size_t k = 0; k < n; ++k)
        {
            // The running sub-window counts as well, so a drop in power shows in the same hop.
            float m = std::min(current[k], ring[k]);
            // Reached when the whole span has brought nothing finite. The present power then
            // stands in, even if it is not finite itself.
            if (!std::isfinite(m))
                m = smoothed[k];
            floor[k] = 2.0f * m;
        }
    }

    std::size_t n;
    int hops;
    std::vector<float> current;
    std::vector<float> minima;
    std::vector<float> ring;
    int count = 0;
    std::size_t slot = 0;
};

TEST(StageLoops, NoiseFloorEqualsThePlainLoop)
{
    // 515 leaves three bins over after groups of 4, 8 or 16, so a vector loop has a remainder to
    // handle.
    const int bins = 515;
    const float hopSeconds = 64.0f / 48000.0f;
    NoiseFloorTracker tracker;
    tracker.prepare(bins, hopSeconds);
    PlainNoiseFloor plain(bins, hopSeconds);
    std::mt19937 generator(5);
    std::vector<float> smoothed(bins), floor(bins), plainFloor(bins);
    // Long enough to fill and turn the whole ring of sub-windows.
    const int hops = subWindowHopsFor(hopSeconds) * (NoiseFloorTracker::ringRows + 3);
    for (int hop = 0; hop < hops; ++hop)
    {
        fillPowers(generator, smoothed, hop % 5 == 2);
        tracker.update(smoothed, floor);
        plain.update(smoothed, plainFloor);
        expectSame(floor, plainFloor, "noiseFloor");
        if (::testing::Test::HasFailure())
            return;
    }
}

// ---- spectrum analysis ----

// The analysis as it ran before, through the copying transform.
struct PlainSpectrum
{
    // The window is copied from the analysis under test, so a difference cannot come from the
    // window itself. smoothed takes its size from power, which must therefore be declared before
    // it.
    PlainSpectrum(int size, int hop, double rate, std::span<const float> w)
        : n(size), h(hop), plan(fftOrderFor(size)), history(static_cast<std::size_t>(size), 0.0f),
          frame(static_cast<std::size_t>(2 * size), 0.0f), power(static_cast<std::size_t>(size / 2 + 1), 0.0f),
          smoothed(power.size(), 1e-10f), window(w.begin(), w.end()),
          a(std::exp(-static_cast<float>(static_cast<double>(hop) / rate) / 0.008f))
    {
    }

    void processHop(std::span<const float> in)
    {
        std::copy(history.begin() + h, history.end(), history.begin());
        bool burst = false;
        const float limit = SpectrumAnalysis::burstSampleLimit;
        for (int i = 0; i < h; ++i)
        {
            const float x = in[static_cast<std::size_t>(i)];
            float& to = history[static_cast<std::size_t>(n - h + i)];
            // Written so that NaN fails the test and takes the path below together with the values
            // beyond the limit.
            if (std::abs(x) <= limit)
            {
                to = x;
                continue;
            }
            burst = true;
            // NaN fails both comparisons and becomes 0.
            to = x > 0.0f ? limit : (x < 0.0f ? -limit : 0.0f);
        }
        // Hops until the sample has left the window, rounded up: 16 for 1024 and 64, 4 for 16 and
        // 4. Another burst starts the count again.
        if (burst)
            burstHopsLeft = (n + h - 1) / h;
        // Set before the count goes down, so the hop that brings the burst is held as well.
        held = burstHopsLeft > 0;
        if (burstHopsLeft > 0)
            --burstHopsLeft;
        for (int i = 0; i < n; ++i)
            frame[static_cast<std::size_t>(i)] = history[static_cast<std::size_t>(i)] * window[static_cast<std::size_t>(i)];
        plan.forward(frame.data());
        float total = 0.0f;
        for (std::size_t k = 0; k < power.size(); ++k)
        {
            power[k] = frame[2 * k] * frame[2 * k] + frame[2 * k + 1] * frame[2 * k + 1];
            total += power[k];
        }
        // Comes before the hold: non-finite powers reset the average to its seed even while a
        // burst holds it.
        if (!std::isfinite(total))
        {
            std::fill(smoothed.begin(), smoothed.end(), 1e-10f);
            return;
        }
        if (held)
            return;
        for (std::size_t k = 0; k < power.size(); ++k)
            smoothed[k] = (1.0f - a) * power[k] + a * smoothed[k];
    }

    int n;
    int h;
    FftPlan plan;
    std::vector<float> history;
    std::vector<float> frame;
    std::vector<float> power;
    std::vector<float> smoothed;
    std::vector<float> window;
    float a;
    int burstHopsLeft = 0;
    bool held = false;
};

TEST(StageLoops, SpectrumAnalysisEqualsThePlainLoop)
{
    struct Case
    {
        int size;
        int hop;
        double rate;
    };
    for (const Case c : { Case { 1024, 64, 48000.0 }, Case { 2048, 128, 96000.0 }, Case { 16, 4, 8000.0 } })
    {
        SCOPED_TRACE(c.size);
        SpectrumAnalysis analysis;
        analysis.prepare(c.size, c.hop, c.rate);
        PlainSpectrum plain(c.size, c.hop, c.rate, analysis.analysisWindow());
        std::mt19937 generator(3);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::vector<float> hop(static_cast<std::size_t>(c.hop));
        // With 16 hops of hold and a burst every 11, the two larger cases stay held from the first
        // burst to the end. The smallest holds for 4 hops and then averages again for 7, so it
        // covers the release.
        for (int index = 0; index < 60; ++index)
        {
            for (float& x : hop)
                x = noise(generator);
            // Samples beyond the limit, not finite and subnormal now and then.
            if (index % 11 == 4)
            {
                hop[0] = 100.0f;
                hop[1] = -inf;
                hop[2] = nan;
                hop[3] = 1e-42f;
            }
            analysis.processHop(hop);
            plain.processHop(hop);
            expectSame(analysis.spectrum(), plain.frame, "spectrum");
            expectSame(analysis.powerSpectrum(), plain.power, "power");
            expectSame(analysis.smoothedPower(), plain.smoothed, "smoothed");
            expectSame(analysis.analysisHistory(), plain.history, "history");
            EXPECT_EQ(analysis.holdsEstimates(), plain.held);
            // Samples are cut before the transform, so not even the infinite and NaN ones reach
            // the powers.
            EXPECT_EQ(analysis.hopPowersFinite(), true);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// ---- band grid ----

TEST(StageLoops, BandGridExpandEqualsThePerBinMap)
{
    struct Case
    {
        double rate;
        int fftSize;
    };
    for (const Case c : { Case { 8000.0, 256 }, Case { 44100.0, 1024 }, Case { 48000.0, 1024 }, Case { 96000.0, 2048 },
                          Case { 192000.0, 4096 }, Case { 768000.0, 1024 } })
    {
        SCOPED_TRACE(c.rate);
        BandGrid grid;
        grid.prepare(c.rate, c.fftSize);
        std::array<float, BandGrid::numBands> values {};
        std::mt19937 generator(9);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        for (float& v : values)
            v = value(generator);
        // Interpolation spreads these into the intervals on both sides. Next to an infinite band
        // the outcome depends on the formula: at a fraction of 0, the product 0 x inf gives NaN,
        // so a shortcut that returned the lower band's value there would be noticed.
        values[3] = nan;
        values[7] = inf;
        values[12] = 1e-40f;
        values[31] = 0.0f;

        std::vector<float> out(static_cast<std::size_t>(grid.numBins()), -1.0f);
        std::vector<float> plain(out.size());
        grid.expand(values, out);
        for (std::size_t i = 0; i < plain.size(); ++i)
        {
            // Band k + 1 is read as well, so the index must stop at the last band but one, 30.
            const int k = grid.binBandIndex()[i];
            plain[i] = values[k] + (values[k + 1] - values[k]) * grid.binBandFraction()[i];
        }
        expectSame(out, plain, "expand");

        // A shorter output takes the first bins only.
        std::vector<float> part(plain.size() / 3, -1.0f);
        grid.expand(values, part);
        expectSame(part, std::span<const float>(plain).first(part.size()), "expand, shorter");
    }
}

// ---- minimum-phase design ----

// The design as it ran before, through the copying transform.
void plainDesign(int n, std::span<const float> gain, std::span<const float> fade, std::span<float> taps)
{
    // The transform has 2n points for n taps, so the log gain needs n + 1 points up to half the
    // rate, twice as fine as the bins the gain is given on.
    FftPlan plan(fftOrderFor(2 * n));
    const int bins = n / 2 + 1;
    const int length = 2 * n;
    std::vector<float> logGain(static_cast<std::size_t>(n + 1));
    std::vector<float> c(static_cast<std::size_t>(2 * length)), s(static_cast<std::size_t>(2 * length));
    for (int i = 0; i <= n; ++i)
    {
        // Even points take a bin as it is, odd ones the mean of the two around them: point 5 is
        // (gain[2] + gain[3]) / 2.
        const int j = i / 2;
        const float v = (i % 2 == 1 && j + 1 < bins) ? 0.5f * (gain[j] + gain[j + 1]) : gain[std::min(j, bins - 1)];
        // With the floor as first argument, std::max also turns NaN into the floor, so the
        // logarithm sees positive numbers only.
        logGain[i] = std::max(MinimumPhaseDesigner::gainFloor, v);
    }
    naturalLogInPlace(logGain.data(), n + 1);
    std::copy(logGain.begin(), logGain.end(), c.begin());
    // Mirrored about n, the log gain is even, so its transform is real and only the real parts are
    // read below.
    for (int i = n + 1; i < length; ++i)
        c[i] = logGain[length - i];
    plan.forward(c.data());
    const float scale = 1.0f / static_cast<float>(length);
    // Folds the cepstrum: places 1 to n - 1 are doubled, 0 and n are kept once and the rest is
    // cleared. Its transform then has the log magnitude as real part and the matching minimum
    // phase as imaginary part.
    s[0] = c[0] * scale;
    for (int i = 1; i < n; ++i)
        s[i] = (2.0f * scale) * c[2 * i];
    s[n] = c[2 * n] * scale;
    std::fill(s.begin() + n + 1, s.begin() + length, 0.0f);
    plan.forward(s.data());
    polarFromLogInPlace(s.data(), n + 1);
    float* u = c.data();
    u[0] = s[0];
    u[n] = s[2 * n];
    // An inverse transform by means of a forward one. Each bin enters as real plus imaginary part,
    // its mirror as real minus imaginary. Adding the two parts of the forward result then gives
    // the time signal, as the cross terms cancel by symmetry.
    for (int k = 1; k < n; ++k)
    {
        u[k] = s[2 * k] + s[2 * k + 1];
        u[length - k] = s[2 * k] - s[2 * k + 1];
    }
    plan.forward(u);
    // Taps are stored backwards: response sample 0 goes to the last place, 63 for n = 64. The fade
    // is indexed by time, before the reversal.
    for (int j = 0; j < n; ++j)
        taps[n - 1 - j] = (u[2 * j] + u[2 * j + 1]) * scale * fade[j];
}

TEST(StageLoops, MinimumPhaseDesignEqualsThePlainLoops)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
        for (const int n : { 64, 1024, 2048 })
        {
            SCOPED_TRACE(n);
            MinimumPhaseDesigner designer;
            designer.prepare(n);
            std::mt19937 generator(static_cast<unsigned>(n));
            std::uniform_real_distribution<float> value(0.0f, 1.2f);
            for (int round = 0; round < 3; ++round)
            {
                std::vector<float> gain(static_cast<std::size_t>(designer.numBins()));
                for (float& g : gain)
                    g = value(generator);
                if (round == 1)
                {
                    // What the floor takes: zero, negative, subnormal and NaN gains.
                    gain[0] = 0.0f;
                    gain[3] = -0.5f;
                    gain[5] = 1e-40f;
                    gain[gain.size() / 2] = nan;
                    gain.back() = 0.0f;
                }
                if (round == 2)
                    std::fill(gain.begin(), gain.end(), 1.0f);
                std::vector<float> taps(static_cast<std::size_t>(n), -1.0f), plain(taps.size());
                designer.design(gain, taps);
                plainDesign(n, gain, designer.firTaper(), plain);
                expectSame(taps, plain, "taps");
            }
        }
    });
}

// ---- mask features ----

TEST(StageLoops, MaskFeaturesMatchThePlainLoops)
{
    const double rate = 48000.0;
    const int hopSize = 64;
    BandGrid grid;
    grid.prepare(rate, 1024);
    const auto bins = static_cast<std::size_t>(grid.numBins());
    MaskFeatureStage stage;
    stage.prepare(grid, rate, hopSize);

    std::mt19937 generator(21);
    std::vector<float> power(bins), reverbA(bins), reverbB(bins), floor(bins), noise(bins), gain(bins), ring(bins);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::array<float, 7> decay { 0.01f, 0.3f, 0.5f, nan, 1.5f, 0.0f, 2.0f };

    // The plain sums and features, as before.
    std::array<float, 8 * BandGrid::numBands> sums {};
    std::array<float, BandGrid::numBands> previous {};
    previous.fill(-100.0f);
    float peak = -100.0f;
    // The peak falls by 6 dB per second and a step spans two hops: 6 x 128 / 48000 = 0.016 dB.
    const float peakFall = static_cast<float>(6.0 * (2.0 * hopSize / rate));
    auto levelDb = [](float p) { return 10.0f * std::log10(p + 1e-20f); };
    // Rows of 32 bands, laid out as in the stage's bandSums: power, reverb A, floor, noise, gain,
    // ring score, reverb B and flatness.
    auto sum = [&](int which, int k) -> float& { return sums[static_cast<std::size_t>(which * 32 + k)]; };

    for (int hop = 0; hop < 12; ++hop)
    {
        fillPowers(generator, power, hop == 5);
        fillPowers(generator, reverbA, false);
        fillPowers(generator, reverbB, false);
        fillPowers(generator, floor, false);
        fillPowers(generator, noise, hop == 7);
        for (float& g : gain)
            g = unit(generator);
        for (float& r : ring)
            r = 3.0f * unit(generator);
        // A NaN score is passed over; in a long band (the top ones) too.
        ring[bins - 3] = nan;
        ring[bins / 2] = nan;
        ring[5] = -0.0f;
        const MaskFeatureInputs in { power, reverbA, reverbB, floor, noise, gain, ring, decay };
        const bool step = stage.addHop(in);

        const auto& edges = grid.edges();
        for (int k = 0; k < 32; ++k)
        {
            const int first = std::min<int>(edges[k], static_cast<int>(bins));
            const int end = std::min<int>(edges[k + 1], static_cast<int>(bins));
            if (end <= first)
                continue;
            const auto count = static_cast<float>(end - first);
            // One loop per sum, each from the lowest bin up. Single-precision sums depend on the
            // order of addition, and the rows other than the flatness are compared bit for bit.
            float sp = 0, sa = 0, sf = 0, sn = 0, sb = 0, sg = 0, sl = 0;
            for (int i = first; i < end; ++i)
                sp += power[i];
            for (int i = first; i < end; ++i)
                sa += reverbA[i];
            for (int i = first; i < end; ++i)
                sf += floor[i];
            for (int i = first; i < end; ++i)
                sn += noise[i];
            for (int i = first; i < end; ++i)
                sb += reverbB[i];
            for (int i = first; i < end; ++i)
                sg += gain[i];
            for (int i = first; i < end; ++i)
                sl += std::log(power[i] + 1e-20f);
            sum(0, k) += sp;
            sum(1, k) += sa;
            sum(2, k) += sf;
            sum(3, k) += sn;
            sum(4, k) += sg / count;
            // The largest ring score runs over both hops of a step. std::max keeps r when the
            // score is NaN.
            float r = std::max(0.0f, sum(5, k));
            for (int i = first; i < end; ++i)
                r = std::max(r, ring[i]);
            sum(5, k) = r;
            sum(6, k) += sb;
            // 4.3429446 is 10 / ln 10, so this is the mean level less the level of the mean, in
            // dB: powers 1 and 100 give 10 - 17.03 = -7.03 dB. A band of equal powers gives about
            // 0.
            sum(7, k) += 4.3429446f * (sl / count - std::log(sp / count + 1e-20f));
        }
        // The sums and the largest ring scores exact, the flatness within the
        // vector log's error; NaN and infinities where the plain sums have them.
        for (std::size_t i = 0; i < 8 * 32 && !step; ++i)
        {
            if (i / 32 != 7 || !std::isfinite(sums[i]))
                EXPECT_TRUE(same(stage.bandSums[i], sums[i])) << i;
            else
                EXPECT_NEAR(stage.bandSums[i], sums[i], 1e-4 + 1e-5 * std::abs(sums[i])) << i;
        }

        if (!step)
            continue;
        using namespace maskFeature;
        MaskFeatures plain {};
        float total = 0.0f;
        for (int k = 0; k < 32; ++k)
            total += sum(0, k);
        const float t = levelDb(total);
        // The peak jumps up at once and falls slowly: from -10 dB with a total of -20 dB it goes
        // to -10.016, and the feature is -9.984. A NaN total only lets it fall.
        peak = std::max(peak - peakFall, t);
        plain[totalAgainstPeak] = std::clamp(t - peak, -80.0f, 0.0f);
        for (int k = 0; k < 32; ++k)
        {
            const float l = levelDb(sum(0, k));
            plain[bandLevel + k] = std::clamp(l - t, -80.0f, 0.0f);
            plain[againstReverbA + k] = std::clamp(l - levelDb(sum(1, k)), -20.0f, 50.0f);
            plain[againstNoiseEstimate + k] = std::clamp(l - levelDb(sum(3, k)), -20.0f, 50.0f);
            plain[againstNoiseFloor + k] = std::clamp(l - levelDb(sum(2, k)), -20.0f, 50.0f);
            plain[suppressionLevel + k] = std::clamp(20.0f * std::log10(0.5f * sum(4, k) + 1e-20f), -50.0f, 0.0f);
            plain[levelChange + k] = std::clamp(l - previous[k], -30.0f, 30.0f);
            // Kept as it is, even when not finite, so the level change of the following step can
            // be non-finite too and end as 0.
            previous[k] = l;
            plain[ringScore + k] = std::log(1.0f + sum(5, k));
            plain[againstReverbB + k] = std::clamp(l - levelDb(sum(6, k)), -20.0f, 50.0f);
            plain[flatness + k] = std::clamp(0.5f * sum(7, k), -30.0f, 0.0f);
        }
        for (int j = 0; j < 7; ++j)
            plain[decayTime + j] = std::log(std::max(0.05f, decay[static_cast<std::size_t>(j)]));
        // Replaces NaN after the clamps, because std::clamp lets it through.
        for (float& f : plain)
            if (!std::isfinite(f))
                f = 0.0f;
        // Levels in dB: a few units in the last place of a level of up to 200 dB.
        for (std::size_t i = 0; i < plain.size(); ++i)
            EXPECT_NEAR(stage.features[i], plain[i], 1e-4) << "feature " << i;
        sums.fill(0.0f);
    }
}

// ---- mask guards ----

TEST(StageLoops, MaskGuardLevelsMatchThePlainLoop)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
        BandGrid grid;
        grid.prepare(48000.0, 1024);
        MaskGuards guards;
        guards.prepare(grid, 4, 300, 2.0f * 64.0f / 48000.0f);
        MaskGains gains {};
        std::mt19937 generator(2);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        for (float& g : gains)
            g = value(generator);
        // Zero, NaN, the subnormal and -1 all meet the 1e-4 bound, which is -80 dB. Infinity
        // passes through and needs its own comparison below, because a difference of infinities is
        // NaN.
        gains[0] = 0.0f;
        gains[1] = nan;
        gains[2] = 1e-40f;
        gains[3] = 1e-4f;
        gains[4] = 1.0f;
        gains[5] = inf;
        gains[6] = -1.0f;
        guards.update(MaskGuardConfig {}, gains, MaskGuardInputs {});
        for (int k = 0; k < BandGrid::numBands; ++k)
        {
            const float plain = 20.0f * std::log10(std::max(1e-4f, gains[static_cast<std::size_t>(k)]));
            if (std::isinf(plain))
                EXPECT_EQ(guards.maskBandDb[static_cast<std::size_t>(k)], plain) << k;
            else
                EXPECT_NEAR(guards.maskBandDb[static_cast<std::size_t>(k)], plain, 1e-5) << k;
        }
    });
}

TEST(StageLoops, MaskGuardHowlTimersMatchThePlainLoop)
{
    BandGrid grid;
    grid.prepare(48000.0, 1024);
    const float dt = 2.0f * 64.0f / 48000.0f;
    MaskGuards guards;
    guards.prepare(grid, 4, 300, dt);
    MaskGuardConfig config;
    config.howlLevelDb = 6.0f;
    config.bandHowlHoldSec = 0.05f;
    // The howl level as an amplitude ratio: 6 dB gives about 0.501, so the gains of 0.1 and 0.2
    // below fall under it and the ordinary ones from 0.6 up do not.
    const float a = std::pow(10.0f, -config.howlLevelDb / 20.0f);
    std::mt19937 generator(31);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const MaskGains gains {};
    for (int step = 0; step < 60; ++step)
    {
        // Scenes with a few howl cuts and reducer cuts (NaN among them), over
        // vectors that cover all bins or stop short of the top bands.
        const std::size_t size = step % 4 == 3 ? 200 : 513;
        std::vector<float> howl(size), reducer(size);
        for (std::size_t i = 0; i < size; ++i)
        {
            howl[i] = unit(generator) < 0.003f ? 8.0f : 3.0f * unit(generator);
            reducer[i] = unit(generator) < 0.003f ? 0.1f : 0.6f + 0.4f * unit(generator);
        }
        howl[size / 2] = nan;
        reducer[size / 3] = nan;
        MaskGuardInputs in;
        in.broadbandGain = step % 13 == 5 ? 0.2f : 1.0f;
        in.howlDepth = howl;
        in.reducerGain = reducer;
        in.reducerStrength = step % 3 == 0 ? 0.0f : 1.0f;
        in.reducerEventHold = step % 5 == 1 ? 0.1f : 0.0f;
        in.maxHowlDepthDb = step % 7 == 2 ? 9.0f : 0.0f;
        config.howlBandSpread = step % 2;

        // Taken from the guards before update changes them, so a difference in one step does not
        // carry into the next.
        std::array<float, 32> plain = guards.bandHowlTimer;
        const bool global = in.broadbandGain < a;
        // A reducer event clears timers only when neither the deepest howl cut nor the broadband
        // gain points to howling. While it does, reducer cuts do not flag bands either.
        const bool reducerHold = in.reducerStrength > 0.0f && in.reducerEventHold > 0.0f &&
                                 !(in.maxHowlDepthDb > config.howlLevelDb || global);
        const bool reducerTest = in.reducerStrength > 0.0f && !reducerHold;
        std::array<bool, 32> flagged {};
        for (int k = 0; k < 32; ++k)
        {
            bool flag = global;
            for (int b = grid.edges()[k]; !flag && b < grid.edges()[k + 1]; ++b)
            {
                const auto i = static_cast<std::size_t>(b);
                if (i < howl.size() && howl[i] > config.howlLevelDb)
                    flag = true;
                else if (reducerTest && i < reducer.size() && reducer[i] < a)
                    flag = true;
            }
            flagged[static_cast<std::size_t>(k)] = flag;
        }
        for (int k = 0; k < 32; ++k)
        {
            // A flag spreads to howlBandSpread bands on either side, cut off at the first and last
            // band.
            bool near = false;
            for (int j = std::max(0, k - config.howlBandSpread); j <= std::min(31, k + config.howlBandSpread); ++j)
                near = near || flagged[static_cast<std::size_t>(j)];
            float& timer = plain[static_cast<std::size_t>(k)];
            // A nearby flag wins over the reducer hold, and both win over the countdown. With a
            // hold of 0.05 s and steps of about 2.67 ms, a timer left alone runs out after 19
            // steps.
            timer = near ? config.bandHowlHoldSec : (reducerHold ? 0.0f : std::max(0.0f, timer - dt));
        }
        guards.update(config, gains, in);
        EXPECT_EQ(guards.bandHowlTimer, plain) << step;
    }
}

// ---- voice mask post-processing ----

// The refinement, release, onset hold and group combination as they ran
// before (scalar dB conversions), from the stage's state before the step.
struct PlainMaskPost
{
    // The bound of 1e-4 keeps the level at or above -80 dB and takes in zero and NaN.
    static float gainDb(float g) { return 20.0f * std::log10(std::max(1e-4f, g)); }
    static float dbGain(float db) { return std::pow(10.0f, db / 20.0f); }

    void run(const VoiceMaskConfig& config, const MaskGuards& guards, const MaskGains& raw, const MaskGains& refined,
             std::span<const float, 32> lastBandPower, float dt)
    {
        constexpr int bands = BandGrid::numBands;
        gains = raw;
        const float c = std::exp(-dt / (config.maskBSmoothMs / 1000.0f));
        const float width = std::max(0.001f, config.maskBBlendHighDb - config.maskBBlendLowDb);
        for (std::size_t i = 0; i < maskOutputCount; ++i)
        {
            const float m = gainDb(gains[i]);
            const float b = gainDb(refined[i]);
            // The deeper the main mask cuts, the more the refinement counts. With limits 3 and 15,
            // a main gain of -9 dB has weight 0.5, and a refined gain of -17 dB then gives a
            // change of -8 x 0.5 = -4 dB. A refined gain above the main one asks for no change.
            const float w = std::clamp((-m - config.maskBBlendLowDb) / width, 0.0f, 1.0f);
            float d = std::min(b - m, 0.0f) * w;
            // i % bands finds the band of an output, since the outputs are groups of bands that
            // share one timer per band.
            if (config.refineHowlOnly && !guards.maskQuiet && guards.bandHowlTimer[i % bands] <= 0.0f)
                d = 0.0f;
            // Less extra cut is taken at once, more is approached with the smoothing time.
            refineDeltaDb[i] = d > refineDeltaDb[i] ? d : c * refineDeltaDb[i] + (1.0f - c) * d;
            gains[i] = dbGain(m + refineDeltaDb[i]);
        }
        const float r = std::exp(-dt / (config.maskReleaseMs / 1000.0f));
        for (std::size_t i = 0; i < maskOutputCount; ++i)
        {
            const bool howl = guards.bandHowlTimer[i % bands] > 0.0f;
            const float m = gainDb(gains[i]);
            const float s = releaseDb[i];
            // Howling switches the smoothing off, so only a fall rate above 0 limits how fast the
            // gain drops.
            const float a = howl ? 0.0f : r;
            float next = m > s + config.maskReleaseJumpDb ? m : (1.0f - a) * m + a * s;
            const float rate = howl ? config.maskHowlFallRate : (guards.maskQuiet ? config.maskQuietFallRate : 0.0f);
            if (rate > 0.0f)
                next = std::max(next, s - dt * rate);
            releaseDb[i] = next;
            gains[i] = dbGain(next);
        }
        const float h = std::exp(-dt / 0.08f);
        const float f = dbGain(-config.bandReleaseParam);
        for (std::size_t i = 0; i < bands; ++i)
        {
            const float level = 10.0f * std::log10(lastBandPower[i] + 1e-20f);
            const float floorDb = onsetFloorDb[i];
            // Uses the floor from before this step; updated first, the floor would already have
            // moved towards the onset.
            if (level - floorDb > config.bandReleaseFloorDb)
                onsetTimer[i] = config.bandReleaseHoldMs / 1000.0f;
            else
                onsetTimer[i] = std::max(0.0f, onsetTimer[i] - dt);
            // The floor follows a drop at once and a rise over 80 ms, so a sudden onset stands
            // above it for a while. A band with no power counts as -200 dB.
            onsetFloorDb[i] = level < floorDb ? level : (1.0f - h) * level + h * floorDb;
            // During the hold the three groups get a least gain of f, but not while the guards
            // report quiet or outside the speech range.
            if (onsetTimer[i] > 0.0f && guards.bandInSpeechRange(static_cast<int>(i)) && !guards.maskQuiet)
                for (std::size_t group = 0; group < 3; ++group)
                    gains[group * bands + i] = std::max(gains[group * bands + i], f);
        }
        // The groups add in dB: a weight of 1 leaves its group out, and 1.2 with that group at -5
        // dB adds another -1 dB. The sum is capped at 0 dB, so the mask does not amplify.
        for (std::size_t i = 0; i < bands; ++i)
            bandMask[i] = dbGain(std::min(0.0f, gainDb(gains[i]) + (config.noiseWeight1 - 1.0f) * gainDb(gains[i + bands]) +
                                                    (config.noiseWeight2 - 1.0f) * gainDb(gains[i + 2 * bands])));
        // Bands 5 to 21 are 17 bands, and the mean is over the first group after the onset hold
        // has raised it.
        float sum = 0.0f;
        for (std::size_t k = 5; k <= 21; ++k)
            sum += gainDb(gains[k]);
        midMeanDb = sum / 17.0f;
    }

    MaskGains gains {};
    std::array<float, maskOutputCount> refineDeltaDb {};
    std::array<float, maskOutputCount> releaseDb {};
    std::array<float, 32> onsetFloorDb {};
    std::array<float, 32> onsetTimer {};
    std::array<float, 32> bandMask {};
    float midMeanDb = 0.0f;
};

TEST(StageLoops, VoiceMaskPostProcessingMatchesThePlainLoops)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
        const float dt = 2.0f * 64.0f / 48000.0f;
        BandGrid grid;
        grid.prepare(48000.0, 1024);
        VoiceMaskStage stage;
        stage.prepare(grid, 6, 107, dt);
        masktest::LocalModel mainModel(masktest::randomTensors(32, 4, 2.5f));
        masktest::LocalModel refineModel(masktest::randomTensors(32, 8, 2.5f));
        ASSERT_TRUE(mainModel.model.ensureLoaded());
        ASSERT_TRUE(refineModel.model.ensureLoaded());
        // The plain side gets network objects of its own on the same models, so its forward passes
        // do not go through those of the stage.
        MaskNetwork live, ensemble, refine, plainLive, plainRefine;
        ASSERT_TRUE(live.bind(mainModel.model) && ensemble.bind(mainModel.model) && refine.bind(refineModel.model));
        ASSERT_TRUE(plainLive.bind(mainModel.model) && plainRefine.bind(refineModel.model));

        VoiceMaskConfig config;
        config.maskBBlendLowDb = 3.0f;
        config.maskBBlendHighDb = 15.0f;
        config.maskBInterval = 1;
        config.refineHowlOnly = false;
        config.maskReleaseJumpDb = 2.0f;
        config.bandReleaseFloorDb = 6.0f;
        MaskGuardConfig guardConfig;
        guardConfig.howlLevelDb = 6.0f;
        std::vector<float> howlDepth(513, 0.0f);
        MaskGuardInputs guardInputs;
        guardInputs.howlDepth = howlDepth;
        std::vector<float> binMask(513, 1.0f), plainBinMask(513);

        std::mt19937 random(12);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        PlainMaskPost plain;
        for (int s = 0; s < 30; ++s)
        {
            const MaskFeatures features = masktest::randomFeatures(random, 3.0f);
            std::array<float, 32> lastBandPower {};
            for (float& p : lastBandPower)
                p = std::pow(10.0f, -12.0f * unit(random));
            // A band with no power, a different one in neighbouring steps, takes the level down to
            // -200 dB.
            lastBandPower[s % 32] = 0.0f;
            std::fill(howlDepth.begin(), howlDepth.end(), 0.0f);
            if (s % 9 == 4)
                howlDepth[100] = 10.0f;

            // The state is copied in before the stage runs, so that both start each step equal and
            // small errors of the vector logarithm cannot add up over the 30 steps.
            plain.refineDeltaDb = stage.refineDeltaDb;
            plain.releaseDb = stage.maskReleaseDb;
            plain.onsetFloorDb = stage.bandOnsetFloorDb;
            plain.onsetTimer = stage.bandOnsetTimer;
            MaskGains raw {}, refined {};
            plainLive.forward(features, raw);
            plainRefine.forward(features, refined);
            stage.runModelStep(config, guardConfig, { live, ensemble, refine }, features, lastBandPower, guardInputs, 0,
                               binMask);
            // Runs after the stage because it reads the guards as that step has just updated them.
            plain.run(config, stage.guards, raw, refined, lastBandPower, dt);
            grid.expand(plain.bandMask, plainBinMask);

            // Gains within a few units in the last place of their level in dB.
            for (std::size_t i = 0; i < maskOutputCount; ++i)
            {
                // The tolerances agree with each other: 2e-5 dB is a relative change of about
                // 2.3e-6. The small absolute part matters only for gains near 0.
                EXPECT_NEAR(stage.maskGains[i], plain.gains[i], 2e-6f * plain.gains[i] + 1e-9f) << i;
                EXPECT_NEAR(stage.maskReleaseDb[i], plain.releaseDb[i], 2e-5f) << i;
                EXPECT_NEAR(stage.refineDeltaDb[i], plain.refineDeltaDb[i], 2e-5f) << i;
            }
            for (std::size_t k = 0; k < 32; ++k)
            {
                EXPECT_NEAR(stage.bandMask[k], plain.bandMask[k], 2e-6f * plain.bandMask[k] + 1e-9f) << k;
                EXPECT_NEAR(stage.bandOnsetFloorDb[k], plain.onsetFloorDb[k], 2e-5f) << k;
                EXPECT_EQ(stage.bandOnsetTimer[k], plain.onsetTimer[k]) << k;
            }
            for (std::size_t i = 0; i < binMask.size(); ++i)
                EXPECT_NEAR(binMask[i], plainBinMask[i], 2e-6f * plainBinMask[i] + 1e-9f) << i;
            EXPECT_NEAR(stage.maskMidMeanDb, plain.midMeanDb, 1e-4f);
            if (::testing::Test::HasFailure())
                return;
        }
    });
}

} // namespace
} // namespace quillane
