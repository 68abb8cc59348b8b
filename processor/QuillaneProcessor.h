#pragma once

#include "engine/VoiceEngine.h"
#include "link/ViewTable.h"
#include "processor/ProcessorMeters.h"
#include "processor/ViewSlotClaim.h"
#include "engine/SettingsBuilder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <vector>

namespace quillane
{
class QuillaneProcessor final : public juce::AudioProcessor,
                                private juce::Timer,
                                private juce::AsyncUpdater
{
public:
    QuillaneProcessor();
    ~QuillaneProcessor() override;

    // Host answers
    const juce::String getName() const override { return "Quillane"; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    bool supportsDoublePrecisionProcessing() const override { return false; }
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    const juce::String getProgramName(int) override;
    void setCurrentProgram(int) override {}
    void changeProgramName(int, const juce::String&) override {}
    bool canAddBus(bool) const override { return false; }
    bool canRemoveBus(bool) const override { return false; }
    void reset() override {}
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypassParameter; }
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Preparation and audio
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    // Saved state and persistent properties
    void getStateInformation(juce::MemoryBlock& destination) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void updateTrackProperties(const TrackProperties& properties) override;

    juce::String getMicName() const;
    int getMicOrder() const;
    void renameMic(const juce::String& name);
    // The editor's width as the state holds it (0 when absent or unreadable), and
    // its store, which never enters the undo history.
    int getEditorWidth() const;
    void setEditorWidth(int width);

    // What the editor reaches
    juce::AudioProcessorValueTreeState& getValueTreeState() noexcept { return valueTreeState; }
    juce::UndoManager& getUndoManager() noexcept { return undoManager; }
    const ProcessorMeters& getMeters() const noexcept { return meters; }
    int getViewSlotIndex() const noexcept { return viewSlot.index(); }
    bool isPrepared() const noexcept { return prepared.load(); }
    bool isEngineAvailable() const noexcept { return engineAvailable; }
    const VoiceEngine& getEngine() const noexcept { return engine; }
    // Automix number this instance takes part in: 0 while bypassed, at Clean 0
    // or not prepared, else the "link" choice.
    int getActiveLinkGroup() const noexcept;
    // Sets "sgDepth" as one complete gesture when dB is a legal, different value.
    void setSafeguardDepth(int depthDb);
    // One tick of the 50 ms Automix handshake (what the timer runs): stamps the
    // slot's liveness, publishes this instance's state and carries out the
    // requests other instances posted to its slot. Message thread.
    void runHandshakeTick();

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout layout();

    void timerCallback() override { runHandshakeTick(); }
    void takeCleanCommands(ViewSlot* slot);
    void setWithGesture(const char* id, float plainValue);
    void handleAsyncUpdate() override;
    void publishMicInfo();
    ParameterValues readParameters() const noexcept;
    void buildAndPushSettings() noexcept;

    // Steps of processBlock (audio thread).
    void setFullyOff(bool fullyOff) noexcept;
    bool delayDryInput(const juce::AudioBuffer<float>& buffer, int channels, int samples) noexcept;
    void recoverFromNonFiniteOutput(juce::AudioBuffer<float>& buffer, int channels, int samples,
                                    const EngineSettings& built) noexcept;
    void reportLatency() noexcept;
    void applyGateAndMute(juce::AudioBuffer<float>& buffer, int channels, int samples, bool gateMoving,
                          bool gateBelowOne, bool dryReady) noexcept;
    void updateNotchesMeter(int samples) noexcept;
    void publishToViewSlot(const EngineSettings& built, float inPeak, float outPeak, int samples) noexcept;
    void setRootProperty(const juce::Identifier& name, const juce::var& value);

    std::atomic<bool> prepared { false };
    // Guards every access to the state tree: host save and restore run on host
    // threads, renames and property writes on the message thread.
    juce::CriticalSection stateLock;
    // Declared before the value-tree state, which keeps a pointer to it.
    juce::UndoManager undoManager;
    juce::AudioProcessorValueTreeState valueTreeState;
    ProcessorMeters meters;
    VoiceEngine engine;
    // False when the process-wide tables or mask models the engine reads could
    // not be set up: the instance then passes audio through untouched.
    const bool engineAvailable;
    // Cleared when a preparation of the engine failed (memory): the instance
    // then passes audio through until it is prepared again.
    bool engineUsable = false;

    juce::AudioBuffer<float> dryBuffer;
    juce::LinearSmoothedValue<float> outputGate { 0.0f };
    std::atomic<float>* amountParam = nullptr;
    std::atomic<float>* groupParam = nullptr;
    std::atomic<float>* rustleParam = nullptr;
    std::atomic<float>* muteParam = nullptr;
    juce::LinearSmoothedValue<float> muteRamp { 0.0f };
    std::atomic<float>* weightParam = nullptr;
    std::atomic<float>* sgDepthParam = nullptr;
    int32_t algorithmState = -1;
    std::atomic<float>* linkParam = nullptr;
    int32_t switchPending = 0;
    std::array<std::vector<float>, 2> dryDelay;
    int32_t dryWritePos = 0;
    std::atomic<float>* modeParam = nullptr;
    std::atomic<float>* bypassParam = nullptr;
    juce::AudioProcessorParameter* bypassParameter = nullptr;
    double preparedSampleRate = 48000.0;
    int32_t notchesHeld = 0;
    float notchesHoldSeconds = 0.0f;
    std::array<float, 2049> notchHoldSeconds {};
    int32_t meterInterval = 1600;
    int32_t meterSampleCount = 0;
    float meterInPeakMax = 0.0f;
    float meterOutPeakMax = 0.0f;

    ViewSlotClaim viewSlot;

    bool cleanGestureOpen = false;
    float cleanGestureBase = 100.0f;
    int32_t cleanGestureDeltaTenths = 0;
    juce::String hostTrackName;
    uint32_t hostTrackColour = 0;
    // Set when publishMicInfo could not take the View table's name lock; the
    // next handshake tick publishes again.
    std::atomic<bool> micInfoPending { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuillaneProcessor)
};
} // namespace quillane
