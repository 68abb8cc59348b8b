#include "processor/QuillaneProcessor.h"

#include "engine/ConstantTables.h"
#include "link/LinkTable.h"
#include "link/ViewTable.h"
#include "platform/MonotonicClock.h"
#include "processor/LatencyRule.h"
#include "processor/ParameterIds.h"
#include "processor/ParameterLayout.h"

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
    if (! std::isfinite(sampleRate))
        return 48000.0;
    return juce::jlimit(lowestSampleRate, highestSampleRate, sampleRate);
}

bool isOn(const std::atomic<float>* raw) noexcept
{
    return raw != nullptr && raw->load(std::memory_order_relaxed) > 0.5f;
}
} // namespace

QuillaneProcessor::QuillaneProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState(*this, &undoManager, ids::stateType, layout()),
      engineAvailable(constantTablesReady())
{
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

    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        startTimer(50);
}

QuillaneProcessor::~QuillaneProcessor()
{
    stopTimer();
    cancelPendingUpdate();
    if (cleanGestureOpen)
    {
        cleanGestureOpen = false;
        if (auto* amount = valueTreeState.getParameter(ids::amount))
            amount->endChangeGesture();
    }
}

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

    const auto delayLength = static_cast<size_t>(std::floor(0.1 * rate)) + 1;
    for (auto& ring : dryDelay)
        ring.assign(delayLength, 0.0f);
    dryWritePos = 0;

    algorithmState = -1;

    buildAndPushSettings();

    constexpr int hopAt48k = 64;
    const int hop = std::max(1, static_cast<int>(std::lround(hopAt48k * rate / 48000.0)));
    const auto& s = engine.settings;
    const int latency = quillane::latencySamples(s.lookaheadHops, s.lookaheadExtraHops, s.useMinPhaseFir, hop);
    if (latency != getLatencySamples())
        setLatencySamples(latency);

    dryBuffer.setSize(2, maxBlock, false, false, true);

    meterInterval = std::max(1, static_cast<int>(std::lround(rate / 30.0)));
    meterSampleCount = 0;
    meterInPeakMax = 0.0f;
    meterOutPeakMax = 0.0f;

    const bool gateClosed = isOn(bypassParam) || ! (amountParam->load() > 0.0f);
    outputGate.reset(static_cast<int>(std::floor(0.03 * rate)));
    outputGate.setCurrentAndTargetValue(gateClosed ? 0.0f : 1.0f);

    muteRamp.reset(static_cast<int>(std::floor(0.02 * rate)));
    muteRamp.setCurrentAndTargetValue(isOn(muteParam) ? 0.0f : 1.0f);
}

void QuillaneProcessor::releaseResources()
{
    prepared.store(false);
}

void QuillaneProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Audio thread. Until the voice engine is in place the block passes through
    // unchanged; only channels beyond the outputs are cleared.
    juce::ScopedNoDenormals noDenormals;
    if (engineAvailable)
        buildAndPushSettings();
    for (int channel = getTotalNumInputChannels(); channel < buffer.getNumChannels(); ++channel)
        buffer.clear(channel, 0, buffer.getNumSamples());
}

ParameterValues QuillaneProcessor::readParameters() const noexcept
{
    const auto load = [](const std::atomic<float>* raw) { return raw->load(std::memory_order_relaxed); };
    return { load(amountParam), load(modeParam),   load(bypassParam), load(groupParam),  load(linkParam),
             load(rustleParam), load(muteParam),   load(weightParam), load(sgDepthParam) };
}

void QuillaneProcessor::buildAndPushSettings() noexcept
{
    // Audio thread (and preparation): the record is a local, nothing is allocated.
    EngineSettings built;
    buildEngineSettings(built, readParameters(), switchPending);
    pushEngineSettings(engine, built);
}

juce::AudioProcessorEditor* QuillaneProcessor::createEditor()
{
    // The framework's generic editor stands in until the web-view editor exists.
    return new juce::GenericAudioProcessorEditor(*this);
}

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
