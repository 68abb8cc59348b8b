#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quillane::webbridge
{
// What the page may ask the native side for, and what it is told at load: the
// web-view options the editor builds, in the form the framework's page scripts
// expect (native functions, event listeners, relay names, initialisation data,
// resource provider).

struct Resource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

using ResourceProvider = std::function<std::optional<Resource>(const juce::String& path)>;
using NativeFunctionArguments = juce::Array<juce::var>;
// Called exactly once with the value the page's call resolves to.
using NativeFunctionCompletion = std::function<void(juce::var)>;
using NativeFunction = std::function<void(const NativeFunctionArguments&, NativeFunctionCompletion)>;
using EventListener = std::function<void(const juce::var&)>;

// Something that sends events to the page (the bridge browser).
class EventEmitter
{
public:
    virtual ~EventEmitter() = default;
    virtual void emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload) = 0;
};

// Relays learn which emitter serves them for as long as the web view lives.
class EmitterUser
{
public:
    virtual ~EmitterUser() = default;
    virtual void attachEmitter(EventEmitter* emitter) = 0;
};

class Options;

class OptionsBuilder
{
public:
    virtual ~OptionsBuilder() = default;
    virtual Options buildOptions(const Options& initialOptions) = 0;
};

class Options
{
public:
    Options withNativeIntegrationEnabled(bool enabled = true) const { auto o = *this; o.nativeIntegration = enabled; return o; }
    Options withKeepPageLoadedWhenBrowserIsHidden() const
    {
        auto o = *this;
        o.browserOptions = o.browserOptions.withKeepPageLoadedWhenBrowserIsHidden();
        return o;
    }
    Options withResourceProvider(ResourceProvider provider) const { auto o = *this; o.resourceProvider = std::move(provider); return o; }
    Options withNativeFunction(const juce::Identifier& name, NativeFunction function) const
    {
        auto o = *this;
        o.nativeFunctions.emplace_back(name, std::move(function));
        return o;
    }
    Options withEventListener(const juce::Identifier& eventId, EventListener listener) const
    {
        auto o = *this;
        o.eventListeners.emplace_back(eventId, std::move(listener));
        return o;
    }
    Options withInitialisationData(const juce::String& name, const juce::var& value) const
    {
        auto o = *this;
        o.initialisationData.emplace_back(name, value);
        return o;
    }
    Options withSliderRelayName(const juce::String& name) const { auto o = *this; o.sliderNames.add(name); return o; }
    Options withToggleRelayName(const juce::String& name) const { auto o = *this; o.toggleNames.add(name); return o; }
    Options withEmitterUser(EmitterUser* user) const { auto o = *this; o.emitterUsers.push_back(user); return o; }
    Options withBrowserOptions(const juce::WebBrowserComponent::Options& options) const
    {
        auto o = *this;
        o.browserOptions = options;
        return o;
    }
    Options withOptionsFrom(OptionsBuilder& builder) const { return builder.buildOptions(*this); }

    bool nativeIntegration = false;
    ResourceProvider resourceProvider;
    std::vector<std::pair<juce::Identifier, NativeFunction>> nativeFunctions;
    std::vector<std::pair<juce::Identifier, EventListener>> eventListeners;
    std::vector<std::pair<juce::String, juce::var>> initialisationData;
    juce::StringArray sliderNames, toggleNames;
    std::vector<EmitterUser*> emitterUsers;
    juce::WebBrowserComponent::Options browserOptions;
};
} // namespace quillane::webbridge
