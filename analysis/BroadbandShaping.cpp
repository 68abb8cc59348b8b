/*
 * Turns feedback evidence and per-bin gains into three kinds of wide spectral shaping, each with a
 * refresh function that copies the engine settings into its config. HfShelf smooths a depth in dB
 * and writes it out as a bell-shaped gain curve, which it leaves alone until depth or shape has
 * moved. BroadbandGain returns one factor for the whole spectrum after passing it through a gate,
 * a leveller, a limit and a floor, in that order. FeedbackAlertShelf measures how much the other
 * gains cut the speech band and multiplies a matching high-frequency cut into the total gain. The
 * smoothed depths and the gate live on between calls, so dt has to be the time since the previous
 * call.
 */
#include "analysis/BroadbandShaping.h"

#include "analysis/InterferenceTiming.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
// A stage gain given as an empty span rests at 1.0.
float at(std::span<const float> gain, int k) noexcept
{
    // Only emptiness is checked: a gain span that is not empty must reach every bin asked for.
    return gain.empty() ? 1.0f : gain[static_cast<std::size_t>(k)];
}
} // namespace

// The range is half open, and both ends round down: 150 to 8000 Hz at 46.875 Hz per bin gives bins
// 3 to 169, with end = 170.
BinRange binsBetween(float fromHz, float toHz, float binHz, int numBins) noexcept
{
    // Written as a negation so that a NaN bin width is turned away along with zero and negative
    // ones.
    if (! (binHz > 0.0f))
        return {};
    const int begin = std::clamp(static_cast<int>(fromHz / binHz), 0, numBins);
    const int end = std::clamp(static_cast<int>(toHz / binHz), 0, numBins);
    return { begin, std::max(begin, end) };
}

// ---- HF bell -------------------------------------------------------------

void refreshHfShelfConfig(HfShelfConfig& c, const EngineSettings& s) noexcept
{
    c.maxDb = s.ringShelfMaxDb;
    c.baseDb = s.ringShelfBaseDb;
    c.allowDb = s.ringShelfAllowDb;
    c.scoreLow = s.ringScoreLow;
    c.scoreHigh = s.ringScoreHigh;
    c.attackSec = s.ringShelfAttackSec;
    c.releaseSec = s.ringShelfReleaseSec;
    c.centreHz = s.ringShelfCentreHz;
    c.widthOct = s.ringShelfWidthOct;
    c.engineActive = s.engineActive > 0.0f;
}

void HfShelf::prepare() noexcept
{
    // No real centre or width is negative, so these values force the next update to rebuild the
    // curve. reset() alone leaves them, and with them the curve already built.
    shelfBuiltDepthDb = shelfBuiltCentreHz = shelfBuiltWidth = -1.0f;
    reset();
}

void HfShelf::reset() noexcept
{
    // A negative depth means none has been set yet; the next dynamic update then starts from
    // baseDb instead of gliding there.
    shelfDepthDb = -1.0f;
}

void HfShelf::update(const HfShelfConfig& c, std::span<const float> ringScore, std::span<const float> howlDepth,
                     float allow, float binHz, float dt, std::span<float> shelfGain) noexcept
{
    // The depth moves only when a base of 0 or more lies below the maximum. Any other setting
    // fixes it at maxDb at once, without smoothing.
    if (c.baseDb >= 0.0f && c.maxDb > c.baseDb)
    {
        const int bins = static_cast<int>(std::min(ringScore.size(), howlDepth.size()));
        const BinRange range = binsBetween(3500.0f, 10000.0f, binHz, bins);
        float m = 0.0f;
        bool held = false;
        for (int k = range.begin; k < range.end; ++k)
        {
            m = std::max(m, ringScore[static_cast<std::size_t>(k)]);
            // A single bin with more than 1 of howl depth is enough to ask for the full depth,
            // whatever the ring score.
            held = held || howlDepth[static_cast<std::size_t>(k)] > 1.0f;
        }
        float q = 0.0f;
        if (c.engineActive)
            q = held ? 1.0f : std::clamp((m - c.scoreLow) / std::max(0.1f, c.scoreHigh - c.scoreLow), 0.0f, 1.0f);
        // With scores 2 to 6, a peak score of 3 gives q = 0.25; between a base of 4 dB and a
        // maximum of 12 dB the target is then 6 dB. The allowance below can only raise it.
        float target = c.baseDb + q * (c.maxDb - c.baseDb);
        if (c.engineActive && c.baseDb < c.allowDb)
            target = std::max(target, c.baseDb + allow * (std::min(c.maxDb, c.allowDb) - c.baseDb));
        if (shelfDepthDb < 0.0f)
            shelfDepthDb = c.baseDb;
        const float tau = shelfDepthDb < target ? c.attackSec : c.releaseSec;
        shelfDepthDb += (target - shelfDepthDb) * (1.0f - onePole(dt, std::max(0.01f, tau)));
        if (! std::isfinite(shelfDepthDb))
            shelfDepthDb = c.baseDb;
    }
    else
    {
        shelfDepthDb = c.maxDb;
    }

    // The comparison is with the depth last built, not the last hop's, so slow drift adds up and
    // still triggers a rebuild. A change of binHz is not noticed here and needs prepare() first;
    // the caller must also keep shelfGain between calls.
    if (std::abs(shelfDepthDb - shelfBuiltDepthDb) > 0.05f || c.centreHz != shelfBuiltCentreHz
        || c.widthOct != shelfBuiltWidth)
    {
        shelfBuiltDepthDb = shelfDepthDb;
        shelfBuiltCentreHz = c.centreHz;
        shelfBuiltWidth = c.widthOct;
        rebuild(binHz, shelfGain);
    }
}

void HfShelf::rebuild(float binHz, std::span<float> shelfGain) const noexcept
{
    const float depth = shelfBuiltDepthDb;
    const float width = std::max(0.05f, shelfBuiltWidth);
    std::fill(shelfGain.begin(), shelfGain.end(), 1.0f);
    if (depth == 0.0f)
        return;
    for (std::size_t k = 1; k < shelfGain.size(); ++k)
    {
        // The cut falls off as a Gaussian over octaves: at 6 dB and width 1, the centre gets
        // 0.501, while a bin one octave away gets 6 x 0.607 = 3.6 dB, or 0.658. Bin 0 has no
        // logarithm and keeps 1.0.
        const float octaves = std::log2(static_cast<float>(k) * binHz / shelfBuiltCentreHz) / width;
        const float g = std::pow(10.0f, -depth * std::exp(-0.5f * octaves * octaves) / 20.0f);
        shelfGain[k] = std::isfinite(g) ? g : 1.0f;
    }
}

// ---- Broadband gain ------------------------------------------------------

void refreshBroadbandGainConfig(BroadbandGainConfig& c, const EngineSettings& s) noexcept
{
    c.gateAndFloorOn = s.reducerBandCheckOn != 0;
    c.duckGateHoldSec = s.duckGateHoldSec;
    c.duckGateReleaseSec = s.duckGateReleaseSec;
    c.floorDb = s.broadbandFloorDb;
    c.levellerMaxDb = s.guardStageAmount;
    c.levellerSlope = s.levellerSlope;
    c.levellerOffsetDb = s.levellerOffsetDb;
    c.levellerAttackSec = s.levellerAttackMs / 1000.0f;
    c.levellerReleaseSec = s.levellerReleaseMs / 1000.0f;
    c.levellerFollowsArm = s.allowEnabled != 0;
    c.limitOn = s.ringProbeOn != 0;
    c.limitQuietDb = s.guardPickA;
    c.limitEvidenceDb = s.guardPickB;
    c.engineActive = s.engineActive > 0.0f;
}

void BroadbandGain::reset() noexcept
{
    // Only the full reset clears the leveller; softReset() opens the gate again but lets the
    // levelling depth carry on.
    softReset();
    agcDb = 0.0f;
}

void BroadbandGain::softReset() noexcept
{
    duckGate = 1.0f;
    duckGateHold = 0.0f;
}

float BroadbandGain::update(const BroadbandGainConfig& c, const BroadbandGainInputs& in, float dt) noexcept
{
    float d = std::pow(10.0f, -std::max(in.duckDb, 0.0f) / 20.0f);
    if (! std::isfinite(d))
        d = 1.0f;

    // 1. The reducer's duck passes only while a deep cut is held, and for the hold after.
    if (c.gateAndFloorOn)
    {
        duckGateHold = in.deepCut || in.howlAlert ? c.duckGateHoldSec : std::max(0.0f, duckGateHold - dt);
        const float open = duckGateHold > 0.0f ? 1.0f : 0.0f;
        // The gate opens within milliseconds so a needed duck is not delayed, and closes at the
        // release time, never faster than 10 ms.
        const float tau = open > duckGate ? 0.005f : std::max(c.duckGateReleaseSec, 0.01f);
        duckGate = open + (duckGate - open) * onePole(dt, tau);
        // The power scales the duck in dB: a factor of 0.5 (6 dB) with the gate half open becomes
        // 0.707 (3 dB).
        d = std::pow(d, duckGate);
    }

    const int bins = static_cast<int>(std::min(in.power.size(), in.netGain.size()));
    const BinRange speech = binsBetween(150.0f, 8000.0f, in.binHz, bins);

    // 2. Leveller: removed against kept energy of the voice-weighted spectrum.
    if ((c.levellerMaxDb > 0.0f || agcDb > 0.01f) && c.engineActive)
    {
        // Equal tiny starting values make silence come out as 0 dB instead of 0 / 0.
        double removed = 1e-12, kept = 1e-12;
        for (int k = speech.begin; k < speech.end; ++k)
        {
            const double x = static_cast<double>(in.netGain[static_cast<std::size_t>(k)]) * at(in.reducerGain, k);
            const double p = in.power[static_cast<std::size_t>(k)];
            removed += (1.0 - x) * (1.0 - x) * p;
            kept += x * x * p;
        }
        float r = speech.begin < speech.end ? static_cast<float>(10.0 * std::log10(removed / kept)) : 0.0f;
        if (! std::isfinite(r))
            r = -100.0f;
        if (! std::isfinite(agcDb))
            agcDb = 0.0f;
        const float cap = c.levellerMaxDb;
        // A ratio of 10 dB with offset 4 and slope 0.5 asks for 3 dB. The inner max keeps the
        // clamp's bounds in order if the cap is negative.
        float target = std::clamp((r - c.levellerOffsetDb) * c.levellerSlope, 0.0f, std::max(0.0f, cap));
        if (c.levellerFollowsArm)
            target *= in.armLevel;
        // A closing gate pulls the depth down immediately rather than at the release time: with a
        // cap of 6 dB and the gate at 0.5, no more than 3 dB remains.
        if (duckGate < 0.999f)
            agcDb = std::min(agcDb, cap * duckGate);
        target *= duckGate;
        const float tau = target <= agcDb ? c.levellerReleaseSec : c.levellerAttackSec;
        agcDb = target + (agcDb - target) * onePole(dt, std::max(tau, 1e-4f));
        d *= std::pow(10.0f, -agcDb / 20.0f);
    }

    // 3. Broadband limit: the feedback-related broadband cuts together stay
    // within a few dB unless a loop is being cut.
    if (c.limitOn && c.engineActive)
    {
        const bool evidence = in.allow >= 0.5f;
        bool limited = true;
        float limitDb = c.limitQuietDb;
        // Evidence or a running arm timer selects the second limit, and a deep cut then lifts the
        // limit altogether. Without either, the quiet limit holds even during a deep cut.
        if (evidence || in.armTimer > 0.0f)
        {
            limited = ! in.deepCut;
            limitDb = c.limitEvidenceDb;
        }
        if (limited)
        {
            const float b = std::clamp(in.ringBroadbandGain, 0.001f, 1.0f);
            double voice = 1e-20, after = 1e-20;
            for (int k = speech.begin; k < speech.end; ++k)
            {
                // Dividing by b takes the ring stage's broadband gain out of the reference, and
                // the cut below puts it back, so it counts towards the limit. The clamp on b keeps
                // this division finite.
                const double g = static_cast<double>(in.netGain[static_cast<std::size_t>(k)]) * at(in.howlGain, k) / b;
                const double a = g * g * in.power[static_cast<std::size_t>(k)];
                const double cut = static_cast<double>(at(in.reducerGain, k)) * d * b;
                voice += a;
                after += a * cut * cut;
            }
            const float attenuation = static_cast<float>(10.0 * std::log10(voice / after));
            // At 9 dB of attenuation and a limit of 6, d is raised by 3 dB, a factor of 1.41. The
            // bound 1 / b keeps d x b at or below 1, though d itself may exceed 1.
            if (std::isfinite(attenuation) && attenuation > limitDb)
                d = std::min(d * std::pow(10.0f, (attenuation - limitDb) / 20.0f), 1.0f / b);
        }
    }

    // 4. Floor.
    if (c.gateAndFloorOn && c.floorDb > 0.0f)
        d = std::max(d, std::pow(10.0f, -c.floorDb / 20.0f));
    // The floor comes last and only raises the result: a floor of 12 dB means d is at least 0.251.
    return d;
}

// ---- Feedback-alert HF shelf ---------------------------------------------

void refreshFeedbackAlertShelfConfig(FeedbackAlertShelfConfig& c, const EngineSettings& s) noexcept
{
    c.amount = s.sceneShelfAmount;
    c.maxDb = s.sceneShelfMaxDb;
    c.attackMs = s.sceneShelfAttackMs;
    c.releaseMs = s.sceneShelfReleaseMs;
    c.startHz = s.sceneShelfStartHz;
    c.hfCompensation = s.sceneShelfHfCompensation != 0;
}

void FeedbackAlertShelf::apply(const FeedbackAlertShelfConfig& c, const FeedbackAlertShelfInputs& in,
                               std::span<float> totalGain, float dt) noexcept
{
    // A shelf still above 0 keeps being processed after the scene blend has gone, so that it can
    // fade out. An amount of 0 stops it at once and leaves the stored depth as it is.
    if (! (c.amount > 0.0f && (in.sceneBlend > 0.0f || sceneShelfDb > 0.0f)))
        return;
    const int bins = static_cast<int>(std::min({ in.power.size(), in.netGain.size(), totalGain.size() }));

    // The ratio of voice-weighted power before and after the per-bin gains g.
    const auto cutDb = [&](float fromHz, float toHz, auto gainAt) {
        BinRange range = binsBetween(fromHz, toHz, in.binHz, bins);
        range.end = std::min(range.end, bins - 1);
        double before = 1e-12, after = 1e-12;
        for (int k = range.begin; k < range.end; ++k)
        {
            const double n = in.netGain[static_cast<std::size_t>(k)];
            const double voice = n * n * in.power[static_cast<std::size_t>(k)];
            const double g = gainAt(k);
            before += voice;
            after += voice * g * g;
        }
        return std::pair { before, 10.0 * std::log10(before / after) };
    };

    float target = 0.0f;
    const auto [speechPower, speechCutDb] =
        cutDb(500.0f, 4000.0f, [&](int k) { return static_cast<double>(at(in.reducerGain, k)) * at(in.howlGain, k); });
    if (speechPower > 1e-9)
    {
        // A blend of 0.5, an amount of 0.8 and a speech cut of 10 dB give 4 dB; if the HF-event
        // gain already takes 1.5 dB, 2.5 dB remain. Too little speech power leaves the target at
        // 0.
        target = std::min(c.maxDb, static_cast<float>(in.sceneBlend * c.amount * speechCutDb));
        if (target > 0.0f && c.hfCompensation)
        {
            // The HF-event analyser's own cut in the high band is not applied twice.
            const auto hf = cutDb(6000.0f, 12000.0f, [&](int k) { return static_cast<double>(at(in.hfEventGain, k)); });
            target = std::max(0.0f, target - static_cast<float>(hf.second));
        }
    }

    const float tau = target <= sceneShelfDb ? c.releaseMs : c.attackMs;
    // The times are in milliseconds here, hence the factor 1000: with dt = 10 ms and tau = 100 ms,
    // 0.905 of the distance to the target remains.
    sceneShelfDb = target + (sceneShelfDb - target) * std::exp(-dt * 1000.0f / tau);
    // Ending the tail at 0.001 dB lets the early return above take effect again, and a non-finite
    // depth is dropped before it can reach totalGain.
    if (! std::isfinite(sceneShelfDb) || (target <= 0.0f && sceneShelfDb < 0.001f))
    {
        sceneShelfDb = 0.0f;
        return;
    }
    if (sceneShelfDb > 0.0f && in.binHz > 0.0f)
    {
        const int start = std::max(0, static_cast<int>(c.startHz / in.binHz));
        const float g = std::pow(10.0f, -sceneShelfDb / 20.0f);
        const float width = std::max(1.0f, 2000.0f / in.binHz);
        // The cut fades in linearly over 2000 Hz from the start bin: at 6 dB (g = 0.501), a bin
        // 1000 Hz above it is multiplied by about 0.75, and those beyond the ramp by g.
        for (int k = start; k < static_cast<int>(totalGain.size()); ++k)
            totalGain[static_cast<std::size_t>(k)] *= 1.0f + (g - 1.0f) * std::min(1.0f, static_cast<float>(k - start) / width);
    }
}
} // namespace quillane
