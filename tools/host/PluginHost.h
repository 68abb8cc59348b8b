#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace quillane::host
{

/** What a host can learn about one parameter of the hosted plug-in. */
struct ParameterInfo
{
    int index = -1;

    /** The parameter's string id when the format exposes it, else its name.
        VST3 exposes only numbers (see vst3Id), so for a VST3 plug-in this is the name. */
    juce::String id;

    /** The VST3 parameter id as the host sees it (0 when the format has none). */
    juce::uint32 vst3Id = 0;

    juce::String name;
    juce::String label;

    /** Number of steps as reported; continuous parameters report
        AudioProcessor::getDefaultNumParameterSteps(). */
    int numSteps = 0;
    bool isDiscrete = false;
    bool isBypass = false;
    bool isAutomatable = false;

    float defaultNormalised = 0.0f;
    juce::String defaultText;

    float currentNormalised = 0.0f;
    juce::String currentText;

    /** Texts at normalised 0 and 1: the displayed range. */
    juce::String minText;
    juce::String maxText;

    /** For discrete parameters (choice, bool, stepped): the text of every step, in order. */
    juce::StringArray valueTexts;
};

/** A headless VST3 host for one plug-in instance, driven from the message thread
    (the thread that owns the ScopedJuceInitialiser_GUI).

    Typical use: load, setChannels, prepare, set parameters, process, read state, close.
    Every call that can fail returns false / an empty value and leaves the reason in
    getLastError(). */
class PluginHost
{
public:
    PluginHost();
    ~PluginHost();

    PluginHost (const PluginHost&) = delete;
    PluginHost& operator= (const PluginHost&) = delete;

    /** Scans the bundle at bundlePath and instantiates its first effect class.
        sampleRate and blockSize are only the creation hints; prepare() sets the real ones. */
    bool load (const juce::String& bundlePath, double sampleRate = 48000.0, int blockSize = 256);

    bool isLoaded() const noexcept { return instance != nullptr; }

    /** The scanned description of the loaded plug-in (name, vendor, version, category...). */
    const juce::PluginDescription& getDescription() const noexcept { return description; }

    /** Asks for an equal mono (1) or stereo (2) main input and output layout.
        Call before prepare(); returns false when the plug-in refuses the layout. */
    bool setChannels (int numChannels);

    /** Whether the plug-in says it would accept that layout, without applying it.
        Only answered while not prepared (false otherwise): VST3 asks by trying the layout. */
    bool supportsChannels (int numChannels) const;

    /** Channels of the current main input / output bus. */
    int getNumInputChannels() const;
    int getNumOutputChannels() const;

    /** Runs the plug-in's preparation. Parameters and state may be set before or after. */
    bool prepare (double sampleRate, int blockSize);

    /** Releases the plug-in's resources (the opposite of prepare). */
    void release();

    bool isPrepared() const noexcept { return prepared; }
    double getSampleRate() const noexcept { return preparedRate; }
    int getBlockSize() const noexcept { return preparedBlockSize; }

    /** Offline (true) or real-time (false, the default) processing mode reported to the plug-in.
        Call before prepare(): the VST3 set-up carries it, as does every block after. */
    void setNonRealtime (bool offline);

    /** Latency in samples as the plug-in reports it now. */
    int getLatencySamples() const;

    /** Tail length in seconds as the plug-in reports it. */
    double getTailSeconds() const;

    //==============================================================================
    int getNumParameters() const;

    /** Everything about one parameter, or nothing for an index out of range. */
    std::optional<ParameterInfo> getParameterInfo (int index) const;

    /** The parameter list in index order. */
    juce::Array<ParameterInfo> listParameters() const;

    /** Index of a parameter named by key, or -1. The key is matched, in order, against:
        the string id (AudioProcessorParameterWithID), the VST3 id that JUCE's VST3 wrapper
        derives from a string id (so "amount" finds the plug-in's "amount"), the VST3 id
        as a decimal number, and the name (case-insensitive). */
    int findParameter (const juce::String& key) const;

    /** The VST3 parameter id JUCE's wrapper derives from a string parameter id. */
    static juce::uint32 vst3IdForParameterId (const juce::String& parameterId);

    /** Sets a parameter's normalised value (0..1, clamped), as a host would. */
    bool setParameter (int index, float normalisedValue);
    bool setParameter (const juce::String& key, float normalisedValue);

    /** Sets a parameter from text through the plug-in's own text-to-value conversion. */
    bool setParameterText (int index, const juce::String& text);
    bool setParameterText (const juce::String& key, const juce::String& text);

    /** Current normalised value as the host sees it, or nothing for an unknown parameter.
        This is the host's copy: a value the plug-in snaps internally without reporting it
        back stays as it was set. */
    std::optional<float> getParameter (int index) const;
    std::optional<float> getParameter (const juce::String& key) const;

    /** Current value as the plug-in's text, or nothing for an unknown parameter. */
    std::optional<juce::String> getParameterText (int index) const;
    std::optional<juce::String> getParameterText (const juce::String& key) const;

    /** Text the plug-in gives for a normalised value of a parameter. */
    std::optional<juce::String> textForValue (int index, float normalisedValue) const;

    /** Normalised value the plug-in gives for a text of a parameter. */
    std::optional<float> valueForText (int index, const juce::String& text) const;

    /** Hands pending parameter changes to the plug-in by a process call with no samples,
        the way hosts flush parameters while transport is stopped. Needs prepare(). */
    bool flushParameters();

    //==============================================================================
    /** Processes the whole buffer in place, in blocks of the prepared block size
        (the last one may be shorter). The buffer needs at least as many channels as the
        wider of the two buses; extra channels are left alone. */
    bool process (juce::AudioBuffer<float>& buffer);

    /** Processes one block in place (at most the prepared block size). */
    bool processBlock (juce::AudioBuffer<float>& buffer, int startSample, int numSamples);

    //==============================================================================
    /** The host's whole saved blob for the instance: JUCE's "VST3PluginState" XML holding
        the component and the edit controller states. */
    juce::MemoryBlock getState();
    bool setState (const juce::MemoryBlock& state);

    /** Exactly the bytes the plug-in's IComponent::getState writes (for a JUCE plug-in:
        its getStateInformation data followed by JUCE's private-data trailer). */
    juce::MemoryBlock getComponentState();

    /** Restores the component from exactly these bytes (wrapped the way JUCE's host wraps
        them, without an edit-controller part). Any bytes, including hostile ones, reach
        the plug-in's IComponent::setState unchanged. */
    bool setComponentState (const juce::MemoryBlock& componentBytes);

    /** The plug-in's own getStateInformation data inside a JUCE component state: the
        component bytes with JUCE's "JUCEPrivateData" trailer removed (unchanged when there
        is no trailer). */
    static juce::MemoryBlock stripJucePrivateData (const juce::MemoryBlock& componentBytes);

    /** The component bytes in the VST3PluginState wrapping of JUCE's host. */
    static juce::MemoryBlock wrapComponentState (const juce::MemoryBlock& componentBytes);

    /** The component bytes out of a VST3PluginState blob, or nothing if there are none. */
    static std::optional<juce::MemoryBlock> unwrapComponentState (const juce::MemoryBlock& hostState);

    //==============================================================================
    /** Deletes the instance (releasing it first). Safe to call more than once. */
    void close();

    /** The hosted instance, for anything this class does not wrap. */
    juce::AudioPluginInstance* getInstance() const noexcept { return instance.get(); }

    const juce::String& getLastError() const noexcept { return lastError; }

private:
    bool fail (const juce::String& message);
    bool requireLoaded();
    juce::AudioProcessorParameter* parameterAt (int index) const;

    juce::VST3PluginFormat format;
    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::MidiBuffer midi;
    bool prepared = false;
    double preparedRate = 0.0;
    int preparedBlockSize = 0;
    juce::String lastError;
};

} // namespace quillane::host
