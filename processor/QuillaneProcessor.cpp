/*
 * Runs the plug-in's audio path and its setup. prepareToPlay sizes the buffers and ramps and
 * prepares the engine. For each block, processBlock scrubs and measures the input, stores a
 * delayed dry copy, pushes settings built from the parameter atomics, runs the engine in place,
 * then applies gate and mute before measuring again and publishing meters. The order matters: the
 * dry copy has to be taken before the engine overwrites the buffer, and the gate needs that copy
 * to fade to. If the engine cannot be prepared, the gate, mute and meters carry on around the
 * unprocessed signal.
 */
#include "processor/QuillaneProcessor.h"

#include "editor/QuillaneEditor.h"

#include "dsp/ConstantTables.h"
#include "link/LinkTable.h"
#include "link/ViewTable.h"
#include "platform/MonotonicClock.h"
#include "dsp/Rounding.h"
#include "engine/SettingsPush.h"
#include "processor/BlockLevels.h"
#include "processor/LatencyRule.h"
#include "processor/NotchesMeter.h"
#include "processor/ParameterIds.h"
#include "processor/ParameterLayout.h"

#include <chrono>
#include <cmath>

namespace quillane
{
namespace
{
// Rates a host may announce that the processor still sizes its buffers for;
// anything outside (or not a number) is brought to the nearest sensible value.
constexpr double lowestSampleRate = 8000.0;
constexpr double highestSampleRate = 768000.0;
constexpr int fallbackBlockSize = 512;

double usableSampleRate(double sampleRate) noexcept
{
    // NaN fails both comparisons inside jlimit and would come through unchanged, so non-finite
    // rates are caught first. Infinity also becomes 48000 here, not the upper limit.
    if (! std::isfinite(sampleRate))
        return 48000.0;
    return juce::jlimit(lowestSampleRate, highestSampleRate, sampleRate);
}

// Switch parameters are read as floats, with 0.5 dividing off from on. A null pointer counts as
// off.
bool isOn(const std::atomic<float>* raw) noexcept
{
    return raw != nullptr && raw->load(std::memory_order_relaxed) > 0.5f;
}
} // namespace

// Members initialise in declaration order, not in the order written here. engineAvailable reads
// engine.maskNetworksBound, so it has to stay declared after engine, and valueTreeState after
// undoManager.
QuillaneProcessor::QuillaneProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState(*this, &undoManager, ids::stateType, layout()),
      engineAvailable(constantTablesReady() && engine.maskNetworksBound)
{
    // The lookup by id happens once, here. The pointers refer to atomics owned by valueTreeState,
    // so the audio thread can load them without a search or a lock.
    amountParam = valueTreeState.getRawParameterValue(ids::amount);
    modeParam = valueTreeState.getRawParameterValue(ids::mode);
    bypassParam = valueTreeState.getRawParameterValue(ids::bypass);
    groupParam = valueTreeState.getRawParameterValue(ids::group);
    linkParam = valueTreeState.getRawParameterValue(ids::link);
    rustleParam = valueTreeState.getRawParameterValue(ids::rustle);
    muteParam = valueTreeState.getRawParameterValue(ids::mute);
    weightParam = valueTreeState.getRawParameterValue(ids::weight);
    sgDepthParam = valueTreeState.getRawParameterValue(ids::sgDepth);
    bypassParameter = valueTreeState.getParameter(ids::bypass);

    // The engines look for the Link table on their first hop: make sure it exists.
    linkTable();

    // JUCE delivers timer callbacks on the message thread, so the 50 ms tick starts only where a
    // message manager already exists.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        startTimer(50);
}

QuillaneProcessor::~QuillaneProcessor()
{
    // The Timer and AsyncUpdater bases are destroyed after the members, so both are stopped here,
    // before a late callback could reach members that are already gone.
    stopTimer();
    cancelPendingUpdate();
    // A gesture that was begun must also be ended, or the host would go on treating the parameter
    // as held by the user. The flag is lowered before the end is sent.
    if (cleanGestureOpen)
    {
        cleanGestureOpen = false;
        if (auto* amount = valueTreeState.getParameter(ids::amount))
            amount->endChangeGesture();
    }
}

// Static because the constructor calls it while valueTreeState is still being initialised, before
// the object is complete.
juce::AudioProcessorValueTreeState::ParameterLayout QuillaneProcessor::layout()
{
    return createParameterLayout();
}

const juce::String QuillaneProcessor::getProgramName(int)
{
    // Hosts and validators reject a program without a name.
    return "Default";
}

bool QuillaneProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    // Input and output must match, so mono to stereo is refused. The engine works in place on one
    // or two channels and has no path that changes the channel count.
    if (in.isDisabled() || in != out)
        return false;
    return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

void QuillaneProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const double rate = usableSampleRate(sampleRate);
    const int maxBlock = maximumExpectedSamplesPerBlock > 0 ? maximumExpectedSamplesPerBlock : fallbackBlockSize;

    prepared.store(true);
    preparedSampleRate = rate;
    switchPending = 0;

    // The ring holds 100 ms plus one sample. At 48000 Hz that is 4801 entries, which makes 4800
    // the longest delay that can be read back without meeting the sample just written.
    const auto delayLength = static_cast<size_t>(std::floor(0.1 * rate)) + 1;
    for (auto& ring : dryDelay)
        ring.assign(delayLength, 0.0f);
    dryWritePos = 0;

    // -1 marks the algorithm as unknown, so the first block after preparation records its state
    // without starting a crossfade.
    algorithmState = -1;

    buildAndPushSettings();
    // Stays false until prepare returns. An exception therefore leaves the engine out of use, and
    // processBlock skips it.
    engineUsable = false;
    if (engineAvailable)
    {
        try
        {
            engine.prepare(rate);
            engineUsable = true;
        }
        catch (...)
        {
            // Out of memory: the instance passes audio through instead.
        }
    }

    reportLatency();

    // Two channels are allocated even for mono, because delayDryInput treats a buffer with fewer
    // as too small and would resize it on the audio thread.
    dryBuffer.setSize(2, maxBlock, false, false, true);

    // Samples between two meter points: 48000 / 30 gives 1600. The lower bound of 1 keeps the
    // interval from ever being zero.
    meterInterval = std::max(1, static_cast<int>(std::lround(rate / 30.0)));
    meterSampleCount = 0;
    meterInPeakMax = 0.0f;
    meterOutPeakMax = 0.0f;

    // Written as a negated "greater than" so that a NaN amount closes the gate as well. Both ramps
    // start at their final value, so playback does not open with a fade.
    const bool gateClosed = isOn(bypassParam) || ! (amountParam->load() > 0.0f);
    outputGate.reset(static_cast<int>(std::floor(0.03 * rate)));
    outputGate.setCurrentAndTargetValue(gateClosed ? 0.0f : 1.0f);

    muteRamp.reset(static_cast<int>(std::floor(0.02 * rate)));
    muteRamp.setCurrentAndTargetValue(isOn(muteParam) ? 0.0f : 1.0f);
}

// Only the flag changes. Buffers, ramps and engine keep their contents until the next
// prepareToPlay.
void QuillaneProcessor::releaseResources()
{
    prepared.store(false);
}

void QuillaneProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Audio thread: no allocation (unless the host sends a block longer than it
    // announced), no lock, nothing thrown.
    juce::ScopedNoDenormals noDenormals;
    const auto t0 = std::chrono::steady_clock::now();

    // Output channels without a matching input may hold leftover data from the host, so they are
    // silenced.
    for (int channel = getTotalNumInputChannels(); channel < buffer.getNumChannels(); ++channel)
        buffer.clear(channel, 0, buffer.getNumSamples());

    // Not prepared yet: nothing is sized, the block passes through.
    if (dryDelay[0].empty())
    {
        if (engineAvailable)
            buildAndPushSettings();
        return;
    }

    const int n = buffer.getNumSamples();
    // At most two channels are handled, matching the two dry rings and the two pointers the engine
    // takes.
    const int c2 = std::min(buffer.getNumChannels(), 2);
    const bool runEngine = engineAvailable && engineUsable;

    // A host that feeds non-finite samples gets silence in their place, so one
    // bad input does not re-prepare the engine block after block.
    if (! buffer.hasBeenCleared())
    {
        // getWritePointer drops the buffer's cleared flag, which is why the test above comes
        // first: a cleared buffer is already all zeros, and measureBlock below can still make use
        // of the flag.
        for (int c = 0; c < c2; ++c)
        {
            float* x = buffer.getWritePointer(c);
            for (int i = 0; i < n; ++i)
                if (! std::isfinite(x[i]))
                    x[i] = 0.0f;
        }
    }

    // Taken after the scrub, so the levels are finite, and before the engine replaces the input in
    // place.
    const BlockLevels input = measureBlock(buffer.getArrayOfReadPointers(), c2, n, buffer.hasBeenCleared());

    // Output gate: closed while bypassed or at Clean 0, with a 30 ms ramp.
    const bool gateClosed = isOn(bypassParam) || ! (amountParam->load(std::memory_order_relaxed) > 0.0f);
    const float gateTarget = gateClosed ? 0.0f : 1.0f;
    outputGate.setTargetValue(gateTarget);
    // Read after the new target is set, so it is already true in the block where the gate starts
    // to move. On closing, the engine thus keeps running through the whole ramp and goes fully off
    // in the first block that begins with the ramp finished.
    const bool gateMoving = outputGate.isSmoothing();
    const bool gateBelowOne = gateTarget < 1.0f;
    if (runEngine)
        setFullyOff(gateTarget < 0.5f && ! gateMoving);

    // Runs even while the gate is open, so the rings already hold the recent past when a fade to
    // dry begins.
    const bool dryReady = delayDryInput(buffer, c2, n);

    EngineSettings built;
    buildEngineSettings(built, readParameters(), switchPending);

    // Exact sample comparison that stops at the first difference. Mono gives false. An empty
    // stereo block gives true, but the engine is not run for it.
    bool channelsIdentical = c2 >= 2;
    if (channelsIdentical && n > 0)
    {
        const float* a = buffer.getReadPointer(0);
        const float* b = buffer.getReadPointer(1);
        for (int i = 0; i < n && channelsIdentical; ++i)
            channelsIdentical = a[i] == b[i];
    }

    // A change of Ensemble or Riz Ivazov fades the gain curve over 80 ms.
    const int32_t algorithm = (isOn(groupParam) ? 1 : 0) + (isOn(rustleParam) ? 2 : 0);
    // The two switches form a number from 0 to 3. A change copies the current gain curve aside as
    // the start of the fade, before the new settings are pushed. The size test guarantees that the
    // copy fits.
    if (algorithmState >= 0 && algorithmState != algorithm && engine.heldFinalGain.size() == engine.finalGain.size())
    {
        std::copy(engine.finalGain.begin(), engine.finalGain.end(), engine.heldFinalGain.begin());
        engine.finalGainCrossfadeSeconds = 0.08f;
    }
    algorithmState = algorithm;

    if (engineAvailable)
        pushEngineSettings(engine, built);

    const float weight = weightParam->load(std::memory_order_relaxed);
    const float depth = sgDepthParam->load(std::memory_order_relaxed);
    engine.muteActive = isOn(muteParam);
    // Rounding comes first, then the limit, so the engine receives whole decibels: 2.6 becomes 3.
    // publishToViewSlot repeats the same steps so that its slot shows the same figures.
    engine.weightDb = static_cast<float>(juce::jlimit(-6, 6, roundHalfToEven(weight)));
    engine.safeguardDepthDb = static_cast<float>(juce::jlimit(-36, -12, roundHalfToEven(depth)));

    if (runEngine && n > 0)
    {
        float* ch0 = buffer.getWritePointer(0);
        float* ch1 = c2 == 2 ? buffer.getWritePointer(1) : nullptr;
        engine.process(ch0, n, ch1, channelsIdentical);
        recoverFromNonFiniteOutput(buffer, c2, n, built);
    }

    // Follows the settings push, since the latency is derived from engine.settings. delayDryInput
    // has already run, so a changed latency reaches the dry path from the next block.
    reportLatency();
    applyGateAndMute(buffer, c2, n, gateMoving, gateBelowOne, dryReady);

    // Measured after gate and mute, so the output meters show what the host receives.
    const BlockLevels output = measureBlock(buffer.getArrayOfReadPointers(), c2, n, buffer.hasBeenCleared());
    meters.inPk.store(meterDb(input.peak), std::memory_order_relaxed);
    meters.outPk.store(meterDb(output.peak), std::memory_order_relaxed);
    meters.inRms.store(meterDb(std::sqrt(input.meanSquare)), std::memory_order_relaxed);
    meters.outRms.store(meterDb(std::sqrt(output.meanSquare)), std::memory_order_relaxed);
    meters.removed.store(engine.removedDb, std::memory_order_relaxed);
    meters.t60.store(engine.t60Seconds, std::memory_order_relaxed);
    updateNotchesMeter(n);

    if (viewSlot.index() >= 0)
        publishToViewSlot(built, input.peak, output.peak, n);

    // Load of this block in percent of its real-time length; a block without
    // samples has no length and leaves the figure as it is.
    if (n > 0)
    {
        // Smoothed with one tenth of the new value. A block of 480 samples at 48000 Hz lasts 10
        // ms; if it took 1 ms, the load is 10, and a previous figure of 0 becomes 1.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double load = elapsed * 100.0 / (n / preparedSampleRate);
        const float previous = meters.cpu.load(std::memory_order_relaxed);
        meters.cpu.store(static_cast<float>(0.1 * load + 0.9 * previous), std::memory_order_relaxed);
    }
}

// Walks from the main engine along lookaheadEngine and ends at the first engine whose flag already
// matches. Repeated calls with the same state therefore reset nothing, which lets processBlock
// call this for each block.
void QuillaneProcessor::setFullyOff(bool fullyOff) noexcept
{
    // Entering and leaving the fully-off state soft-reset every engine of the
    // chain once; a fully-off engine runs with its stage switches zeroed.
    for (VoiceEngine* e = &engine; e != nullptr && e->fullyOff != fullyOff; e = e->lookaheadEngine.get())
    {
        e->fullyOff = fullyOff;
        e->softReset();
        if (fullyOff)
            zeroStageSwitches(e->settings);
    }
}

bool QuillaneProcessor::delayDryInput(const juce::AudioBuffer<float>& buffer, int channels, int samples) noexcept
{
    // The dry signal the gate fades to, delayed by the reported latency (none
    // on the live path, where the dry signal is the input itself).
    if (dryBuffer.getNumSamples() < samples || dryBuffer.getNumChannels() < 2)
    {
        // A block longer than announced: the only allocation of the block path.
        try
        {
            dryBuffer.setSize(2, samples, false, false, true);
        }
        catch (...)
        {
            // The caller passes this on as dryReady, and applyGateAndMute then leaves the block
            // unblended.
            return false;
        }
    }
    const int length = static_cast<int>(dryDelay[0].size());
    // Capped at the oldest sample the ring still holds.
    const int delay = std::min(getLatencySamples(), length - 1);
    for (int c = 0; c < channels; ++c)
    {
        auto& ring = dryDelay[static_cast<size_t>(c)];
        const float* in = buffer.getReadPointer(c);
        float* dry = dryBuffer.getWritePointer(c);
        int w = dryWritePos;
        for (int i = 0; i < samples; ++i)
        {
            // Writing before reading makes a delay of 0 return the current sample. With length
            // 4801, position 10 and delay 480, the read index is 4331, which lies 480 steps back
            // across the wrap. Adding length keeps the index from going negative.
            ring[static_cast<size_t>(w)] = in[i];
            dry[i] = ring[static_cast<size_t>((length - delay + w) % length)];
            w = w + 1 == length ? 0 : w + 1;
        }
    }
    // Advanced once, after the loop, because each channel has to start from the same position. The
    // sum is 64-bit so that it cannot overflow before the remainder is taken.
    dryWritePos = static_cast<int32_t>((static_cast<int64_t>(dryWritePos) + samples) % length);
    return true;
}

void QuillaneProcessor::recoverFromNonFiniteOutput(juce::AudioBuffer<float>& buffer, int channels, int samples,
                                                   const EngineSettings& built) noexcept
{
    bool clean = true;
    for (int c = 0; c < channels && clean; ++c)
    {
        const float* x = buffer.getReadPointer(c);
        for (int i = 0; i < samples && clean; ++i)
            clean = std::isfinite(x[i]);
    }
    if (clean)
        return;

    // Silence the block and start the engine afresh. At an unchanged rate the
    // preparation reuses every buffer and plan: nothing is allocated here.
    if (! buffer.hasBeenCleared())
        buffer.clear();
    // Settings go in before the preparation, the same order prepareToPlay uses.
    pushEngineSettings(engine, built);
    try
    {
        engine.prepare(preparedSampleRate);
    }
    catch (...)
    {
        // Stays off until a later prepareToPlay succeeds. Blocks until then skip the engine.
        engineUsable = false;
    }
}

void QuillaneProcessor::reportLatency() noexcept
{
    const auto& s = engine.settings;
    // An engine that was never prepared has no hop size of its own to report, so it is worked out
    // from the rate instead.
    const int hop = engine.isPrepared() ? engine.hopSize : VoiceEngine::hopSizeForRate(preparedSampleRate);
    const int latency = quillane::latencySamples(s.lookaheadHops, s.lookaheadExtraHops, s.useMinPhaseFir, hop);
    if (latency != getLatencySamples())
        setLatencySamples(latency);
}

void QuillaneProcessor::applyGateAndMute(juce::AudioBuffer<float>& buffer, int channels, int samples,
                                         bool gateMoving, bool gateBelowOne, bool dryReady) noexcept
{
    if (samples <= 0)
        return;
    if (! dryReady)
    {
        // Without a dry signal for this block the gate only keeps its pace.
        outputGate.skip(samples);
    }
    else if (gateMoving || gateBelowOne)
    {
        // Also entered when the ramp has ended at 0: getNextValue then keeps returning 0 and the
        // output is the dry signal alone. With the gate open and at rest, the block is left
        // untouched.
        std::array<float*, 2> out {};
        std::array<const float*, 2> dry {};
        for (int c = 0; c < channels; ++c)
        {
            out[static_cast<size_t>(c)] = buffer.getWritePointer(c);
            dry[static_cast<size_t>(c)] = dryBuffer.getReadPointer(c);
        }
        for (int i = 0; i < samples; ++i)
        {
            // One gain step per sample frame, shared by the channels, so the ramp keeps its length
            // in stereo. The weights add up to 1: at 0.25 the output is a quarter processed and
            // three quarters dry.
            const float g = outputGate.getNextValue();
            for (int c = 0; c < channels; ++c)
                out[static_cast<size_t>(c)][i] = out[static_cast<size_t>(c)][i] * g + dry[static_cast<size_t>(c)][i] * (1.0f - g);
        }
    }

    // Mute comes after the gate and does not depend on it, so it silences the dry signal too, even
    // while bypassed. Once the ramp has settled at 0, the block is simply cleared.
    muteRamp.setTargetValue(isOn(muteParam) ? 0.0f : 1.0f);
    if (muteRamp.isSmoothing())
    {
        std::array<float*, 2> out {};
        for (int c = 0; c < channels; ++c)
            out[static_cast<size_t>(c)] = buffer.getWritePointer(c);
        for (int i = 0; i < samples; ++i)
        {
            const float g = muteRamp.getNextValue();
            for (int c = 0; c < channels; ++c)
                out[static_cast<size_t>(c)][i] *= g;
        }
    }
    else if (muteRamp.getCurrentValue() < 0.5f)
    {
        for (int c = 0; c < channels; ++c)
            buffer.clear(c, 0, samples);
    }
}

void QuillaneProcessor::updateNotchesMeter(int samples) noexcept
{
    const float blockSeconds = static_cast<float>(samples / preparedSampleRate);
    // Without a usable engine the count stays 0, but the hold below still receives the block's
    // duration.
    int32_t count = 0;
    if (engineAvailable && engineUsable)
        count = countHeldNotches(engine.howlGain, engine.ringDetector.broadbandGain, engine.feedbackReducer.gain,
                                 engine.hfEventAnalyser.tonalGain, engine.numBins, blockSeconds, notchHoldSeconds);
    holdNotchCount(count, blockSeconds, notchesHeld, notchesHoldSeconds);
    meters.notches.store(notchesHeld, std::memory_order_relaxed);
}

// The caller must have checked that the slot index is not negative. The group and heartbeat are
// stored on each call, the meter points at their own slower pace.
void QuillaneProcessor::publishToViewSlot(const EngineSettings& built, float inPeak, float outPeak, int samples) noexcept
{
    auto& slot = viewTable().slots[viewSlot.index()];
    const bool muted = isOn(muteParam);
    word(slot.activeLinkGroup).store(built.linkGroup, std::memory_order_relaxed);
    word(slot.audioHeartbeatMs).store(monotonicMillis(), std::memory_order_relaxed);

    // About 30 meter points a second: the peaks since the previous point.
    meterInPeakMax = std::max(meterInPeakMax, inPeak);
    meterOutPeakMax = std::max(meterOutPeakMax, outPeak);
    const int64_t counted = static_cast<int64_t>(meterSampleCount) + samples;
    if (counted >= meterInterval)
    {
        // The surplus is carried over to keep the average rate: with an interval of 1600, blocks
        // of 512 reach 2048 at the fourth and leave 448. From two intervals on, the surplus is
        // dropped, so a long block yields one point and no backlog.
        meterSampleCount = counted >= 2 * static_cast<int64_t>(meterInterval) ? 0
                                                                               : static_cast<int32_t>(counted - meterInterval);
        // A peak of 1e-5 is exactly -100 dB, so the floor joins the curve without a jump and log10
        // is never given zero.
        const auto pointDb = [](float peak) { return peak > 1e-5f ? 20.0f * std::log10(peak) : -100.0f; };
        // Mute wins over the rest, and an instance outside a link group reports unity gain.
        const float gain = muted ? 0.0f : (built.linkGroup < 1 ? 1.0f : engine.automixGain);
        publishMeterPoint(slot, { pointDb(meterInPeakMax), pointDb(meterOutPeakMax), gain });
        meterInPeakMax = 0.0f;
        meterOutPeakMax = 0.0f;
    }
    else
    {
        meterSampleCount = static_cast<int32_t>(counted);
    }

    const float weight = weightParam->load(std::memory_order_relaxed);
    const float depth = sgDepthParam->load(std::memory_order_relaxed);
    const double clean = amountParam->load(std::memory_order_relaxed);
    word(slot.muted).store(muted ? 1 : 0, std::memory_order_relaxed);
    word(slot.weightDb).store(juce::jlimit(-6, 6, roundHalfToEven(weight)), std::memory_order_relaxed);
    word(slot.safeguardDepthDb).store(juce::jlimit(-36, -12, roundHalfToEven(depth)), std::memory_order_relaxed);
    // Stored as whole tenths: 24.6 becomes 246.
    word(slot.cleanTenths).store(static_cast<int32_t>(std::lround(clean * 10.0)), std::memory_order_relaxed);
}

ParameterValues QuillaneProcessor::readParameters() const noexcept
{
    const auto load = [](const std::atomic<float>* raw) { return raw->load(std::memory_order_relaxed); };
    // The values are matched by position and share one type, so a swapped pair would compile
    // unnoticed. Each load is separate, so a block may see one parameter already changed and
    // another not yet.
    return { load(amountParam), load(modeParam),   load(bypassParam), load(groupParam),  load(linkParam),
             load(rustleParam), load(muteParam),   load(weightParam), load(sgDepthParam) };
}

// Serves prepareToPlay and the unprepared path of processBlock. The normal path builds its own
// record because later steps of the block still need it.
void QuillaneProcessor::buildAndPushSettings() noexcept
{
    // Audio thread (and preparation): the record is a local, nothing is allocated.
    EngineSettings built;
    buildEngineSettings(built, readParameters(), switchPending);
    pushEngineSettings(engine, built);
}

juce::AudioProcessorEditor* QuillaneProcessor::createEditor()
{
    // Ownership passes to the caller.
    return new QuillaneEditor(*this);
}

// Triggers that arrive before this runs are merged into one call.
void QuillaneProcessor::handleAsyncUpdate()
{
    // Message thread: a restore on a host thread asked for a clean undo history.
    undoManager.clearUndoHistory();
}
} // namespace quillane

// Module entry: the framework's VST3 wrapper calls this to create an instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new quillane::QuillaneProcessor();
}
