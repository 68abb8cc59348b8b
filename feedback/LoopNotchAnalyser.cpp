/*
 * Sets up and clears the state that the per-frame analysis works on, and tells callers where the
 * frame boundaries lie. prepare() derives the decimated rate first, since the low-pass, the bin
 * width and the bin limits follow from it, and ends in reset(). refreshRange() moves the notch
 * range between frames without touching the running evidence. samplesToNextFrame() and
 * loopNotchPieceLength() let a caller cut its block so that filter coefficients change only at the
 * start of a piece.
 */
#include "feedback/LoopNotchAnalyser.h"

#include "feedback/TruncateToInt.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// Second-order Butterworth-family low-pass section for one Q.
std::array<double, 5> lowPassSection(double w, double twoQ) noexcept
{
    // Returned as b0, b1, b2, a1, a2, already divided by a0. The gain at 0 Hz is exactly 1, so
    // levels low in the band are kept.
    const double c = std::cos(w);
    const double alpha = std::sin(w) / twoQ;
    const double a0 = 1.0 + alpha;
    return { (1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0 };
}

template <typename T>
void fill(std::vector<T>& values, std::size_t size, T value)
{
    values.assign(size, value);
}
} // namespace

void LoopNotchAnalyser::prepare(double sampleRate)
{
    fullRate = sampleRate;
    decimation = std::max(1, roundToInt32(sampleRate / 6000.0));
    decimatedRate = sampleRate / decimation;
    frameBinHz = static_cast<float>(decimatedRate / frameSize);

    // Fourth-order Butterworth low-pass at the full rate, kept well below the
    // decimated Nyquist frequency.
    const double cutoff = std::min(0.26 * decimatedRate, 1500.0);
    const double w = 2.0 * pi * cutoff / sampleRate;
    // The two constants are twice the section Qs of a fourth-order Butterworth filter, 0.541 and
    // 1.307.
    lowPass[0] = lowPassSection(w, 1.0823922);
    lowPass[1] = lowPassSection(w, 2.61312592);

    // Kept when it already has the size, so that preparing again allocates nothing.
    ensureFftPlan(fftPlan, 10);

    fill(frameBuffer, 2 * frameSize, 0.0f);
    fill(sampleRing, frameSize, 0.0f);
    hannWindow.resize(frameSize);
    for (int32_t i = 0; i < frameSize; ++i)
        hannWindow[static_cast<std::size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(pi) * static_cast<float>(i) / 1024.0f);

    // At 48 kHz a bin is 5.86 Hz wide, which gives 17 and 256. The default notch range of 150 to
    // 700 Hz becomes bins 25 to 120 below.
    lowBin = std::max(2, truncateToInt32(100.0f / frameBinHz));
    highBin = std::min(500, truncateToInt32(1500.0f / frameBinHz));

    for (auto* v : { &binLevelDb, &lastPhase, &instHz, &lineHz, &lineHzVar, &smoothPower, &floorDb, &lineAge, &lineProm,
                     &peakProm, &harmonicAcc, &quietScore, &episodes, &sinceStrong, &onsetScore, &onsetCount, &sinceOnset,
                     &onsetHold })
        fill(*v, binCount, 0.0f);
    // Bins above the analysis band are never followed; a notch range that
    // reaches past it (maxHz above ~1.5 kHz) must find no line there, not a
    // line of prominence 0 at 0 Hz.
    fill(lineProm, binCount, -1.0f);
    fill(frameHistory, static_cast<std::size_t>(historyFrames * binCount), -200.0f);
    fill(secondMinDb, binCount, 1e9f);
    fill(minHistory, static_cast<std::size_t>(minimumRows * binCount), 1e9f);

    firstBin = std::max({ 12, lowBin, truncateToInt32(config.minHz / frameBinHz) });
    lastBin = std::min(482, truncateToInt32(config.maxHz / frameBinHz) + 1);

    framesPerSecond = std::max(1, roundToInt32(decimatedRate / frameHop));

    reset();
}

void LoopNotchAnalyser::reset() noexcept
{
    for (auto& section : lowPassState)
        section = { 0.0, 0.0 };
    std::fill(sampleRing.begin(), sampleRing.end(), 0.0f);
    ringPos = 0;
    decimCount = 0;
    sinceFrame = 0;
    // analyse() also reads a zero here, after a frame, as the sign that the frame reset the
    // analyser.
    frameCount = 0;
    activityHold = 0.0f;

    // lineProm is not in this list: bins outside the analysis band are never rewritten and have to
    // keep the -1 that prepare() gave them.
    for (auto* v : { &lastPhase, &lineHz, &lineHzVar, &smoothPower, &lineAge, &harmonicAcc, &quietScore, &episodes,
                     &sinceStrong, &onsetHold, &onsetScore })
        std::fill(v->begin(), v->end(), 0.0f);
    // A huge time since the last onset makes the first rise start its count at 1 instead of
    // passing for a repeat.
    std::fill(sinceOnset.begin(), sinceOnset.end(), 1000000.0f);

    std::fill(binLevelDb.begin(), binLevelDb.end(), -200.0f);
    std::fill(floorDb.begin(), floorDb.end(), -200.0f);
    std::fill(frameHistory.begin(), frameHistory.end(), -200.0f);
    historyPos = 0;

    std::fill(secondMinDb.begin(), secondMinDb.end(), 1e9f);
    std::fill(minHistory.begin(), minHistory.end(), 1e9f);
    frameInSecond = 0;
    minSlot = 0;
    totalHistory.fill(-200.0f);
    totalPos = 0;

    for (auto& slot : slots)
        clearSlot(slot);
    notchesOn = 0;
}

void LoopNotchAnalyser::refreshRange(float lowestHz, float highestHz) noexcept
{
    // For 150 and 700 Hz the key is near 70 million, where single precision moves in steps of 8,
    // so a change of about 0.4 Hz in lowestHz can go unnoticed.
    const float keyValue = 10.0f * lowestHz + 100000.0f * highestHz;
    const int64_t key = truncateToInt64(keyValue);
    if (key == rangeKey)
        return;
    rangeKey = key;
    config.minHz = lowestHz;
    config.maxHz = highestHz;
    firstBin = std::max({ 12, lowBin, truncateToInt32(config.minHz / frameBinHz) });
    lastBin = std::min(truncateToInt32(config.maxHz / frameBinHz) + 1, 482);
}

// Right after a reset at 48 kHz this is 8 + 8 * 63 = 512; it is 1 when the very next sample
// completes the frame.
int32_t LoopNotchAnalyser::samplesToNextFrame() const noexcept
{
    return (decimation - decimCount) + decimation * (frameHop - 1 - sinceFrame);
}

float LoopNotchAnalyser::getQuietScore(int32_t bin) const noexcept
{
    return bin >= 0 && bin < static_cast<int32_t>(quietScore.size()) ? quietScore[static_cast<std::size_t>(bin)] : 0.0f;
}

double LoopNotchAnalyser::getLowPassCoefficient(int32_t section, int32_t index) const noexcept
{
    return lowPass[static_cast<std::size_t>(section & 1)][static_cast<std::size_t>(std::clamp(index, 0, 4))];
}

void LoopNotchAnalyser::clearSlot(LoopNotch& slot) noexcept
{
    slot = LoopNotch {};
}

// With 512 samples to the next frame and a block of 600, the pieces are 511 and then 89, the
// second opening with the frame-completing sample. For a positive remaining the result is at least
// 1, so a caller's loop moves on.
int32_t loopNotchPieceLength(int32_t remaining, const LoopNotchAnalyser* first, const LoopNotchAnalyser* second) noexcept
{
    int32_t length = remaining;
    for (const LoopNotchAnalyser* analyser : { first, second })
    {
        if (analyser == nullptr)
            continue;
        const int32_t untilFrame = analyser->samplesToNextFrame();
        // A frame-completing sample may only open a piece; the piece then runs
        // up to the sample before the next one.
        const int32_t span = untilFrame == 1 ? analyser->getDecimation() * LoopNotchAnalyser::frameHop : untilFrame - 1;
        length = std::min(length, span);
    }
    return std::max(0, length);
}
} // namespace quillane
