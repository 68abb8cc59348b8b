/*
 * Drives one VST3 plug-in through JUCE's hosting classes, from loading to parameters, audio and
 * saved state. The calls depend on two pieces of shared state, the instance and the prepared flag:
 * load creates the instance, prepare makes it ready for audio, release undoes prepare and close
 * undoes both. Calls that can fail record the reason through fail in lastError, while simple
 * queries answer with zero or nothing when no plug-in is loaded. Parameter calls by key first
 * resolve the key to an index, and state calls translate between JUCE's host blob and the
 * plug-in's own component bytes.
 */
#include "PluginHost.h"

#include <cmath>
#include <cstring>

namespace quillane::host
{

namespace
{
    // The names JUCE's VST3 host uses inside its saved blob (juce_VST3PluginFormat.cpp).
    constexpr const char* hostStateTag = "VST3PluginState";
    constexpr const char* componentTag = "IComponent";

    // The trailer JUCE's VST3 wrapper appends to a plug-in's own state
    // (juce_VST3_Wrapper.cpp, getStateInformation): int64 0, private data,
    // int64 size of the private data, then this identifier without terminator.
    constexpr const char* jucePrivateDataId = "JUCEPrivateData";

    // Any count other than 1 or 2 gives an empty set, which reports itself as disabled; callers
    // use that to refuse the count.
    juce::AudioChannelSet channelSetFor (int numChannels)
    {
        if (numChannels == 1)
            return juce::AudioChannelSet::mono();

        if (numChannels == 2)
            return juce::AudioChannelSet::stereo();

        return {};
    }

    // Steps above this are listed by their range only: a text per step would be noise.
    constexpr int maxListedSteps = 128;
}

//==============================================================================
PluginHost::PluginHost() = default;

PluginHost::~PluginHost()
{
    close();
}

// Returns false so that a caller can record the reason and leave in one statement.
bool PluginHost::fail (const juce::String& message)
{
    lastError = message;
    return false;
}

bool PluginHost::requireLoaded()
{
    if (instance != nullptr)
        return true;

    return fail ("no plug-in loaded");
}

bool PluginHost::load (const juce::String& bundlePath, double sampleRate, int blockSize)
{
    // The old plug-in goes before the new one is looked for, so a failed load leaves nothing
    // loaded rather than the previous plug-in.
    close();
    lastError.clear();

    // A relative path is resolved against the working directory, because juce::File expects
    // absolute paths; getChildFile takes an absolute path as it is.
    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (bundlePath));

    if (! bundle.exists())
        return fail ("plug-in not found: " + bundle.getFullPathName());

    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());

    if (types.isEmpty())
        return fail ("no VST3 plug-in class found in " + bundle.getFullPathName());

    // A bundle may hold several classes; the first is used. It is copied because types deletes its
    // entries on return, while later messages still need the name.
    description = *types.getFirst();

    juce::String error;
    // The rate and block size given here do not make the plug-in ready: prepared stays false until
    // prepare is called.
    instance = format.createInstanceFromDescription (description, sampleRate, blockSize, error);

    if (instance == nullptr)
        return fail ("could not create " + description.name + ": "
                     + (error.isNotEmpty() ? error : juce::String ("unknown error")));

    return true;
}

// Asks about a layout without applying it. It also answers false while the plug-in is prepared,
// whatever the layout, so ask between load and prepare or after release.
bool PluginHost::supportsChannels (int numChannels) const
{
    if (instance == nullptr || prepared)
        return false;

    const auto set = channelSetFor (numChannels);

    if (set.isDisabled())
        return false;

    auto layout = instance->getBusesLayout();

    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        return false;

    // Replaces just the main bus on each side of this copy; further buses, such as a side chain,
    // keep their present layout.
    layout.inputBuses.getReference (0) = set;
    layout.outputBuses.getReference (0) = set;
    return instance->checkBusesLayoutSupported (layout);
}

bool PluginHost::setChannels (int numChannels)
{
    if (! requireLoaded())
        return false;

    const auto set = channelSetFor (numChannels);

    if (set.isDisabled())
        return fail ("unsupported channel count " + juce::String (numChannels) + " (use 1 or 2)");

    auto layout = instance->getBusesLayout();

    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        return fail (description.name + " has no main input and output bus");

    layout.inputBuses.getReference (0) = set;
    layout.outputBuses.getReference (0) = set;

    // A layout may only change while the plug-in is inactive.
    const bool wasPrepared = prepared;
    const auto rate = preparedRate;
    const auto block = preparedBlockSize;

    if (wasPrepared)
        release();

    // The answer is held back until the plug-in has been prepared again, so a refused layout still
    // leaves it as ready for audio as it was before the call.
    const bool accepted = instance->setBusesLayout (layout);

    // If this fails, the message from prepare stands and the plug-in is left unprepared.
    if (wasPrepared && ! prepare (rate, block))
        return false;

    if (! accepted)
        return fail (description.name + " refused the " + set.getDescription().toLowerCase() + " layout");

    return true;
}

// Counts the main input bus alone, so a side chain is not included.
int PluginHost::getNumInputChannels() const
{
    return instance != nullptr && instance->getBusCount (true) > 0
               ? instance->getChannelCountOfBus (true, 0) : 0;
}

int PluginHost::getNumOutputChannels() const
{
    return instance != nullptr && instance->getBusCount (false) > 0
               ? instance->getChannelCountOfBus (false, 0) : 0;
}

bool PluginHost::prepare (double sampleRate, int blockSize)
{
    if (! requireLoaded())
        return false;

    if (sampleRate <= 0.0 || blockSize <= 0)
        return fail ("invalid sample rate or block size");

    // Preparing twice passes through release, so each prepareToPlay is matched by a
    // releaseResources before the next one.
    if (prepared)
        release();

    instance->prepareToPlay (sampleRate, blockSize);
    prepared = true;
    preparedRate = sampleRate;
    // From here on this is the longest block processBlock accepts.
    preparedBlockSize = blockSize;
    midi.ensureSize (256);
    return true;
}

// Harmless to call twice, as the flag guards releaseResources. The last rate and block size stay
// in their fields until close clears them.
void PluginHost::release()
{
    if (instance != nullptr && prepared)
        instance->releaseResources();

    prepared = false;
}

void PluginHost::setNonRealtime (bool offline)
{
    if (instance != nullptr)
        instance->setNonRealtime (offline);
}

int PluginHost::getLatencySamples() const
{
    return instance != nullptr ? instance->getLatencySamples() : 0;
}

double PluginHost::getTailSeconds() const
{
    return instance != nullptr ? instance->getTailLengthSeconds() : 0.0;
}

//==============================================================================
int PluginHost::getNumParameters() const
{
    return instance != nullptr ? instance->getParameters().size() : 0;
}

// The one place where an index is range-checked. The -1 that findParameter returns for an unknown
// key becomes null here, which is why the getters by key can pass its result straight on. The
// pointer belongs to the instance and must not be kept past close.
juce::AudioProcessorParameter* PluginHost::parameterAt (int index) const
{
    if (instance == nullptr)
        return nullptr;

    const auto& params = instance->getParameters();
    return juce::isPositiveAndBelow (index, params.size()) ? params[index] : nullptr;
}

juce::uint32 PluginHost::vst3IdForParameterId (const juce::String& parameterId)
{
    // JUCE's wrapper hashes the string id and clears the top bit (its default
    // JUCE_USE_STUDIO_ONE_COMPATIBLE_PARAMETERS), see generateVSTParamIDForParam.
    return (juce::uint32) parameterId.hashCode() & 0x7fffffffu;
}

std::optional<ParameterInfo> PluginHost::getParameterInfo (int index) const
{
    auto* param = parameterAt (index);

    if (param == nullptr)
        return std::nullopt;

    ParameterInfo info;
    info.index = index;
    info.name = param->getName (1024);
    info.label = param->getLabel();
    info.numSteps = param->getNumSteps();
    info.isDiscrete = param->isDiscrete();
    info.isBypass = (param == instance->getBypassParameter());
    info.isAutomatable = param->isAutomatable();
    info.defaultNormalised = param->getDefaultValue();
    // getText converts a given value without setting it, so collecting the default, minimum and
    // maximum texts leaves the parameter where it is.
    info.defaultText = param->getText (info.defaultNormalised, 1024);
    info.currentNormalised = param->getValue();
    info.currentText = param->getText (info.currentNormalised, 1024);
    info.minText = param->getText (0.0f, 1024);
    info.maxText = param->getText (1.0f, 1024);

    // Parameters without a string id use their name as id, so the field is still usable as a key.
    if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (param))
        info.id = withId->paramID;
    else
        info.id = info.name;

    // The id arrives as decimal text and is read as 64 bits, since one above 2147483647 would not
    // fit a signed 32-bit integer.
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (param))
        info.vst3Id = (juce::uint32) hosted->getParameterID().getLargeIntValue();

    // The lower limit also protects the division by numSteps - 1 below. Five steps are asked for
    // at 0, 0.25, 0.5, 0.75 and 1.
    if (info.isDiscrete && info.numSteps >= 2 && info.numSteps <= maxListedSteps)
    {
        info.valueTexts = param->getAllValueStrings();

        // JUCE's hosted VST3 parameters return no value strings: ask for each step's text.
        if (info.valueTexts.isEmpty())
            for (int step = 0; step < info.numSteps; ++step)
                info.valueTexts.add (param->getText ((float) step / (float) (info.numSteps - 1), 1024));
    }

    return info;
}

juce::Array<ParameterInfo> PluginHost::listParameters() const
{
    juce::Array<ParameterInfo> list;

    for (int i = 0; i < getNumParameters(); ++i)
        if (auto info = getParameterInfo (i))
            list.add (*info);

    return list;
}

// Returns an index, or -1 when nothing matches. Each kind of match gets its own pass over all
// parameters, so an exact id late in the list wins over a mere name match early in it.
int PluginHost::findParameter (const juce::String& key) const
{
    if (instance == nullptr || key.isEmpty())
        return -1;

    const auto& params = instance->getParameters();

    for (int i = 0; i < params.size(); ++i)
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (params[i]))
            if (withId->paramID == key)
                return i;

    // For a plug-in built with JUCE, the hosted parameter carries the hash of the string id, not
    // the string. Hashing the key the same way lets "amount" find it.
    const auto hashed = juce::String (vst3IdForParameterId (key));

    for (int i = 0; i < params.size(); ++i)
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (params[i]))
            if (hosted->getParameterID() == hashed)
                return i;

    // Here the key is taken as the decimal VST3 id itself.
    for (int i = 0; i < params.size(); ++i)
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (params[i]))
            if (hosted->getParameterID() == key)
                return i;

    // Names are the last resort: case is ignored, unlike for ids, and of several equal names the
    // first is returned.
    for (int i = 0; i < params.size(); ++i)
        if (params[i]->getName (1024).equalsIgnoreCase (key))
            return i;

    return -1;
}

// The other setters, by key and by text, all end here, so the checks and the clamp apply to them
// as well.
bool PluginHost::setParameter (int index, float normalisedValue)
{
    if (! requireLoaded())
        return false;

    auto* param = parameterAt (index);

    if (param == nullptr)
        return fail ("no parameter with index " + juce::String (index));

    // Has to come before the clamp: NaN compares false with both limits and would pass through
    // jlimit unchanged. Finite values out of range are accepted and clamped, so 1.5 becomes 1.
    if (! std::isfinite (normalisedValue))
        return fail ("value for " + param->getName (64) + " is not a number");

    // As a host does on an automation or a control change.
    param->beginChangeGesture();
    param->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, normalisedValue));
    param->endChangeGesture();
    return true;
}

bool PluginHost::setParameter (const juce::String& key, float normalisedValue)
{
    const auto index = findParameter (key);

    if (index < 0)
        return fail ("unknown parameter \"" + key + "\"");

    return setParameter (index, normalisedValue);
}

bool PluginHost::setParameterText (int index, const juce::String& text)
{
    auto* param = parameterAt (index);

    if (param == nullptr)
        return fail ("no parameter with index " + juce::String (index));

    // The plug-in's own conversion turns the text into a normalised value; text it cannot read
    // yields whatever value it chooses to return.
    return setParameter (index, param->getValueForText (text));
}

bool PluginHost::setParameterText (const juce::String& key, const juce::String& text)
{
    const auto index = findParameter (key);

    if (index < 0)
        return fail ("unknown parameter \"" + key + "\"");

    return setParameterText (index, text);
}

std::optional<float> PluginHost::getParameter (int index) const
{
    if (auto* param = parameterAt (index))
        return param->getValue();

    return std::nullopt;
}

std::optional<float> PluginHost::getParameter (const juce::String& key) const
{
    return getParameter (findParameter (key));
}

std::optional<juce::String> PluginHost::getParameterText (int index) const
{
    if (auto* param = parameterAt (index))
        return param->getCurrentValueAsText();

    return std::nullopt;
}

std::optional<juce::String> PluginHost::getParameterText (const juce::String& key) const
{
    return getParameterText (findParameter (key));
}

std::optional<juce::String> PluginHost::textForValue (int index, float normalisedValue) const
{
    if (auto* param = parameterAt (index))
        return param->getText (normalisedValue, 1024);

    return std::nullopt;
}

std::optional<float> PluginHost::valueForText (int index, const juce::String& text) const
{
    if (auto* param = parameterAt (index))
        return param->getValueForText (text);

    return std::nullopt;
}

// Runs a block of zero samples, which hands waiting parameter changes to the plug-in's processor
// without any audio passing.
bool PluginHost::flushParameters()
{
    if (! requireLoaded())
        return false;

    if (! prepared)
        return fail ("flushParameters needs a prepared plug-in");

    // At least one channel, even for a plug-in without audio buses.
    const auto channels = juce::jmax (1, getNumInputChannels(), getNumOutputChannels());
    juce::AudioBuffer<float> empty (channels, 0);
    instance->processBlock (empty, midi);
    // The plug-in may leave its MIDI output in this buffer; uncleared, it would come back as input
    // with the next block.
    midi.clear();
    return true;
}

//==============================================================================
bool PluginHost::processBlock (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    if (! requireLoaded())
        return false;

    if (! prepared)
        return fail ("process needs a prepared plug-in");

    // Processing is in place, so the buffer needs the larger of the two counts: mono in and stereo
    // out take 2 channels.
    const auto channels = juce::jmax (getNumInputChannels(), getNumOutputChannels());

    if (buffer.getNumChannels() < channels)
        return fail ("buffer has " + juce::String (buffer.getNumChannels()) + " channels, the plug-in needs "
                     + juce::String (channels));

    // The plug-in was promised blocks of at most preparedBlockSize, so a longer one is refused
    // here; process does the splitting.
    if (startSample < 0 || numSamples < 0 || startSample + numSamples > buffer.getNumSamples()
        || numSamples > preparedBlockSize)
        return fail ("block out of range");

    // A view on the block, so the plug-in sees exactly its channels and samples.
    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), channels, startSample, numSamples);
    instance->processBlock (view, midi);
    midi.clear();
    return true;
}

bool PluginHost::process (juce::AudioBuffer<float>& buffer)
{
    if (! requireLoaded())
        return false;

    // Asked here as well as in processBlock, so that an empty buffer, for which the loop makes no
    // call, still reports an unprepared plug-in.
    if (! prepared)
        return fail ("process needs a prepared plug-in");

    // 1000 samples at a block size of 256 run as 256, 256, 256 and 232. If a block fails, those
    // before it have already been changed in place.
    for (int start = 0; start < buffer.getNumSamples(); start += preparedBlockSize)
        if (! processBlock (buffer, start, juce::jmin (preparedBlockSize, buffer.getNumSamples() - start)))
            return false;

    return true;
}

//==============================================================================
juce::MemoryBlock PluginHost::getState()
{
    juce::MemoryBlock state;

    if (requireLoaded())
        instance->getStateInformation (state);

    return state;
}

bool PluginHost::setState (const juce::MemoryBlock& state)
{
    if (! requireLoaded())
        return false;

    // JUCE reports no result for this call, so true means the bytes were handed over, not that the
    // plug-in accepted them.
    instance->setStateInformation (state.getData(), (int) state.getSize());
    return true;
}

juce::MemoryBlock PluginHost::getComponentState()
{
    if (! requireLoaded())
        return {};

    // getState returns JUCE's host blob; the component's own bytes sit inside it as text. With an
    // empty blob the unwrapping fails and the message below is set.
    if (auto bytes = unwrapComponentState (getState()))
        return *bytes;

    fail (description.name + " wrote no component state");
    return {};
}

// The bytes must be wrapped first, because JUCE's host looks for its own XML form and would not
// recognise bare component bytes.
bool PluginHost::setComponentState (const juce::MemoryBlock& componentBytes)
{
    return setState (wrapComponentState (componentBytes));
}

juce::MemoryBlock PluginHost::wrapComponentState (const juce::MemoryBlock& componentBytes)
{
    juce::XmlElement state (hostStateTag);
    // toBase64Encoding writes JUCE's own variant, which starts with the byte count, so a standard
    // base64 decoder cannot read it. unwrapComponentState uses the matching fromBase64Encoding.
    state.createNewChildElement (componentTag)->addTextElement (componentBytes.toBase64Encoding());

    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (state, blob);
    return blob;
}

// The reverse of wrapComponentState. Returns nothing if the blob is not JUCE's binary XML, has
// another root tag, lacks the component element or holds text that does not decode.
std::optional<juce::MemoryBlock> PluginHost::unwrapComponentState (const juce::MemoryBlock& hostState)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());

    if (xml == nullptr || ! xml->hasTagName (hostStateTag))
        return std::nullopt;

    auto* component = xml->getChildByName (componentTag);

    if (component == nullptr)
        return std::nullopt;

    juce::MemoryBlock bytes;

    if (! bytes.fromBase64Encoding (component->getAllSubText()))
        return std::nullopt;

    return bytes;
}

// Cuts the trailer off and leaves bytes without a valid one unchanged. The identifier has 15
// characters, so the fixed part is 15 + 2 * 8 = 31 bytes: 100 bytes of state with 20 private bytes
// make 151, and 151 - 31 - 20 gives back 100.
juce::MemoryBlock PluginHost::stripJucePrivateData (const juce::MemoryBlock& componentBytes)
{
    const auto idSize = std::strlen (jucePrivateDataId);
    const auto size = componentBytes.getSize();
    const auto* data = static_cast<const char*> (componentBytes.getData());

    // The size test comes first, as it keeps the comparison from reading before the start of the
    // data.
    if (size < idSize + 2 * sizeof (juce::uint64)
        || std::memcmp (data + size - idSize, jucePrivateDataId, idSize) != 0)
        return componentBytes;

    juce::uint64 privateSize = 0;
    // Copied rather than read through a cast pointer, because the size can lie at any alignment.
    std::memcpy (&privateSize, data + size - idSize - sizeof (juce::uint64), sizeof (privateSize));
    privateSize = juce::ByteOrder::swapIfBigEndian (privateSize);

    const auto trailer = idSize + 2 * sizeof (juce::uint64);

    // A stored size larger than what remains cannot be real, and the unsigned subtraction below
    // would wrap round. The earlier size test keeps size - trailer from wrapping here.
    if (privateSize > size - trailer)
        return componentBytes;

    return juce::MemoryBlock (data, size - trailer - (size_t) privateSize);
}

//==============================================================================
void PluginHost::close()
{
    if (instance != nullptr)
    {
        // releaseResources needs a live instance, so this comes before the reset.
        release();
        instance.reset();
    }

    // Cleared even when nothing was loaded, so no rate or block size from an earlier plug-in
    // remains. description and lastError are left alone.
    prepared = false;
    preparedRate = 0.0;
    preparedBlockSize = 0;
}

} // namespace quillane::host
